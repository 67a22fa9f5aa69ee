#include "panelserver/panel_server.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "tests/support/tls_listen.h"

namespace talvo::testserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

Reply notFound() { return Reply{.status = 404, .body = "404 page not found\n", .content_type = "text/plain"}; }

}  // namespace

#ifdef _WIN32
using rawSocket = SOCKET;
#else
using rawSocket = int;
#endif

struct PanelServer::Impl {
  explicit Impl(PanelServerOptions o) : opts(std::move(o)), ssl_ctx(ssl::context::tls_server), acceptor(io) {}

  struct Conn {
    std::thread thread;
    rawSocket fd = static_cast<rawSocket>(-1);
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  template <class Stream>
  void serve(Stream& stream, rawSocket fd);
  Reply route(const Request& req);
  // Waits until the server stops or the peer closes `fd`; true when stopped.
  bool waitGone(rawSocket fd, std::chrono::milliseconds limit = std::chrono::hours(24));
  bool isStopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  void stop() {
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
#ifdef _WIN32
      // Winsock's shutdown does not end a blocked accept: a connection does.
      for (auto& c : connections)
        if (!c.done) ::shutdown(c.fd, SD_BOTH);
    }
    {
      beast::error_code ignored;
      asio::io_context wake_io;
      tcp::socket wake(wake_io);
      wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), acceptor.local_endpoint(ignored).port()), ignored);
    }
#else
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (auto& c : connections)
        if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
#endif
    cv.notify_all();
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard lock(mu);
      conns.splice(conns.end(), connections);
    }
    for (auto& c : conns)
      if (c.thread.joinable()) c.thread.join();
    beast::error_code ignored;
    acceptor.close(ignored);
  }

  PanelServerOptions opts;
  asio::io_context io;
  ssl::context ssl_ctx;
  tcp::acceptor acceptor;
  std::thread accept_thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopped = false;
  std::list<Conn> connections;
  std::vector<Request> requests;
  size_t accepted = 0;
  std::optional<Reply> enroll, version, download;
  std::map<std::string, Reply> enroll_for;
};

namespace {

template <class Stream>
void writeAll(Stream& s, std::string_view data, beast::error_code& ec) {
  asio::write(s, asio::buffer(data.data(), data.size()), ec);
}

}  // namespace

bool PanelServer::Impl::waitGone(rawSocket fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopped; })) return true;
    }
#ifdef _WIN32
    // Readable with nothing to read: the peer closed.
    WSAPOLLFD p{.fd = fd, .events = POLLRDNORM, .revents = 0};
    char c;
    if (::WSAPoll(&p, 1, 0) > 0 && ((p.revents & (POLLHUP | POLLERR)) || ::recv(fd, &c, 1, MSG_PEEK) <= 0))
      return false;
#else
    pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
#endif
  }
  return false;
}

Reply PanelServer::Impl::route(const Request& req) {
  std::lock_guard lock(mu);
  constexpr std::string_view kEnroll = "/api/enroll/";
  if (req.method == "POST" && req.path.starts_with(kEnroll) && req.path.size() > kEnroll.size()) {
    std::string code = PercentDecode(std::string_view(req.path).substr(kEnroll.size()));
    if (auto it = enroll_for.find(code); it != enroll_for.end()) return it->second;
    return enroll ? *enroll : notFound();
  }
  if (req.method == "GET" && req.path == "/api/version") return version ? *version : notFound();
  if (req.method == "GET" && req.path == "/api/version/download") return download ? *download : notFound();
  return notFound();
}

template <class Stream>
void PanelServer::Impl::serve(Stream& stream, rawSocket fd) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> msg;
    beast::error_code ec;
    http::read(stream, buf, msg, ec);
    if (ec) return;
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    req.body = msg.body();
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    cv.notify_all();

    Reply r = route(req);
    if (r.silent) {
      waitGone(fd);
      return;
    }
    if (r.delay.count() > 0 && waitGone(fd, r.delay)) return;
    if (r.endless) r.send_length = false;
    bool keep = msg.keep_alive() && r.send_length && !r.cut_after && !r.stall_after && !r.endless;
    std::string head = base::Sprintf("HTTP/1.1 %d %s\r\n", r.status, reasonPhrase(r.status));
    if (!r.content_type.empty()) head += "Content-Type: " + r.content_type + "\r\n";
    if (r.send_length) head += base::Sprintf("Content-Length: %d\r\n", r.body.size());
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    writeAll(stream, head, ec);
    if (ec) return;

    if (r.endless) {
      if (r.body.empty()) r.body = std::string(64 * 1024, ' ');
      for (;;) {
        if (r.chunk_pause.count() > 0 && waitGone(fd, r.chunk_pause)) return;
        {
          std::lock_guard lock(mu);
          if (stopped) return;
        }
        writeAll(stream, r.body, ec);
        if (ec) return;
      }
    }
    size_t limit = r.body.size();
    if (r.cut_after) limit = std::min(limit, *r.cut_after);
    if (r.stall_after) limit = std::min(limit, *r.stall_after);
    size_t step = r.chunk_size > 0 ? r.chunk_size : std::max<size_t>(limit, 1);
    for (size_t off = 0; off < limit; off += step) {
      if (r.chunk_pause.count() > 0 && waitGone(fd, r.chunk_pause)) return;
      writeAll(stream, std::string_view(r.body).substr(off, std::min(step, limit - off)), ec);
      if (ec) return;
    }
    if (r.stall_after) {
      waitGone(fd);
      return;
    }
    if (!keep) return;
  }
}

