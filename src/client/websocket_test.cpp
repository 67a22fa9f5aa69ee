/*
 * Exercises the client's address parser, proxy choice and dialer, the last against real loopback
 * sockets instead of mocks. The two parsing tests are plain tables, and the proxy table feeds each
 * parsed address into ProxyFromEnvironment together with a made-up environment. The dialer tests
 * run Dial on the test thread while a helper thread plays the proxy or server, so each helper must
 * be listening before Dial and be joined before its state goes away. Failures are checked by their
 * text, which makes the error wording part of what is tested.
 */
#include "client/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "protocol/protocol.h"
#include "signalserver/signal_server.h"
#include "tests/support/loopback.h"

namespace talvo::client {
namespace {

using namespace std::chrono_literals;

TEST(ParseWebSocketURLTest, Addresses) {
  struct Case {
    std::string url;
    // When false, the fields after it stay value-initialized and are never compared; only the
    // error text is checked.
    bool ok;
    bool tls;
    std::string host;
    uint16_t port;
    std::string target;
  };
  const Case kCases[] = {
      {"wss://signal.example.org/ws", true, true, "signal.example.org", 443, "/ws"},
      {"ws://127.0.0.1:8080", true, false, "127.0.0.1", 8080, "/"},
      {"ws://[::1]:9000/a?b=c#frag", true, false, "::1", 9000, "/a?b=c"},
      {"WSS://Host?x=1", true, true, "Host", 443, "/?x=1"},
      {"wss://user:pw@h.example.org:8443/ws", true, true, "h.example.org", 8443, "/ws"},
      {"https://signal.example.org/ws", false},
      {"signal.example.org/ws", false},
      {"ws://", false},
      {"ws:///ws", false},
      {"ws://host:0/ws", false},
      {"ws://host:99999/ws", false},
      {"ws://host:abc/ws", false},
      {"ws://host:/ws", false},
      {"ws://[::1/ws", false},
      {"ws://::1/ws", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto u = ParseWebSocketURL(c.url);
    // Has to be fatal: the lines below call error() or dereference the result according to c.ok,
    // which is valid only once both agree.
    ASSERT_EQ(u.has_value(), c.ok) << (u ? "" : u.error().text());
    if (!c.ok) {
      EXPECT_TRUE(u.error().text().starts_with("malformed ws or wss URL")) << u.error().text();
      continue;
    }
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(ProxyFromEnvironmentTest, ChoosesByScheme) {
  struct Case {
    const char* name;
    std::string url;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::string p = "http://proxy.lan:3128";
  // NO_PROXY names match whole labels: "example.org" covers s.example.org, but "ample.org" does
  // not, although it is a textual suffix. An entry with a port applies to that port alone, so
  // "s.example.org:443" matches a wss address that names no port.
  const Case kCases[] = {
      {"nothing set", "wss://s.example.org/ws", {}, ""},
      {"ws uses HTTP_PROXY", "ws://s.example.org/ws", {{"HTTP_PROXY", p}}, p},
      {"wss ignores HTTP_PROXY", "wss://s.example.org/ws", {{"HTTP_PROXY", p}}, ""},
      {"wss uses HTTPS_PROXY", "wss://s.example.org/ws", {{"HTTPS_PROXY", p}}, p},
      {"lower-case name", "wss://s.example.org/ws", {{"https_proxy", p}}, p},
      {"upper-case name first", "wss://s.example.org/ws", {{"HTTPS_PROXY", p}, {"https_proxy", "http://other:1"}}, p},
      {"loopback address", "wss://127.0.0.1:8443/ws", {{"HTTPS_PROXY", p}}, ""},
      {"localhost", "ws://localhost:8080/ws", {{"HTTP_PROXY", p}}, ""},
      {"no_proxy star", "wss://s.example.org/ws", {{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, ""},
      {"no_proxy exact host", "wss://s.example.org/ws", {{"HTTPS_PROXY", p}, {"NO_PROXY", "a.lan, s.example.org"}}, ""},
      {"no_proxy domain covers subdomains", "wss://s.example.org/ws", {{"HTTPS_PROXY", p}, {"no_proxy", "example.org"}}, ""},
      {"no_proxy leading dot", "wss://s.example.org/ws", {{"HTTPS_PROXY", p}, {"NO_PROXY", ".example.org"}}, ""},
      {"no_proxy other domain", "wss://s.example.org/ws", {{"HTTPS_PROXY", p}, {"NO_PROXY", "ample.org"}}, p},
      {"no_proxy same port", "wss://s.example.org/ws", {{"HTTPS_PROXY", p}, {"NO_PROXY", "s.example.org:443"}}, ""},
      {"no_proxy other port", "wss://s.example.org/ws", {{"HTTPS_PROXY", p}, {"NO_PROXY", "s.example.org:8443"}}, p},
      {"no_proxy address", "ws://10.0.0.7:8080/ws", {{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.7"}}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto u = ParseWebSocketURL(c.url);
    ASSERT_TRUE(u.has_value());
    // Stands in for the process environment, returning null for an unset name as the C function
    // does. The pointer refers to a string inside kCases, so it outlives the call.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(ProxyFromEnvironment(*u, getenv), c.want);
  }
}

// An HTTP proxy that opens CONNECT tunnels, or refuses them all.
class ConnectProxy {
 public:
  // The thread starts last, once the socket and port are stored, so serve() can read fd_ without a
  // lock.
  explicit ConnectProxy(bool refuse) : refuse_(refuse) {
    auto s = testsupport::BindLoopback(SOCK_STREAM, 4);
    fd_ = s.fd;
    port_ = s.port;
    thread_ = std::thread([this] { serve(); });
  }
  // Sets stop_ for the relay loop and unblocks accept() in case no client ever came; only then can
  // join() return. UnblockAccept reports whether it already closed the socket, which keeps it from
  // being closed twice.
  ~ConnectProxy() {
    stop_ = true;
    const bool closed = testsupport::UnblockAccept(fd_);
    thread_.join();
    if (!closed) testsupport::CloseSocket(fd_);
  }

  // Changing the user or password here also changes the Proxy-Authorization value that
  // ThroughConnectProxy expects.
  std::string address() const { return "http://user:pw@127.0.0.1:" + std::to_string(port_); }
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  // Serves a single connection and then returns, so every dial needs a proxy object of its own.
  void serve() {
    using testsupport::CloseSocket;
    using testsupport::Socket;
    Socket c = accept(fd_, nullptr, nullptr);
    if (c == testsupport::kNoSocket) return;
    std::string head;
    // Reading one byte at a time stops exactly after the blank line, leaving any following bytes
    // for the tunnel.
    char ch;
    while (!head.ends_with("\r\n\r\n") && testsupport::ReadSocket(c, &ch, 1) == 1) head.push_back(ch);
    {
      // Stored before any reply goes out, so a caller whose Dial has seen the answer finds the
      // complete request in head().
      std::lock_guard lock(mu_);
      head_ = head;
    }
    if (refuse_) {
      std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
      testsupport::WriteSocket(c, no.data(), no.size());
      CloseSocket(c);
      return;
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1"
    size_t colon = head.find(':'), space = head.find(' ', colon);
    int port = std::stoi(head.substr(colon + 1, space - colon - 1));
    Socket up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      CloseSocket(up);
      CloseSocket(c);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    testsupport::WriteSocket(c, ok.data(), ok.size());
    testsupport::PollSocket fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      // The bounded wait brings the loop back to check stop_ even when both sides are silent.
      if (testsupport::PollSockets(fds, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-ups and errors are read too, so that the failing or empty read ends the relay.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        long n = testsupport::ReadSocket(fds[i].fd, buf, sizeof buf);
        // 1 - i is the opposite socket. End of stream, an error or a short write on either side
        // ends both directions.
        done = n <= 0 || testsupport::WriteSocket(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n;
      }
      if (done) break;
    }
    CloseSocket(up);
    CloseSocket(c);
  }

  bool refuse_;
  testsupport::Socket fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards head_, which the proxy thread writes and the test thread reads.
  std::mutex mu_;
  std::string head_;
  std::thread thread_;
};

TEST(WebSocketDialerTest, ThroughConnectProxy) {
  struct Case {
    const char* name;
    bool tls;
    bool refuse;
  };
  const Case kCases[] = {
      {"plain", false, false},
      {"tls", true, false},
      {"refused", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = testserver::SignalServer::Start({.tls = c.tls});
    ASSERT_TRUE(server.has_value());
    // Declared after the server, so it is destroyed first, at the end of each round, including the
    // early continue.
    ConnectProxy proxy(c.refuse);
    auto dialer = NewWebSocketDialer();
    DialOptions opts;
    opts.insecure = true;
    opts.proxy = proxy.address();
    auto conn = dialer->Dial({}, (*server)->URL(), opts);
    std::string target = "127.0.0.1:" + std::to_string((*server)->port());
    EXPECT_TRUE(proxy.head().starts_with("CONNECT " + target + " HTTP/1.1\r\n")) << proxy.head();
    EXPECT_NE(proxy.head().find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << proxy.head();
    if (c.refuse) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().text(), "proxy: CONNECT " + target + ": 407 Proxy Authentication Required");
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    // A register message answered by "registered" shows that the tunnel carries data both ways,
    // with TLS inside it in the second case.
    ASSERT_TRUE((*conn)->WriteText(protocol::Encode(protocol::Envelope{.type = "register", .from = "1"})));
    auto msg = (*conn)->Read();
    ASSERT_TRUE(msg.has_value()) << msg.error().text();
    EXPECT_EQ(protocol::DecodeEnvelope(*msg)->type, "registered");
    (*conn)->Close();
  }
}

TEST(WebSocketDialerTest, FailuresAreReported) {
  auto dialer = NewWebSocketDialer();
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;
    std::string want_prefix;
  };
  std::stop_source stopped;
  // Stopped before Dial begins, so the last check expects the cancellation text and not a
  // connection error.
  stopped.request_stop();
  // In the last row the credentials precede the host, so an error quoting the whole proxy address
  // would not match the expected prefix.
  const Case kCases[] = {
      {"bad address", "http://x/ws", "", "malformed ws or wss URL"},
      {"unsupported proxy", "ws://s.example.org/ws", "socks5://p:1080", "proxy: scheme \"socks5\" not supported"},
      {"proxy without host", "ws://s.example.org/ws", "http://:3128", "proxy: invalid address \":3128\""},
      {"credentials kept out", "ws://s.example.org/ws", "http://u:secret@h:99999", "proxy: invalid address \"h:99999\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DialOptions opts;
    opts.proxy = c.proxy;
    auto conn = dialer->Dial({}, c.url, opts);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().text().starts_with(c.want_prefix)) << conn.error().text();
  }
  auto conn = dialer->Dial(stopped.get_token(), "ws://127.0.0.1:1/ws", {});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "context canceled");
}

// A server that answers the opening handshake with a plain HTTP error.
TEST(WebSocketDialerTest, RefusedUpgrade) {
  auto [fd, port] = testsupport::BindLoopback(SOCK_STREAM, 1);
  ASSERT_NE(fd, testsupport::kNoSocket);
  // Dial blocks until the handshake is answered, so the reply has to come from another thread.
  std::thread t([fd] {
    testsupport::Socket c = accept(fd, nullptr, nullptr);
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n") && testsupport::ReadSocket(c, &ch, 1) == 1) head.push_back(ch);
    std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    testsupport::WriteSocket(c, no.data(), no.size());
    testsupport::CloseSocket(c);
  });
  auto conn = NewWebSocketDialer()->Dial({}, "ws://127.0.0.1:" + std::to_string(port) + "/ws", {});
  // Joined before the assertions, because a fatal one returns from the test and destroying a
  // joinable std::thread terminates the process.
  t.join();
  testsupport::CloseSocket(fd);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "websocket: bad handshake (HTTP 403)");
}

}  // namespace
}  // namespace talvo::client
