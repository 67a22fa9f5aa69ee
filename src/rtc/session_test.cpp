#include "rtc/session.h"
#include "rtc/stream_end.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "base/log.h"

#include "tests/rtc/frames.h"
#include "tests/rtc/pair.h"
#include "tests/support/netem.h"
#ifndef _WIN32
#include "tests/rtc/turn_server.h"
#endif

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

// The stream starts once the host's encoder is up: a keyframe sent right at
// "connected" may be dropped (and a new keyframe requested). Sends the
// keyframe until one arrives, then forgets what arrived.
void primeVideo(Pair& pair, const std::vector<uint8_t>& keyframe) {
  size_t sent = 0;
  for (int i = 0; i < 50; ++i) {
    pair.host.out->KeyframeRequested();
    ASSERT_TRUE(pair.host.out->Send(keyframe, 33));
    ++sent;
    if (pair.viewer.WaitFor([&] { return !pair.viewer.frames.empty(); }, 100ms)) break;
  }
  // A slow path may still carry keyframes sent before the first arrived: they
  // must not be taken for the frames the test sends next. One the stack
  // dropped never comes, so the wait is bounded.
  pair.viewer.WaitFor([&] { return pair.viewer.frames.size() >= sent; }, 1s);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(pair.viewer.mu);
  ASSERT_FALSE(pair.viewer.frames.empty());
  pair.viewer.frames.clear();
  pair.viewer.frameTimes.clear();
}