void PanelServer::Impl::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    std::lock_guard lock(mu);
    if (stopped) return;
    if (ec) continue;
    // Reap finished connections.
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    ++accepted;
    Conn& c = connections.emplace_back();
    c.fd = sock.native_handle();
    c.thread = std::thread([this, &c, s = std::move(sock)]() mutable {
      if (opts.tls) {
        ssl::stream<tcp::socket> tls(std::move(s), ssl_ctx);
        beast::error_code hec;
        tls.handshake(ssl::stream_base::server, hec);
        if (!hec) serve(tls, c.fd);
        beast::error_code ignored;
        tls.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        // The descriptor stays open until the stream is gone, so that Stop
        // never shuts down a reused number.
        std::lock_guard l(mu);
        c.done = true;
      } else {
        serve(s, c.fd);
        beast::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        std::lock_guard l(mu);
        c.done = true;
      }
      cv.notify_all();
    });
  }
}

Reply Reply::JSON(int status, const base::json::Value& value) {
  return Reply{.status = status, .body = base::json::Dump(value)};
}

Reply EnrollReply(const std::string& token, std::optional<EnrollServer> server, int status) {
  base::json::Value j = base::json::Value::object();
  j["token"] = token;
  if (server) {
    base::json::Value s = base::json::Value::object();
    if (!server->url.empty()) s["url"] = server->url;
    if (!server->stun.empty()) s["stun"] = server->stun;
    if (!server->turn.empty()) s["turn"] = server->turn;
    j["server"] = s;
  }
  return Reply::JSON(status, j);
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Request::Has(std::string_view name) const { return headers.contains(lower(name)); }

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

PanelServer::PanelServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PanelServer::~PanelServer() { impl_->stop(); }

base::Result<std::unique_ptr<PanelServer>> PanelServer::Start(PanelServerOptions opts) {
  try {
    auto impl = std::make_shared<Impl>(std::move(opts));
    auto& o = impl->opts;
    auto port = testsupport::listenForTests(o.tls, o.cert, impl->ssl_ctx, impl->acceptor, o.host, o.port);
    if (!port) return base::Fail(port.error());
    impl->port = *port;
    impl->accept_thread = std::thread([p = impl.get()] { p->acceptLoop(); });
    return std::unique_ptr<PanelServer>(new PanelServer(std::move(impl)));
  } catch (const std::exception& e) {
    return base::Fail(base::Sprintf("panel server: %s", e.what()));
  }
}

uint16_t PanelServer::port() const { return impl_->port; }

std::string PanelServer::URL(std::string_view host) const {
  return base::Sprintf("%s://%s:%d", impl_->opts.tls ? "https" : "http", host, impl_->port);
}

const TestCert& PanelServer::cert() const { return impl_->opts.cert; }

void PanelServer::SetEnroll(Reply r) {
  std::lock_guard lock(impl_->mu);
  impl_->enroll = std::move(r);
}

void PanelServer::SetEnrollFor(const std::string& code, Reply r) {
  std::lock_guard lock(impl_->mu);
  impl_->enroll_for[code] = std::move(r);
}

void PanelServer::SetVersion(Reply r) {
  std::lock_guard lock(impl_->mu);
  impl_->version = std::move(r);
}

void PanelServer::SetDownload(Reply r) {
  std::lock_guard lock(impl_->mu);
  impl_->download = std::move(r);
}

std::vector<Request> PanelServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<Request> PanelServer::RequestsTo(std::string_view path) const {
  std::vector<Request> out;
  for (auto& r : Requests())
    if (r.path == path) out.push_back(r);
  return out;
}

size_t PanelServer::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

size_t PanelServer::Open() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->connections.begin(), impl_->connections.end(), [](const Impl::Conn& c) { return !c.done; }));
}

bool PanelServer::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PanelServer::Stop() { impl_->stop(); }

}  // namespace talvo::testserver
