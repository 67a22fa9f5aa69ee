// Two installations end to end: each a real Link with its own signalling
// Client, over the loopback signalling server, with real WebRTC sessions.
// The Links' timers run on fake clocks so that watchdogs and throttles are
// driven by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "client/client.h"
#include "link/link.h"
#include "link/pake.h"
#include "protocol/protocol.h"
#include "rtc/session.h"
#include "signalserver/signal_server.h"
#include "tests/rtc/frames.h"
#include "tests/rtc/quick_ice.h"
#include "tests/support/netem.h"
#include "tests/support/record.h"
#include "tests/support/signalling_test.h"

namespace talvo::link {
namespace {

using namespace std::chrono_literals;
namespace kind = protocol::kind;
using testsupport::Record;

constexpr const char* kViewer = "100000001";
constexpr const char* kHost = "100000002";

// One installation: signalling client, Link and what its handlers saw.
struct Device {
  std::string id;
  base::FakeClock clock;
  Record events;
  std::unique_ptr<client::Client> cli;
  std::shared_ptr<Link> link;
  std::mutex mu;
  std::shared_ptr<rtc::VideoOut> video;  // the host's handle, once connected
  std::vector<std::chrono::steady_clock::time_point> frameTimes;  // guarded by mu
  // When set, what arrives on "file" is collected here (under mu) instead of
  // being recorded as events.
  std::atomic<bool> collectFile{false};
  std::vector<uint8_t> fileBytes;
  std::atomic<bool> autoAccept{false};
  std::atomic<bool> authHandler{true};
  std::jthread run;

  void Start(const std::string& url, const std::string& deviceId, const std::string& name) {
    id = deviceId;
    client::Config cc;
    cc.URL = url;
    cc.ID = id;
    cc.Token = "token-" + id;
    cc.OnMessage = [this](const protocol::Envelope& e) { link->HandleEnvelope(e); };
    cc.OnRegistered = [this](const std::vector<protocol::ICEServer>& l) { link->SetICEServers(l); };
    cli = client::Client::New(cc);
    Options o;
    o.clock = &clock;
    link = Link::New(*cli, rtc::Config{}, o);
    link->SetName(name);
    Handlers h;
    Record* ev = &events;
    h.OnAuthRequest = [this, ev](const std::string& p, const std::string& n) {
      ev->Add("auth " + p + " " + n);
      if (autoAccept) link->Accept(p);
    };
    h.OnRejected = [ev](const std::string& p, const std::string& r) { ev->Add("rejected " + p + " " + r); };
    h.OnClosed = [ev](const std::string& p) { ev->Add("closed " + p); };
    h.OnFailed = [ev](const std::string& p, const std::string& r) { ev->Add("failed " + p + " " + r); };
    h.OnOpen = [ev](const std::string& p, const std::string& l) { ev->Add("open " + p + " " + l); };
    h.OnData = [this, ev](const std::string& p, const std::string& l, std::vector<uint8_t> d) {
      if (collectFile && l == "file") {
        std::lock_guard lock(mu);
        fileBytes.insert(fileBytes.end(), d.begin(), d.end());
        return;
      }
      ev->Add("data " + p + " " + l + " " + std::string(d.begin(), d.end()));
    };
    h.OnVideoSend = [this, ev](const std::string& p, std::shared_ptr<rtc::VideoOut> out) {
      {
        std::lock_guard lock(mu);
        video = out;
      }
      ev->Add(std::string("videosend ") + p + (out ? " handle" : " none"));
    };
    h.OnVideoCodec = [ev](const std::string& p, const std::string& mime) { ev->Add("codec " + p + " " + mime); };
    h.OnVideoFrame = [this, ev](const std::string& p, std::vector<uint8_t> f) {
      {
        std::lock_guard lock(mu);
        frameTimes.push_back(std::chrono::steady_clock::now());
      }
      ev->Add("frame " + p + " " + std::to_string(f.size()));
    };
    h.OnPath = [ev](const std::string& p, bool relayed, const std::string& d) {
      ev->Add("path " + p + (relayed ? " relay " : " direct ") + d);
    };
    if (!authHandler) h.OnAuthRequest = nullptr;
    link->SetHandlers(std::move(h));
    run = std::jthread([this](std::stop_token st) { cli->Run(st); });
  }

  ~Device() {
    if (run.joinable()) {
      run.request_stop();
      run.join();
    }
    link.reset();
  }
};

class LinkEndToEndTest : public testsupport::SignallingTest {
 protected:
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    SignallingTest::TearDown();
  }

  void StartBoth() {
    viewer_ = std::make_unique<Device>();
    host_ = std::make_unique<Device>();
    viewer_->Start(server_->URL(), kViewer, "Portátil");
    host_->Start(server_->URL(), kHost, "Oficina");
    ASSERT_TRUE(server_->WaitOnline(kViewer));
    ASSERT_TRUE(server_->WaitOnline(kHost));
  }