// Connects the pair, starts the stream with frames[0] and sends frames 1..29
// past the start-up keyframe requests, then falls silent long enough for
// every request to have been seen and cleared: a still screen.
void startStill(Pair& pair, const std::vector<testing::EncodedFrame>& frames) {
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.out != nullptr; }));
  primeVideo(pair, frames[0].data);
  auto out = pair.host.out;
  for (int i = 1; i < 30; ++i) {
    out->KeyframeRequested();
    ASSERT_TRUE(out->Send(frames[i].data, 33));
    std::this_thread::sleep_for(33ms);
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(out->KeyframeRequested());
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

// Receiver reference time reports are asked for on the video codecs that
// ask for retransmissions, once, after their own feedback lines; nothing else
// changes.
TEST(WithRrtr, Cases) {
  struct Case {
    const char* name;
    std::string sdp, want;
  };
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string audio =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\n"
      "a=rtcp-fb:111 nack\r\n";
  const std::string vp9 =
      "m=video 9 UDP/TLS/RTP/SAVPF 98 99 100\r\na=mid:1\r\na=rtpmap:98 VP9/90000\r\n"
      "a=rtcp-fb:98 goog-remb\r\na=rtcp-fb:98 nack\r\na=rtcp-fb:98 nack pli\r\na=fmtp:98 profile-id=0\r\n"
      "a=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=98\r\na=rtpmap:100 red/90000\r\n";
  const std::string vp9Rrtr =
      "m=video 9 UDP/TLS/RTP/SAVPF 98 99 100\r\na=mid:1\r\na=rtpmap:98 VP9/90000\r\n"
      "a=rtcp-fb:98 goog-remb\r\na=rtcp-fb:98 nack\r\na=rtcp-fb:98 nack pli\r\na=rtcp-fb:98 rrtr\r\n"
      "a=fmtp:98 profile-id=0\r\na=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=98\r\na=rtpmap:100 red/90000\r\n";
  const std::string sctp = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
  const Case kCases[] = {
      {"one video codec, rtx and red left alone", head + audio + vp9 + sctp, head + audio + vp9Rrtr + sctp},
      {"already there", head + vp9Rrtr, head + vp9Rrtr},
      {"no video section", head + audio + sctp, head + audio + sctp},
      {"each codec of the section",
       "m=video 9 RTP/AVPF 102 106\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 ccm fir\r\n"
       "a=rtpmap:106 H264/90000\r\na=rtcp-fb:106 nack\r\na=fmtp:106 packetization-mode=1\r\n",
       "m=video 9 RTP/AVPF 102 106\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 ccm fir\r\n"
       "a=rtcp-fb:102 rrtr\r\na=rtpmap:106 H264/90000\r\na=rtcp-fb:106 nack\r\na=rtcp-fb:106 rrtr\r\n"
       "a=fmtp:106 packetization-mode=1\r\n"},
      {"no nack, no reports", "m=video 9 RTP/AVPF 96\r\na=rtcp-fb:96 transport-cc\r\n",
       "m=video 9 RTP/AVPF 96\r\na=rtcp-fb:96 transport-cc\r\n"},
      {"line feeds only, last line unended", "m=video 9 RTP/AVPF 96\na=rtcp-fb:96 nack",
       "m=video 9 RTP/AVPF 96\na=rtcp-fb:96 nack\na=rtcp-fb:96 rrtr\n"},
      {"two video sections",
       "m=video 9 RTP/AVPF 96\r\na=rtcp-fb:96 nack\r\nm=video 9 RTP/AVPF 97\r\na=rtcp-fb:97 nack\r\n",
       "m=video 9 RTP/AVPF 96\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 rrtr\r\nm=video 9 RTP/AVPF 97\r\n"
       "a=rtcp-fb:97 nack\r\na=rtcp-fb:97 rrtr\r\n"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(WithRrtr(c.sdp), c.want) << c.name;
}

// The stream's end follows sequence numbers, not arrival: a retransmission
// that completes a frame, a late packet, or error correction after a frame
// already built leaves no frame open.
TEST(StreamEnd, OpenFrameAndMissingPackets) {
  struct Step {
    bool built;  // a frame with this timestamp was built, else a packet came
    uint16_t seq;
    uint32_t ts;
    bool marker;
  };
  auto P = [](uint16_t seq, uint32_t ts, bool marker) { return Step{false, seq, ts, marker}; };
  auto B = [](uint32_t ts) { return Step{true, 0, ts, false}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool open;
    int64_t missing;
  };
  const Case kCases[] = {
      {"nothing yet", {}, false, 0},
      {"a whole frame", {P(10, 90, false), P(11, 90, true)}, false, 0},
      {"a frame cut short", {P(10, 90, false), P(11, 90, false)}, true, 0},
      {"its tail retransmitted", {P(10, 90, false), P(11, 90, false), B(90)}, false, 0},
      {"an older frame built", {P(10, 90, true), P(11, 180, false), B(90)}, true, 0},
      {"correction after the frame", {P(10, 90, true), B(90), P(11, 90, false)}, false, 0},
      {"correction before it is built", {P(10, 90, true), P(11, 90, false), B(90)}, false, 0},
      {"the next frame starts", {P(10, 90, true), B(90), P(11, 180, false)}, true, 0},
      {"a gap", {P(10, 90, true), P(13, 180, true)}, false, 2},
      {"a late packet leaves the end", {P(10, 90, true), P(12, 180, true), P(11, 180, false)}, false, 1},
      {"a duplicate", {P(10, 90, false), P(11, 90, true), P(11, 90, true)}, false, 0},
      {"across the wrap", {P(65534, 90, true), P(1, 180, false)}, true, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamEnd end;
    for (const auto& s : c.steps) {
      if (s.built)
        end.FrameDone(s.ts);
      else
        end.Media(s.seq, s.ts, s.marker);
    }
    EXPECT_EQ(end.Open(), c.open);
    EXPECT_EQ(end.TakeMissing(), c.missing);
    EXPECT_EQ(end.TakeMissing(), 0);
  }
  // Another stream starts afresh: its first packet sets no gap.
  StreamEnd end;
  end.Media(10, 90, false);
  end.Restart();
  EXPECT_FALSE(end.Open());
  end.Media(5000, 270, true);
  EXPECT_EQ(end.TakeMissing(), 0);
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

TEST_F(SessionPairTest, FingerprintsOfRealDescriptions) {
  ASSERT_TRUE(pair_.Connect());
  std::vector<std::string> fps;
  for (Peer* p : {&pair_.viewer, &pair_.host}) {
    std::lock_guard lock(p->mu);
    auto fp = FingerprintFromSDP(p->sent.front().sdp);
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_TRUE(std::regex_match(*fp, std::regex("sha-256 ([0-9a-f]{2}:){31}[0-9a-f]{2}"))) << *fp;
    fps.push_back(*fp);
  }
  EXPECT_NE(fps[0], fps[1]);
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

// Remote candidates that come before the remote description are kept and
// applied after it: each side then knows the other's host candidates and no
// pair rests on a candidate learnt from incoming checks (prflx).
TEST(Session, CandidatesBeforeTheDescriptionAreNotLost) {
  Pair pair;
  auto isDesc = [](const protocol::Signal& s) { return s.kind == "offer" || s.kind == "answer"; };
  pair.toHost.SetHold(isDesc);
  pair.toViewer.SetHold(isDesc);
  ASSERT_TRUE(pair.viewer.s->Offer({"control"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(pair.toHost.Delivered("candidate"), 0);
  pair.toHost.Release();
  ASSERT_TRUE(pair.host.WaitFor([&] { return !pair.host.sent.empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(pair.toViewer.Delivered("candidate"), 0);
  pair.toViewer.Release();
  for (Peer* p : {&pair.viewer, &pair.host}) {
    ASSERT_TRUE(p->WaitFor([&] { return !p->paths.empty(); }));
    std::lock_guard lock(p->mu);
    EXPECT_FALSE(p->paths.front().first);
    EXPECT_EQ(p->paths.front().second, "host/host");
  }
  EXPECT_TRUE(pair.toHost.Errors().empty());
  EXPECT_TRUE(pair.toViewer.Errors().empty());
}

TEST(Session, RelayOnlyUsesTheTurnServer) {
#ifdef _WIN32
  GTEST_SKIP() << "the tests' TURN relay (coturn) is a Linux program";
#else
  testing::TurnServer turn;
  PairOptions o;
  for (Config* c : {&o.viewer, &o.host}) {
    c->ICEServers = ICEServers("", turn.url(), testing::TurnServer::kUser, testing::TurnServer::kPass);
    c->ForceRelay = true;
  }
  Pair pair(o);
  ASSERT_TRUE(pair.Connect());
  for (Peer* p : {&pair.viewer, &pair.host}) {
    ASSERT_TRUE(p->WaitFor([&] { return !p->paths.empty(); }));
    std::lock_guard lock(p->mu);
    EXPECT_TRUE(p->paths.front().first);
    EXPECT_EQ(p->paths.front().second, "relay/relay");
    for (auto& s : p->sent) {
      if (s.kind != "candidate") continue;
      EXPECT_NE(s.candidate.find(" typ relay "), std::string::npos) << s.candidate;
    }
  }
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.opened.size() == 3; }));
  ASSERT_TRUE(pair.viewer.s->SendData("control", pattern(16000, 3)));
  ASSERT_TRUE(pair.host.WaitFor([&] { return !pair.host.data.empty(); }));
  EXPECT_TRUE(testing::Eventually([&] { return pair.viewer.s->RTTms() > 0; }));
#endif
}

std::string iceUfrag(const std::string& sdp) {
  std::smatch m;
  if (std::regex_search(sdp, m, std::regex(R"(a=ice-ufrag:(\S+))"))) return m[1];
  return "";
}

TEST(Session, RestartKeepsDataAndVideoFlowing) {
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.out != nullptr; }));
  auto frames = testing::MakeVP9Frames(60, 320, 240, 500, 0);
  auto out = pair.host.out;
  primeVideo(pair, frames[0].data);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(out->Send(frames[i].data, 33));
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.frames.size() == 30; }));

  ASSERT_TRUE(pair.viewer.s->Restart());
  ASSERT_TRUE(testing::Eventually([&] { return pair.toViewer.Delivered("answer") == 2; }));
  std::vector<std::string> offers;
  {
    std::lock_guard lock(pair.viewer.mu);
    for (auto& s : pair.viewer.sent)
      if (s.kind == "offer") offers.push_back(iceUfrag(s.sdp));
  }
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_FALSE(offers[0].empty());
  EXPECT_NE(offers[0], offers[1]);
  std::this_thread::sleep_for(300ms);

  for (int i = 30; i < 60; ++i) {
    ASSERT_TRUE(out->Send(frames[i].data, 33));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.frames.size() == 60; })) << pair.viewer.frames.size();
  {
    std::lock_guard lock(pair.viewer.mu);
    for (size_t i = 0; i < 60; ++i) EXPECT_EQ(pair.viewer.frames[i], frames[i].data) << i;
  }
  ASSERT_TRUE(pair.host.s->SendData("meta", pattern(500, 1)));
  EXPECT_TRUE(pair.viewer.WaitFor([&] { return !pair.viewer.data.empty(); }));
  {
    // The second offer reused the track and its handle.
    std::lock_guard lock(pair.host.mu);
    EXPECT_EQ(pair.host.handles, 1);
    EXPECT_EQ(pair.host.out, out);
  }
  {
    // The track and its codec stay: one codec report.
    std::lock_guard lock(pair.viewer.mu);
    EXPECT_EQ(pair.viewer.codecs, std::vector<std::string>{"video/VP9"});
  }
  EXPECT_TRUE(pair.toHost.Errors().empty());
  EXPECT_TRUE(pair.toViewer.Errors().empty());
}

// A sender faster than the connection gets an error before the library's
// queue overflows, and nothing already accepted is lost.
TEST(Session, FullChannelRefusesInsteadOfLosing) {
  Pair pair;
  ASSERT_TRUE(pair.Connect({"file"}));
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return !pair.viewer.opened.empty(); }));
  // Large messages fill the queue faster than loopback drains it.
  auto chunk = pattern(200000, 5);
  size_t accepted = 0;
  std::string refusal;
  for (int i = 0; i < 1000; ++i) {
    auto res = pair.viewer.s->SendData("file", chunk);
    if (!res) {
      refusal = res.error().text();
      break;
    }
    ++accepted;
  }
  ASSERT_FALSE(refusal.empty()) << "never refused after " << accepted;
  EXPECT_TRUE(refusal.starts_with("canal \"file\" saturado")) << refusal;
  EXPECT_GT(pair.viewer.s->BufferedAmount("file"), 0u);
  // About 15 MB to drain: how long that takes is the machine's speed (a
  // slow one under Wine moves well under 1 MB/s), so the wait fails only
  // when delivery stops.
  ASSERT_TRUE(pair.host.WaitWhileMoving([&] { return pair.host.data.size() == accepted; },
                                        [&] { return pair.host.data.size(); }))
      << pair.host.data.size() << " of " << accepted;
  ASSERT_TRUE(pair.viewer.s->SendData("file", chunk));
  EXPECT_TRUE(pair.host.WaitFor([&] { return pair.host.data.size() == accepted + 1; }));
}

