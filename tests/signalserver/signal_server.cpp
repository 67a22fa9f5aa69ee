/*
 * Runs a WebSocket signalling server on one I/O thread and lets test threads steer and observe it.
 * The accept loop wraps each socket in a session, whose read loop hands messages to onMessage(),
 * which registers the client, answers it or relays to another session's write queue. Sessions and
 * the ID map belong to the I/O thread, so outside calls reach them through onIo(). The counter,
 * the received envelopes and the changeable settings are shared under a mutex, and a condition
 * variable tells waiters about new connections, messages and registrations.
 */
#include "signalserver/signal_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/format.h"
#include "tests/support/tls_listen.h"

namespace talvo::testserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// One client connection, served on the server's I/O task.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  virtual void Write(std::string text) = 0;
  // Closes once everything queued has been written.
  virtual void CloseAfterWrites() = 0;
  virtual void Close() = 0;
  // Restarts the read loop if silence had paused it; otherwise does nothing.
  virtual void Resume() = 0;

  std::string id;  // set on registration
};

}  // namespace

struct SignalServer::Impl {
  explicit Impl(SignalServerOptions o)
      : opts(std::move(o)), work(asio::make_work_guard(io)), ssl_ctx(ssl::context::tls_server), acceptor(io) {
    // The ICE list and refused tokens are copied out of the options because tests may replace them
    // while the server runs; these copies are guarded by the mutex, while opts is read without it.
    ice = opts.ice_servers;
    refused = opts.refused_tokens;
  }

  void startThread() {
    thread = std::thread([this] { io.run(); });
  }

  void shutdown() {
    // Sockets are closed on the I/O thread while it still runs. Only after the join may this
    // thread clear the maps itself, since no handler can touch them any more.
    onIo([this] {
      beast::error_code ignored;
      acceptor.close(ignored);
      dropAll();
    });
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    by_id.clear();
    sessions.clear();
  }

  // Runs `fn` on the I/O task and waits for it.
  template <class F>
  auto onIo(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto f = task.get_future();
    // Capturing the local task by reference works because get() blocks until it has run; get()
    // also passes on its result or exception. The I/O thread must be running, and must not call
    // this itself, or it would wait for its own work.
    asio::post(io, [&task] { task(); });
    return f.get();
  }

  void accept();
  void onAccepted() {
    {
      // Counted after the WebSocket handshake, so a bare TCP connection or a failed TLS handshake
      // does not show up in Accepted().
      std::lock_guard lock(mu);
      ++accepted;
    }
    cv.notify_all();
  }
  void onMessage(const std::shared_ptr<SessionBase>& s, const std::string& text);
  void onGone(const std::shared_ptr<SessionBase>& s) {
    sessions.erase(s);
    if (s->id.empty()) return;
    auto it = by_id.find(s->id);
    // A newer connection may have registered the same ID. The old one going away must then leave
    // the new entry, and its online state, in place.
    if (it == by_id.end() || it->second != s) return;
    by_id.erase(it);
    {
      std::lock_guard lock(mu);
      online.erase(s->id);
    }
    cv.notify_all();
  }
  void dropAll() {
    // Iterates over a copy because Close() leads to onGone(), which erases from the session set.
    // The copy also keeps each session alive during its own Close().
    auto all = sessions;
    for (auto& s : all) s->Close();
  }
  bool isSilent() {
    std::lock_guard lock(mu);
    return silent;
  }
  void reply(const std::shared_ptr<SessionBase>& s, const protocol::Envelope& e) { s->Write(protocol::Encode(e)); }
  void refuse(const std::shared_ptr<SessionBase>& s, const std::string& text) {
    reply(s, protocol::Envelope{.type = "error", .error = text});
    // Closing waits for the write queue, so the client gets the error text before the socket goes.
    s->CloseAfterWrites();
  }

  SignalServerOptions opts;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  ssl::context ssl_ctx;
  tcp::acceptor acceptor;
  std::thread thread;
  uint16_t port = 0;

  // I/O task only.
  std::set<std::shared_ptr<SessionBase>> sessions;
  std::map<std::string, std::shared_ptr<SessionBase>> by_id;

  // Shared with the test's tasks.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<protocol::Envelope> received;
  std::set<std::string> online;
  size_t accepted = 0;
  std::vector<protocol::ICEServer> ice;
  std::set<std::string> refused;
  bool silent = false;
};

namespace {

// The TLS layer is chosen at compile time, so one Session template serves both ws and wss.
template <bool kTLS>
using ServerStream = std::conditional_t<kTLS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                        websocket::stream<beast::tcp_stream>>;

template <bool kTLS>
class Session : public SessionBase, public std::enable_shared_from_this<Session<kTLS>> {
 public:
  Session(SignalServer::Impl& srv, tcp::socket sock) : srv_(srv), ws_(make(srv, std::move(sock))) {}