  // Both sessions report "connected" (each side logs it for its peer).
  bool WaitConnected(int n = 1) {
    return logs_.WaitFor(std::string("rtc[") + kHost + "]: estado conexión = connected", n) &&
           logs_.WaitFor(std::string("rtc[") + kViewer + "]: estado conexión = connected", n);
  }

  // The signals of one kind that `from` sent through the server.
  std::vector<protocol::Signal> SentBy(const std::string& from, const std::string& k) {
    std::vector<protocol::Signal> out;
    const std::string to = from == kViewer ? kHost : kViewer;
    for (const auto& e : server_->Received()) {
      if (e.type != "connect" || e.to != to) continue;
      auto s = protocol::DecodeSignal(e.payload);
      if (s && s->kind == k) out.push_back(*s);
    }
    return out;
  }

  // Sends `sig` to `to` as if `from` had sent it through the server.
  void Inject(const std::string& from, const std::string& to, const protocol::Signal& sig) {
    protocol::Envelope e;
    e.type = "connect";
    e.from = from;
    e.payload = protocol::Encode(sig);
    ASSERT_TRUE(server_->Send(to, e));
  }

  // Ends one installation as a killed program would (no "bye") and starts it
  // again, without what it kept.
  void Restart(std::unique_ptr<Device>& d, const std::string& id, const std::string& name) {
    d.reset();
    ASSERT_TRUE(server_->WaitUntil([&] {
      auto on = server_->Online();
      return std::find(on.begin(), on.end(), id) == on.end();
    }));
    d = std::make_unique<Device>();
    d->Start(server_->URL(), id, name);
    ASSERT_TRUE(server_->WaitOnline(id));
  }

  std::unique_ptr<Device> viewer_, host_;
};

TEST_F(LinkEndToEndTest, AcceptedRequestConnectsAndCarriesDataOnTheThreeChannels) {
  StartBoth();
  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {"control", "meta", "file"}));
  ASSERT_TRUE(host_->events.WaitFor(std::string("auth ") + kViewer + " Portátil")) << host_->events.All();
  EXPECT_EQ(SentBy(kViewer, kind::kOffer).size(), 0u);  // nothing is offered before the acceptance
  host_->link->Accept(kViewer);

  ASSERT_TRUE(WaitConnected()) << logs_.All();
  ASSERT_TRUE(host_->events.WaitFor(std::string("videosend ") + kViewer + " handle"));
  for (const char* label : {"control", "meta", "file"}) {
    ASSERT_TRUE(viewer_->events.WaitFor(std::string("open ") + kHost + " " + label)) << label;
    ASSERT_TRUE(host_->events.WaitFor(std::string("open ") + kViewer + " " + label)) << label;
  }
  for (const std::string label : {"control", "meta", "file"}) {
    const std::string v = "del visor por " + label, h = "del equipo por " + label;
    ASSERT_TRUE(viewer_->link->Send(kHost, label, std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size())));
    ASSERT_TRUE(host_->link->Send(kViewer, label, std::span(reinterpret_cast<const uint8_t*>(h.data()), h.size())));
    EXPECT_TRUE(host_->events.WaitFor("data " + std::string(kViewer) + " " + label + " " + v)) << label;
    EXPECT_TRUE(viewer_->events.WaitFor("data " + std::string(kHost) + " " + label + " " + h)) << label;
  }
  EXPECT_TRUE(viewer_->events.WaitFor(std::string("path ") + kHost));

  // Video from the host's handle reaches the viewer's handlers.
  std::shared_ptr<rtc::VideoOut> out;
  {
    std::lock_guard lock(host_->mu);
    out = host_->video;
  }
  ASSERT_TRUE(out);
  auto frames = rtc::testing::MakeVP9Frames(15, 320, 240, 500);
  for (const auto& f : frames) {
    ASSERT_TRUE(out->Send(f.data, 33));
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_TRUE(viewer_->events.WaitFor(std::string("codec ") + kHost + " video/VP9"));
  EXPECT_TRUE(viewer_->events.WaitFor(std::string("frame ") + kHost + " " + std::to_string(frames[0].data.size())));
  EXPECT_EQ(viewer_->link->Name(kHost), "Oficina");
  EXPECT_EQ(host_->link->Name(kViewer), "Portátil");
  // The watchdogs were stopped by "connected": nothing gives up later.
  viewer_->clock.Advance(60s);
  host_->clock.Advance(60s);
  EXPECT_EQ(viewer_->events.Count("failed"), 0);
  EXPECT_EQ(host_->events.Count("videosend"), 1);
  // No key, so no MAC on either description.
  ASSERT_EQ(SentBy(kViewer, kind::kOffer).size(), 1u);
  EXPECT_TRUE(SentBy(kViewer, kind::kOffer)[0].fp_mac.empty());
  EXPECT_TRUE(SentBy(kHost, kind::kAnswer).at(0).fp_mac.empty());
}