// Several tasks send on one channel at once, as transfers of several files
// do, faster than the channel drains: each one's messages arrive whole and in
// its order, none is lost, and what waits never passes the bound.
TEST(Session, ConcurrentSendersKeepTheirOrderWithinTheBound) {
  Pair pair;
  ASSERT_TRUE(pair.Connect({"file"}));
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return !pair.viewer.opened.empty(); }));
  // 23 MB in all, more than the channel and the stack hold; a stack that
  // drains as fast as a loaded machine's senders fill it gets more, up to
  // 64 MB, until the bound has refused a message.
  constexpr int kSenders = 4, kEach = 90, kMost = 250;
  constexpr size_t kSize = 64000;
  constexpr uint64_t kBound = 15u << 20;
  auto message = [](int sender, int i) {
    auto m = pattern(kSize, static_cast<uint8_t>(sender * 31 + i));
    m[0] = static_cast<uint8_t>(sender);
    m[1] = static_cast<uint8_t>(i);
    return m;
  };
  std::atomic<uint64_t> most{0};
  std::atomic<int> refused{0};
  std::atomic<bool> sending{true};
  std::vector<std::string> errors(kSenders);
  std::vector<int> sentBy(kSenders, 0);
  {
    std::jthread watch([&] {
      while (sending.load()) {
        uint64_t b = pair.viewer.s->BufferedAmount("file");
        if (b > most.load()) most.store(b);
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; ++t)
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach || (refused.load() == 0 && i < kMost);) {
          auto res = pair.viewer.s->SendData("file", message(t, i));
          if (res) {
            sentBy[t] = ++i;
            continue;
          }
          if (!res.error().text().starts_with("canal \"file\" saturado")) {
            errors[t] = res.error().text();
            return;
          }
          refused.fetch_add(1);
          std::this_thread::sleep_for(2ms);
        }
      });
    senders.clear();
    sending.store(false);
  }
  for (const auto& e : errors) ASSERT_EQ(e, "");
  EXPECT_GT(refused.load(), 0) << "the senders never filled the channel";
  EXPECT_LE(most.load(), kBound);
  size_t total = 0;
  for (int n : sentBy) total += static_cast<size_t>(n);
  ASSERT_TRUE(pair.host.WaitWhileMoving([&] { return pair.host.data.size() == total; },
                                        [&] { return pair.host.data.size(); }))
      << pair.host.data.size() << " of " << total;
  std::lock_guard lock(pair.host.mu);
  std::vector<int> next(kSenders, 0);
  for (const auto& [label, d] : pair.host.data) {
    ASSERT_EQ(d.size(), kSize);
    const int t = d[0];
    ASSERT_LT(t, kSenders);
    ASSERT_EQ(d, message(t, next[t])) << "sender " << t << " message " << next[t];
    ++next[t];
  }
  EXPECT_EQ(next, sentBy);
  EXPECT_EQ(pair.viewer.s->BufferedAmount("file"), 0u);
}

// A callback that answers at once runs on the stack's own thread: its answers
// go out there, in order, without waiting on that thread.
TEST(Session, AnswersFromACallbackKeepTheirOrder) {
  Pair pair;
  Callbacks cb = pair.host.MakeCallbacks();
  cb.OnData = [store = cb.OnData, host = pair.host.s.get()](const std::string& label, std::vector<uint8_t> d) {
    EXPECT_TRUE(host->SendData(label, d));
    store(label, std::move(d));
  };
  pair.host.s->SetCallbacks(cb);
  ASSERT_TRUE(pair.Connect({"control"}));
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back(pattern(1 + (i * 997) % 20000, static_cast<uint8_t>(i)));
    ASSERT_TRUE(pair.viewer.s->SendData("control", sent.back()));
  }
  ASSERT_TRUE(pair.viewer.WaitWhileMoving([&] { return pair.viewer.data.size() == sent.size(); },
                                          [&] { return pair.viewer.data.size(); }))
      << pair.viewer.data.size() << " of " << sent.size();
  std::lock_guard lock(pair.viewer.mu);
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(pair.viewer.data[i].second, sent[i]) << i;
}

// The largest message the association carries (256 KiB, as both sides
// announce) goes through; a larger one is refused at once with its size, and
// the channel stays open for the next.
TEST(Session, MessagesAboveTheLimitAreRefused) {
  Pair pair;
  ASSERT_TRUE(pair.Connect({"file"}));
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return !pair.viewer.opened.empty(); }));
  struct Case {
    size_t size;
    bool ok;
  };
  const Case kCases[] = {{262144, true}, {262145, false}, {4u << 20, false}, {16009, true}};
  for (const Case& c : kCases) {
    const auto msg = pattern(c.size, static_cast<uint8_t>(c.size));
    size_t before;
    {
      std::lock_guard lock(pair.host.mu);
      before = pair.host.data.size();
    }
    auto res = pair.viewer.s->SendData("file", msg);
    if (!c.ok) {
      ASSERT_FALSE(res) << c.size;
      EXPECT_EQ(res.error().text(), base::Sprintf("canal \"file\": mensaje de %d bytes, el máximo es 262144", c.size));
      continue;
    }
    ASSERT_TRUE(res) << c.size << ": " << res.error().text();
    ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.data.size() > before; })) << c.size;
    std::lock_guard lock(pair.host.mu);
    EXPECT_EQ(pair.host.data.back().second, msg) << c.size;
  }
}

// A file sender waits while the channel holds too much: once the session is
// closed nothing will drain, so nothing counts as queued and sending fails.
TEST(Session, ClosedChannelHoldsNothing) {
  Pair pair;
  ASSERT_TRUE(pair.Connect({"file"}));
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return !pair.viewer.opened.empty(); }));
  auto chunk = pattern(200000, 9);
  while (pair.viewer.s->SendData("file", chunk)) {
  }
  EXPECT_GT(pair.viewer.s->BufferedAmount("file"), 8u << 20);
  ASSERT_TRUE(pair.viewer.s->Close());
  EXPECT_EQ(pair.viewer.s->BufferedAmount("file"), 0u);
  auto res = pair.viewer.s->SendData("file", chunk);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().text().starts_with("canal \"file\" no está abierto")) << res.error().text();
}