  void Start() override {
    // Handlers capture this shared pointer, so the session outlives its removal from the server's
    // set while an operation is pending.
    auto self = this->shared_from_this();
    if constexpr (kTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->finish();
        self->acceptWs();
      });
    } else {
      acceptWs();
    }
  }

  void Write(std::string text) override {
    if (finished_) return;
    queue_.push_back(std::move(text));
    // A WebSocket stream allows one write at a time. A message that arrives during a write stays
    // queued, and the completion handler sends it next.
    if (!writing_) writeNext();
  }

  void CloseAfterWrites() override {
    close_after_writes_ = true;
    // With a write under way, its completion handler does the closing once the queue is empty.
    if (!writing_) Close();
  }

  void Close() override {
    beast::error_code ignored;
    // Closes the TCP socket directly, with no closing handshake; pending operations then complete
    // with an error and reach finish(), which ignores the repeat.
    beast::get_lowest_layer(ws_).socket().close(ignored);
    finish();
  }

  void Resume() override {
    // A session that was not paused still has a read pending or is yet to start one, and a second
    // concurrent read is not allowed.
    if (!paused_ || finished_) return;
    paused_ = false;
    read();
  }

 private:
  static ServerStream<kTLS> make(SignalServer::Impl& srv, tcp::socket sock) {
    if constexpr (kTLS)
      return ServerStream<kTLS>(beast::tcp_stream(std::move(sock)), srv.ssl_ctx);
    else
      return ServerStream<kTLS>(beast::tcp_stream(std::move(sock)));
  }

  void acceptWs() {
    auto self = this->shared_from_this();
    ws_.async_accept([self](beast::error_code ec) {
      if (ec) return self->finish();
      self->srv_.onAccepted();
      self->read();
    });
  }

  void read() {
    if (finished_) return;
    // Silence is checked between messages, so a read already pending still takes one more message
    // before the session pauses. With no read pending, pings go unanswered as well.
    if (srv_.isSilent()) {
      paused_ = true;
      return;
    }
    auto self = this->shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      std::string text = beast::buffers_to_string(self->buf_.data());
      // async_read appends to the buffer, so without this the next message would arrive glued to
      // the previous one.
      self->buf_.consume(self->buf_.size());
      self->srv_.onMessage(self, text);
      self->read();
    });
  }

  void writeNext() {
    writing_ = true;
    ws_.text(true);
    auto self = this->shared_from_this();
    // The buffer refers to the queue's front string without copying it, so that string must stay
    // until the handler pops it. Appending to the deque meanwhile does not move it.
    ws_.async_write(asio::buffer(queue_.front()), [self](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->queue_.pop_front();
      if (ec) return self->finish();
      if (!self->queue_.empty()) return self->writeNext();
      if (self->close_after_writes_) self->Close();
    });
  }

  void finish() {
    // Close(), a failed read and a failed write can all end up here for one connection; only the
    // first call unregisters it.
    if (finished_) return;
    finished_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    srv_.onGone(this->shared_from_this());
  }

  SignalServer::Impl& srv_;
  ServerStream<kTLS> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool close_after_writes_ = false;
  bool paused_ = false;
  bool finished_ = false;
};

}  // namespace

void SignalServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      // A failed accept does not end the loop unless the acceptor was closed, as Stop() and
      // shutdown() do.
      if (acceptor.is_open()) accept();
      return;
    }
    std::shared_ptr<SessionBase> s;
    if (opts.tls)
      s = std::make_shared<Session<true>>(*this, std::move(sock));
    else
      s = std::make_shared<Session<false>>(*this, std::move(sock));
    // The set holds the session from before its handshake, so dropAll() also reaches connections
    // that are still opening.
    sessions.insert(s);
    s->Start();
    accept();
  });
}

