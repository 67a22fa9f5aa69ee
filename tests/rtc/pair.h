// Two sessions in one process joined by in-memory signalling: what the tests
// and benchmarks of the session build on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/session.h"
#include "tests/rtc/quick_ice.h"
#include "tests/support/wait.h"

namespace talvo::rtc::testing {

using namespace std::chrono_literals;

// Polls pred until it holds or the timeout passes.
inline constexpr testsupport::Waits Eventually{10s, 5ms};

// Delivers the signals of one side to the other in order, on a task of its
// own, as the signalling client's read task would. Signals for which `hold`
// says true wait until Release.
class Pipe {
 public:
  Pipe() : worker_([this](std::stop_token st) { run(st); }) {}
  ~Pipe() {
    worker_.request_stop();
    cv_.notify_all();
  }

  void SetTarget(std::shared_ptr<Session> s) {
    std::lock_guard lock(mu_);
    target_ = std::move(s);
    cv_.notify_all();
  }
  void SetHold(std::function<bool(const protocol::Signal&)> hold) {
    std::lock_guard lock(mu_);
    hold_ = std::move(hold);
  }
  // Delivers the held signals, in their order, after what is queued now.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = nullptr;
    for (auto& s : held_) queue_.push_back(std::move(s));
    held_.clear();
    cv_.notify_all();
  }
  void Push(const protocol::Signal& s) {
    std::lock_guard lock(mu_);
    if (hold_ && hold_(s))
      held_.push_back(s);
    else
      queue_.push_back(s);
    cv_.notify_all();
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  int Delivered(const std::string& kind) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& k : delivered_) n += k == kind;
    return n;
  }

 private:
  void run(std::stop_token st) {
    while (true) {
      protocol::Signal sig;
      std::shared_ptr<Session> target;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return st.stop_requested() || (target_ && !queue_.empty()); });
        if (st.stop_requested()) return;
        sig = std::move(queue_.front());
        queue_.pop_front();
        target = target_;
      }
      auto res = target->HandleSignal(sig);
      std::lock_guard lock(mu_);
      delivered_.push_back(sig.kind);
      if (!res) errors_.push_back(sig.kind + ": " + res.error().text());
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Session> target_;
  std::function<bool(const protocol::Signal&)> hold_;
  std::deque<protocol::Signal> queue_;
  std::vector<protocol::Signal> held_;
  std::vector<std::string> delivered_;
  std::vector<std::string> errors_;
  std::jthread worker_;
};

// One side and everything its callbacks reported.
struct Peer {
  std::shared_ptr<Session> s;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> states;
  std::vector<std::string> opened;
  std::vector<std::string> closedChannels;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> data;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::chrono::steady_clock::time_point> frameTimes;
  std::vector<std::string> codecs;
  std::vector<std::pair<bool, std::string>> paths;
  std::shared_ptr<VideoOut> out;
  int handles = 0;  // times OnVideoSendReady was called
  std::vector<protocol::Signal> sent;

  // Waits until pred (called under mu) holds.
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }

  // Waits until pred holds for as long as progress (both called under mu)
  // keeps changing: fails only once progress stood still for `stall`. For
  // waits whose length is the machine's speed (a bulk transfer) rather than a
  // time the code promises.
  template <class P, class G>
  bool WaitWhileMoving(P pred, G progress, std::chrono::milliseconds stall = 10s) {
    std::unique_lock lock(mu);
    while (!pred()) {
      auto seen = progress();
      if (!cv.wait_for(lock, stall, [&] { return pred() || progress() != seen; })) return false;
    }
    return true;
  }

  Callbacks MakeCallbacks() {
    Callbacks cb;
    cb.OnState = [this](const std::string& st) { add([&] { states.push_back(st); }); };
    cb.OnOpen = [this](const std::string& l) { add([&] { opened.push_back(l); }); };
    cb.OnClose = [this](const std::string& l) { add([&] { closedChannels.push_back(l); }); };
    cb.OnData = [this](const std::string& l, std::vector<uint8_t> d) {
      add([&] { data.emplace_back(l, std::move(d)); });
    };
    cb.OnVideoFrame = [this](std::vector<uint8_t> f) {
      add([&] {
        frames.push_back(std::move(f));
        frameTimes.push_back(std::chrono::steady_clock::now());
      });
    };
    cb.OnVideoCodec = [this](const std::string& m) { add([&] { codecs.push_back(m); }); };
    cb.OnPath = [this](bool relayed, const std::string& d) { add([&] { paths.emplace_back(relayed, d); }); };
    cb.OnVideoSendReady = [this](std::shared_ptr<VideoOut> o) {
      add([&] {
        out = std::move(o);
        ++handles;
      });
    };
    return cb;
  }

  bool HasState(const std::string& st) {
    for (auto& x : states)
      if (x == st) return true;
    return false;
  }

 private:
  template <class F>
  void add(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

struct PairOptions {
  Config viewer;  // offers, receives video
  Config host;    // answers, sends video
};

// viewer offers, host answers; signals cross through the two pipes.
struct Pair {
  Peer viewer, host;
  Pipe toHost, toViewer;

  explicit Pair(PairOptions o = {}) {
    SetLoopbackCandidatesForTesting(true);
    o.viewer.RecvVideo = true;
    o.host.SendVideo = true;
    auto v = Session::New(o.viewer, "host-peer", [this](const protocol::Signal& s) {
      record(viewer, s);
      toHost.Push(s);
    });
    auto h = Session::New(o.host, "viewer-peer", [this](const protocol::Signal& s) {
      record(host, s);
      toViewer.Push(s);
    });
    if (!v || !h) throw std::runtime_error("session: " + (!v ? v.error().text() : h.error().text()));
    viewer.s = *v;
    host.s = *h;
    viewer.s->SetCallbacks(viewer.MakeCallbacks());
    host.s->SetCallbacks(host.MakeCallbacks());
    toHost.SetTarget(host.s);
    toViewer.SetTarget(viewer.s);
  }

  // Offers and waits until both sides are connected with every channel open.
  bool Connect(std::vector<std::string> labels = {"control", "meta", "file"}) {
    size_t n = labels.empty() ? 1 : labels.size();
    if (!viewer.s->Offer(std::move(labels))) return false;
    for (Peer* p : {&viewer, &host})
      if (!p->WaitFor([&] { return p->HasState("connected") && p->opened.size() >= n; })) return false;
    return true;
  }

  // Closes both sessions before the pipes and peers they call go away.
  ~Pair() {
    toHost.SetTarget(nullptr);
    toViewer.SetTarget(nullptr);
    viewer.s.reset();
    host.s.reset();
  }

 private:
  static void record(Peer& p, const protocol::Signal& s) {
    std::lock_guard lock(p.mu);
    p.sent.push_back(s);
  }
};

}  // namespace talvo::rtc::testing
