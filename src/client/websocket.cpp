/*
 * Opens WebSocket connections, directly or through an HTTP proxy, with or without TLS, and offers
 * them as blocking reads and writes. A dial parses the URL, picks a proxy, then resolves,
 * connects, tunnels, does the TLS handshake and upgrades, in that order. Each connection has its
 * own I/O thread, on which its stream operations run while the calling thread waits for their
 * result. Cancellation, time-outs, deadlines and Close all work by closing the socket, which makes
 * the pending operation fail; flags set beforehand then decide which error is reported.
 */
#include "client/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/base64.h"
#include "base/format.h"
#include "client/roots.h"

namespace talvo::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Errorf;
using base::Fail;
using base::Sprintf;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // signed char holds for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts IPv4 and IPv6 text without brackets. The result decides whether a certificate is checked
// against an address or a name.
bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool isLoopback(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

// "host:port", with brackets around an IPv6 host.
std::string authority(const std::string& host, uint16_t port) {
  // A colon can only come from an IPv6 address here: "::1" with port 443 becomes "[::1]:443".
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

// Splits "host[:port]" (IPv6 in brackets); port 0 when absent.
base::Status splitHostPort(std::string_view hp, std::string* host, uint16_t* port) {
  *port = 0;
  std::string_view port_text;
  // Kept apart from the text so that "host:" is refused as an empty port, while "host" is taken as
  // having none.
  bool has_port = false;
  if (hp.starts_with('[')) {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail("missing ']' in host");
    *host = std::string(hp.substr(1, end - 1));
    std::string_view rest = hp.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail("unexpected text after ']'");
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      // First and last colon differ, so there are at least two, and it would be unclear where the
      // address ends and the port begins.
      if (hp.find(':') != colon) return Fail("IPv6 host without brackets");
      port_text = hp.substr(colon + 1);
      has_port = true;
      hp = hp.substr(0, colon);
    }
    *host = std::string(hp);
  }
  if (host->empty()) return Fail("missing host");
  if (has_port) {
    unsigned value = 0;
    // The number must use up the whole text, so "80x" fails. Zero is refused as well, because the
    // caller reads 0 as "no port given".
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 ||
        value > 65535)
      return Fail(Sprintf("invalid port %q", port_text));
    *port = static_cast<uint16_t>(value);
  }
  return {};
}

struct ProxyAddress {
  std::string host;
  uint16_t port = 80;
  std::string userinfo;  // "user:pass" as written, for basic authentication
};

base::Result<ProxyAddress> parseProxy(std::string_view text) {
  std::string_view rest = text;
  size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string scheme = lower(rest.substr(0, scheme_end));
    if (scheme != "http") return Fail(Sprintf("proxy: scheme %q not supported", scheme));
    rest = rest.substr(scheme_end + 3);
  }
  rest = rest.substr(0, std::min(rest.find('/'), rest.size()));
  ProxyAddress p;
  // Searches from the end, so that an "@" inside the password stays part of the credentials.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(rest.substr(0, at));
    rest = rest.substr(at + 1);
  }
  uint16_t port = 0;
  if (auto st = splitHostPort(rest, &p.host, &port); !st)  // the credentials stay out of the text
    return Fail(Errorf("proxy: invalid address %q: %w", rest, st.error()));
  // Zero means that no port was written, and the default of 80 stays.
  if (port) p.port = port;
  return p;
}

// Message of a failed TLS handshake, with the certificate check's reason.
std::string tlsFailure(SSL* ssl, const beast::error_code& ec) {
  // Asked first because the handshake's own error says little about the certificate. When the
  // check raised no objection, as with a server that speaks no TLS, the general message is used.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return Sprintf("tls: certificate verify failed: %s", X509_verify_cert_error_string(verify));
  return Sprintf("tls: %s", ec.message());
}

