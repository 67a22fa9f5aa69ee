// A signalling server for tests and local runs: the server side of the
// signalling envelopes over WebSocket (plain or TLS) on 127.0.0.1.
//
// It answers "register" with "registered" and its ICE list (or "error" for a
// refused token, then closes), "presence" with the asked IDs that are online,
// and relays "connect" to the addressee with `from` set to the sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/protocol.h"
#include "signalserver/test_cert.h"

namespace talvo::testserver {

struct SignalServerOptions {
  bool tls = false;
  // The TLS certificate; one for localhost and 127.0.0.1 is made when empty.
  TestCert cert;
  // 0 picks a free port.
  uint16_t port = 0;
  std::string host = "127.0.0.1";
  std::vector<protocol::ICEServer> ice_servers;
  // Tokens answered with an "error" ("" refuses a missing token).
  std::set<std::string> refused_tokens;
  std::string refused_text = "token inválido";
};

class SignalServer {
 public:
  // Listens and serves on a task of its own until destroyed.
  static base::Result<std::unique_ptr<SignalServer>> Start(SignalServerOptions opts = {});
  ~SignalServer();

  uint16_t port() const;
  // "ws://host:port/ws" or "wss://host:port/ws".
  std::string URL(std::string_view host = "127.0.0.1") const;
  // The certificate served over TLS.
  const TestCert& cert() const;

  void SetICEServers(std::vector<protocol::ICEServer> list);
  void SetRefusedTokens(std::set<std::string> tokens);
  // A silent server stops reading each connection after its next message:
  // nothing is answered, not even pings. Turning it off resumes reading.
  void SetSilent(bool silent);
  // Closes every open connection at once, without a closing handshake.
  void DropAll();
  // Stops listening and drops every connection; later dials are refused.
  void Stop();

  // Writes `text` as one text message to the device registered as `id`.
  // False when no such device is online.
  bool SendRaw(const std::string& id, const std::string& text);
  bool Send(const std::string& id, const protocol::Envelope& e);

  // Connections accepted so far (opening handshake done).
  size_t Accepted() const;
  // IDs currently registered.
  std::vector<std::string> Online() const;
  // Every envelope received so far, in order of arrival.
  std::vector<protocol::Envelope> Received() const;

  // Waits (real time) until `pred` holds; true when it does.
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitOnline(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitAccepted(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  explicit SignalServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvo::testserver
