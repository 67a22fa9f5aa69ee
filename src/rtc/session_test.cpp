#include "rtc/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/rtc/pair.h"

namespace talvo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Pair;
using testing::PairOptions;
using testing::Peer;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(FingerprintFromSDP, Cases) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string want;  // empty: error
  };
  const Case kCases[] = {
      {"upper case", "v=0\r\na=fingerprint:SHA-256 AB:CD:EF\r\n", "sha-256 ab:cd:ef"},
      {"first of two", "a=fingerprint:sha-256 01:02\na=fingerprint:sha-1 03:04\n", "sha-256 01:02"},
      {"media level", "v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n  a=fingerprint:sha-256 aa:bb  \r\n",
       "sha-256 aa:bb"},
      {"last line without newline", "v=0\na=fingerprint:sha-256 0F", "sha-256 0f"},
      {"none", "v=0\r\na=setup:actpass\r\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    auto fp = FingerprintFromSDP(c.sdp);
    if (c.want.empty()) {
      ASSERT_FALSE(fp) << c.name;
      EXPECT_EQ(fp.error().text(), "SDP sin fingerprint DTLS") << c.name;
    } else {
      ASSERT_TRUE(fp) << c.name;
      EXPECT_EQ(*fp, c.want) << c.name;
    }
  }
}

TEST(ICEServers, FromSettings) {
  struct Case {
    std::string stun, turn, user, cred;
    std::vector<ICEServer> want;
  };
  const Case kCases[] = {
      {"", "", "u", "p", {}},
      {"stun:s:3478", "", "", "", {{{"stun:s:3478"}, "", ""}}},
      {"", "turn:t:3478", "u", "p", {{{"turn:t:3478"}, "u", "p"}}},
      {"stun:s", "turn:t", "u", "p", {{{"stun:s"}, "", ""}, {{"turn:t"}, "u", "p"}}},
  };
  for (const auto& c : kCases) EXPECT_EQ(ICEServers(c.stun, c.turn, c.user, c.cred), c.want) << c.stun << c.turn;
}

TEST(ICEServers, FromProtocol) {
  std::vector<protocol::ICEServer> in = {{{"stun:a", "stun:b"}, "", ""}, {{"turn:c?transport=tcp"}, "user", "secret"}};
  std::vector<ICEServer> want = {{{"stun:a", "stun:b"}, "", ""}, {{"turn:c?transport=tcp"}, "user", "secret"}};
  EXPECT_EQ(ICEServersFromProtocol(in), want);
  EXPECT_TRUE(ICEServersFromProtocol({}).empty());
}

// Signals exchanged, channels open, states reported: the common start of the
// loopback tests.
class SessionPairTest : public ::testing::Test {
 protected:
  Pair pair_;
};

TEST_F(SessionPairTest, ChannelsOpenAndCarryMessagesBothWays) {
  ASSERT_TRUE(pair_.Connect());
  const std::vector<std::string> labels = {"control", "meta", "file"};
  for (Peer* p : {&pair_.viewer, &pair_.host}) {
    ASSERT_TRUE(p->WaitFor([&] { return p->opened.size() == 3; })) << p->opened.size();
    std::vector<std::string> got = p->opened;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"control", "file", "meta"}));
  }
  const size_t kSizes[] = {1, 2, 100, 1199, 1200, 1201, 8192, 16000};
  struct Dir {
    Peer* from;
    Peer* to;
  };
  for (Dir d : {Dir{&pair_.viewer, &pair_.host}, Dir{&pair_.host, &pair_.viewer}}) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> want;
    uint8_t seed = 1;
    for (const auto& label : labels)
      for (size_t n : kSizes) {
        auto msg = pattern(n, seed++);
        ASSERT_TRUE(d.from->s->SendData(label, msg)) << label << " " << n;
        want.emplace_back(label, msg);
      }
    ASSERT_TRUE(d.to->WaitFor([&] { return d.to->data.size() == want.size(); }));
    std::lock_guard lock(d.to->mu);
    // Order is kept per channel.
    for (const auto& label : labels) {
      std::vector<std::vector<uint8_t>> w, g;
      for (auto& [l, m] : want)
        if (l == label) w.push_back(m);
      for (auto& [l, m] : d.to->data)
        if (l == label) g.push_back(m);
      EXPECT_EQ(g, w) << label;
    }
    d.to->data.clear();
  }
  EXPECT_TRUE(pair_.toHost.Errors().empty());
  EXPECT_TRUE(pair_.toViewer.Errors().empty());
}