// Runs `start(done)` on the connection's I/O task and waits until the
// operation it starts calls done(error_code).
template <class Start>
beast::error_code await(asio::io_context& io, Start&& start) {
  // Promise and start live on the caller's stack, which is sound because get() blocks until done
  // was called. For the same reason this must not run on the I/O thread, which would wait for
  // itself, and start must see to it that done is called exactly once.
  std::promise<beast::error_code> p;
  auto f = p.get_future();
  asio::post(io, [&] { start([pp = &p](beast::error_code ec) { pp->set_value(ec); }); });
  return f.get();
}

// The I/O task of one connection: every operation on its stream runs here.
class IoThread {
 public:
  // The thread is the last member, so context and work guard exist before it runs. The guard keeps
  // run() from returning while no operation is pending.
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { Stop(); }
  asio::io_context& io() { return io_; }
  // May be called again: WsConn stops the thread in its destructor, and this class's destructor
  // then finds nothing left to join.
  void Stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <bool kTLS>
using WsStream = std::conditional_t<kTLS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

template <bool kTLS>
class WsConn : public Conn, public std::enable_shared_from_this<WsConn<kTLS>> {
 public:
  WsConn(base::Clock& clock, bool insecure)
      : clock_(clock), ssl_ctx_(ssl::context::tls_client), resolver_(io_.io()) {
    if constexpr (kTLS) {
      if (!insecure) {
        // The context is built per connection, so changed trust settings take effect with the next
        // dial.
        ssl_ctx_.set_default_verify_paths();
        AddSystemRoots(ssl_ctx_.native_handle());
        ssl_ctx_.set_verify_mode(ssl::verify_peer);
      } else {
        ssl_ctx_.set_verify_mode(ssl::verify_none);
      }
      ws_.emplace(io_.io(), ssl_ctx_);
    } else {
      ws_.emplace(io_.io());
    }
    insecure_ = insecure;
  }

  ~WsConn() override {
    io_.Stop();  // no handler may touch the stream once it is gone
  }

