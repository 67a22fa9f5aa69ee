/*
 * Keeps a registered connection to the signalling server by dialing, serving and waiting in a loop
 * until the stop token ends it. Each connection has a writer thread, which drains the send queue
 * and sends pings, and a reader thread, which hands incoming envelopes to the configured
 * callbacks; the first of the two to end brings the connection down. The queue belongs to the
 * client, so envelopes still in it carry over to the next connection. `mu_` guards the dial
 * settings and the handles Reconnect uses to interrupt, `qmu_` the queue and the ping flag.
 */
#include "client/client.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/random.h"
#include "base/thread_rules.h"

namespace talvo::client {
namespace {

using namespace std::chrono_literals;
using base::Logf;
using base::Sprintf;

constexpr auto kFirstDelay = 1s;
constexpr auto kMaxDelay = 30s;
constexpr auto kReadTimeout = 60s;
constexpr auto kWriteTimeout = 10s;
// Pings fall due at 27 s and 54 s, both inside the 60 s read deadline, so one late pong does not
// end the connection.
constexpr auto kPingPeriod = 27s;

const char kCanceled[] = "context canceled";
const char kReconfigured[] = "conexión reconfigurada";

// Calls `fn` every `period` on the clock until destroyed.
class Ticker {
 public:
  Ticker(base::Clock& clock, base::Clock::Duration period, std::function<void()> fn)
      : s_(std::make_shared<State>(clock, period, std::move(fn))) {
    std::lock_guard lock(s_->mu);
    arm(s_);
  }
  ~Ticker() {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    s_->timer.Stop();
  }

 private:
  struct State {
    State(base::Clock& c, base::Clock::Duration p, std::function<void()> f)
        : clock(c), period(p), fn(std::move(f)) {}
    base::Clock& clock;
    const base::Clock::Duration period;
    const std::function<void()> fn;
    base::Mutex mu;
    bool stopped = false;
    base::Timer timer;
  };

  // Expects `s->mu` to be held, since it replaces `s->timer`. The callback takes a weak pointer
  // because the state owns the timer, and a shared one could keep the two alive through each
  // other.
  static void arm(const std::shared_ptr<State>& s) {
    std::weak_ptr<State> weak = s;
    s->timer = s->clock.AfterFunc(s->period, [weak] {
      auto st = weak.lock();
      if (!st) return;
      {
        std::lock_guard lock(st->mu);
        if (st->stopped) return;
        // Re-arming before the call counts the next period from this firing, not from the end of
        // `fn`; `fn` itself runs after the lock is released.
        arm(st);
      }
      st->fn();
    });
  }