// Two installations and the server on a network of their own with 50 ms
// round trips and 5 % of the packets lost: the password exchange connects,
// the picture keeps coming for 10 s and a 5 MB file arrives intact.
TEST_F(LinkEndToEndTest, LossyNetworkConnectsAndCarriesVideoAndAFile) {
  testsupport::NetemNamespace net(25, 5);
  if (!net.ok()) GTEST_SKIP() << "no network namespace with delay and loss: " << net.error();
  auto s = testserver::SignalServer::Start();
  ASSERT_TRUE(s) << s.error().text();
  server_ = std::move(*s);
  StartBoth();
  host_->link->SetOTP([] { return std::string("314159"); });
  host_->collectFile = true;
  ASSERT_TRUE(viewer_->link->Connect(kHost, "314159", {"control", "meta", "file"}));
  ASSERT_TRUE(WaitConnected()) << logs_.All();
  ASSERT_TRUE(host_->events.WaitFor(std::string("videosend ") + kViewer + " handle"));
  // A lost handshake packet of the channels waits for its retransmission.
  ASSERT_TRUE(viewer_->events.WaitFor(std::string("open ") + kHost + " file", 1, 60s)) << logs_.All();
  std::shared_ptr<rtc::VideoOut> out;
  {
    std::lock_guard lock(host_->mu);
    out = host_->video;
  }

  // The file goes while the picture runs, as a viewer dropping a file would.
  std::vector<uint8_t> file(5'000'000);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  std::jthread sender([&](std::stop_token st) {
    for (size_t at = 0; at < file.size() && !st.stop_requested();) {
      size_t n = std::min<size_t>(16000, file.size() - at);
      if (viewer_->link->BufferedAmount(kHost, "file") > (1u << 20) ||
          !viewer_->link->Send(kHost, "file", std::span(file).subspan(at, n))) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      at += n;
    }
  });

  // 10 s at 30 fps; a keyframe whenever the viewer asks for one.
  auto deltas = rtc::testing::MakeVP9Frames(30, 320, 240, 500);
  auto keys = rtc::testing::MakeVP9Frames(2, 320, 240, 500, 1);
  auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_until(next);
    next += 33ms;
    const auto& f = out->KeyframeRequested() ? keys[i % 2].data : deltas[1 + i % 29].data;
    ASSERT_TRUE(out->Send(f, 33));
  }
  std::this_thread::sleep_for(300ms);
  {
    // Every second of the ten brought frames: the picture never stalled.
    std::lock_guard lock(viewer_->mu);
    std::vector<int> perSecond(10);
    for (auto t : viewer_->frameTimes) {
      auto sec = std::chrono::duration_cast<std::chrono::seconds>(t - start).count();
      if (sec >= 0 && sec < 10) ++perSecond[sec];
    }
    for (int sec = 0; sec < 10; ++sec) EXPECT_GE(perSecond[sec], 10) << "second " << sec;
  }
  sender.join();
  EXPECT_EQ(viewer_->events.Count("codec "), 1);
  // The network really delays: 25 ms each way.
  double rtt = viewer_->link->RTTms(kHost);
  EXPECT_GE(rtt, 45) << "round trip " << rtt << " ms";
  auto arrived = [&] {
    std::lock_guard lock(host_->mu);
    return host_->fileBytes.size() >= file.size();
  };
  for (auto end = std::chrono::steady_clock::now() + 60s; !arrived() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(host_->mu);
    ASSERT_EQ(host_->fileBytes.size(), file.size());
    EXPECT_TRUE(host_->fileBytes == file) << "the file arrived damaged or out of order";
  }
  // Everything that lives in the network ends before it does.
  viewer_.reset();
  host_.reset();
  server_.reset();
}

TEST_F(LinkEndToEndTest, RequestRefusedByTheUserOrForLackOfAHandler) {
  StartBoth();
  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
  ASSERT_TRUE(host_->events.WaitFor("auth "));
  host_->link->Reject(kViewer, "rechazado por el usuario");
  EXPECT_TRUE(viewer_->events.WaitFor(std::string("rejected ") + kHost + " rechazado por el usuario"));

  // A host whose application set no request handler refuses by itself.
  host_.reset();
  host_ = std::make_unique<Device>();
  host_->authHandler = false;
  host_->Start(server_->URL(), kHost, "Oficina");
  ASSERT_TRUE(server_->WaitOnline(kHost));
  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
  EXPECT_TRUE(viewer_->events.WaitFor(std::string("rejected ") + kHost + " se requiere contraseña"));
  EXPECT_TRUE(logs_.WaitFor(std::string("link: conexión de ") + kViewer + " DENEGADA (se requiere contraseña)"));
}

