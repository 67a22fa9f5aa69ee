// An administration panel for tests and local runs: HTTP or HTTPS on
// 127.0.0.1 with the device enrolment and the release endpoints. Every answer
// is what the test sets; every request is recorded.
//
//   POST /api/enroll/<code>      SetEnroll (every code) or SetEnrollFor (one code)
//   GET  /api/version            SetVersion
//   GET  /api/version/download   SetDownload
//
// Anything else, and an endpoint that has no answer set, gets 404.
//
// Typical use:
//
//   auto panel = PanelServer::Start({.tls = true});          // certificate made now
//   (*panel)->SetEnroll(EnrollReply("tok-1", EnrollServer{.url = "wss://…"}));
//   (*panel)->SetEnrollFor("USED", Reply{.status = 409});
//   (*panel)->SetEnrollFor("BROKEN", Reply{.status = 201, .body = "not json"});
//   (*panel)->SetEnrollFor("MUTE", Reply{.silent = true});          // never answers
//   (*panel)->SetEnrollFor("FAIL", Reply{.status = 500});
//   (*panel)->SetVersion(Reply::JSON(200, release_json));
//   (*panel)->SetDownload(Reply{.body = bytes, .cut_after = 1000});
//   … the client talks to (*panel)->URL(), trusting (*panel)->cert().cert_pem …
//   auto reqs = (*panel)->Requests();                          // what came in
//
// For signed releases, ReleaseKey (release_key.h) makes an Ed25519 key pair
// at test time and signs with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "signalserver/test_cert.h"

namespace talvo::testserver {

// One answer of the panel. The defaults send `body` at once with its length.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Further header lines, e.g. {"Location", "https://…"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Reads the request and never answers; the connection stays open until the
  // client leaves or the server stops.
  bool silent = false;
  // Without a length the body ends when the server closes the connection.
  bool send_length = true;
  // The body goes out in chunks of `chunk_size` bytes (0: at once), each after
  // `chunk_pause`.
  size_t chunk_size = 0;
  std::chrono::milliseconds chunk_pause{0};
  // Closes the connection after this many bytes of the body (the full length
  // having been announced).
  std::optional<size_t> cut_after;
  // After this many bytes of the body, sends nothing more until the client
  // leaves or the server stops.
  std::optional<size_t> stall_after;
  // Sends `body` over and over without a length, until the client leaves or
  // the server stops.
  bool endless = false;

  // `value` as the body.
  static Reply JSON(int status, const base::json::Value& value);
};

// The optional `server` object of an enrolment answer; empty texts are left out.
struct EnrollServer {
  std::string url;
  std::string stun;
  std::string turn;
};

// A 201 enrolment answer with `token` and, when given, the `server` object.
Reply EnrollReply(const std::string& token, std::optional<EnrollServer> server = std::nullopt, int status = 201);

// A request as it came in.
struct Request {
  std::string method;
  std::string target;  // path and query as sent, still escaped
  std::string path;    // target before "?"
  std::string query;   // target after "?", still escaped
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or "" when it was not sent.
  std::string Header(std::string_view name) const;
  // Whether the header was sent at all.
  bool Has(std::string_view name) const;
};

struct PanelServerOptions {
  bool tls = false;
  // The TLS certificate; one for localhost and 127.0.0.1 is made when empty.
  TestCert cert;
  // 0 picks a free port.
  uint16_t port = 0;
  std::string host = "127.0.0.1";
};

class PanelServer {
 public:
  // Listens and serves on tasks of its own until destroyed.
  static base::Result<std::unique_ptr<PanelServer>> Start(PanelServerOptions opts = {});
  ~PanelServer();

  uint16_t port() const;
  // "http://host:port" or "https://host:port", without a trailing "/".
  std::string URL(std::string_view host = "127.0.0.1") const;
  // The certificate served over TLS.
  const TestCert& cert() const;

  void SetEnroll(Reply r);
  // The answer for one code (compared after percent-decoding the path
  // segment); it takes precedence over SetEnroll.
  void SetEnrollFor(const std::string& code, Reply r);
  void SetVersion(Reply r);
  void SetDownload(Reply r);

  // Every request received so far, in order of arrival.
  std::vector<Request> Requests() const;
  // Those whose path is `path`.
  std::vector<Request> RequestsTo(std::string_view path) const;
  // Connections accepted so far, and those still open.
  size_t Accepted() const;
  size_t Open() const;

  // Waits (real time) until `pred` holds; true when it does.
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops listening and closes every connection; later requests are refused.
  void Stop();

  struct Impl;

 private:
  explicit PanelServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Percent-decodes one path segment or query value ("+" stays "+").
std::string PercentDecode(std::string_view s);

}  // namespace talvo::testserver