TEST(Session, UnknownVideoCodecIsRefused) {
  Config cfg;
  cfg.SendVideo = true;
  cfg.VideoCodec = "video/AV1";
  auto s = Session::New(cfg, "p", nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "códec de vídeo no soportado: video/AV1");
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

// The channels a peer's Close ends are reported closed on the other side,
// each once; those of the session's own Close are not.
TEST(Session, ChannelsThePeerClosesAreReported) {
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.viewer.s->Close());
  ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.closedChannels.size() == 3; }))
      << pair.host.closedChannels.size();
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(pair.host.mu);
    std::vector<std::string> got = pair.host.closedChannels;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"control", "file", "meta"}));
  }
  std::lock_guard lock(pair.viewer.mu);
  EXPECT_TRUE(pair.viewer.closedChannels.empty());
}

// The same Annex B access unit with every start code four bytes long.
std::vector<uint8_t> longStartCodes(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> out;
  out.reserve(d.size() + 16);
  for (size_t i = 0; i < d.size(); ++i) {
    bool three = i + 2 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (i == 0 || d[i - 1] != 0);
    if (three) out.push_back(0);
    out.push_back(d[i]);
  }
  return out;
}

struct VideoCase {
  const char* name;
  std::string mime;  // as configured on the host; "" = default
  std::string wantMime;
  int kbps;
  int minKbps, maxKbps;  // where the target must stay
  std::vector<testing::EncodedFrame> (*make)(int, int, int, int, int);
};

// Frames cross byte for byte, the handle reports keyframe requests, and the
// target stays inside the configured range.
TEST(SessionVideo, FramesArriveIntactAndKeyframeRequestsReachTheHost) {
  const VideoCase kCases[] = {
      {"vp9", "video/VP9", "video/VP9", 2000, 1000, 2500, testing::MakeVP9Frames},
      {"default codec, no bitrate", "", "video/VP9", 0, 100, 1000, testing::MakeVP9Frames},
      {"h264", "video/H264", "video/H264", 4000, 2000, 5000, testing::MakeH264Frames},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.make == testing::MakeH264Frames && !testing::CanMakeH264Frames()) {
      std::cout << c.name << ": skipped, no H.264 encoder to make the frames\n";
      continue;
    }
#endif
    auto frames = c.make(100, 320, 240, c.kbps > 0 ? c.kbps / 4 : 300, 0);
    ASSERT_EQ(frames.size(), 100u);
    ASSERT_TRUE(frames[0].key);

    PairOptions o;
    o.host.VideoCodec = c.mime;
    o.host.VideoBitrateKbps = c.kbps;
    o.viewer.VideoBitrateKbps = c.kbps;
    Pair pair(o);
    ASSERT_TRUE(pair.Connect());
    ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.out != nullptr; }));
    auto out = pair.host.out;
    EXPECT_TRUE(out->KeyframeRequested());
    EXPECT_FALSE(out->KeyframeRequested());
    primeVideo(pair, frames[0].data);

    // The pipeline reads the request before every frame; the start-up
    // requests of the viewer may show up here.
    // Frames go at the pace their durations give, as the pipeline sends
    // them: several times faster, a busy machine's pacer may drop some.
    for (const auto& f : frames) {
      out->KeyframeRequested();
      ASSERT_TRUE(out->Send(f.data, 33));
      std::this_thread::sleep_for(33ms);
    }
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.frames.size() >= frames.size(); }))
        << pair.viewer.frames.size();
    {
      std::lock_guard lock(pair.viewer.mu);
      ASSERT_EQ(pair.viewer.frames.size(), frames.size());
      for (size_t i = 0; i < frames.size(); ++i) {
        // RTP carries H.264 NAL units, not start codes: each arrives behind
        // a four-byte start code.
        auto want = c.wantMime == "video/H264" ? longStartCodes(frames[i].data) : frames[i].data;
        ASSERT_EQ(pair.viewer.frames[i], want) << "frame " << i;
      }
      // One report, of the codec that arrives: the application makes a
      // decoder for each.
      EXPECT_EQ(pair.viewer.codecs, std::vector<std::string>{c.wantMime});
    }
    auto [pkts, delivered] = pair.viewer.s->VideoRxStats();
    EXPECT_GE(delivered, 101);
    EXPECT_GE(pkts, 100);
    EXPECT_TRUE(pair.viewer.s->VideoAlive());

    int kbps = out->TargetBitrateKbps();
    EXPECT_GE(kbps, c.minKbps);
    EXPECT_LE(kbps, c.maxKbps);

    // Once the stream runs nothing asks for keyframes; a request from the
    // viewer shows up on the host once the next frame goes out.
    for (int i = 0; i < 20; ++i) {
      out->KeyframeRequested();
      ASSERT_TRUE(out->Send(frames[1 + i].data, 33));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(out->KeyframeRequested());
    ASSERT_TRUE(pair.viewer.s->RequestKeyframe());
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      ASSERT_TRUE(out->Send(frames[1 + i % 50].data, 33));
      std::this_thread::sleep_for(20ms);
      seen = out->KeyframeRequested();
    }
    EXPECT_TRUE(seen);
  }
}

// Times of the log lines that contain `needle`, from the moment it is made.
class LogTimes {
 public:
  explicit LogTimes(std::string needle) : needle_(std::move(needle)) {
    base::SetLogSink([this](std::string_view line) {
      if (line.find(needle_) == std::string_view::npos) return;
      std::lock_guard lock(mu_);
      times_.push_back(std::chrono::steady_clock::now());
      lines_.emplace_back(line);
    });
  }
  ~LogTimes() { base::SetLogSink(nullptr); }
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::string needle_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<std::string> lines_;
};

// The first frames reach the stack the moment the handle is out, before its
// encoder has a bitrate: the one a viewer must start from, a keyframe, leaves
// all the same, once, in both codecs.
TEST(SessionVideo, FirstKeyframeAtTheHandleLeaves) {
  struct Case {
    const char* name;
    const char* mime;
    std::vector<testing::EncodedFrame> (*make)(int, int, int, int, int);
  };
  const Case kCases[] = {
      {"VP9", "video/VP9", testing::MakeVP9Frames},
      {"H.264", "video/H264", testing::MakeH264Frames},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.make == testing::MakeH264Frames && !testing::CanMakeH264Frames()) {
      std::cout << c.name << ": skipped, no H.264 encoder to make the frames\n";
      continue;
    }
    auto frames = c.make(3, 320, 240, 300, 0);
    ASSERT_EQ(frames.size(), 3u);
    PairOptions o;
    o.host.VideoCodec = c.mime;
    Pair pair(o);
    // The pipeline starts sending the moment the handle is out, on a task of
    // its own.
    std::promise<std::shared_ptr<VideoOut>> handle;
    auto cb = pair.host.MakeCallbacks();
    cb.OnVideoSendReady = [&](std::shared_ptr<VideoOut> out) { handle.set_value(std::move(out)); };
    pair.host.s->SetCallbacks(cb);
    bool askedAfter = true;
    std::jthread pipeline([&, fut = handle.get_future()]() mutable {
      auto out = fut.get();
      if (!out) return;
      out->KeyframeRequested();
      const auto t0 = std::chrono::steady_clock::now();
      if (out->Send(frames[0].data, 33)) askedAfter = out->KeyframeRequested();
      std::cout << c.name << ": the first keyframe left "
                << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
                << " ms after the handle\n";
      for (int i = 1; i < 3; ++i) (void)out->Send(frames[i].data, 33);
    });
    if (!pair.Connect()) {
      handle.set_value(nullptr);
      FAIL() << "no connection";
    }
    pipeline.join();
    EXPECT_FALSE(askedAfter) << "the keyframe was dropped before it left";
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.frames.size() >= 3; }, 3s))
        << "the viewer got " << pair.viewer.frames.size() << " of 3 frames";
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(pair.viewer.mu);
    EXPECT_EQ(pair.viewer.frames.size(), 3u) << "the keyframe came more than once";
  }
}