TEST_F(LinkEndToEndTest, RightPasswordAuthenticatesBothDescriptions) {
  StartBoth();
  host_->link->SetOTP([] { return std::string("314159"); });
  // One failure first, so that the verified offer has something to clear.
  ASSERT_TRUE(viewer_->link->Connect(kHost, "271828", {}));
  ASSERT_TRUE(viewer_->events.WaitFor(std::string("rejected ") + kHost + " contraseña incorrecta"));
  EXPECT_EQ(host_->link->AuthFailures(), 1);
  host_->clock.Advance(1s);

  ASSERT_TRUE(viewer_->link->Connect(kHost, "314159", {"control", "meta", "file"}));
  ASSERT_TRUE(WaitConnected()) << logs_.All();
  EXPECT_EQ(SentBy(kViewer, kind::kPakeA).size(), 2u);
  EXPECT_EQ(SentBy(kHost, kind::kPakeB).size(), 2u);
  auto offers = SentBy(kViewer, kind::kOffer);
  auto answers = SentBy(kHost, kind::kAnswer);
  ASSERT_EQ(offers.size(), 2u);
  ASSERT_GE(answers.size(), 1u);
  EXPECT_EQ(offers.back().fp_mac.size(), 32u);
  EXPECT_EQ(answers.back().fp_mac.size(), 32u);
  EXPECT_EQ(host_->link->AuthFailures(), 0);
  EXPECT_TRUE(host_->events.WaitFor("videosend "));
  EXPECT_EQ(host_->events.Count("auth "), 0);  // the password stood in for the user
  EXPECT_EQ(logs_.Count("RECHAZADA"), 1);
}

TEST_F(LinkEndToEndTest, WrongPasswordsLockTheHostButBadMessagesNeverStopIt) {
  StartBoth();
  host_->link->SetOTP([] { return std::string("314159"); });
  for (int i = 1; i <= 7; ++i) {
    ASSERT_TRUE(viewer_->link->Connect(kHost, "000000", {}));
    ASSERT_TRUE(viewer_->events.WaitFor(std::string("rejected ") + kHost + " contraseña incorrecta", i)) << i;
    EXPECT_EQ(host_->link->AuthFailures(), i);
    if (i < 7) host_->clock.Advance(AuthLockout::DurationFor(i));
  }
  // Locked for 60 s after the seventh: even the right password is refused at once.
  host_->clock.Advance(59s);
  ASSERT_TRUE(viewer_->link->Connect(kHost, "314159", {}));
  ASSERT_TRUE(viewer_->events.WaitFor(std::string("rejected ") + kHost + " demasiados intentos; espera un momento"));
  EXPECT_EQ(host_->link->AuthFailures(), 7);
  EXPECT_EQ(SentBy(kHost, kind::kPakeB).size(), 7u);

  // A message that is no key exchange at all, or whose point is off the
  // curve, is refused and counted; the host goes on.
  host_->clock.Advance(1s);
  auto a = Pake::Start("314159", PakeRole::kInitiator);
  ASSERT_TRUE(a);
  std::string offCurve = a->Message();
  const std::string xv = "\"X\u1d65\":";
  size_t at = offCurve.find(xv) + xv.size();
  offCurve[at] = offCurve[at] == '1' ? '2' : '1';
  int refused = 0;
  for (const std::string& msg : {std::string("{\"Role\":0"), offCurve}) {
    protocol::Signal s;
    s.kind = kind::kPakeA;
    s.pake_msg.assign(msg.begin(), msg.end());
    Inject(kViewer, kHost, s);
    ASSERT_TRUE(viewer_->events.WaitFor(std::string("rejected ") + kHost + " handshake inválido", ++refused));
    host_->clock.Advance(61s);
  }
  EXPECT_EQ(host_->link->AuthFailures(), 9);
  EXPECT_EQ(logs_.Count(std::string("link: PAKE de ") + kViewer + " inválido: X values not on curve"), 1);

  ASSERT_TRUE(viewer_->link->Connect(kHost, "314159", {}));
  ASSERT_TRUE(WaitConnected()) << logs_.All();
  EXPECT_EQ(host_->link->AuthFailures(), 0);
}