TEST_F(SessionPairTest, NoCandidateLeavesBeforeItsDescription) {
  ASSERT_TRUE(pair_.Connect());
  for (Peer* p : {&pair_.viewer, &pair_.host}) {
    std::lock_guard lock(p->mu);
    ASSERT_FALSE(p->sent.empty());
    const char* first = p == &pair_.viewer ? "offer" : "answer";
    EXPECT_EQ(p->sent.front().kind, first);
    int cands = 0;
    for (auto& s : p->sent) {
      if (s.kind != "candidate") continue;
      ++cands;
      // The candidate-init record, keys in the stack's order.
      EXPECT_TRUE(std::regex_search(s.candidate, std::regex(R"(^\{"candidate":"candidate:.*","sdpMid":"\d+","sdpMLineIndex":\d+,"usernameFragment":".+"\}$)")))
          << s.candidate;
    }
    EXPECT_GT(cands, 0);
  }
}

TEST_F(SessionPairTest, BadInputIsRefusedAndTheSessionGoesOn) {
  ASSERT_TRUE(pair_.Connect());
  struct Case {
    const char* name;
    protocol::Signal sig;
    std::string want;  // error text, or its start when it ends in '*'
  };
  const Case kCases[] = {
      {"unknown kind", {.kind = "hola"}, "señal desconocida: hola"},
      {"malformed offer", {.kind = "offer", .sdp = "esto no es SDP"}, "SDP inválido*"},
      {"malformed answer", {.kind = "answer", .sdp = "v=0\r\nbasura\r\n"}, "SDP inválido*"},
      {"candidate not JSON", {.kind = "candidate", .candidate = "{no"}, "candidato ICE inválido*"},
      {"candidate not a record", {.kind = "candidate", .candidate = "[1,2]"}, "candidato ICE inválido*"},
      {"candidate line unparsable",
       {.kind = "candidate", .candidate = R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":0})"},
       "candidato ICE inválido*"},
  };
  for (Peer* p : {&pair_.viewer, &pair_.host}) {
    for (const auto& c : kCases) {
      auto res = p->s->HandleSignal(c.sig);
      ASSERT_FALSE(res) << c.name;
      if (c.want.back() == '*')
        EXPECT_TRUE(res.error().text().starts_with(c.want.substr(0, c.want.size() - 1)))
            << c.name << ": " << res.error().text();
      else
        EXPECT_EQ(res.error().text(), c.want) << c.name;
    }
  }
  auto unknown = pair_.viewer.s->SendData("nada", pattern(4, 0));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "canal \"nada\" no disponible");
  EXPECT_EQ(pair_.viewer.s->BufferedAmount("nada"), 0u);

  auto restart = pair_.host.s->Restart();
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().text(), "Restart solo válido en el oferente");

  // Still connected and carrying data.
  ASSERT_TRUE(pair_.viewer.s->SendData("meta", pattern(10, 9)));
  EXPECT_TRUE(pair_.host.WaitFor([&] { return !pair_.host.data.empty(); }));
}

TEST(Session, OfferWithoutLabelsOpensControl) {
  Pair pair;
  ASSERT_TRUE(pair.Connect({}));
  ASSERT_TRUE(pair.host.WaitFor([&] { return !pair.host.opened.empty(); }));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(pair.host.mu);
  EXPECT_EQ(pair.host.opened, std::vector<std::string>{"control"});
}

TEST(Session, CloseReportsClosedOnce) {
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.viewer.s->Close());
  for (Peer* p : {&pair.viewer}) {
    ASSERT_TRUE(p->WaitFor([&] { return p->HasState("closed"); }));
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(p->mu);
    EXPECT_EQ(std::count(p->states.begin(), p->states.end(), "closed"), 1);
  }
  auto res = pair.viewer.s->SendData("control", pattern(3, 1));
  EXPECT_FALSE(res);
}

}  // namespace
}  // namespace talvo::rtc