// Payload types of the description's video section whose feedback includes
// `param`, for the codec `codec` ("VP9", "H264").
std::vector<std::string> videoFeedback(const std::string& sdp, const std::string& codec, const std::string& param) {
  std::vector<std::string> pts;
  std::smatch m;
  for (auto it = sdp.cbegin(); std::regex_search(it, sdp.cend(), m, std::regex("a=rtpmap:(\\d+) " + codec + "/"));
       it = m.suffix().first) {
    if (sdp.find("a=rtcp-fb:" + m[1].str() + " " + param + "\r\n") != std::string::npos) pts.push_back(m[1]);
  }
  return pts;
}

// Both descriptions ask for receiver reference time reports on the video
// codec, so the viewer, which sends no media, learns the round trip; the
// stack takes them as they are (what is sent is what was applied).
TEST(SessionVideo, DescriptionsAskForReceiverReferenceTime) {
  for (const char* mime : {"video/VP9", "video/H264"}) {
    SCOPED_TRACE(mime);
    const std::string codec = std::string(mime).substr(6);
    PairOptions o;
    o.host.VideoCodec = mime;
    Pair pair(o);
    ASSERT_TRUE(pair.Connect());
    std::string offer, answer;
    {
      std::lock_guard lock(pair.viewer.mu);
      for (const auto& s : pair.viewer.sent)
        if (s.kind == "offer") offer = s.sdp;
    }
    {
      std::lock_guard lock(pair.host.mu);
      for (const auto& s : pair.host.sent)
        if (s.kind == "answer") answer = s.sdp;
    }
    ASSERT_FALSE(offer.empty());
    ASSERT_FALSE(answer.empty());
    for (const auto* sdp : {&offer, &answer}) {
      const auto nack = videoFeedback(*sdp, codec, "nack");
      EXPECT_FALSE(nack.empty()) << *sdp;
      EXPECT_EQ(videoFeedback(*sdp, codec, "rrtr"), nack) << *sdp;
    }
  }
}

// A request of the viewer reaches the host at once, also while the host
// sends nothing (a still screen), and every request does: the pipeline limits
// keyframes itself.
TEST(SessionVideo, KeyframeRequestsReachTheHostWithoutAFrame) {
  auto frames = testing::MakeVP9Frames(40, 320, 240, 500, 0);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(startStill(pair, frames));
  auto out = pair.host.out;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(pair.viewer.s->RequestKeyframe());
    ASSERT_TRUE(testing::Eventually([&] { return out->KeyframeRequested(); }, 1s)) << "no request on the host";
    auto took = std::chrono::steady_clock::now() - asked;
    std::cout << "keyframe request to the host: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
    EXPECT_LT(took, 300ms);
    EXPECT_FALSE(out->KeyframeRequested());
    std::this_thread::sleep_for(100ms);
  }
}

// The handle's hook runs at each request the host notes, once the request is
// there for KeyframeRequested: a viewer's request on a still screen, and a
// frame lost before it left. A cleared hook runs no more.
TEST(SessionVideo, KeyframeRequestsCallTheHandlesHook) {
  auto frames = testing::MakeVP9Frames(40, 320, 240, 500, 0);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(startStill(pair, frames));
  auto out = pair.host.out;
  struct Calls {
    std::mutex mu;
    int n = 0;
    int withRequest = 0;  // found the request already noted
  };
  auto calls = std::make_shared<Calls>();
  auto hook = [calls, out = out.get()] {
    const bool requested = out->KeyframeRequested();
    std::lock_guard lock(calls->mu);
    ++calls->n;
    if (requested) ++calls->withRequest;
  };
  auto count = [&] {
    std::lock_guard lock(calls->mu);
    return std::pair{calls->n, calls->withRequest};
  };
  out->OnKeyframeRequest(hook);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(pair.viewer.s->RequestKeyframe());
  ASSERT_TRUE(testing::Eventually([&] { return count().first > 0; }, 1s)) << "the hook did not run";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms);
  // The viewer may ask again while no frame comes; the answer stops that.
  ASSERT_TRUE(out->Send(frames[0].data, 33));
  std::this_thread::sleep_for(1200ms);
  auto [n, withRequest] = count();
  EXPECT_EQ(withRequest, n);

  out->OnKeyframeRequest({});
  ASSERT_TRUE(pair.viewer.s->RequestKeyframe());
  EXPECT_TRUE(testing::Eventually([&] { return out->KeyframeRequested(); }, 1s));
  EXPECT_EQ(count().first, n) << "a cleared hook ran";
  ASSERT_TRUE(out->Send(frames[0].data, 33));

  // Frames sent after the connection closed are lost before they leave.
  std::this_thread::sleep_for(1200ms);
  out->KeyframeRequested();
  out->OnKeyframeRequest(hook);
  const auto before = count();
  ASSERT_TRUE(pair.host.s->Close());
  EXPECT_TRUE(out->Send(frames[1].data, 33));
  EXPECT_EQ(count(), (std::pair{before.first + 1, before.second + 1})) << "a lost frame";
}

// A request that the host leaves unanswered (a still screen whose pipeline
// sends nothing, or a request lost on the way) is asked again twice; one that
// brings a frame is not, also when the frame leaves as late as the host's
// turn and the encode of a large keyframe make it (140 ms after the request
// reached it), with the round trip measured or not.
TEST(SessionVideo, UnansweredKeyframeRequestIsRepeated) {
  struct Case {
    const char* name;
    int delayMs;  // each way; 0 is the machine's loopback, where no round trip is measured
  };
  const Case kCases[] = {{"loopback, no round trip measured", 0}, {"25 ms each way, round trip measured", 25}};
  auto frames = testing::MakeVP9Frames(40, 320, 240, 500, 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<testsupport::NetemNamespace> net;
    if (c.delayMs > 0) {
      net.emplace(c.delayMs, 0);
      if (!net->ok()) {
        std::cout << c.name << ": skipped, " << net->error() << "\n";
        continue;
      }
    }
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(startStill(pair, frames));
    auto out = pair.host.out;
    if (c.delayMs > 0) {
      ASSERT_TRUE(testing::Eventually([&] { return pair.viewer.s->RTTms() > 0; }, 5s));
    }

    // The requests the host sees within 1.5 s, each cleared as it is seen;
    // with `answerAfter` a keyframe leaves that long after the first.
    auto seen = [&](std::optional<std::chrono::milliseconds> answerAfter) {
      std::vector<std::chrono::steady_clock::duration> at;
      const auto asked = std::chrono::steady_clock::now();
      bool answered = false;
      EXPECT_TRUE(pair.viewer.s->RequestKeyframe());
      while (std::chrono::steady_clock::now() - asked < 1500ms) {
        if (out->KeyframeRequested()) at.push_back(std::chrono::steady_clock::now() - asked);
        if (answerAfter && !answered && !at.empty() &&
            std::chrono::steady_clock::now() - asked - at[0] >= *answerAfter) {
          EXPECT_TRUE(out->Send(frames[0].data, 33));
          answered = true;
        }
        std::this_thread::sleep_for(2ms);
      }
      return at;
    };
    auto unanswered = seen(std::nullopt);
    ASSERT_EQ(unanswered.size(), 3u);
    for (size_t i = 1; i < unanswered.size(); ++i) {
      EXPECT_GE(unanswered[i] - unanswered[i - 1], 180ms);
      EXPECT_LT(unanswered[i] - unanswered[i - 1], 600ms);
    }
    EXPECT_EQ(seen(0ms).size(), 1u) << "answered at once";
    EXPECT_EQ(seen(140ms).size(), 1u) << "answered after a large keyframe's encode";
  }
}