// A viewer played by the test: a bare signalling client and a key exchange
// made by hand, so that it can send an offer with a MAC of its choosing.
TEST_F(LinkEndToEndTest, OfferMacForAnotherConnectionsFingerprintFails) {
  host_ = std::make_unique<Device>();
  host_->Start(server_->URL(), kHost, "Oficina");
  host_->link->SetOTP([] { return std::string("314159"); });
  Record got;
  client::Config cc;
  cc.URL = server_->URL();
  cc.ID = kViewer;
  cc.Token = "t";
  cc.OnMessage = [&](const protocol::Envelope& e) {
    auto s = e.AsSignal();
    if (s) got.Add(s->kind + " " + std::string(s->pake_msg.begin(), s->pake_msg.end()) + s->reason);
  };
  auto manual = client::Client::New(cc);
  std::jthread run([&](std::stop_token st) { manual->Run(st); });
  ASSERT_TRUE(server_->WaitOnline(kViewer) && server_->WaitOnline(kHost));

  auto a = Pake::Start("314159", PakeRole::kInitiator);
  ASSERT_TRUE(a);
  protocol::Signal pa;
  pa.kind = kind::kPakeA;
  std::string m = a->Message();
  pa.pake_msg.assign(m.begin(), m.end());
  protocol::Envelope env;
  env.type = "connect";
  env.to = kHost;
  env.payload = protocol::Encode(pa);
  manual->Send(env);
  ASSERT_TRUE(got.WaitFor("pake_b "));
  std::string all = got.All();
  std::string b = all.substr(all.find("pake_b ") + 7);
  b = b.substr(0, b.find('\n'));
  ASSERT_TRUE(a->Update(b));
  PakeKey key = *a->Key();

  // Two real offers; the MAC of the second is put on the first.
  std::vector<std::string> sdps;
  std::vector<std::shared_ptr<rtc::Session>> sessions;
  std::mutex mu;
  for (int i = 0; i < 2; ++i) {
    rtc::Config rc;
    rc.RecvVideo = true;
    auto s = rtc::Session::New(rc, kHost, [&](const protocol::Signal& sig) {
      std::lock_guard lock(mu);
      if (sig.kind == kind::kOffer) sdps.push_back(sig.sdp);
    });
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Offer({"control"}));
    sessions.push_back(*s);
  }
  std::string fp0 = *rtc::FingerprintFromSDP(sdps[0]), fp1 = *rtc::FingerprintFromSDP(sdps[1]);
  ASSERT_NE(fp0, fp1);
  auto mac = fpMAC(key, fp1);
  protocol::Signal offer;
  offer.kind = kind::kOffer;
  offer.sdp = sdps[0];
  offer.fp_mac.assign(mac.begin(), mac.end());
  env.payload = protocol::Encode(offer);
  manual->Send(env);
  EXPECT_TRUE(got.WaitFor("reject contraseña incorrecta"));
  EXPECT_TRUE(logs_.WaitFor(std::string("link: oferta de ") + kViewer + " RECHAZADA (verificación FpMac fallida)"));
  EXPECT_EQ(host_->link->AuthFailures(), 1);
  EXPECT_EQ(logs_.Count("DataChannel"), 0);
  for (auto& s : sessions) s->Close();
  run.request_stop();
  run.join();
}

TEST_F(LinkEndToEndTest, KeptKeyChecksThePasswordlessReconnection) {
  StartBoth();
  host_->link->SetOTP([] { return std::string("314159"); });
  host_->autoAccept = true;
  ASSERT_TRUE(viewer_->link->Connect(kHost, "314159", {}));
  ASSERT_TRUE(WaitConnected(1));
  viewer_->link->Disconnect(kHost);
  ASSERT_TRUE(host_->events.WaitFor(std::string("closed ") + kViewer));
  EXPECT_EQ(viewer_->events.Count("closed"), 0);  // nothing fires on the side that disconnected

  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
  ASSERT_TRUE(WaitConnected(2)) << logs_.All();
  auto offers = SentBy(kViewer, kind::kOffer);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1].fp_mac.size(), 32u);  // made with the kept key, and verified
  EXPECT_EQ(SentBy(kHost, kind::kAnswer).back().fp_mac.size(), 32u);
  EXPECT_EQ(host_->link->AuthFailures(), 0);
}

// After a password session one side restarts and so loses the key the other
// kept; the next connection, without a password and accepted by the host (an
// allow list), is made all the same and counts as no wrong password.
TEST_F(LinkEndToEndTest, ARestartedViewerConnectsWithoutThePasswordItHadUsed) {
  StartBoth();
  host_->link->SetOTP([] { return std::string("314159"); });
  host_->autoAccept = true;
  ASSERT_TRUE(viewer_->link->Connect(kHost, "314159", {}));
  ASSERT_TRUE(WaitConnected(1)) << logs_.All();
  Restart(viewer_, kViewer, "Portátil");

  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
  ASSERT_TRUE(WaitConnected(2)) << logs_.All();
  EXPECT_TRUE(SentBy(kViewer, kind::kOffer).back().fp_mac.empty());
  EXPECT_TRUE(SentBy(kHost, kind::kAnswer).back().fp_mac.empty());
  EXPECT_EQ(host_->link->AuthFailures(), 0);
  EXPECT_EQ(viewer_->events.Count("rejected"), 0);
  EXPECT_EQ(logs_.Count("RECHAZADA"), 0);
}