  // Runs the steps of a dial one after another on the calling thread. It needs the object to be
  // held by a shared_ptr already, as the time-out keeps a weak pointer to it.
  base::Status Open(std::stop_token st, const WebSocketURL& u, const DialOptions& opts,
                    const std::optional<ProxyAddress>& proxy) {
    // Runs abort on the thread that requests the stop, or right here if that has happened already.
    // It is in force only until Open returns.
    std::stop_callback on_stop(st, [this] { abort(kCanceled); });
    std::weak_ptr<WsConn> weak = this->weak_from_this();
    // Covers all steps together, not each one. The weak pointer lets the timer fire harmlessly
    // after the connection is gone.
    base::Timer limit = clock_.AfterFunc(opts.handshake_timeout, [weak] {
      if (auto self = weak.lock()) self->abort(kTimedOut);
    });
    // An abort closes the socket, so the step's own error is merely a consequence. The recorded
    // reason replaces it.
    auto failed = [&](std::string text) -> base::Error {
      switch (abort_.load()) {
        case kCanceled:
          return base::Error("context canceled");
        case kTimedOut:
          return Errorf("websocket: opening handshake timed out after %v", opts.handshake_timeout);
        default:
          return base::Error(std::move(text));
      }
    };
    auto& tcp_stream = beast::get_lowest_layer(*ws_);

    const std::string& dial_host = proxy ? proxy->host : u.host;
    uint16_t dial_port = proxy ? proxy->port : u.port;
    // An abort before the lookup has begun finds nothing to cancel, so it would go unnoticed
    // without this check. The one before the connect has the same reason.
    if (abort_.load()) return Fail(failed(""));
    tcp::resolver::results_type endpoints;
    auto ec = await(io_.io(), [&](auto done) {
      resolver_.async_resolve(dial_host, std::to_string(dial_port),
                              [&endpoints, done](beast::error_code e, tcp::resolver::results_type r) {
                                endpoints = std::move(r);
                                done(e);
                              });
    });
    if (ec) return Fail(failed(Sprintf("dial tcp: lookup %s: %s", dial_host, ec.message())));
    if (abort_.load()) return Fail(failed(""));

    ec = await(io_.io(), [&](auto done) {
      tcp_stream.async_connect(endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
    });
    if (ec) return Fail(failed(Sprintf("dial tcp %s: %s", authority(dial_host, dial_port), ec.message())));

    if (proxy) {
      if (auto s = tunnel(*proxy, u); !s) return Fail(failed(s.error().text()));
    }

    if constexpr (kTLS) {
      SSL* ssl = ws_->next_layer().native_handle();
      bool ip = isIPLiteral(u.host);
      // The server name extension is meant for host names, so it is left out for addresses.
      if (!ip) SSL_set_tlsext_host_name(ssl, u.host.c_str());
      if (!insecure_) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // Makes the verification cover the name as well as the chain. A wildcard must fill a whole
        // label: "*.example.org" can match, "f*.example.org" can't.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (ip)
          X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
        else
          X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
      }
      ec = await(io_.io(), [&](auto done) {
        ws_->next_layer().async_handshake(ssl::stream_base::client, [done](beast::error_code e) { done(e); });
      });
      if (ec) return Fail(failed(tlsFailure(ssl, ec)));
    }

    // Turns off the stream's own time-outs and keep-alive pings, so that time is governed by the
    // injected clock alone.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    ws_->read_message_max(opts.read_limit);
    std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    // The port is named only when it differs from the scheme's default: wss on 443 sends "host",
    // on 8443 "host:8443".
    if (u.port != (u.tls ? 443 : 80)) host_header += ":" + std::to_string(u.port);
    websocket::response_type res;
    ec = await(io_.io(), [&](auto done) {
      ws_->async_handshake(res, host_header, u.target, [done](beast::error_code e) { done(e); });
    });
    // The server answered with HTTP but did not switch protocols, so its status code is the useful
    // part of the error.
    if (ec == websocket::error::upgrade_declined)
      return Fail(failed(Sprintf("websocket: bad handshake (HTTP %d)", res.result_int())));
    if (ec) return Fail(failed(Sprintf("websocket: handshake: %s", ec.message())));
    // An abort may come just after the last step succeeded. The socket is then closing, and the
    // connection must not be handed out.
    if (abort_.load()) return Fail(failed(""));

    // The callback runs as part of a read, so pongs are noticed only while Read is in progress.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        // The handler is copied and called outside the lock, because it may want to move a
        // deadline, and setDeadline takes the same mutex.
        fn = on_pong_;
      }
      if (fn) fn();
    });
    return {};
  }

  // Blocks until one whole message is in. Reads must not overlap, as the deadline's state covers a
  // single operation.
  base::Result<std::string> Read() override {
    if (auto e = begin(read_)) return Fail(Errorf("read: %s", *e));
    beast::flat_buffer buf;
    bool expired = false;
    auto ec = await(io_.io(), [&](auto done) {
      ws_->async_read(buf, [this, &expired, done](beast::error_code e, size_t) {
        expired = end(read_);
        done(e);
      });
    });
    if (ec) {
      if (ec == websocket::error::message_too_big || ec == beast::error_code(http::error::buffer_overflow))
        return Fail("websocket: read limit exceeded");
      // A close frame from the other side. The extra conditions leave the cases of an expired
      // deadline or a local Close to opError.
      if (ec == websocket::error::closed && !expired && !closed_.load()) {
        auto reason = ws_->reason();
        return Fail(Sprintf("websocket: close %d %s", static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size())));
      }
      return Fail(opError("read", ec, expired));
    }
    return beast::buffers_to_string(buf.data());
  }

  base::Status WriteText(std::string_view text) override {
    if (auto e = begin(write_)) return Fail(Errorf("write: %s", *e));
    bool expired = false;
    auto ec = await(io_.io(), [&](auto done) {
      ws_->text(true);
      // The buffer only refers to the caller's text, which stays alive because await returns after
      // the write has completed.
      ws_->async_write(asio::buffer(text.data(), text.size()), [this, &expired, done](beast::error_code e, size_t) {
        expired = end(write_);
        done(e);
      });
    });
    if (ec) return Fail(opError("write", ec, expired));
    return {};
  }

  // Shares the write deadline with WriteText, so the caller must not let a ping and a text write
  // overlap.
  base::Status WritePing() override {
    if (auto e = begin(write_)) return Fail(Errorf("write: %s", *e));
    bool expired = false;
    auto ec = await(io_.io(), [&](auto done) {
      ws_->async_ping(websocket::ping_data{}, [this, &expired, done](beast::error_code e) {
        expired = end(write_);
        done(e);
      });
    });
    if (ec) return Fail(opError("write", ec, expired));
    return {};
  }

  void SetReadDeadline(base::Clock::TimePoint t) override { setDeadline(read_, t); }
  void SetWriteDeadline(base::Clock::TimePoint t) override { setDeadline(write_, t); }

  void SetPongHandler(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    on_pong_ = std::move(fn);
  }

  void Close() override {
    // Set before the socket is closed, so that the pending operation, on failing, is reported as a
    // local close.
    closed_ = true;
    closeSocket();
  }

 private:
  enum AbortReason { kNone, kCanceled, kTimedOut };

  // A read or write deadline; it is watched only while an operation runs,
  // as a connection that merely sits idle past it is still sound.
  struct Deadline {
    std::optional<base::Clock::TimePoint> at;
    bool busy = false;
    // Never reset: once a deadline has cut an operation short the socket is closed, and begin
    // refuses further operations of that direction.
    bool expired = false;
    // Grows with each arming, so that a timer callback already under way can be recognised as
    // outdated.
    uint64_t generation = 0;
    base::Timer timer;
  };

  void closeSocket() {
    // Posted because the stream may be touched only on the I/O thread, while callers come from
    // others. The bare pointer holds, since the destructor stops that thread before the members
    // go.
    asio::post(io_.io(), [this] {
      beast::error_code ignored;
      resolver_.cancel();
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    });
  }

  void abort(AbortReason why) {
    int expected = kNone;
    // The first reason wins: a cancellation that follows a time-out changes nothing and closes
    // nothing again.
    if (abort_.compare_exchange_strong(expected, why)) closeSocket();
  }

  std::string opError(const char* op, const beast::error_code& ec, bool expired) {
    // Expiry is tested first, then the local close; the system's message is used only when neither
    // caused the failure.
    if (expired) return Sprintf("%s: i/o timeout", op);
    if (closed_.load()) return Sprintf("%s: use of closed network connection", op);
    return Sprintf("%s: %s", op, ec.message());
  }

  // Arms the deadline's timer for the operation in progress (mu_ held).
  void arm(Deadline& d) {
    d.timer.Stop();
    ++d.generation;
    // Without a running operation or a set deadline the old timer is merely stopped.
    if (!d.busy || !d.at) return;
    std::weak_ptr<WsConn> weak = this->weak_from_this();
    uint64_t gen = d.generation;
    // Points into the connection itself, so it is used only once the weak pointer has been locked
    // and holds the object alive.
    Deadline* dp = &d;
    d.timer = clock_.AfterFunc(*d.at - clock_.Now(), [weak, gen, dp] {
      if (auto self = weak.lock()) self->expire(*dp, gen);
    });
  }

  void expire(Deadline& d, uint64_t gen) {
    {
      std::lock_guard lock(mu_);
      // The timer may fire while the operation completes or the deadline is moved. Both change the
      // generation under the lock, so a late call does nothing.
      if (d.generation != gen || !d.busy) return;
      d.expired = true;
    }
    closeSocket();
  }

  // Starts an operation under the deadline; the error text when it may not.
  std::optional<std::string> begin(Deadline& d) {
    std::lock_guard lock(mu_);
    if (d.expired) return std::string("i/o timeout");
    // Catches a deadline that passed while nothing ran: with 60 s set, a read begun at 61 s fails
    // without touching the socket.
    if (d.at && *d.at <= clock_.Now()) {
      d.expired = true;
      return std::string("i/o timeout");
    }
    d.busy = true;
    arm(d);
    return std::nullopt;
  }

  // Ends an operation, on the I/O task as it completes, so that a deadline
  // passing afterwards leaves it alone; true when the deadline passed first.
  bool end(Deadline& d) {
    std::lock_guard lock(mu_);
    d.busy = false;
    arm(d);
    return d.expired;
  }

  void setDeadline(Deadline& d, base::Clock::TimePoint t) {
    std::lock_guard lock(mu_);
    if (d.expired) return;  // the connection is closing already
    d.at = t;
    // Acts on an operation already in progress: a read due to end at 60 s that is moved to 87 s
    // during its wait runs on past 60 s.
    arm(d);
  }

  // Opens a CONNECT tunnel through the proxy to the server.
  base::Status tunnel(const ProxyAddress& proxy, const WebSocketURL& u) {
    // Speaks plain HTTP on the TCP layer, before any TLS, so the handshake that follows goes
    // through the tunnel to the server itself.
    auto& stream = beast::get_lowest_layer(*ws_);
    std::string target = authority(u.host, u.port);
    // 11 stands for HTTP/1.1.
    http::request<http::empty_body> req{http::verb::connect, target, 11};
    req.set(http::field::host, target);
    if (!proxy.userinfo.empty())
      req.set(http::field::proxy_authorization, "Basic " + base::Base64Encode(proxy.userinfo));
    auto ec = await(io_.io(), [&](auto done) {
      http::async_write(stream, req, [done](beast::error_code e, size_t) { done(e); });
    });
    if (ec) return Fail(Sprintf("proxy: CONNECT %s: %s", target, ec.message()));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    ec = await(io_.io(), [&](auto done) {
      http::async_read_header(stream, buf, parser, [done](beast::error_code e, size_t) { done(e); });
    });
    if (ec) return Fail(Sprintf("proxy: CONNECT %s: %s", target, ec.message()));
    const auto& res = parser.get();
    if (res.result_int() != 200)
      return Fail(Sprintf("proxy: CONNECT %s: %d %s", target, res.result_int(), std::string(res.reason())));
    // Bytes read beyond the answer sit in this local buffer, where the next handshake, reading
    // from the socket, would miss them.
    if (buf.size() != 0) return Fail(Sprintf("proxy: CONNECT %s: unexpected data after the answer", target));
    return {};
  }

  base::Clock& clock_;
  // Declared before the resolver and the stream, which are built on its context and therefore have
  // to be destroyed first.
  IoThread io_;
  ssl::context ssl_ctx_;
  tcp::resolver resolver_;
  std::optional<WsStream<kTLS>> ws_;
  bool insecure_ = false;
  std::atomic<int> abort_{kNone};
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards the deadlines and the pong handler
  Deadline read_, write_;
  std::function<void()> on_pong_;
};