// A track whose packets never start gets one request for the stalled frame
// a little over 200 ms after it arrives, then waits for a packet; a frame
// that ends (its last packet carries the marker bit) followed by silence is
// no stall.
TEST(SessionVideo, SilentTrackGetsOneStallRequest) {
  auto frames = testing::MakeVP9Frames(2, 320, 240, 500, 0);
  LogTimes stalls("host-peer]: frame incompleto atascado, pidiendo keyframe (PLI)");
  Pair pair;
  auto offered = std::chrono::steady_clock::now();
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.out != nullptr; }));
  std::this_thread::sleep_for(1500ms);
  auto times = stalls.Times();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - offered, 200ms);
  EXPECT_LT(times[0] - offered, 1500ms);

  primeVideo(pair, frames[0].data);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(stalls.Times().size(), 1u);
}

// A delta frame lost for good leaves every frame after it undecodable: the
// viewer asks for a keyframe within about a second (not only when the stack
// gives up waiting), repeats the request at most once a second while the
// stream stays stuck, and the stream goes on from the keyframe.
TEST(SessionVideo, LostFrameBringsAKeyframeRequestWithinASecond) {
  auto frames = testing::MakeVP9Frames(40, 320, 240, 500, 0);
  SetFrameLossForTesting(true);
  Pair pair;
  bool connected = pair.Connect();
  SetFrameLossForTesting(false);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.out != nullptr; }));
  auto out = pair.host.out;
  primeVideo(pair, frames[0].data);
  // The frame is lost whole, after the stack numbered it: the frames after
  // it come in complete and wait for it.
  LogTimes requests(" paquetes de vídeo descartados, pidiendo keyframe (PLI)");

  int next = 1;
  auto sendDelta = [&] {
    EXPECT_TRUE(out->Send(frames[next].data, 33));
    next = next % 39 + 1;
    std::this_thread::sleep_for(33ms);
  };
  // A running stream, past the start-up requests, asks for nothing.
  for (int i = 0; i < 40; ++i) {
    if (out->KeyframeRequested()) {
      ASSERT_TRUE(out->Send(frames[0].data, 33));
    }
    sendDelta();
  }
  EXPECT_FALSE(out->KeyframeRequested());
  EXPECT_TRUE(requests.Times().empty());
  auto delivered = [&] {
    std::lock_guard lock(pair.viewer.mu);
    return pair.viewer.frames.size();
  };
  size_t before = delivered();

  ASSERT_TRUE(DropVideoFramesForTesting(*out, 1));
  auto dropped = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> firstAsk;
  // Keep the stream stuck for 3.5 s, ignoring the requests as a host whose
  // keyframe got lost too would, then answer with a keyframe.
  while (std::chrono::steady_clock::now() - dropped < 3500ms) {
    if (out->KeyframeRequested() && !firstAsk) firstAsk = std::chrono::steady_clock::now() - dropped;
    sendDelta();
  }
  ASSERT_TRUE(firstAsk) << "no keyframe request";
  std::cout << "drop to keyframe request: " << std::chrono::duration_cast<std::chrono::milliseconds>(*firstAsk).count()
            << " ms\n";
  EXPECT_LT(*firstAsk, 1500ms);
  EXPECT_EQ(delivered(), before) << "frames after the lost one were delivered";
  auto times = requests.Times();
  ASSERT_FALSE(times.empty());
  EXPECT_LT(times.front() - dropped, 1000ms);
  // Stuck for 3.5 s: a request about every second, never two within one.
  EXPECT_GE(times.size(), 2u);
  EXPECT_LE(times.size(), 4u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 950ms) << i;

  out->KeyframeRequested();
  size_t stuckAt = delivered();
  ASSERT_TRUE(out->Send(frames[0].data, 33));
  for (int i = 0; i < 10; ++i) sendDelta();
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.frames.size() >= stuckAt + 11; }))
      << pair.viewer.frames.size() - stuckAt;
  {
    std::lock_guard lock(pair.viewer.mu);
    EXPECT_EQ(pair.viewer.frames[stuckAt], frames[0].data);
  }
  // Recovered: no further requests.
  size_t asked = requests.Times().size();
  for (int i = 0; i < 20; ++i) sendDelta();
  EXPECT_EQ(requests.Times().size(), asked);
}

TEST(SessionVideo, KeyframeRequestNeedsATrack) {
  Pair pair;
  EXPECT_FALSE(pair.viewer.s->RequestKeyframe());
  EXPECT_TRUE(pair.viewer.s->VideoAlive());
  EXPECT_EQ(pair.viewer.s->VideoRxStats(), (std::pair<int64_t, int64_t>{0, 0}));
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.out != nullptr; }));
  auto out = pair.host.out;
  ASSERT_TRUE(pair.host.s->Close());
  // The track ends with the connection; the host keeps its handle.
  ASSERT_TRUE(pair.viewer.s->Close());
  EXPECT_FALSE(pair.viewer.s->VideoAlive());
  EXPECT_FALSE(pair.viewer.s->RequestKeyframe());
  auto frames = testing::MakeVP9Frames(2, 64, 64, 100, 0);
  EXPECT_TRUE(out->Send(frames[0].data, 33));
  EXPECT_FALSE(out->Send({}, 33));
}

// A host that goes away without the viewer closing: the connection fails
// (after ICE gives up) and the video ends with it, once.
TEST(SessionVideo, LostConnectionEndsTheVideo) {
  testing::QuickICEFailure quick(3s);
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return !pair.viewer.codecs.empty() || pair.viewer.HasState("connected"); }));
  LogTimes ended("rtc[host-peer]: fin de vídeo: ");
  EXPECT_TRUE(pair.viewer.s->VideoAlive());
  ASSERT_TRUE(pair.host.s->Close());
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.HasState("failed"); }, 40s));
  EXPECT_FALSE(pair.viewer.s->VideoAlive());
  EXPECT_FALSE(pair.viewer.s->RequestKeyframe());
  ASSERT_TRUE(pair.viewer.s->Close());
  auto lines = ended.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("rtc[host-peer]: fin de vídeo: la conexión se perdió (failed)"), std::string::npos)
      << lines[0];
}


