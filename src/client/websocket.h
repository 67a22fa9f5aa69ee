// The WebSocket transport under the signalling client: dialing ws:// and
// wss:// addresses (TLS, proxy, opening handshake) and one connection's
// messages, pings and deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace talvo::client {

// One open WebSocket connection. Read runs on one task and the writes on
// another; Close may be called from any task and ends both at once.
class Conn {
 public:
  virtual ~Conn() = default;

  // The next text or binary message, or why none can be read. A failure
  // leaves the connection unusable.
  virtual base::Result<std::string> Read() = 0;
  // Writes `text` as one text message.
  virtual base::Status WriteText(std::string_view text) = 0;
  // Sends a ping control frame with an empty body.
  virtual base::Status WritePing() = 0;

  // Reads (writes) in progress at `t` or started after it fail with
  // "i/o timeout" and close the connection.
  virtual void SetReadDeadline(base::Clock::TimePoint t) = 0;
  virtual void SetWriteDeadline(base::Clock::TimePoint t) = 0;
  // Called on the reading task for every pong that arrives.
  virtual void SetPongHandler(std::function<void()> fn) = 0;

  // Closes the network connection without a closing handshake.
  virtual void Close() = 0;
};

struct DialOptions {
  // Skip certificate and host-name verification of wss:// servers.
  bool insecure = false;
  // Limit for resolving, connecting, the proxy tunnel, TLS and the opening
  // handshake together.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(45);
  // Longest message Read accepts; a longer one ends the connection.
  size_t read_limit = 1 << 20;
  // Proxy address ("http://[user:pass@]host:port"); nullopt takes it from the
  // environment, "" goes direct.
  std::optional<std::string> proxy;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a connection to `url` (ws:// or wss://); ends early with
  // "context canceled" when `st` is stopped.
  virtual base::Result<std::shared_ptr<Conn>> Dial(std::stop_token st, const std::string& url,
                                                   const DialOptions& opts) = 0;
};

// The WebSocket client over TCP and TLS (the system's trust store, host-name
// verification and SNI); time-outs and deadlines run on `clock`.
std::unique_ptr<Dialer> NewWebSocketDialer(base::Clock& clock = base::SystemClock());

// The parts of a ws:// or wss:// address.
struct WebSocketURL {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};
base::Result<WebSocketURL> ParseWebSocketURL(std::string_view url);

// The proxy to use for `url` as HTTPS_PROXY (wss), HTTP_PROXY (ws) and
// NO_PROXY give it, upper-case names first; "" for none. Loopback hosts are
// never proxied.
std::string ProxyFromEnvironment(const WebSocketURL& url,
                                 const std::function<const char*(const char*)>& getenv);

}  // namespace talvo::client