  std::shared_ptr<State> s_;
};

}  // namespace

std::unique_ptr<Client> Client::New(Config cfg, Options opts) {
  return std::make_unique<Client>(std::move(cfg), std::move(opts));
}

Client::Client(Config cfg, Options opts)
    : cfg_(std::move(cfg)),
      clock_(opts.clock ? *opts.clock : base::SystemClock()),
      dialer_(opts.dialer ? std::move(opts.dialer) : std::shared_ptr<Dialer>(NewWebSocketDialer(clock_))),
      url_(cfg_.URL),
      token_(cfg_.Token),
      insecure_(cfg_.Insecure),
      waiting_(std::nostopstate) {}

void Client::Run(std::stop_token ctx) {
  base::Clock::Duration delay = kFirstDelay;
  for (;;) {
    if (ctx.stop_requested()) return;
    status("conectando a " + dialParams().url + "…");
    base::Error err = connectOnce(ctx);
    Logf("conexión perdida: %v; reintento en %s", err, delay);
    status(Sprintf("sin conexión (%v); reintento en %s", err, std::chrono::round<std::chrono::seconds>(delay)));
    // The random extra, bounded by half the delay, keeps clients that lost the server together
    // from retrying in step; the logged delay leaves it out.
    auto extra = std::chrono::nanoseconds(base::SecureUniform(static_cast<uint64_t>(delay.count() / 2) + 1));
    switch (wait(ctx, delay + extra)) {
      case WaitEnd::kTimer:
        // Waits that run their full time give base delays of 1, 2, 4, 8, 16 and then 30 s.
        delay = std::min<base::Clock::Duration>(delay * 2, kMaxDelay);
        break;
      case WaitEnd::kReconfigured:
        delay = kFirstDelay;
        break;
      case WaitEnd::kStopped:
        return;
    }
  }
}

Client::WaitEnd Client::wait(std::stop_token ctx, base::Clock::Duration d) {
  std::stop_source wake;
  {
    std::lock_guard lock(mu_);
    // A Reconnect that came before this wait, such as one that closed the live connection, is used
    // up here without sleeping. Checking the flag and publishing `wake` under one lock leaves no
    // gap in which a signal could be missed.
    if (reconfig_) {
      reconfig_ = false;
      return WaitEnd::kReconfigured;
    }
    waiting_ = wake;
  }
  {
    std::stop_callback on_stop(ctx, [&wake] { wake.request_stop(); });
    clock_.SleepFor(wake.get_token(), d);
  }
  std::lock_guard lock(mu_);
  waiting_ = std::stop_source(std::nostopstate);
  if (reconfig_) {
    reconfig_ = false;
    return WaitEnd::kReconfigured;
  }
  return ctx.stop_requested() ? WaitEnd::kStopped : WaitEnd::kTimer;
}

void Client::Send(protocol::Envelope e) {
  bool full;
  {
    std::lock_guard lock(qmu_);
    full = queue_.size() >= kQueueSize;
    if (!full) queue_.push_back(std::move(e));
  }
  if (full) {
    Logf("buzón lleno; mensaje descartado para %s", e.to);
    return;
  }
  qcv_.notify_all();
}

void Client::QueryPresence(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  Send(protocol::Envelope{.type = "presence", .payload = protocol::Encode(protocol::Presence{.ids = ids})});
}

void Client::Reconnect(std::string url, std::string token, bool insecure) {
  std::shared_ptr<Conn> conn;
  std::stop_source attempt(std::nostopstate), wake(std::nostopstate);
  {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
    token_ = std::move(token);
    insecure_ = insecure;
    // With a live connection, closing it ends its loops and lets connectOnce return; without one,
    // the latest dial attempt is stopped instead, which does nothing if that attempt is already
    // over.
    conn = std::move(conn_);
    conn_.reset();
    if (!conn) attempt = attempt_;  // still dialing with the old values
    reconfig_ = true;
    wake = waiting_;
  }
  if (conn) conn->Close();
  if (attempt.stop_possible()) attempt.request_stop();
  if (wake.stop_possible()) wake.request_stop();
}

Client::DialParams Client::dialParams() {
  std::lock_guard lock(mu_);
  return DialParams{url_, token_, insecure_};
}

void Client::status(const std::string& text) {
  if (cfg_.OnStatus) cfg_.OnStatus(text);
}

base::Error Client::connectOnce(std::stop_token ctx) {
  std::stop_source attempt;
  DialParams p;
  {
    std::lock_guard lock(mu_);
    p = DialParams{url_, token_, insecure_};
    attempt_ = attempt;
  }
  std::stop_callback stop_attempt(ctx, [attempt]() mutable { attempt.request_stop(); });
  auto cancelled = [&] { return base::Error(ctx.stop_requested() ? kCanceled : kReconfigured); };

  if (p.insecure) {
    Logf("⚠️  TLS INSEGURO: verificación de certificado DESACTIVADA para %s; la señalización queda expuesta a MITM. "
         "No usar en producción.",
         p.url);
    status("⚠️ TLS inseguro: conexión sin verificar (MITM posible)");
  }
  DialOptions opts;
  opts.insecure = p.insecure;
  auto dialed = dialer_->Dial(attempt.get_token(), p.url, opts);
  if (!dialed) return attempt.stop_requested() ? cancelled() : dialed.error();
  std::shared_ptr<Conn> conn = std::move(*dialed);

  // Written before the writer thread exists, so registration precedes any queued envelope.
  protocol::Envelope reg{.type = "register", .from = cfg_.ID, .token = p.token};
  if (auto s = conn->WriteText(protocol::Encode(reg)); !s) {
    conn->Close();
    return s.error();
  }
  {
    std::unique_lock lock(mu_);
    if (attempt.stop_requested()) {
      lock.unlock();
      conn->Close();
      return cancelled();
    }
    conn_ = conn;
  }

  base::ChildContext writer_ctx(ctx);
  // Room for one result from each loop, so neither push finds it full; the first result is the one
  // returned.
  base::BoundedQueue<base::Error> errs(2);
  std::jthread writer([&] { errs.TryPush(writeLoop(*conn, writer_ctx.token())); });
  std::jthread reader([&] { errs.TryPush(readLoop(*conn)); });

  std::optional<base::Error> first = errs.Pop(ctx);
  base::Error result = first ? *first : base::Error(kCanceled);

  // Cancel wakes a writer waiting on an empty queue, and Close ends the reader's blocking Read, so
  // both must come before the joins. The joins in turn must precede the flush, which touches the
  // error counters without a lock.
  writer_ctx.Cancel();
  {
    std::lock_guard lock(mu_);
    if (conn_ == conn) conn_.reset();
  }
  conn->Close();
  writer.join();
  reader.join();
  flushServerErrors(true);
  return result;
}

base::Error Client::readLoop(Conn& conn) {
  conn.SetReadDeadline(clock_.Now() + kReadTimeout);
  conn.SetPongHandler([this, &conn] { conn.SetReadDeadline(clock_.Now() + kReadTimeout); });
  for (;;) {
    auto msg = conn.Read();
    if (!msg) return msg.error();
    auto env = protocol::DecodeEnvelope(*msg);
    if (!env) return env.error();
    conn.SetReadDeadline(clock_.Now() + kReadTimeout);

    // No timer drives the held-back errors: they are written when a later envelope arrives or the
    // connection ends.
    if (env->type != "error") flushServerErrors(false);
    if (env->type == "presence") {
      if (cfg_.OnPresence) cfg_.OnPresence(env->AsPresence().online);
    } else if (env->type == "registered") {
      Logf("registrado como %q", cfg_.ID);
      if (cfg_.OnRegistered) cfg_.OnRegistered(env->AsICEServers());
    } else if (env->type == "error") {
      serverError(env->error);
    } else if (cfg_.OnMessage) {
      cfg_.OnMessage(*env);
    }
  }
}

void Client::serverError(const std::string& text) {
  const auto now = clock_.Now();
  // With errors at 0, 1, 2 and 6 s, the first is shown, the next two are counted, and the fourth
  // is shown with "(y 2 más)".
  if (errShown_ && now - errLast_ < kServerErrorInterval) {
    errMuted_++;
    errMutedText_ = text;
    return;
  }
  std::string line = text;
  if (errMuted_ > 0) line += Sprintf(" (y %d más)", errMuted_);
  errShown_ = true;
  errLast_ = now;
  errMuted_ = 0;
  errMutedText_.clear();
  Logf("servidor error: %s", line);
  status("error del servidor: " + line);
}

void Client::flushServerErrors(bool now) {
  if (errMuted_ == 0) return;
  const auto t = clock_.Now();
  if (!now && t - errLast_ < kServerErrorInterval) return;
  // The last one counted stands for them all.
  const int64_t more = errMuted_ - 1;
  const std::string line = more > 0 ? Sprintf("%s (y %d más)", errMutedText_, more) : errMutedText_;
  errLast_ = t;
  errMuted_ = 0;
  errMutedText_.clear();
  Logf("servidor error: %s", line);
  if (!now) status("error del servidor: " + line);
}

base::Error Client::writeLoop(Conn& conn, std::stop_token ctx) {
  {
    // The flag outlives a connection, so a ping left due by the previous one is dropped here.
    std::lock_guard lock(qmu_);
    tick_ = false;
  }
  Ticker ticker(clock_, kPingPeriod, [this] {
    {
      std::lock_guard lock(qmu_);
      tick_ = true;
    }
    qcv_.notify_all();
  });
  for (;;) {
    std::optional<protocol::Envelope> e;
    {
      std::unique_lock lock(qmu_);
      // On a stop this returns false only if nothing is due; with a tick or envelopes waiting, the
      // loop keeps writing until they run out or a write fails.
      if (!qcv_.wait(lock, ctx, [&] { return tick_ || !queue_.empty(); })) return base::Error(kCanceled);
      // A due ping goes first, so that a steady stream of envelopes never
      // holds back the pong that keeps the read deadline moving.
      if (tick_) {
        tick_ = false;
      } else {
        e = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    conn.SetWriteDeadline(clock_.Now() + kWriteTimeout);
    base::Status s = e ? conn.WriteText(protocol::Encode(*e)) : conn.WritePing();
    if (!s) return s.error();
  }
}

}  // namespace talvo::client