// A viewer whose frame callback falls behind and asks for a keyframe on every
// frame while frames come every 2 ms is closed meanwhile: Close returns. A
// hang here stops every session of the process, so the wait is bounded and
// the test ends the process rather than hang with it.
TEST(SessionVideo, CloseWhileTheFrameCallbackAsksForKeyframes) {
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.out != nullptr; }));
  auto frames = testing::MakeVP9Frames(30, 320, 240, 500, 0);
  primeVideo(pair, frames[0].data);
  auto out = pair.host.out;

  std::atomic<int> asked{0}, granted{0};
  Session* viewer = pair.viewer.s.get();
  auto cb = pair.viewer.MakeCallbacks();
  cb.OnVideoFrame = [viewer, &asked, &granted](std::vector<uint8_t>) {
    ++asked;
    if (viewer->RequestKeyframe()) ++granted;
    std::this_thread::sleep_for(1ms);  // a decoder that falls behind
  };
  pair.viewer.s->SetCallbacks(std::move(cb));
  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    for (size_t i = 1; !stop.load(); ++i) {
      out->Send(frames[i % frames.size()].data, 2);
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(testing::Eventually([&] { return asked.load() >= 50; }));
  EXPECT_GT(granted.load(), 0);

  auto closed = std::async(std::launch::async, [&] { return pair.viewer.s->Close(); });
  if (closed.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "Close() had not returned after 10 s: the signalling thread and the frame callback wait for "
                     "each other";
    std::fflush(stdout);
    std::_Exit(1);
  }
  EXPECT_TRUE(closed.get());
  stop.store(true);
  sender.join();
  // Closing, the session takes no more requests.
  EXPECT_FALSE(pair.viewer.s->RequestKeyframe());
}

// A Close from the frame callback, inside the stack's decoder, cannot wait
// for the signalling thread, which may be waiting for that decoder: it returns
// at once, the session takes no new request and closes right after.
TEST(SessionVideo, CloseFromTheFrameCallbackReturnsAtOnce) {
  struct Outcome {
    bool ok = false;
    std::chrono::steady_clock::duration took{};
  };
  // Before the pair: the callback may still run while the pair goes away.
  std::promise<Outcome> closed;
  std::atomic<bool> called{false};
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.out != nullptr; }));
  auto frames = testing::MakeVP9Frames(30, 320, 240, 500, 0);
  primeVideo(pair, frames[0].data);
  auto out = pair.host.out;

  Session* viewer = pair.viewer.s.get();
  auto cb = pair.viewer.MakeCallbacks();
  cb.OnVideoFrame = [viewer, &closed, &called](std::vector<uint8_t>) {
    if (called.exchange(true)) return;
    auto start = std::chrono::steady_clock::now();
    bool ok = static_cast<bool>(viewer->Close());
    closed.set_value({ok, std::chrono::steady_clock::now() - start});
  };
  pair.viewer.s->SetCallbacks(std::move(cb));
  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    for (size_t i = 1; !stop.load() && !called.load(); ++i) {
      out->Send(frames[i % frames.size()].data, 33);
      std::this_thread::sleep_for(33ms);
    }
  });
  auto done = closed.get_future();
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "Close() from the frame callback had not returned after 10 s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  stop.store(true);
  sender.join();
  Outcome o = done.get();
  EXPECT_TRUE(o.ok);
  EXPECT_LT(o.took, 500ms);
  EXPECT_FALSE(viewer->RequestKeyframe());
  EXPECT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.HasState("closed"); }, 5s));
}

// The largest current round trip of the candidate pairs in the statistics
// (JSON), in seconds; 0 without one.
double statsRoundTrip(const std::string& json) {
  static const std::regex re("\"currentRoundTripTime\":([0-9.eE+-]+)");
  double best = 0;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it)
    best = std::max(best, std::stod((*it)[1].str()));
  return best;
}

// The round trip read inside a callback of the session, on the signalling
// thread (where the application's metrics read it), is the measured one.
TEST(Session, RoundTripReadFromACallback) {
  testsupport::NetemNamespace net(10, 0);
  if (!net.ok()) GTEST_SKIP() << "no network with delay: " << net.error();
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  // Nothing but the session's own callbacks reads RTTms here.
  ASSERT_TRUE(testing::Eventually([&] { return statsRoundTrip(pair.viewer.s->StatsJSONForTesting()) > 0; }));

  std::atomic<double> seen{-1};
  Session* viewer = pair.viewer.s.get();
  auto cb = pair.viewer.MakeCallbacks();
  cb.OnData = [viewer, &seen](const std::string&, std::vector<uint8_t>) { seen.store(viewer->RTTms()); };
  pair.viewer.s->SetCallbacks(std::move(cb));
  // The statistics are read once a second: within 2 s a callback sees them.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        EXPECT_TRUE(pair.host.s->SendData("control", pattern(10, 1)));
        std::this_thread::sleep_for(50ms);
        return seen.load() > 0;
      },
      2500ms))
      << "RTTms in the callback: " << seen.load();
  // Two delays of 10 ms, and what the machine adds.
  EXPECT_GE(seen.load(), 15);
  EXPECT_LT(seen.load(), 1000);
}

// Runs an iptables command in the test's network, with either front end.
bool iptables(const std::string& args) {
  for (const char* cmd : {"iptables", "iptables-legacy"})
    if (std::system((std::string(cmd) + " " + args + " >/dev/null 2>&1").c_str()) == 0) return true;
  return false;
}

// A cut shorter than "disconnected" while the host sends: what it sent
// meanwhile is lost or comes back one round trip at a time, and the frames
// after it wait for it. The viewer asks for a keyframe as soon as the stream
// is back, not once the repairs are done. A host that only paused (a still
// screen) is asked for nothing when it sends again.
TEST(SessionVideo, AShortCutAsksForAKeyframeOnceTheStreamIsBack) {
  struct Case {
    const char* name;
    bool cut;  // false: the host only stops sending
  };
  const Case kCases[] = {{"cut", true}, {"pause", false}};
  // A round trip of 200 ms: repairs come well after a frame interval or two.
  testsupport::NetemNamespace net(100, 0);
  if (!net.ok()) GTEST_SKIP() << "no network with delay: " << net.error();
  auto frames = testing::MakeVP9Frames(40, 320, 240, 500, 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(startStill(pair, frames));
    auto out = pair.host.out;
    LogTimes cutRequests("vídeo perdido en un corte");
    int next = 1;
    auto sendFor = [&](std::chrono::milliseconds d) {
      for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
        EXPECT_TRUE(out->Send(frames[next].data, 33));
        next = next % 39 + 1;
        std::this_thread::sleep_for(33ms);
      }
    };
    sendFor(500ms);
    out->KeyframeRequested();
    if (c.cut) {
      ASSERT_TRUE(iptables("-I INPUT 1 -i lo -j DROP"));
      sendFor(1500ms);
      ASSERT_TRUE(iptables("-D INPUT -i lo -j DROP"));
    } else {
      std::this_thread::sleep_for(1500ms);
    }
    out->KeyframeRequested();  // those of the stall, sent during the cut
    const auto back = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> asked;
    for (auto end = back + 2s; !asked && std::chrono::steady_clock::now() < end;) {
      if (out->KeyframeRequested()) asked = std::chrono::steady_clock::now() - back;
      EXPECT_TRUE(out->Send(frames[next].data, 33));
      next = next % 39 + 1;
      std::this_thread::sleep_for(33ms);
    }
    if (!c.cut) {
      EXPECT_FALSE(asked) << "a pause asked for a keyframe";
      EXPECT_TRUE(cutRequests.Times().empty());
      continue;
    }
    ASSERT_TRUE(asked) << "no keyframe request after the cut";
    std::cout << "cut: keyframe request " << std::chrono::duration_cast<std::chrono::milliseconds>(*asked).count()
              << " ms after the network came back\n";
    EXPECT_LT(*asked, 1s);
    EXPECT_EQ(cutRequests.Times().size(), 1u);
  }
}