void SignalServer::Impl::onMessage(const std::shared_ptr<SessionBase>& s, const std::string& text) {
  auto env = protocol::DecodeEnvelope(text);
  // Text that cannot be decoded is refused before the recording step, so it never appears in
  // Received().
  if (!env) return refuse(s, "mensaje inválido");
  bool quiet;
  std::set<std::string> refused_now;
  std::vector<protocol::ICEServer> ice_now;
  {
    // Takes the settings in one locked step, so a setter called from a test cannot change them
    // halfway through a message. The envelope is recorded even when the server is silent.
    std::lock_guard lock(mu);
    received.push_back(*env);
    quiet = silent;
    refused_now = refused;
    ice_now = ice;
  }
  cv.notify_all();
  if (quiet) return;

  if (env->type == "register") {
    if (env->from.empty()) return refuse(s, "falta el ID");
    if (refused_now.contains(env->token)) return refuse(s, opts.refused_text);
    s->id = env->from;
    // A second registration of an ID takes it over: later relays go to the new connection, while
    // the old one stays open.
    by_id[s->id] = s;
    {
      std::lock_guard lock(mu);
      online.insert(s->id);
    }
    cv.notify_all();
    return reply(s, protocol::Envelope{.type = "registered", .payload = protocol::Encode(ice_now)});
  }
  // Everything except registration needs an ID, because relaying stamps the sender's registered ID
  // on the message.
  if (s->id.empty()) return refuse(s, "registro requerido");
  if (env->type == "presence") {
    protocol::Presence answer;
    // The answer keeps the order of the question: asked for a, b, c with b offline, it lists a, c.
    for (const auto& id : env->AsPresence().ids)
      if (by_id.contains(id)) answer.online.push_back(id);
    return reply(s, protocol::Envelope{.type = "presence", .payload = protocol::Encode(answer)});
  }
  if (env->type == "connect") {
    auto it = by_id.find(env->to);
    if (it == by_id.end()) return reply(s, protocol::Envelope{.type = "error", .error = "destino no conectado: " + env->to});
    protocol::Envelope relayed = *env;
    // Replaces whatever sender the client wrote with the ID it registered under.
    relayed.from = s->id;
    return reply(it->second, relayed);
  }
  reply(s, protocol::Envelope{.type = "error", .error = base::Sprintf("tipo desconocido: %q", env->type)});
}

SignalServer::SignalServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalServer::~SignalServer() { impl_->shutdown(); }

base::Result<std::unique_ptr<SignalServer>> SignalServer::Start(SignalServerOptions opts) {
  try {
    auto impl = std::make_shared<Impl>(std::move(opts));
    auto& o = impl->opts;
    auto port = testsupport::listenForTests(o.tls, o.cert, impl->ssl_ctx, impl->acceptor, o.host, o.port);
    if (!port) return base::Fail(port.error());
    impl->port = *port;
    // The first accept is queued before the thread starts, so the acceptor is not used from two
    // threads.
    impl->accept();
    impl->startThread();
    return std::unique_ptr<SignalServer>(new SignalServer(std::move(impl)));
  } catch (const std::exception& e) {
    return base::Fail(base::Sprintf("signalling server: %s", e.what()));
  }
}

uint16_t SignalServer::port() const { return impl_->port; }

std::string SignalServer::URL(std::string_view host) const {
  return base::Sprintf("%s://%s:%d/ws", impl_->opts.tls ? "wss" : "ws", host, impl_->port);
}

const TestCert& SignalServer::cert() const { return impl_->opts.cert; }

void SignalServer::SetICEServers(std::vector<protocol::ICEServer> list) {
  std::lock_guard lock(impl_->mu);
  impl_->ice = std::move(list);
}

void SignalServer::SetRefusedTokens(std::set<std::string> tokens) {
  std::lock_guard lock(impl_->mu);
  impl_->refused = std::move(tokens);
}

void SignalServer::SetSilent(bool silent) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->silent = silent;
  }
  // The flag is cleared before sessions resume, since read() checks it and would pause again. The
  // lock is released first because that check takes the same mutex on the I/O thread.
  if (!silent) {
    impl_->onIo([this] {
      for (auto& s : impl_->sessions) s->Resume();
    });
  }
}

void SignalServer::DropAll() {
  impl_->onIo([this] { impl_->dropAll(); });
}

void SignalServer::Stop() {
  // The I/O thread keeps running after this, so calls that go through onIo() still work until
  // destruction.
  impl_->onIo([this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->dropAll();
  });
}

bool SignalServer::SendRaw(const std::string& id, const std::string& text) {
  return impl_->onIo([&] {
    auto it = impl_->by_id.find(id);
    if (it == impl_->by_id.end()) return false;
    // True means the text was handed to the session's queue, not that the client has received it.
    it->second->Write(text);
    return true;
  });
}

bool SignalServer::Send(const std::string& id, const protocol::Envelope& e) { return SendRaw(id, protocol::Encode(e)); }

size_t SignalServer::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::vector<std::string> SignalServer::Online() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->online.begin(), impl_->online.end()};
}

std::vector<protocol::Envelope> SignalServer::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool SignalServer::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  // The predicate may call the accessors above, so it runs without the lock;
  // the lock only paces the waiting.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  for (;;) {
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Waits at most 20 ms at a time, so a predicate over state that never signals the condition
    // variable is still polled. Without notifications, a 50 ms timeout checks at about 0, 20, 40
    // and 50 ms. The predicate runs at least once, even with a zero timeout.
    impl_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

bool SignalServer::WaitOnline(const std::string& id, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        // Can take the mutex because WaitUntil() releases it before calling the predicate.
        std::lock_guard lock(impl_->mu);
        return impl_->online.contains(id);
      },
      timeout);
}

bool SignalServer::WaitAccepted(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Accepted() >= n; }, timeout);
}

}  // namespace talvo::testserver