class WebSocketDialer : public Dialer {
 public:
  explicit WebSocketDialer(base::Clock& clock) : clock_(clock) {}

  base::Result<std::shared_ptr<Conn>> Dial(std::stop_token st, const std::string& url,
                                           const DialOptions& opts) override {
    auto u = ParseWebSocketURL(url);
    if (!u) return Fail(u.error());
    // A proxy given in the options wins over the environment; if that option is set but empty, the
    // dial is direct.
    std::string proxy_text = opts.proxy ? *opts.proxy : ProxyFromEnvironment(*u, [](const char* name) {
      return std::getenv(name);
    });
    std::optional<ProxyAddress> proxy;
    if (!proxy_text.empty()) {
      auto p = parseProxy(proxy_text);
      if (!p) return Fail(p.error());
      proxy = std::move(*p);
    }
    if (st.stop_requested()) return Fail("context canceled");
    // Setting up a connection may throw, for instance while building the TLS context. Callers get
    // an error result instead.
    try {
      if (u->tls) return open<true>(st, *u, opts, proxy);
      return open<false>(st, *u, opts, proxy);
    } catch (const std::exception& e) {
      return Fail(Sprintf("websocket: %s", e.what()));
    }
  }

 private:
  template <bool kTLS>
  base::Result<std::shared_ptr<Conn>> open(std::stop_token st, const WebSocketURL& u, const DialOptions& opts,
                                           const std::optional<ProxyAddress>& proxy) {
    // A failed Open drops the only reference here, which stops and joins the connection's I/O
    // thread before the error is returned.
    auto conn = std::make_shared<WsConn<kTLS>>(clock_, opts.insecure);
    if (auto s = conn->Open(st, u, opts, proxy); !s) return Fail(s.error());
    return std::shared_ptr<Conn>(std::move(conn));
  }