// The host restarts after a password session and so loses the key the viewer
// kept: the viewer's request, accepted once, gives the session.
TEST_F(LinkEndToEndTest, ARestartedHostIsAskedOnceDespiteTheKeptKey) {
  StartBoth();
  host_->link->SetOTP([] { return std::string("314159"); });
  ASSERT_TRUE(viewer_->link->Connect(kHost, "314159", {}));
  ASSERT_TRUE(WaitConnected(1)) << logs_.All();
  viewer_->link->Disconnect(kHost);
  Restart(host_, kHost, "Oficina");
  host_->autoAccept = true;

  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
  ASSERT_TRUE(WaitConnected(2)) << logs_.All();
  EXPECT_EQ(SentBy(kViewer, kind::kRequest).size(), 1u);  // one question to the host's person
  EXPECT_TRUE(SentBy(kHost, kind::kAnswer).back().fp_mac.empty());
  EXPECT_EQ(viewer_->events.Count("rejected"), 0);
  EXPECT_EQ(viewer_->events.Count("failed"), 0);
  EXPECT_EQ(viewer_->link->AuthFailures(), 0);
  EXPECT_EQ(host_->link->AuthFailures(), 0);
}

// The network between the two installations is cut, the signalling server
// left reachable. A cut shorter than the stack's "failed" time recovers on
// both sides; a longer one ends the session on both sides at once after the
// host's "failed", and the next connection works.
TEST_F(LinkEndToEndTest, ANetworkCutRecoversOrEndsTheSessionOnBothSides) {
  testsupport::NetemNamespace net(0, 0);
  if (!net.ok()) GTEST_SKIP() << "no network namespace: " << net.error();
  // "failed" 8 s into a cut: well past the 3 s cut that must not fail.
  rtc::testing::QuickICEFailure quick(8s);
  auto s = testserver::SignalServer::Start();
  ASSERT_TRUE(s) << s.error().text();
  server_ = std::move(*s);
  const std::string port = std::to_string(server_->port());
  // Run on this thread, which is in the namespace.
  auto cut = [&](bool on) {
    const std::string cmd =
        on ? "iptables -A INPUT -i lo -p tcp --dport " + port + " -j ACCEPT && iptables -A INPUT -i lo -p tcp --sport " +
                 port + " -j ACCEPT && iptables -A INPUT -i lo -j DROP"
           : "iptables -F INPUT";
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  };
  StartBoth();
  host_->autoAccept = true;
  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
  ASSERT_TRUE(WaitConnected()) << logs_.All();
  ASSERT_TRUE(host_->events.WaitFor(std::string("open ") + kViewer + " control"));
  ASSERT_TRUE(viewer_->events.WaitFor(std::string("open ") + kHost + " control"));
  auto send = [](Device& d, const std::string& peer, const std::string& text) {
    return d.link->Send(peer, "control", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };

  // 3 s: the same session carries on, both ways.
  ASSERT_TRUE(cut(true));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(cut(false));
  ASSERT_TRUE(send(*viewer_, kHost, "tras el corte"));
  ASSERT_TRUE(send(*host_, kViewer, "tras el corte"));
  EXPECT_TRUE(host_->events.WaitFor("data " + std::string(kViewer) + " control tras el corte", 1, 5s));
  EXPECT_TRUE(viewer_->events.WaitFor("data " + std::string(kHost) + " control tras el corte", 1, 5s));
  EXPECT_EQ(host_->events.Count("closed"), 0);
  EXPECT_EQ(viewer_->events.Count("closed"), 0);
  EXPECT_EQ(logs_.Count("estado conexión = failed"), 0);

  // Long enough for "failed". Whichever side fails first: the host's
  // "failed" ends its session and tells the viewer; the viewer's makes it
  // restart ICE, which the host, itself down, gives the stack's own failing
  // time to connect before it does the same. Then, as the viewer's video
  // watchdog would, a restart asked for while both are down.
  const std::string hostFailed = std::string("rtc[") + kViewer + "]: estado conexión = failed";
  const std::string viewerFailed = std::string("rtc[") + kHost + "]: estado conexión = failed";
  const std::string hostDown = std::string("rtc[") + kViewer + "]: estado conexión = disconnected";
  auto waitUntil = [](const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; !pred();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    host_->events.Clear();
    const size_t answers = SentBy(kHost, kind::kAnswer).size();
    ASSERT_TRUE(cut(true));
    const auto cutAt = std::chrono::steady_clock::now();
    auto bound = 5s;
    // The host answered a restart: its grace runs (the Links' timers run on
    // the test's clocks).
    auto graceRunsOut = [&] {
      ASSERT_TRUE(server_->WaitUntil([&] { return SentBy(kHost, kind::kAnswer).size() > answers; }));
      host_->clock.Advance(Link::kRestartGrace);
    };
    if (round == 1) {
      ASSERT_TRUE(waitUntil([&] { return logs_.Count(hostFailed) + logs_.Count(viewerFailed) > 0; }, 60s))
          << logs_.All();
      if (logs_.Count(hostFailed) == 0) graceRunsOut();  // the viewer's came first
    } else {
      ASSERT_TRUE(logs_.WaitFor(hostDown, round, 30s)) << logs_.All();
      viewer_->clock.Advance(Link::kRestartThrottle);  // past the last round's restart, if any
      const int restarts = logs_.Count(std::string("rtc[") + kHost + "]: reiniciando ICE");
      viewer_->link->RestartICE(kHost);
      ASSERT_EQ(logs_.Count(std::string("rtc[") + kHost + "]: reiniciando ICE"), restarts + 1);
      graceRunsOut();
    }
    const auto from = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil(
        [&] {
          return host_->events.Count(std::string("closed ") + kViewer) + host_->events.Count(std::string("failed ") + kViewer) > 0;
        },
        bound))
        << host_->events.All() << logs_.All();
    EXPECT_TRUE(viewer_->events.WaitFor(std::string("closed ") + kHost, round, bound)) << viewer_->events.All();
    std::printf("cut %d: ended %.1f s after the cut, %.1f s after the first failure or the grace\n", round,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - cutAt).count(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
    ASSERT_TRUE(cut(false));

    ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
    ASSERT_TRUE(WaitConnected(round + 1)) << logs_.All();
    ASSERT_TRUE(host_->events.WaitFor(std::string("open ") + kViewer + " control"));
    ASSERT_TRUE(send(*viewer_, kHost, "de nuevo"));
    EXPECT_TRUE(host_->events.WaitFor("data " + std::string(kViewer) + " control de nuevo"));
  }
  EXPECT_EQ(viewer_->events.Count("failed"), 0);
  viewer_.reset();
  host_.reset();
  server_.reset();
}

TEST_F(LinkEndToEndTest, WatchdogsGiveUp) {
  StartBoth();
  // Nobody answers a "pake_a" sent to an ID that is not online.
  ASSERT_TRUE(viewer_->link->Connect("100000009", "314159", {}));
  viewer_->clock.Advance(44s);
  EXPECT_EQ(viewer_->events.Count("failed"), 0);
  viewer_->clock.Advance(1s);
  EXPECT_TRUE(viewer_->events.WaitFor("failed 100000009 el equipo remoto no respondió"));
  EXPECT_TRUE(logs_.WaitFor("link: 100000009 no conectó en 45s (el equipo remoto no respondió); se abandona"));
  EXPECT_TRUE(server_->WaitUntil([&] {
    for (const auto& e : server_->Received())
      if (e.to == "100000009" && e.AsSignal() && e.AsSignal()->kind == kind::kBye) return true;
    return false;
  }));

  // The host accepts only after the viewer's request watchdog gave up.
  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
  ASSERT_TRUE(host_->events.WaitFor("auth "));
  viewer_->clock.Advance(45s);
  ASSERT_TRUE(viewer_->events.WaitFor(std::string("failed ") + kHost +
                                      " el equipo remoto no respondió a la solicitud de conexión"));
  host_->link->Accept(kViewer);
  EXPECT_TRUE(viewer_->events.WaitFor(std::string("failed ") + kHost + " la solicitud caducó antes de que la aceptaran"));
}

TEST_F(LinkEndToEndTest, ByeAndDisconnect) {
  StartBoth();
  // "bye" from a peer without a session still reports it closed.
  protocol::Signal bye;
  bye.kind = kind::kBye;
  Inject("100000009", kViewer, bye);
  EXPECT_TRUE(viewer_->events.WaitFor("closed 100000009"));

  host_->autoAccept = true;
  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
  ASSERT_TRUE(WaitConnected());
  host_->link->Disconnect(kViewer);
  EXPECT_TRUE(viewer_->events.WaitFor(std::string("closed ") + kHost));
  const uint8_t one[] = {1};
  EXPECT_FALSE(viewer_->link->Send(kHost, "control", one));
  EXPECT_FALSE(host_->link->Send(kViewer, "control", one));
  std::this_thread::sleep_for(300ms);  // late "closed" of the dropped session
  EXPECT_EQ(host_->events.Count("closed"), 0);
  EXPECT_EQ(viewer_->events.Count(std::string("closed ") + kHost), 1);
}

TEST_F(LinkEndToEndTest, ICERestartAtMostOnceEveryThreeSeconds) {
  StartBoth();
  host_->autoAccept = true;
  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
  ASSERT_TRUE(WaitConnected());
  // "connected" can come before the channels open: the message below needs them.
  ASSERT_TRUE(viewer_->events.WaitFor(std::string("open ") + kHost + " control"));
  const std::string restarting = std::string("rtc[") + kHost + "]: reiniciando ICE";
  viewer_->link->RestartICE(kHost);
  ASSERT_TRUE(logs_.WaitFor(restarting, 1));
  viewer_->clock.Advance(2s);
  viewer_->link->RestartICE(kHost);
  viewer_->clock.Advance(1s);
  viewer_->link->RestartICE(kHost);
  ASSERT_TRUE(logs_.WaitFor(restarting, 2));
  // Each restart offer was answered, and the connection carries on.
  EXPECT_TRUE(server_->WaitUntil([&] { return SentBy(kHost, kind::kAnswer).size() == 3; }));
  EXPECT_EQ(logs_.Count(restarting), 2);
  EXPECT_EQ(SentBy(kViewer, kind::kOffer).size(), 3u);
  const std::string ping = "sigue";
  ASSERT_TRUE(viewer_->link->Send(kHost, "control", std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())));
  EXPECT_TRUE(host_->events.WaitFor("data " + std::string(kViewer) + " control sigue"));
  // The host cannot restart, and says so.
  host_->link->RestartICE(kViewer);
  EXPECT_TRUE(logs_.WaitFor(std::string("link: ") + kViewer + " sin reinicio (Restart solo válido en el oferente)"));
}

