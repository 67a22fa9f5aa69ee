/*
 * Checks the enrolment code from its text helpers up to whole exchanges. The helpers run through
 * tables of inputs and expected results. PostEnroll then runs against a local panel server, over
 * plain HTTP and over TLS, where each test first sets the replies, then posts, then compares the
 * sorted result and often the requests the server recorded. The last tests build their requests
 * without the fixture, for an untrusted certificate and for addresses that cannot be used.
 */
#include "app/screens/enroll.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "panelserver/panel_server.h"
#include "tests/support/memory.h"

namespace talvo::app::screens {
namespace {

using namespace std::chrono_literals;
using testserver::EnrollReply;
using testserver::EnrollServer;
using testserver::PanelServer;
using testserver::Reply;

TEST(PanelBase, SchemesAndHosts) {
  struct Case {
    const char* panel;
    const char* server;
    const char* want;
  };
  const Case kCases[] = {
      {"", "wss://signal.example.com:8443/ws", "https://signal.example.com:8443"},
      {"", "ws://signal.example.com:8080/ws", "http://signal.example.com:8080"},
      {"", "http://signal.example.com/ws", "http://signal.example.com"},
      {"", "https://signal.example.com/", "https://signal.example.com"},
      {"", "WS://Signal.example.com:80", "http://Signal.example.com:80"},
      {"", "wss://user:pw@signal.example.com/ws", "https://signal.example.com"},
      {"", "wss://[2001:db8::1]:443/ws", "https://[2001:db8::1]:443"},
      {"", "wss://localhost:8443/ws", "https://panel.talvo.app"},
      {"", "ws://127.0.0.1:8080/ws", "https://panel.talvo.app"},
      {"", "ws://LOCALHOST/ws", "https://panel.talvo.app"},
      {"", "", "https://panel.talvo.app"},
      {"", "signal.example.com:8443", "https://panel.talvo.app"},
      {"", "wss:///ws", "https://panel.talvo.app"},
      {"", "1ws://x/ws", "https://panel.talvo.app"},
      // A configured panel wins, in canonical form.
      {"panel.example.org/", "wss://signal.example.com/ws", "https://panel.example.org"},
      {"  http://panel.example.org//  ", "wss://signal.example.com/ws", "http://panel.example.org"},
      {"   ", "ws://signal.example.com:8080/ws", "http://signal.example.com:8080"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(PanelBase(c.panel, c.server), c.want) << "panel \"" << c.panel << "\" server \"" << c.server << '"';
}

// "../admin" keeps its dots but loses its slash, so it cannot climb out of /api/enroll/. A "%" is
// escaped as well, so "100%" arrives as typed and is not read as the start of an escape.
TEST(EscapePathSegment, OneSegment) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"ABC-123_x.y~z", "ABC-123_x.y~z"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"../admin", "..%2Fadmin"},
      {"a?b#c;d,e", "a%3Fb%23c%3Bd%2Ce"},
      {"100%", "100%25"},
      {"a+b=c:d@e$f&g", "a+b=c:d@e$f&g"},
      {"ñ", "%C3%B1"},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

// Compares exact text, so a change of key order or added blanks fails here as well as a wrong
// value.
TEST(EnrollBody, KeysInOrderEmptyOnesLeftOut) {
  EXPECT_EQ(EnrollBody("123456789", "pc-1", "Oficina", "tok"),
            R"({"device_id":"123456789","hostname":"pc-1","name":"Oficina","token":"tok"})");
  EXPECT_EQ(EnrollBody("123456789", "", "", ""), R"({"device_id":"123456789"})");
  EXPECT_EQ(EnrollBody("1", "h", "", "t"), R"({"device_id":"1","hostname":"h","token":"t"})");
}

// A null body or a null "server" is a readable answer with nothing in it, whereas an empty body is
// not JSON and fails. Among control characters in the token, CR, LF and NUL are refused and a tab
// passes.
TEST(DecodeEnrollReply, Table) {
  struct Case {
    const char* body;
    bool ok;
    const char* token;
    const char* url;
  };
  const Case kCases[] = {
      {R"({"token":"t","server":{"url":"wss://s/ws","stun":"stun:x","turn":"turn:y"}})", true, "t", "wss://s/ws"},
      {R"({"device_id":"9","token":"t"})", true, "t", ""},
      {R"({})", true, "", ""},
      {"null", true, "", ""},
      {R"({"token":"t","server":null})", true, "t", ""},
      {"not json", false, "", ""},
      {"", false, "", ""},
      {"[1]", false, "", ""},
      {R"({"token":5})", false, "", ""},
      {R"({"token":"t","server":"wss://s"})", false, "", ""},
      {R"({"token":"t","server":{"url":1}})", false, "", ""},
      {R"({"token":"t\r\nX-Evil: 1"})", false, "", ""},
      {R"({"token":"t\n"})", false, "", ""},
      {R"({"token":"t\r"})", false, "", ""},
      {R"({"token":"t\u0000u"})", false, "", ""},
      {R"({"token":"t\tu"})", true, "t\tu", ""},
  };
  for (const Case& c : kCases) {
    EnrollResult r;
    EXPECT_EQ(DecodeEnrollReply(c.body, r), c.ok) << c.body;
    // Rejected bodies are checked for the return value alone.
    if (!c.ok) continue;
    EXPECT_EQ(r.token, c.token) << c.body;
    EXPECT_EQ(r.serverURL, c.url) << c.body;
  }
}

// The parameter chooses TLS. Every test gets a server of its own, so replies and recorded requests
// do not carry over from one to the next.
class PostEnrollTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto p = PanelServer::Start({.tls = GetParam()});
    // A fatal failure in SetUp skips the test body, which would otherwise use a null panel_.
    ASSERT_TRUE(p) << p.error().text();
    panel_ = std::move(*p);
  }
  EnrollRequest Req(const std::string& code) {
    EnrollRequest r;
    r.base = panel_->URL();
    r.code = code;
    r.deviceID = "123456789";
    r.hostname = "pc-1";
    r.name = "Oficina";
    // Also the time the silent reply costs, since that request ends only by its time-out.
    r.timeout = 1s;
    // Makes the test server's own certificate the accepted root, which the TLS run needs to
    // connect.
    r.caPEM = panel_->cert().cert_pem;
    return r;
  }
  std::unique_ptr<PanelServer> panel_;
};

TEST_P(PostEnrollTest, Replies) {
  // The reply for codes without one of their own, here GOOD.
  panel_->SetEnroll(EnrollReply("tok-1", EnrollServer{.url = "wss://s.example/ws", .stun = "stun:s", .turn = "turn:t"}));
  panel_->SetEnrollFor("PLAIN", EnrollReply("tok-2", std::nullopt, 200));
  panel_->SetEnrollFor("USED", Reply{.status = 409});
  panel_->SetEnrollFor("FAIL", Reply{.status = 500, .body = "{}"});
  panel_->SetEnrollFor("BROKEN", Reply{.status = 201, .body = "not json"});
  panel_->SetEnrollFor("MUTE", Reply{.silent = true});
  // Points at GOOD so that a followed redirect would show up twice: as a 201 in this row and as a
  // second request for GOOD below.
  panel_->SetEnrollFor("MOVED", Reply{.status = 302, .headers = {{"Location", "/api/enroll/GOOD"}}});
  // Four blocks of 16 KiB just fill the 64 KiB limit, so the data after them ends the transfer.
  // The status was received by then, which is why the row expects 201 and not 0.
  panel_->SetEnrollFor("ENDLESS", Reply{.status = 201, .body = std::string(16 * 1024, ' '), .endless = true});
  panel_->SetEnrollFor("ENDLESS-409", Reply{.status = 409, .body = std::string(16 * 1024, ' '), .endless = true});
  panel_->SetEnrollFor("CRLF", EnrollReply("tok\r\nX-Evil: 1"));
  struct Case {
    const char* code;
    EnrollResult::Kind kind;
    int status;
    const char* token;
    const char* server;
  };
  const Case kCases[] = {
      {"GOOD", EnrollResult::Ok, 201, "tok-1", "wss://s.example/ws"},
      {"PLAIN", EnrollResult::Ok, 200, "tok-2", ""},
      {"USED", EnrollResult::Conflict, 409, "", ""},
      {"FAIL", EnrollResult::BadStatus, 500, "", ""},
      {"BROKEN", EnrollResult::Unreadable, 201, "", ""},
      {"MUTE", EnrollResult::Unreachable, 0, "", ""},
      {"MOVED", EnrollResult::BadStatus, 302, "", ""},
      {"ENDLESS", EnrollResult::Unreadable, 201, "", ""},
      {"ENDLESS-409", EnrollResult::Conflict, 409, "", ""},
      {"CRLF", EnrollResult::Unreadable, 201, "", ""},
  };
  for (const Case& c : kCases) {
    const auto r = PostEnroll(Req(c.code));
    EXPECT_EQ(r.kind, c.kind) << c.code;
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(r.token, c.token) << c.code;
    EXPECT_EQ(r.serverURL, c.server) << c.code;
    EXPECT_EQ(r.url, panel_->URL() + "/api/enroll/" + c.code);
  }
  const auto reqs = panel_->RequestsTo("/api/enroll/GOOD");
  ASSERT_EQ(reqs.size(), 1u);  // the redirect was not followed
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // Req sets no token, so the body has no "token" key.
  EXPECT_EQ(reqs[0].body, R"({"device_id":"123456789","hostname":"pc-1","name":"Oficina"})");
}

// An answer that never ends is cut at its limit at once, long before the
// exchange's time-out, and holds little memory meanwhile.
TEST_P(PostEnrollTest, EndlessAnswer) {
  // Opening braces would be deeply nested JSON for the parser, but an oversized body is dropped
  // before parsing.
  panel_->SetEnroll(Reply{.status = 201, .body = std::string(64 * 1024, '{'), .endless = true});
  EnrollResult r;
  auto req = Req("CODE");
  // Far above the 3 s allowed below, so finishing in time shows that the size limit ended the
  // exchange and not the time-out.
  req.timeout = 10s;
  const auto start = std::chrono::steady_clock::now();
  const auto growth = testsupport::PeakGrowth([&] { r = PostEnroll(req); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(r.kind, EnrollResult::Unreadable);
  // The memory check applies only where a measurement is available.
  if (growth) {
    std::printf("peak memory above rest during an endless enrolment answer: %.1f MB\n", *growth / 1048576.0);
    // The bound is 64 MiB, 1024 times the 64 KiB of body that may be kept, which leaves room for
    // the libraries and the server in this process.
    EXPECT_LT(*growth, int64_t{64} << 20);
  }
}

TEST_P(PostEnrollTest, CodeIsOnePathSegment) {
  panel_->SetEnroll(EnrollReply("tok"));
  const auto r = PostEnroll(Req("AB/CD EF"));
  EXPECT_EQ(r.kind, EnrollResult::Ok);
  const auto reqs = panel_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The recorded path is still escaped, so libcurl sent the segment as EscapePathSegment wrote it;
  // a raw "/" would have made two segments.
  EXPECT_EQ(reqs[0].path, "/api/enroll/AB%2FCD%20EF");
}

TEST_P(PostEnrollTest, NoServerListening) {
  // Built while the server still runs, so the post goes to a port that has just lost its listener.
  auto req = Req("GOOD");
  panel_->Stop();
  EXPECT_EQ(PostEnroll(req).kind, EnrollResult::Unreachable);
}

// Bool() gives false and true: each TEST_P runs once without TLS and once with it.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, PostEnrollTest, ::testing::Bool());

TEST(PostEnroll, CertificateAlwaysVerified) {
  auto p = PanelServer::Start({.tls = true});
  ASSERT_TRUE(p);
  (*p)->SetEnroll(EnrollReply("tok"));
  // caPEM stays empty, so the system's roots apply and the test certificate is not among them. The
  // handshake fails before any HTTP is sent, hence no recorded request.
  EnrollRequest req{.base = (*p)->URL(), .code = "GOOD", .deviceID = "1", .timeout = 2s};
  EXPECT_EQ(PostEnroll(req).kind, EnrollResult::Unreachable);  // a certificate nobody vouches for
  EXPECT_TRUE((*p)->RequestsTo("/api/enroll/GOOD").empty());
}

TEST(PostEnroll, MalformedAddress) {
  // The ftp address is well formed and is there for the check on the scheme; the blank in the host
  // and the missing scheme already fail when libcurl parses the address.
  for (const char* base : {"ftp://panel.example", "http://exa mple.com", "://x"}) {
    EnrollRequest req{.base = base, .code = "C", .deviceID = "1", .timeout = 1s};
    EXPECT_EQ(PostEnroll(req).kind, EnrollResult::BadURL) << base;
  }
}

}  // namespace
}  // namespace talvo::app::screens