  base::Clock& clock_;
};

}  // namespace

base::Result<WebSocketURL> ParseWebSocketURL(std::string_view url) {
  auto malformed = [&](std::string_view why) {
    return Fail(Sprintf("malformed ws or wss URL %q: %s", url, why));
  };
  WebSocketURL u;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return malformed("missing scheme");
  std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "wss")
    u.tls = true;
  else if (scheme != "ws")
    return malformed("scheme must be ws or wss");
  std::string_view rest = url.substr(scheme_end + 3);
  size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view auth = rest.substr(0, auth_end);
  // User information is accepted but not used.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (auto st = splitHostPort(auth, &u.host, &u.port); !st) return malformed(st.error().text());
  if (u.port == 0) u.port = u.tls ? 443 : 80;
  std::string_view target = rest.substr(auth_end);
  target = target.substr(0, std::min(target.find('#'), target.size()));
  u.target = std::string(target);
  if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
  return u;
}

// Gives the proxy's text, or an empty string for a direct dial. Variables are read through the
// passed function, so the choice can be made without the real environment.
std::string ProxyFromEnvironment(const WebSocketURL& url, const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* upper, const char* lower_name) -> std::string {
    const char* v = getenv(upper);
    // A variable that is set but empty counts as missing, and the lower-case name is tried.
    if (!v || !*v) v = getenv(lower_name);
    return v ? std::string(v) : std::string();
  };
  std::string proxy = url.tls ? get("HTTPS_PROXY", "https_proxy") : get("HTTP_PROXY", "http_proxy");
  proxy = std::string(trim(proxy));
  // Loopback hosts are reached directly whatever the variables say.
  if (proxy.empty() || isLoopback(url.host)) return "";

  std::string host = lower(url.host);
  std::string no_proxy = get("NO_PROXY", "no_proxy");
  std::string_view list = no_proxy;
  while (!list.empty()) {
    size_t comma = std::min(list.find(','), list.size());
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma < list.size() ? list.substr(comma + 1) : std::string_view();
    if (entry.empty()) continue;
    if (entry == "*") return "";
    std::string entry_host = entry;
    uint16_t entry_port = 0;
    if (!splitHostPort(entry, &entry_host, &entry_port)) {
      // The failed split may have stored part of the entry as host already, so both values are set
      // anew.
      entry_host = entry;  // an IPv6 address without brackets, say
      entry_port = 0;
    }
    // An entry with a port exempts the host on that port only: "example.org:8080" does not apply
    // to port 443.
    if (entry_port != 0 && entry_port != url.port) continue;
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    // "*.example.org" and ".example.org" match "a.example.org" and "example.org" alike. So does a
    // plain "example.org", while "myexample.org" matches none of them, since a dot must come
    // before the suffix.
    if (entry_host.starts_with('.')) {
      if (host.ends_with(entry_host) || host == entry_host.substr(1)) return "";
    } else if (host == entry_host || host.ends_with("." + entry_host)) {
      return "";
    }
  }
  return proxy;
}

// Dialer and connections keep a reference to the clock, so it must outlive them.
std::unique_ptr<Dialer> NewWebSocketDialer(base::Clock& clock) { return std::make_unique<WebSocketDialer>(clock); }

}  // namespace talvo::client