// The host drops its session without a word; the viewer's connection fails
// (after 3 s of unanswered checks here), it restarts ICE once and gives up 45 s
// later.
TEST_F(LinkEndToEndTest, FailedConnectionRestartsOnceThenGivesUp) {
  rtc::testing::QuickICEFailure quick(3s);
  StartBoth();
  host_->autoAccept = true;
  ASSERT_TRUE(viewer_->link->Connect(kHost, "", {}));
  ASSERT_TRUE(WaitConnected());
  protocol::Signal bye;
  bye.kind = kind::kBye;
  Inject(kViewer, kHost, bye);
  const std::string restarting = std::string("rtc[") + kHost + "]: reiniciando ICE";
  ASSERT_TRUE(logs_.WaitFor(std::string("rtc[") + kHost + "]: estado conexión = failed", 1, 60s)) << logs_.All();
  ASSERT_TRUE(logs_.WaitFor(restarting));
  // The host has nothing to answer with.
  EXPECT_TRUE(logs_.WaitFor(std::string("link: señal offer de ") + kViewer + " sin sesión/autorización; ignorada"));
  viewer_->clock.Advance(2s);
  viewer_->link->RestartICE(kHost);  // within 3 s of the last attempt
  viewer_->clock.Advance(42s);
  EXPECT_EQ(viewer_->events.Count("failed"), 0);
  viewer_->clock.Advance(1s);
  EXPECT_TRUE(viewer_->events.WaitFor(std::string("failed ") + kHost + " se perdió la conexión y no se pudo restablecer"));
  EXPECT_EQ(logs_.Count(restarting), 1);
  EXPECT_TRUE(server_->WaitUntil([&] { return SentBy(kViewer, kind::kBye).size() == 1; }));
}

TEST_F(LinkEndToEndTest, ICEServerLogLines) {
  struct Case {
    const char* name;
    std::vector<protocol::ICEServer> announced;
    std::string line;
  };
  const Case kCases[] = {
      {"none", {}, "⚠️  link: sin servidores ICE (ni STUN ni TURN): solo se generarán candidatos host"},
      {"stun only", {{{"stun:127.0.0.1:3478"}, "", ""}}, "⚠️  link: hay STUN pero ningún TURN (1 servidores ICE)."},
      {"turn", {{{"stun:127.0.0.1:3478"}, "", ""}, {{"turn:127.0.0.1:3478"}, "u", "p"}},
       "link: 2 servidores ICE (0 locales, 2 del servidor), TURN disponible"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    server_->SetICEServers(c.announced);
    Device d;
    d.Start(server_->URL(), "10000001" + std::to_string(n++), "Equipo");
    EXPECT_TRUE(logs_.WaitFor(c.line)) << c.name << "\n" << logs_.All();
    EXPECT_EQ(d.link->Template().ICEServers.size(), c.announced.size()) << c.name;
  }
}

}  // namespace
}  // namespace talvo::link
