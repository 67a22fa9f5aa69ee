/*
 * Runs the panel server on a loopback port and talks to it over plain sockets, so the checks see
 * the exact bytes of each answer. Each panel test first sets the replies, then sends raw requests
 * through talk or get, and finally compares the text that came back with what the server recorded.
 * As talk reads until the connection ends, the requests ask for it to be closed. The key tests
 * need no server and check encoded lengths, digests and the fixed key.
 */
#include "panelserver/panel_server.h"

#include <gtest/gtest.h>

#include <string>

#include "panelserver/release_key.h"
#include "tests/support/loopback.h"

namespace talvo::testserver {
namespace {

// Sends `raw` to the server and returns everything it answers until it closes.
std::string talk(uint16_t port, const std::string& raw) {
  // A failed connection gives "", the same as a server that closes without answering, so a test
  // that expects "" must prove by other means that its request arrived.
  testsupport::StartSockets();
  testsupport::Socket fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    testsupport::CloseSocket(fd);
    return "";
  }
  (void)!testsupport::WriteSocket(fd, raw.data(), raw.size());
  std::string out;
  char buf[4096];
  // The loop ends when the read returns 0 (closed by the server) or a negative value (error);
  // bytes received before that are kept. A request that leaves the connection open would block
  // here.
  for (long n; (n = testsupport::ReadSocket(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  testsupport::CloseSocket(fd);
  return out;
}

std::string get(uint16_t port, const std::string& target) {
  return talk(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

std::string bodyOf(const std::string& resp) {
  // The first empty line ends the headers; its four characters are skipped. An answer without one
  // counts as having no body.
  size_t p = resp.find("\r\n\r\n");
  return p == std::string::npos ? "" : resp.substr(p + 4);
}

TEST(PanelServer, RoutesAnswerWhatTheTestSet) {
  auto panel = PanelServer::Start();
  ASSERT_TRUE(panel) << panel.error().text();
  auto& p = **panel;
  p.SetEnroll(EnrollReply("tok-1", EnrollServer{.url = "wss://s:443/ws"}));
  p.SetEnrollFor("A/B C", Reply{.status = 409});
  p.SetVersion(Reply{.status = 401});
  p.SetDownload(Reply{.body = "0123456789", .content_type = "application/octet-stream"});

  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  // The cases run one after another on separate connections, which fixes the order of the recorded
  // requests checked below.
  const Case kCases[] = {
      {"POST /api/enroll/XYZ HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 201 Created", R"({"server":{"url":"wss://s:443/ws"},"token":"tok-1"})"},
      {"POST /api/enroll/A%2FB%20C HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 409 Conflict", ""},
      {"GET /api/enroll/XYZ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {"GET /api/version?platform=windows HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", ""},
      {"GET /api/version/download?platform=windows HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "0123456789"},
      {"GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
  };
  for (const auto& c : kCases) {
    std::string resp = talk(p.port(), c.request);
    EXPECT_TRUE(resp.starts_with(c.status_line + "\r\n")) << c.request << "\n" << resp;
    EXPECT_EQ(bodyOf(resp), c.body) << c.request;
  }
  auto xyz = p.RequestsTo("/api/enroll/XYZ");
  // The POST and the GET that got 404 both count: a request is recorded even when no endpoint
  // answers it.
  ASSERT_EQ(xyz.size(), 2u);
  EXPECT_EQ(xyz[0].body, "{}");
  EXPECT_EQ(xyz[0].Header("content-length"), "2");
  // Recorded paths stay escaped, while SetEnrollFor above took the decoded code "A/B C".
  auto reqs = p.RequestsTo("/api/enroll/A%2FB%20C");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("HOST"), "x");
  auto v = p.RequestsTo("/api/version");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].query, "platform=windows");
}

TEST(PanelServer, BodiesCutShortOrWithoutLength) {
  auto panel = PanelServer::Start();
  ASSERT_TRUE(panel);
  auto& p = **panel;
  p.SetDownload(Reply{.body = std::string(1000, 'x'), .cut_after = 100});
  std::string resp = get(p.port(), "/api/version/download");
  // The announced length stays 1000 although only 100 bytes follow, which is how a client sees a
  // broken download.
  EXPECT_NE(resp.find("Content-Length: 1000\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(resp).size(), 100u);

  // The 1000 bytes go out as 300, 300, 300 and 100, and only the close marks their end.
  p.SetDownload(Reply{.body = std::string(1000, 'y'), .send_length = false, .chunk_size = 300});
  resp = get(p.port(), "/api/version/download");
  EXPECT_EQ(resp.find("Content-Length"), std::string::npos);
  EXPECT_EQ(bodyOf(resp), std::string(1000, 'y'));
}

TEST(PanelServer, SilentAnswerHoldsTheConnectionUntilStop) {
  auto panel = PanelServer::Start();
  ASSERT_TRUE(panel);
  auto& p = **panel;
  p.SetVersion(Reply{.silent = true});
  std::string resp;
  // The read blocks until Stop closes the connection, so the client needs a thread of its own.
  std::thread client([&] { resp = get(p.port(), "/api/version"); });
  ASSERT_TRUE(p.WaitUntil([&] { return p.RequestsTo("/api/version").size() == 1; }));
  // Leaves time for an unwanted answer to arrive before the connection is checked to be still
  // open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p.Open(), 1u);
  p.Stop();
  client.join();
  EXPECT_EQ(resp, "");
}

TEST(ReleaseKey, SignaturesDifferPerKeyAndMessage) {
  auto a = ReleaseKey::Generate();
  auto b = ReleaseKey::Generate();
  ASSERT_TRUE(a && b);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 key bytes give 11 groups and
  // 44 characters, 64 signature bytes give 22 groups and 88.
  EXPECT_EQ(a->PublicBase64().size(), 44u);
  EXPECT_NE(a->PublicBase64(), b->PublicBase64());
  EXPECT_EQ(a->Sign("m").size(), 88u);
  EXPECT_NE(a->Sign("m"), b->Sign("m"));
  EXPECT_NE(a->SignRelease("1.0.0", "x"), a->SignRelease("1.0.1", "x"));
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The fixed test key is the one whose public half test builds are given.
TEST(ReleaseKey, TheTestKeyMatchesItsPublishedPublicHalf) {
  auto k = ReleaseKey::ForTests();
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->PublicBase64(), TALVO_TEST_RELEASE_PUBLIC_KEY);
}

}  // namespace
}  // namespace talvo::testserver