#ifndef _WIN32
// The answer of the DTLS server that ends the handshake (its session ticket,
// change of cipher and Finished) lost `times` times: the client, which
// completes only when it arrives, is retransmitting while the server has
// long been done. An IPv4 UDP datagram whose first record is a handshake
// record of epoch 0 carrying a NewSessionTicket.
testsupport::PacketDelayQueue::DropFn dropServerFinalFlight(int times) {
  auto left = std::make_shared<std::atomic<int>>(times);
  return [left](std::span<const uint8_t> ip) {
    if (ip.size() < 20 || (ip[0] >> 4) != 4 || ip[9] != 17) return false;
    size_t at = static_cast<size_t>(ip[0] & 0x0f) * 4 + 8;
    if (ip.size() < at + 14) return false;
    auto d = ip.subspan(at);
    bool ticket = d[0] == 22 && d[1] == 0xfe && d[3] == 0 && d[4] == 0 && d[13] == 4;
    return ticket && left->fetch_sub(1) > 0;
  };
}

// The viewer (the DTLS server) may not send the channels' first packets while
// the host still waits for the handshake's last flight: records that arrive
// before the host's handshake completes are held for it and then read as one
// truncated message, which fails the connection.
TEST(Session, ChannelsOpenWhenTheHandshakesLastFlightIsLost) {
  testsupport::NetemNamespace net(0, 0);
  if (!net.ok()) GTEST_SKIP() << "no network of its own: " << net.error();
  testsupport::PacketDelayQueue queue(0, 0ms, 0, dropServerFinalFlight(2));
  std::string why;
  if (!queue.Start(&why)) GTEST_SKIP() << "no netfilter queue: " << why;
  if (!iptables("-A INPUT -i lo -p udp -j NFQUEUE --queue-num 0")) GTEST_SKIP() << "no iptables";
  Pair pair;
  ASSERT_TRUE(pair.viewer.s->Offer({"control", "meta", "file"}));
  // The host's handshake ends some 3 s later, at the second retransmission.
  for (Peer* p : {&pair.host, &pair.viewer})
    EXPECT_TRUE(p->WaitFor([&] { return p->opened.size() == 3 || p->HasState("failed"); }, 10s));
  for (Peer* p : {&pair.viewer, &pair.host}) {
    std::lock_guard lock(p->mu);
    EXPECT_FALSE(p->HasState("failed")) << (p == &pair.viewer ? "viewer" : "host");
    EXPECT_EQ(p->opened.size(), 3u) << (p == &pair.viewer ? "viewer" : "host");
  }
  ASSERT_TRUE(pair.viewer.s->SendData("control", pattern(100, 7)));
  EXPECT_TRUE(pair.host.WaitFor([&] { return pair.host.data.size() == 1; }));
}
#endif

// Every packet lost until the connection fails; the network comes back and
// the viewer restarts ICE: once frames flow again the video is alive, and a
// keyframe can be asked for.
TEST(SessionVideo, VideoAliveAgainAfterFailureAndRestart) {
  testsupport::NetemNamespace net(0, 0);
  if (!net.ok()) GTEST_SKIP() << "no network of its own: " << net.error();
  testing::QuickICEFailure quick(3s);
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.out != nullptr; }));
  auto frames = testing::MakeVP9Frames(40, 320, 240, 500, 10);
  primeVideo(pair, frames[0].data);
  auto out = pair.host.out;

  if (!iptables("-A INPUT -i lo -j DROP")) GTEST_SKIP() << "no iptables to cut the network";
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.HasState("failed"); }, 60s));
  EXPECT_FALSE(pair.viewer.s->VideoAlive());
  EXPECT_FALSE(pair.viewer.s->RequestKeyframe());
  ASSERT_TRUE(iptables("-D INPUT -i lo -j DROP"));

  auto connectedTimes = [&] {
    return std::count(pair.viewer.states.begin(), pair.viewer.states.end(), std::string("connected"));
  };
  ASSERT_TRUE(pair.viewer.s->Restart());
  ASSERT_TRUE(pair.viewer.WaitFor([&] { return connectedTimes() >= 2; }, 20s));
  EXPECT_FALSE(pair.viewer.s->VideoAlive()) << "alive before any media came back";
  {
    std::lock_guard lock(pair.viewer.mu);
    pair.viewer.frames.clear();
  }
  for (int i = 0; i < 40 && !pair.viewer.s->VideoAlive(); ++i) {
    out->KeyframeRequested();
    ASSERT_TRUE(out->Send(frames[i].data, 33));
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_TRUE(pair.viewer.WaitFor([&] { return !pair.viewer.frames.empty(); }, 5s));
  EXPECT_TRUE(testing::Eventually([&] { return pair.viewer.s->VideoAlive(); }, 2s));
  out->KeyframeRequested();
  EXPECT_TRUE(pair.viewer.s->RequestKeyframe());
  EXPECT_TRUE(testing::Eventually([&] { return out->KeyframeRequested(); }, 2s));
}

// A restart asked for on the signalling thread (from a callback) of a session
// that is closed fails, and says so, instead of reporting success.
TEST(Session, RestartFromACallbackReportsItsFailure) {
  Pair pair;
  ASSERT_TRUE(pair.Connect());
  std::promise<base::Status> restarted;
  Session* viewer = pair.viewer.s.get();
  auto cb = pair.viewer.MakeCallbacks();
  auto onState = cb.OnState;
  bool once = false;
  cb.OnState = [viewer, onState, &restarted, &once](const std::string& st) {
    if (st == "closed" && !once) {
      once = true;
      restarted.set_value(viewer->Restart());
    }
    onState(st);
  };
  pair.viewer.s->SetCallbacks(std::move(cb));
  auto fut = restarted.get_future();
  ASSERT_TRUE(pair.viewer.s->Close());
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sesión cerrada");
}

}  // namespace
}  // namespace talvo::rtc
