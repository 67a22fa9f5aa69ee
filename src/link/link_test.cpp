// The Link's protocol logic between two Links over an in-process signalling
// bus, with sessions that negotiate instantly and a fake clock.
#include "link/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/stack_thread.h"

namespace talvo::link {
namespace {

using namespace std::chrono_literals;
namespace kind = protocol::kind;

constexpr const char* kViewer = "111111111";
constexpr const char* kHost = "222222222";

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

using testsupport::LogCapture;

// A session that negotiates at once: its offer and answer carry an SDP with a
// fingerprint of its own, and Close reports "closed" as the stack does.
class FakeSession : public PeerSession {
 public:
  FakeSession(rtc::Config cfg, std::string peer, rtc::SendFunc send, int n)
      : cfg(std::move(cfg)), peer(std::move(peer)), send(std::move(send)) {
    fingerprint = "sha-256 aa:bb:cc:" + std::to_string(n);
  }

  void SetCallbacks(rtc::Callbacks c) override { cb = std::move(c); }
  base::Status Offer(std::vector<std::string> l) override {
    if (failOffer) return base::Fail("sin transceptor");
    labels = std::move(l);
    ++offers;
    send(Description(kind::kOffer));
    return {};
  }
  base::Status Restart() override {
    restartedOn = std::this_thread::get_id();
    if (!cfg.RecvVideo) return base::Fail("Restart solo válido en el oferente");
    if (failRestart) return base::Fail("sesión cerrada");
    ++restarts;
    send(Description(kind::kOffer));
    return {};
  }
  base::Status HandleSignal(const protocol::Signal& sig) override {
    handled.push_back(sig);
    if (sig.kind == kind::kOffer) send(Description(kind::kAnswer));
    return {};
  }
  base::Status SendData(const std::string& label, std::span<const uint8_t> data) override {
    sent.emplace_back(label, std::string(data.begin(), data.end()));
    return {};
  }
  uint64_t BufferedAmount(const std::string&) override { return 7; }
  base::Status Close() override {
    if (closed) return {};
    closed = true;
    State("closed");
    return {};
  }
  bool RequestKeyframe() override { return true; }
  std::pair<int64_t, int64_t> VideoRxStats() override { return {5, 3}; }
  bool VideoAlive() override { return false; }
  double RTTms() override { return 12.5; }

  void State(const std::string& s) {
    if (cb.OnState) cb.OnState(s);
  }
  void ChannelClosed(const std::string& label) {
    if (cb.OnClose) cb.OnClose(label);
  }
  protocol::Signal Description(const std::string& k) {
    protocol::Signal s;
    s.kind = k;
    s.sdp = fingerprint.empty() ? "v=0\r\n" : "v=0\r\na=fingerprint:" + fingerprint + "\r\n";
    return s;
  }

  rtc::Config cfg;
  std::string peer;
  rtc::SendFunc send;
  rtc::Callbacks cb;
  std::string fingerprint;
  std::vector<std::string> labels;
  int offers = 0, restarts = 0;
  bool closed = false, failOffer = false, failRestart = false;
  std::thread::id restartedOn;
  std::vector<protocol::Signal> handled;
  std::vector<std::pair<std::string, std::string>> sent;
};

// The signalling server: envelopes queue up and are relayed by Pump, with
// `from` set to the sender, as the real server does.
struct Bus {
  struct Sent {
    std::string from, to;
    protocol::Signal sig;
  };
  std::deque<std::pair<std::string, protocol::Envelope>> queue;
  std::map<std::string, Link*> links;
  std::vector<Sent> log;

  // Relays at once, inside the sender's call, as a fast peer would.
  bool immediate = false;
  // Changes signals on their way, as a meddling relay would.
  std::function<void(protocol::Signal&)> tamper;
  bool pumping = false;

  EnvelopeSink SinkFor(const std::string& id) {
    return [this, id](protocol::Envelope e) {
      queue.emplace_back(id, std::move(e));
      if (immediate && !pumping) Pump();
    };
  }
  void Pump() {
    pumping = true;
    while (!queue.empty()) {
      auto [from, env] = std::move(queue.front());
      queue.pop_front();
      env.from = from;
      auto sig = protocol::DecodeSignal(env.payload);
      if (sig && tamper) {
        tamper(*sig);
        env.payload = protocol::Encode(*sig);
      }
      EXPECT_EQ(env.type, "connect");
      if (sig) log.push_back({from, env.to, *sig});
      auto it = links.find(env.to);
      if (it == links.end()) continue;
      std::string to = env.to;
      env.to.clear();
      it->second->HandleEnvelope(env);
    }
    pumping = false;
  }
  // The signals of one kind sent from one side, in order.
  std::vector<protocol::Signal> Of(const std::string& from, const std::string& k) {
    std::vector<protocol::Signal> out;
    for (auto& s : log)
      if (s.from == from && s.sig.kind == k) out.push_back(s.sig);
    return out;
  }
};

struct Side {
  std::string id;
  std::shared_ptr<Link> link;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::string> events;
  std::vector<rtc::Config> configs;
  bool failNew = false;
  bool noFingerprint = false;

  std::shared_ptr<FakeSession> last() { return sessions.empty() ? nullptr : sessions.back(); }
  bool Saw(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() {
    Make(viewer_, kViewer, "Portátil");
    Make(host_, kHost, "Oficina");
  }

  // The host accepts every request at once and records its closed peers.
  void HostAcceptsRequests() {
    host_.link->SetHandlers([&] {
      Handlers h;
      h.OnAuthRequest = [&](const std::string& p, const std::string&) { host_.link->Accept(p); };
      h.OnClosed = [&](const std::string& p) { host_.events.push_back("closed " + p); };
      h.OnFailed = [&](const std::string& p, const std::string& r) { host_.events.push_back("failed " + p + " " + r); };
      return h;
    }());
  }

  void Make(Side& side, const std::string& id, const std::string& name) {
    side.id = id;
    Options opts;
    opts.clock = &clock_;
    opts.sessions = [this, &side](rtc::Config cfg, std::string peer,
                                   rtc::SendFunc send) -> base::Result<std::shared_ptr<PeerSession>> {
      if (side.failNew) return base::Fail("pila WebRTC no disponible");
      side.configs.push_back(cfg);
      auto s = std::make_shared<FakeSession>(std::move(cfg), std::move(peer), std::move(send), ++sessionCount_);
      if (side.noFingerprint) s->fingerprint.clear();
      side.sessions.push_back(s);
      return s;
    };
    side.link = Link::New(bus_.SinkFor(id), rtc::Config{}, opts);
    side.link->SetName(name);
    Handlers h;
    auto* ev = &side.events;
    h.OnAuthRequest = [ev](const std::string& p, const std::string& n) { ev->push_back("auth " + p + " " + n); };
    h.OnRejected = [ev](const std::string& p, const std::string& r) { ev->push_back("rejected " + p + " " + r); };
    h.OnClosed = [ev](const std::string& p) { ev->push_back("closed " + p); };
    h.OnFailed = [ev](const std::string& p, const std::string& r) { ev->push_back("failed " + p + " " + r); };
    side.link->SetHandlers(std::move(h));
    bus_.links[id] = side.link.get();
  }

  void SetHostPassword(const std::string& pw) {
    host_.link->SetOTP([pw] { return pw; });
  }

  // A viewer's attempt with a password, relayed to the end.
  void ConnectWithPassword(const std::string& pw) {
    ASSERT_TRUE(viewer_.link->Connect(kHost, pw, {"control", "meta", "file"}));
    bus_.Pump();
  }

  void Envelope(const std::string& from, Side& to, const protocol::Signal& sig) {
    protocol::Envelope env;
    env.type = "connect";
    env.from = from;
    env.payload = protocol::Encode(sig);
    to.link->HandleEnvelope(env);
  }

  base::FakeClock clock_;
  Bus bus_;
  LogCapture logs_;
  int sessionCount_ = 0;
  Side viewer_, host_;
};

TEST_F(LinkTest, RequestAcceptedLeadsToOfferAndAnswerWithoutMac) {
  host_.link->SetHandlers([&] {
    Handlers h;
    h.OnAuthRequest = [&](const std::string& p, const std::string& n) {
      host_.events.push_back("auth " + p + " " + n);
      host_.link->Accept(p);
    };
    return h;
  }());
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {"control", "meta", "file"}));
  // The offering session exists before the request, but offers only later.
  ASSERT_EQ(viewer_.sessions.size(), 1u);
  EXPECT_EQ(viewer_.last()->offers, 0);
  bus_.Pump();

  EXPECT_TRUE(host_.Saw(std::string("auth ") + kViewer + " Portátil"));
  EXPECT_EQ(host_.link->Name(kViewer), "Portátil");
  EXPECT_EQ(viewer_.link->Name(kHost), "Oficina");
  auto v = viewer_.last();
  ASSERT_EQ(v->offers, 1);
  EXPECT_EQ(v->labels, (std::vector<std::string>{"control", "meta", "file"}));
  EXPECT_TRUE(v->cfg.RecvVideo);
  EXPECT_FALSE(v->cfg.SendVideo);
  ASSERT_EQ(host_.sessions.size(), 1u);
  auto h = host_.last();
  EXPECT_TRUE(h->cfg.SendVideo);
  EXPECT_FALSE(h->cfg.RecvVideo);
  ASSERT_EQ(v->handled.size(), 1u);
  EXPECT_EQ(v->handled[0].kind, kind::kAnswer);
  EXPECT_TRUE(bus_.Of(kViewer, kind::kOffer).at(0).fp_mac.empty());
  EXPECT_TRUE(bus_.Of(kHost, kind::kAnswer).at(0).fp_mac.empty());

  // "connected" on both sides stops both watchdogs.
  v->State("connected");
  h->State("connected");
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(60s);
  EXPECT_TRUE(viewer_.events.empty());

  // Data goes to the current session; the queries reach it too.
  const uint8_t hello[] = {'h', 'o', 'l', 'a'};
  ASSERT_TRUE(viewer_.link->Send(kHost, "meta", hello));
  EXPECT_EQ(v->sent.back(), (std::pair<std::string, std::string>{"meta", "hola"}));
  EXPECT_EQ(viewer_.link->BufferedAmount(kHost, "meta"), 7u);
  EXPECT_EQ(viewer_.link->VideoRxStats(kHost), (std::pair<int64_t, int64_t>{5, 3}));
  EXPECT_FALSE(viewer_.link->VideoAlive(kHost));
  EXPECT_DOUBLE_EQ(viewer_.link->RTTms(kHost), 12.5);
}

TEST_F(LinkTest, QueriesWithoutSession) {
  const uint8_t b[] = {1};
  auto st = viewer_.link->Send(kHost, "control", b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no hay sesión activa con ese peer");
  EXPECT_EQ(viewer_.link->BufferedAmount(kHost, "control"), 0u);
  EXPECT_FALSE(viewer_.link->RequestKeyframe(kHost));
  EXPECT_EQ(viewer_.link->VideoRxStats(kHost), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(viewer_.link->VideoAlive(kHost));
  EXPECT_EQ(viewer_.link->RTTms(kHost), 0);
  EXPECT_EQ(viewer_.link->Name(kHost), "");
  viewer_.link->RestartICE(kHost);  // nothing to restart
}

TEST_F(LinkTest, RejectReachesTheViewerAndDropsItsSession) {
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  bus_.Pump();
  host_.link->Reject(kViewer, "rechazado por el usuario");
  bus_.Pump();
  EXPECT_TRUE(viewer_.Saw(std::string("rejected ") + kHost + " rechazado por el usuario"));
  EXPECT_TRUE(viewer_.last()->closed);
  EXPECT_FALSE(viewer_.Saw(std::string("closed ") + kHost));  // dropped, not torn down
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(logs_.Count(std::string("link: conexión de ") + kViewer + " rechazada (rechazado por el usuario)"), 1);
}

TEST_F(LinkTest, RequestWithoutHandlerNeedsAPassword) {
  host_.link->SetHandlers(Handlers{});
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  bus_.Pump();
  EXPECT_TRUE(viewer_.Saw(std::string("rejected ") + kHost + " se requiere contraseña"));
  EXPECT_EQ(logs_.Count(std::string("link: conexión de ") + kViewer + " DENEGADA (se requiere contraseña)"), 1);
  EXPECT_TRUE(host_.sessions.empty());
}

TEST_F(LinkTest, RightPasswordAuthenticatesOfferAndAnswer) {
  SetHostPassword("482913");
  // Earlier failures are cleared by the verified offer.
  ConnectWithPassword("000000");
  EXPECT_EQ(host_.link->AuthFailures(), 1);
  clock_.Advance(2s);
  viewer_.events.clear();

  ConnectWithPassword("482913");
  ASSERT_EQ(bus_.Of(kViewer, kind::kPakeA).size(), 2u);
  EXPECT_EQ(bus_.Of(kViewer, kind::kPakeA).back().name, "Portátil");
  EXPECT_EQ(bus_.Of(kHost, kind::kPakeB).back().name, "Oficina");
  auto offer = bus_.Of(kViewer, kind::kOffer).back();
  auto answer = bus_.Of(kHost, kind::kAnswer).back();
  EXPECT_EQ(offer.fp_mac.size(), 32u);
  EXPECT_EQ(answer.fp_mac.size(), 32u);
  EXPECT_EQ(host_.link->AuthFailures(), 0);
  EXPECT_EQ(host_.sessions.size(), 1u);
  ASSERT_FALSE(viewer_.last()->handled.empty());
  EXPECT_EQ(viewer_.last()->handled.back().kind, kind::kAnswer);
  EXPECT_EQ(viewer_.last()->labels, (std::vector<std::string>{"control", "meta", "file"}));
  EXPECT_TRUE(viewer_.events.empty()) << viewer_.events.front();
  EXPECT_EQ(viewer_.link->Name(kHost), "Oficina");
  EXPECT_EQ(host_.link->Name(kViewer), "Portátil");
}

TEST_F(LinkTest, WrongPasswordIsRefusedAtTheOffer) {
  SetHostPassword("482913");
  ConnectWithPassword("111111");
  // Both exchanges went through; the offer's MAC did not verify.
  EXPECT_EQ(bus_.Of(kHost, kind::kPakeB).size(), 1u);
  auto rejects = bus_.Of(kHost, kind::kReject);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].reason, "contraseña incorrecta");
  EXPECT_EQ(host_.link->AuthFailures(), 1);
  EXPECT_TRUE(host_.sessions.empty());
  EXPECT_TRUE(host_.events.empty());
  EXPECT_TRUE(viewer_.Saw(std::string("rejected ") + kHost + " contraseña incorrecta"));
  EXPECT_TRUE(viewer_.last()->closed);
  EXPECT_EQ(logs_.Count(std::string("link: oferta de ") + kViewer + " RECHAZADA (verificación FpMac fallida)"), 1);
}

TEST_F(LinkTest, SevenFailuresLockTheHostForAMinute) {
  SetHostPassword("482913");
  for (int i = 0; i < 7; ++i) {
    ConnectWithPassword("999999");
    if (i < 6) clock_.Advance(AuthLockout::DurationFor(i + 1));  // wait out each lock-out
  }
  EXPECT_EQ(host_.link->AuthFailures(), 7);
  clock_.Advance(30s);
  // The seventh failure locked the host for 60 s: even the right password is refused.
  for (int i = 0; i < 3; ++i) {
    const size_t pakeB = bus_.Of(kHost, kind::kPakeB).size();
    ConnectWithPassword("482913");
    EXPECT_EQ(bus_.Of(kHost, kind::kPakeB).size(), pakeB);
    EXPECT_EQ(bus_.Of(kHost, kind::kReject).back().reason, "demasiados intentos; espera un momento");
    EXPECT_TRUE(viewer_.Saw(std::string("rejected ") + kHost + " demasiados intentos; espera un momento"));
  }
  EXPECT_EQ(host_.link->AuthFailures(), 7);  // refusals are not counted
  EXPECT_EQ(logs_.Count(std::string("link: PAKE de ") + kViewer + " DENEGADO (demasiados intentos)"), 3);
}

TEST_F(LinkTest, LockOutEndsAfterSixtySecondsAndSuccessResets) {
  SetHostPassword("482913");
  for (int i = 0; i < 7; ++i) {
    ConnectWithPassword("999999");
    clock_.Advance(AuthLockout::DurationFor(i + 1) - (i == 6 ? 1s : 0s));
  }
  ConnectWithPassword("482913");
  EXPECT_EQ(bus_.Of(kHost, kind::kReject).back().reason, "demasiados intentos; espera un momento");
  clock_.Advance(1s);
  ConnectWithPassword("482913");
  EXPECT_EQ(host_.link->AuthFailures(), 0);
  EXPECT_EQ(host_.sessions.size(), 1u);
}

TEST_F(LinkTest, MalformedPakeAIsRefusedAndCounted) {
  SetHostPassword("482913");
  auto good = Pake::Start("482913", PakeRole::kInitiator);
  ASSERT_TRUE(good);
  std::string goodMsg = good->Message();
  std::string ownRole = goodMsg;
  ownRole.replace(ownRole.find("\"Role\":0"), 8, "\"Role\":1");
  std::string offCurve = goodMsg;
  size_t at = offCurve.find("\"X\u1d65\":") + std::string("\"X\u1d65\":").size();
  offCurve.replace(at, 1, offCurve[at] == '1' ? "2" : "1");

  const std::pair<const char*, std::string> kCases[] = {
      {"not JSON", "no soy json"},
      {"own role", ownRole},
      {"X off the curve", offCurve},
      {"empty", ""},
  };
  int n = 0;
  for (auto& [name, msg] : kCases) {
    protocol::Signal s;
    s.kind = kind::kPakeA;
    s.pake_msg.assign(msg.begin(), msg.end());
    s.name = "intruso";
    clock_.Advance(61s);
    Envelope(kViewer, host_, s);
    bus_.Pump();
    EXPECT_EQ(host_.link->AuthFailures(), ++n) << name;
    EXPECT_EQ(bus_.Of(kHost, kind::kReject).back().reason, "handshake inválido") << name;
    EXPECT_TRUE(host_.sessions.empty());
  }
  EXPECT_EQ(logs_.Count(std::string("link: PAKE de ") + kViewer + " inválido: can't have its own role"), 1);
  EXPECT_EQ(logs_.Count(std::string("link: PAKE de ") + kViewer + " inválido: X values not on curve"), 1);
  // The host still serves the next honest viewer.
  clock_.Advance(61s);
  ConnectWithPassword("482913");
  EXPECT_EQ(host_.link->AuthFailures(), 0);
  EXPECT_EQ(host_.sessions.size(), 1u);
}

TEST_F(LinkTest, EmptyHostPasswordNeverAuthorises) {
  // A viewer that runs the exchange with the empty password itself.
  auto empty = Pake::Start("", PakeRole::kInitiator);
  ASSERT_TRUE(empty);
  protocol::Signal s;
  s.kind = kind::kPakeA;
  const std::string msg = empty->Message();
  s.pake_msg.assign(msg.begin(), msg.end());
  s.name = "intruso";
  struct Case {
    const char* name;
    bool set_otp;
  };
  const Case kCases[] = {{"password function gives empty text", true}, {"no password function", false}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.set_otp) SetHostPassword("");
    else host_.link->SetOTP(nullptr);
    clock_.Advance(61s);
    const size_t rejects = bus_.Of(kHost, kind::kReject).size();
    Envelope(kViewer, host_, s);
    bus_.Pump();
    EXPECT_TRUE(bus_.Of(kHost, kind::kPakeB).empty());
    ASSERT_EQ(bus_.Of(kHost, kind::kReject).size(), rejects + 1);
    EXPECT_EQ(bus_.Of(kHost, kind::kReject).back().reason, "contraseña incorrecta");
    EXPECT_EQ(host_.link->AuthFailures(), ++n);  // counted like a wrong password
    EXPECT_TRUE(host_.sessions.empty());
  }
  EXPECT_EQ(logs_.Count(std::string("link: PAKE de ") + kViewer + " RECHAZADO (este equipo no tiene contraseña)"), 2);
  // With a password set, the next honest viewer gets in.
  clock_.Advance(61s);
  SetHostPassword("482913");
  ConnectWithPassword("482913");
  EXPECT_EQ(host_.link->AuthFailures(), 0);
  EXPECT_EQ(host_.sessions.size(), 1u);
}

TEST_F(LinkTest, BadPakeBFailsTheViewerAndStrayOnesAreIgnored) {
  // Without an exchange in progress the message is ignored.
  protocol::Signal stray;
  stray.kind = kind::kPakeB;
  stray.pake_msg = {'{', '}'};
  Envelope(kHost, viewer_, stray);
  EXPECT_TRUE(viewer_.events.empty());

  ASSERT_TRUE(viewer_.link->Connect(kHost, "482913", {}));
  bus_.queue.clear();  // the host never sees the "pake_a"
  Envelope(kHost, viewer_, stray);
  EXPECT_TRUE(viewer_.Saw(std::string("rejected ") + kHost + " handshake inválido"));
  EXPECT_EQ(logs_.Count(std::string("link: PAKE con ") + kHost + " falló:"), 1);
  EXPECT_EQ(viewer_.link->AuthFailures(), 0);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(viewer_.sessions.empty());
}

TEST_F(LinkTest, NoOfferingSessionAfterPakeBLeavesItToTheWatchdog) {
  SetHostPassword("482913");
  ASSERT_TRUE(viewer_.link->Connect(kHost, "482913", {}));
  viewer_.failNew = true;
  bus_.Pump();
  EXPECT_EQ(logs_.Count(std::string("link: no se pudo crear sesión para ") + kHost + ": pila WebRTC no disponible"), 1);
  EXPECT_TRUE(viewer_.events.empty());
  clock_.Advance(45s);
  EXPECT_EQ(viewer_.events, (std::vector<std::string>{std::string("failed ") + kHost + " el equipo remoto no respondió"}));
}

TEST_F(LinkTest, AQuickPeerDoesNotLoseTheMediaWatchdog) {
  SetHostPassword("482913");
  HostAcceptsRequests();
  bus_.immediate = true;
  for (std::string pw : {"", "482913"}) {
    viewer_.events.clear();
    // The whole exchange, offer and answer included, happens inside Connect.
    ASSERT_TRUE(viewer_.link->Connect(kHost, pw, {}));
    ASSERT_FALSE(viewer_.last()->handled.empty()) << pw;
    clock_.Advance(45s);
    EXPECT_EQ(viewer_.events,
              (std::vector<std::string>{std::string("failed ") + kHost + " no se pudo establecer la conexión de media (ICE)"}))
        << pw;
  }
}

TEST_F(LinkTest, BadMacOnTheAnswerIsRefusedByTheViewer) {
  SetHostPassword("482913");
  bus_.tamper = [](protocol::Signal& s) {
    if (s.kind == kind::kAnswer) s.fp_mac[0] ^= 1;
  };
  ConnectWithPassword("482913");
  EXPECT_EQ(viewer_.link->AuthFailures(), 1);  // counted in the viewer's own lock-out
  EXPECT_EQ(host_.link->AuthFailures(), 0);
  EXPECT_EQ(bus_.Of(kViewer, kind::kReject).back().reason, "contraseña incorrecta");
  EXPECT_EQ(logs_.Count(std::string("link: oferta de ") + kHost + " RECHAZADA (verificación FpMac fallida)"), 1);
  EXPECT_TRUE(viewer_.events.empty());  // no handler where the bad MAC was found
  EXPECT_TRUE(viewer_.last()->closed);
  EXPECT_EQ(host_.events, (std::vector<std::string>{std::string("rejected ") + kViewer + " contraseña incorrecta"}));
  EXPECT_TRUE(host_.last()->closed);
}

TEST_F(LinkTest, OfferWithoutFingerprintGoesOutWithoutMac) {
  SetHostPassword("482913");
  viewer_.noFingerprint = true;
  ConnectWithPassword("482913");
  EXPECT_EQ(logs_.Count(std::string("link: no se pudo extraer fingerprint para ") + kHost + ": SDP sin fingerprint DTLS"), 1);
  EXPECT_TRUE(bus_.Of(kViewer, kind::kOffer).back().fp_mac.empty());
  EXPECT_EQ(bus_.Of(kHost, kind::kReject).back().reason, "contraseña incorrecta");
  EXPECT_TRUE(host_.sessions.empty());
}

// A viewer played by the test, which runs the exchange by hand so that it
// can send offers with MACs of its choosing.
class ManualViewerTest : public LinkTest {
 protected:
  PakeKey Exchange(const std::string& pw) {
    auto a = Pake::Start(pw, PakeRole::kInitiator);
    EXPECT_TRUE(a);
    protocol::Signal s;
    s.kind = kind::kPakeA;
    std::string m = a->Message();
    s.pake_msg.assign(m.begin(), m.end());
    Envelope(kViewer, host_, s);
    bus_.Pump();
    auto b = bus_.Of(kHost, kind::kPakeB);
    EXPECT_FALSE(b.empty());
    EXPECT_TRUE(a->Update(Text(b.back().pake_msg)));
    return *a->Key();
  }
  void Offer(const std::string& fingerprint, std::vector<uint8_t> mac) {
    protocol::Signal s;
    s.kind = kind::kOffer;
    s.sdp = "v=0\r\na=fingerprint:" + fingerprint + "\r\n";
    s.fp_mac = std::move(mac);
    Envelope(kViewer, host_, s);
    bus_.Pump();
  }
  static std::vector<uint8_t> Mac(const PakeKey& k, const std::string& fp) {
    auto m = fpMAC(k, fp);
    return {m.begin(), m.end()};
  }
};

TEST_F(ManualViewerTest, OfferMacMustMatchItsOwnFingerprint) {
  SetHostPassword("482913");
  PakeKey key = Exchange("482913");
  // A correct MAC, but for another connection's fingerprint.
  Offer("sha-256 11:22:33", Mac(key, "sha-256 44:55:66"));
  EXPECT_EQ(bus_.Of(kHost, kind::kReject).back().reason, "contraseña incorrecta");
  EXPECT_EQ(host_.link->AuthFailures(), 1);
  EXPECT_TRUE(host_.sessions.empty());
  // The key is gone: a later offer, even with a right MAC, finds no authorisation.
  Offer("sha-256 11:22:33", Mac(key, "sha-256 11:22:33"));
  EXPECT_TRUE(host_.sessions.empty());
  EXPECT_EQ(logs_.Count(std::string("link: señal offer de ") + kViewer + " sin sesión/autorización; ignorada"), 1);
}

TEST_F(ManualViewerTest, OfferMacChecks) {
  struct Case {
    const char* name;
    bool fingerprint;  // the SDP has a fingerprint line
    int mac;           // 0 none, 1 right, 2 truncated
    bool ok;
  };
  const Case kCases[] = {
      {"right", true, 1, true},
      {"missing MAC", true, 0, false},
      {"truncated MAC", true, 2, false},
      {"no fingerprint", false, 1, false},
  };
  SetHostPassword("482913");
  for (const Case& c : kCases) {
    clock_.Advance(61s);
    PakeKey key = Exchange("482913");
    const std::string fp = "sha-256 ab:cd";
    std::vector<uint8_t> mac = c.mac == 0 ? std::vector<uint8_t>{} : Mac(key, fp);
    if (c.mac == 2) mac.resize(31);
    protocol::Signal s;
    s.kind = kind::kOffer;
    s.sdp = c.fingerprint ? "v=0\r\na=fingerprint:" + fp + "\r\n" : "v=0\r\n";
    s.fp_mac = mac;
    const size_t rejects = bus_.Of(kHost, kind::kReject).size();
    const size_t sessions = host_.sessions.size();
    Envelope(kViewer, host_, s);
    bus_.Pump();
    EXPECT_EQ(host_.sessions.size(), sessions + (c.ok ? 1 : 0)) << c.name;
    EXPECT_EQ(bus_.Of(kHost, kind::kReject).size(), rejects + (c.ok ? 0 : 1)) << c.name;
  }
}

// A viewer that restarted has lost the key the host kept, or holds another:
// the host's acceptance authorises its offer, the stale key goes and nothing
// counts as a wrong password.
TEST_F(ManualViewerTest, AnAcceptanceAuthorisesTheOfferDespiteAKeptKey) {
  struct Case {
    const char* name;
    bool otherKey;  // the offer carries the MAC of another key, or none
  };
  const Case kCases[] = {{"no MAC", false}, {"MAC of another key", true}};
  SetHostPassword("482913");
  HostAcceptsRequests();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PakeKey key = Exchange("482913");
    Offer("sha-256 01:01", Mac(key, "sha-256 01:01"));
    const size_t sessions = host_.sessions.size();
    ASSERT_GE(sessions, 1u);
    // "bye" ends the session but keeps the key.
    protocol::Signal bye;
    bye.kind = kind::kBye;
    Envelope(kViewer, host_, bye);

    protocol::Signal req;
    req.kind = kind::kRequest;
    Envelope(kViewer, host_, req);
    bus_.Pump();
    PakeKey other = key;
    other[0] ^= 1;
    const size_t rejects = bus_.Of(kHost, kind::kReject).size();
    Offer("sha-256 02:02", c.otherKey ? Mac(other, "sha-256 02:02") : std::vector<uint8_t>{});
    EXPECT_EQ(host_.sessions.size(), sessions + 1);
    EXPECT_EQ(bus_.Of(kHost, kind::kReject).size(), rejects);
    EXPECT_EQ(host_.link->AuthFailures(), 0);
    EXPECT_TRUE(bus_.Of(kHost, kind::kAnswer).back().fp_mac.empty());  // the stale key is gone
    EXPECT_EQ(logs_.Count(std::string("link: oferta de ") + kViewer + " sin la clave guardada; autorizada por la aceptación"),
              &c - kCases + 1);
  }
  // Without an acceptance a wrong MAC is still refused.
  PakeKey key = Exchange("482913");
  Offer("sha-256 03:03", {});
  EXPECT_EQ(bus_.Of(kHost, kind::kReject).back().reason, "contraseña incorrecta");
  EXPECT_EQ(host_.link->AuthFailures(), 1);
}

// A viewer whose kept key the host no longer shares forgets it and connects.
// A host that restarted answers the accepted request without a MAC: that
// answer is taken, so the host's person is asked once. A host that refuses
// the key's MAC (an older one, or one that does not know the request was
// accepted) is asked again without the key.
TEST_F(LinkTest, AViewerWhoseKeptKeyNoLongerMatchesAsksAgainWithoutIt) {
  struct Case {
    const char* name;
    bool hostRestarts;  // else the host holds another key and refuses the MAC
    size_t requests;    // the requests the host gets, the questions to its person
    int askedAgain;     // the log lines of asking again, so far
    int hostFailures;
  };
  const Case kCases[] = {{"host restarted: answer without MAC", true, 1, 0, 0},
                         {"MAC refused", false, 1, 1, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Make(viewer_, kViewer, "Portátil");
    host_.sessions.clear();
    Make(host_, kHost, "Oficina");
    bus_.log.clear();
    SetHostPassword("482913");
    ConnectWithPassword("482913");
    ASSERT_EQ(host_.sessions.size(), 1u);
    viewer_.link->Disconnect(kHost);
    bus_.Pump();
    viewer_.events.clear();
    if (c.hostRestarts) {
      host_.sessions.clear();
      Make(host_, kHost, "Oficina");
      HostAcceptsRequests();
      ASSERT_TRUE(viewer_.link->Connect(kHost, "", {"control", "meta"}));
      bus_.Pump();
    } else {
      // The host made another key with this viewer's ID meanwhile, and this
      // request was accepted without the host's Link knowing (an older host).
      auto a = Pake::Start("482913", PakeRole::kInitiator);
      ASSERT_TRUE(a);
      protocol::Signal pa;
      pa.kind = kind::kPakeA;
      std::string m = a->Message();
      pa.pake_msg.assign(m.begin(), m.end());
      Envelope(kViewer, host_, pa);
      bus_.queue.clear();  // its "pake_b" does not reach the viewer
      ASSERT_TRUE(viewer_.link->Connect(kHost, "", {"control", "meta"}));
      bus_.queue.clear();
      HostAcceptsRequests();
      protocol::Signal accept;
      accept.kind = kind::kAccept;
      Envelope(kHost, viewer_, accept);
      bus_.Pump();
    }
    EXPECT_EQ(logs_.Count(std::string("link: la clave guardada para ") + kHost +
                          " ya no vale; se pide acceso de nuevo sin ella"),
              c.askedAgain);
    EXPECT_EQ(bus_.Of(kViewer, kind::kRequest).size(), c.requests);
    auto v = viewer_.last();
    ASSERT_FALSE(v->handled.empty());
    EXPECT_EQ(v->handled.back().kind, kind::kAnswer);
    EXPECT_TRUE(bus_.Of(kHost, kind::kAnswer).back().fp_mac.empty());
    EXPECT_EQ(v->labels, (std::vector<std::string>{"control", "meta"}));
    EXPECT_FALSE(v->closed);
    EXPECT_TRUE(viewer_.events.empty());  // neither rejected nor failed
    EXPECT_EQ(viewer_.link->AuthFailures(), 0);
    EXPECT_EQ(host_.link->AuthFailures(), c.hostFailures);
    // The key is gone on the viewer too: the next offer (an ICE restart)
    // carries no MAC.
    clock_.Advance(Link::kRestartThrottle);
    viewer_.link->RestartICE(kHost);
    bus_.Pump();
    EXPECT_TRUE(bus_.Of(kViewer, kind::kOffer).back().fp_mac.empty());
  }
}

TEST_F(LinkTest, KeptKeyAuthenticatesAPasswordlessReconnection) {
  SetHostPassword("482913");
  HostAcceptsRequests();
  ConnectWithPassword("482913");
  ASSERT_EQ(host_.sessions.size(), 1u);
  viewer_.link->Disconnect(kHost);
  bus_.Pump();
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  bus_.Pump();
  ASSERT_EQ(host_.sessions.size(), 2u);
  EXPECT_EQ(bus_.Of(kViewer, kind::kOffer).back().fp_mac.size(), 32u);
  EXPECT_EQ(bus_.Of(kHost, kind::kAnswer).back().fp_mac.size(), 32u);
  EXPECT_EQ(viewer_.last()->handled.back().kind, kind::kAnswer);
  EXPECT_EQ(host_.link->AuthFailures(), 0);
}

TEST_F(LinkTest, WatchdogGivesUpOnSilentPeer) {
  struct Case {
    const char* name;
    std::string password;
    const char* reason;
  };
  const Case kCases[] = {
      {"no answer to pake_a", "482913", "el equipo remoto no respondió"},
      {"no answer to request", "", "el equipo remoto no respondió a la solicitud de conexión"},
  };
  for (const Case& c : kCases) {
    viewer_.events.clear();
    bus_.log.clear();
    ASSERT_TRUE(viewer_.link->Connect("333333333", c.password, {}));
    bus_.Pump();  // nobody at that ID
    clock_.Advance(44s);
    EXPECT_TRUE(viewer_.events.empty()) << c.name;
    clock_.Advance(1s);
    EXPECT_TRUE(viewer_.Saw(std::string("failed 333333333 ") + c.reason)) << c.name;
    bus_.Pump();
    EXPECT_EQ(bus_.Of(kViewer, kind::kBye).size(), 1u) << c.name;
    EXPECT_EQ(logs_.Count(std::string("link: 333333333 no conectó en 45s (") + c.reason + "); se abandona"), 1)
        << c.name;
  }
}

TEST_F(LinkTest, AcceptAfterTheRequestWatchdogGaveUp) {
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  bus_.Pump();
  clock_.Advance(45s);
  EXPECT_TRUE(viewer_.Saw(std::string("failed ") + kHost + " el equipo remoto no respondió a la solicitud de conexión"));
  host_.link->Accept(kViewer);
  bus_.Pump();
  EXPECT_TRUE(viewer_.Saw(std::string("failed ") + kHost + " la solicitud caducó antes de que la aceptaran"));
  EXPECT_EQ(logs_.Count(std::string("link: accept de ") + kHost + " sin sesión local; se descarta"), 1);
}

TEST_F(LinkTest, OfferFailureAfterAcceptTearsDown) {
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  viewer_.last()->failOffer = true;
  bus_.Pump();
  host_.link->Accept(kViewer);
  bus_.Pump();
  EXPECT_EQ(viewer_.events, (std::vector<std::string>{std::string("closed ") + kHost,
                                                      std::string("failed ") + kHost +
                                                          " no se pudo crear la oferta: sin transceptor"}));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(LinkTest, ConnectFailsWithoutSendingWhenNoSessionCanBeMade) {
  viewer_.failNew = true;
  auto st = viewer_.link->Connect(kHost, "", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "pila WebRTC no disponible");
  EXPECT_TRUE(bus_.queue.empty());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(LinkTest, ByeWithAndWithoutSession) {
  protocol::Signal bye;
  bye.kind = kind::kBye;
  Envelope(kHost, viewer_, bye);
  EXPECT_EQ(viewer_.events, (std::vector<std::string>{std::string("closed ") + kHost}));

  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  viewer_.events.clear();
  Envelope(kHost, viewer_, bye);
  EXPECT_EQ(viewer_.events, (std::vector<std::string>{std::string("closed ") + kHost}));
  EXPECT_TRUE(viewer_.last()->closed);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(LinkTest, DisconnectFiresNothingHereAndClosesThePeer) {
  HostAcceptsRequests();
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  bus_.Pump();
  viewer_.link->Disconnect(kHost);
  viewer_.link->Settle();
  EXPECT_TRUE(viewer_.last()->closed);
  EXPECT_TRUE(viewer_.events.empty());
  bus_.Pump();
  EXPECT_EQ(host_.events, (std::vector<std::string>{std::string("closed ") + kViewer}));
  EXPECT_TRUE(host_.last()->closed);
}

TEST_F(LinkTest, FailedStateRestartsAtMostOncePerThrottle) {
  HostAcceptsRequests();
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  bus_.Pump();
  auto v = viewer_.last();
  auto h = host_.last();
  v->State("connected");
  h->State("connected");
  v->State("failed");
  viewer_.link->Settle();
  EXPECT_EQ(v->restarts, 1);
  clock_.Advance(2s);
  v->State("failed");  // within 3 s: the watchdog is armed again, no new offer
  viewer_.link->Settle();
  EXPECT_EQ(v->restarts, 1);
  viewer_.link->RestartICE(kHost);
  EXPECT_EQ(v->restarts, 1);
  clock_.Advance(1s);
  viewer_.link->RestartICE(kHost);
  EXPECT_EQ(v->restarts, 2);
  bus_.Pump();
  // The second "failed" re-armed the 45 s watchdog at 2 s.
  clock_.Advance(43s);
  EXPECT_TRUE(viewer_.events.empty());
  clock_.Advance(1s);
  EXPECT_TRUE(viewer_.Saw(std::string("failed ") + kHost + " se perdió la conexión y no se pudo restablecer"));

  // "disconnected" changes nothing on the host; "failed" ends its session.
  h->State("disconnected");
  EXPECT_FALSE(h->closed);
  h->State("failed");
  EXPECT_TRUE(h->closed);
  EXPECT_TRUE(host_.Saw(std::string("closed ") + kViewer));
  // ... and tells the viewer, which ends its own at once.
  viewer_.events.clear();
  bus_.Pump();
  EXPECT_EQ(bus_.Of(kHost, kind::kBye).size(), 1u);
  EXPECT_EQ(viewer_.events, (std::vector<std::string>{std::string("closed ") + kHost}));
  EXPECT_TRUE(v->closed);
}

// The viewer restarts ICE while the host's connection is down: the restart
// has as long as the stack takes to fail a connection to bring it back, or
// the host ends the session and tells the viewer. While the host is
// connected, or once the restart connects, nothing ends.
TEST_F(LinkTest, ARestartWhileTheHostIsDownMustConnectInTime) {
  struct Case {
    const char* name;
    bool hostDown, reconnects;
    bool ends;
  };
  const Case kCases[] = {
      {"down, no path", true, false, true},
      {"down, the restart connects", true, true, false},
      {"host still connected", false, false, false},
  };
  HostAcceptsRequests();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    viewer_.events.clear();
    host_.events.clear();
    bus_.log.clear();
    ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
    bus_.Pump();
    auto v = viewer_.last();
    auto h = host_.last();
    v->State("connected");
    h->State("connected");
    if (c.hostDown) h->State("disconnected");
    clock_.Advance(Link::kRestartThrottle);
    viewer_.link->RestartICE(kHost);
    bus_.Pump();
    ASSERT_EQ(h->handled.back().kind, kind::kOffer);
    if (c.reconnects) h->State("connected");
    clock_.Advance(Link::kRestartGrace - 1s);
    EXPECT_FALSE(h->closed);
    clock_.Advance(1s);
    bus_.Pump();
    EXPECT_EQ(h->closed, c.ends);
    EXPECT_EQ(viewer_.Saw(std::string("closed ") + kHost), c.ends);
    EXPECT_EQ(bus_.Of(kHost, kind::kBye).size(), c.ends ? 1u : 0u);
    // A session ended on the host, as at its "failed": no attempt failed there.
    EXPECT_EQ(host_.events, c.ends ? std::vector<std::string>{std::string("closed ") + kViewer}
                                   : std::vector<std::string>{});
    // Only the first case gives up.
    EXPECT_EQ(logs_.Count(std::string("link: ") + kViewer +
                          " no conectó en 10s (se perdió la conexión y no se pudo restablecer); se abandona"),
              1);
    viewer_.link->Disconnect(kHost);
    bus_.Pump();
    viewer_.link->Settle();
  }
}

// "failed" comes on the stack's signalling thread, which cannot wait for the
// outcome of the restart it asks for: the restart is made on another task,
// and its failure is logged.
TEST_F(LinkTest, RestartAtFailedIsMadeOffTheStateTaskAndReportsItsFailure) {
  HostAcceptsRequests();
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  bus_.Pump();
  auto v = viewer_.last();
  v->State("connected");
  v->failRestart = true;
  v->State("failed");
  viewer_.link->Settle();
  EXPECT_NE(v->restartedOn, std::thread::id());
  EXPECT_NE(v->restartedOn, std::this_thread::get_id());
  EXPECT_EQ(logs_.Count(std::string("link: ") + kHost + " sin reinicio (sesión cerrada)"), 1) << logs_.Text();
}

TEST_F(LinkTest, HostRestartIsRefusedWithALogLine) {
  HostAcceptsRequests();
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  bus_.Pump();
  host_.link->RestartICE(kViewer);
  EXPECT_EQ(logs_.Count(std::string("link: ") + kViewer + " sin reinicio (Restart solo válido en el oferente)"), 1);
}

// What the peer holds down on this machine is let go once its input can no
// longer arrive: the handlers say when the current session's connection goes
// down (once per outage) and when one of its channels closes.
TEST_F(LinkTest, ALostConnectionAndAClosedChannelOfTheCurrentSessionAreReported) {
  HostAcceptsRequests();
  std::vector<std::string> seen;
  {
    Handlers h;
    h.OnAuthRequest = [&](const std::string& p, const std::string&) { host_.link->Accept(p); };
    h.OnConnectionLost = [&](const std::string& p) { seen.push_back("lost " + p); };
    h.OnChannelClosed = [&](const std::string& p, const std::string& l) { seen.push_back("channel " + p + " " + l); };
    host_.link->SetHandlers(std::move(h));
  }
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  bus_.Pump();
  auto h = host_.last();
  h->State("disconnected");  // before it was ever up: nothing it sent is lost
  EXPECT_TRUE(seen.empty());
  h->State("connected");
  h->State("disconnected");
  h->State("disconnected");
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("lost ") + kViewer}));
  seen.clear();
  h->State("connected");  // an ICE restart brought it back
  h->ChannelClosed("control");
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("channel ") + kViewer + " control"}));

  // A replaced session's events are not the peer's.
  seen.clear();
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  bus_.Pump();
  auto current = host_.last();
  ASSERT_NE(current, h);
  h->State("disconnected");
  h->ChannelClosed("control");
  EXPECT_TRUE(seen.empty());
  // The current one's "failed" ends it, and is a loss too.
  current->State("connected");
  current->State("failed");
  EXPECT_TRUE(current->closed);
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("lost ") + kViewer}));
}

TEST_F(LinkTest, LateEventsOfAReplacedSessionAreHarmless) {
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  auto first = viewer_.last();
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  auto second = viewer_.last();
  ASSERT_NE(first, second);
  first->State("failed");
  first->State("closed");
  EXPECT_TRUE(viewer_.events.empty());
  EXPECT_EQ(first->restarts, 0);
  // The current session's watchdog was left alone.
  clock_.Advance(45s);
  EXPECT_TRUE(viewer_.Saw(std::string("failed ") + kHost + " el equipo remoto no respondió a la solicitud de conexión"));
}

using testsupport::StackThread;

// A session whose destructor waits for the stack's thread, which meanwhile
// calls into the Link (as any of its callbacks does).
class ThreadBoundSession : public FakeSession {
 public:
  ThreadBoundSession(rtc::Config cfg, std::string peer, rtc::SendFunc send, StackThread& stack,
                     std::weak_ptr<Link>& link, std::atomic<int>& stalls)
      : FakeSession(std::move(cfg), std::move(peer), std::move(send), 1), stack_(stack), link_(link), stalls_(stalls) {}
  ~ThreadBoundSession() override {
    auto link = link_.lock();
    if (!link) return;
    if (!stack_.RunAndWait([&] { (void)link->Name(peer); }, 2s)) ++stalls_;
  }

 private:
  StackThread& stack_;
  std::weak_ptr<Link>& link_;
  std::atomic<int>& stalls_;
};

TEST(LinkLocks, AReplacedSessionIsReleasedOutsideTheLock) {
  struct Case {
    const char* name;
    std::function<void(Link&)> firstSession;
  };
  const Case kCases[] = {
      {"a second connection to the same peer", [](Link& l) { ASSERT_TRUE(l.Connect(kHost, "", {})); }},
      {"connecting back to the peer that controls this screen",
       [](Link& l) {
         l.Accept(kHost);
         protocol::Envelope env;
         env.type = "connect";
         env.from = kHost;
         protocol::Signal offer;
         offer.kind = kind::kOffer;
         offer.sdp = "v=0\r\n";
         env.payload = protocol::Encode(offer);
         l.HandleEnvelope(env);
       }},
  };
  for (const Case& c : kCases) {
    StackThread stack;
    std::atomic<int> stalls{0}, made{0};
    std::weak_ptr<Link> weak;
    Options opts;
    opts.sessions = [&](rtc::Config cfg, std::string peer,
                        rtc::SendFunc send) -> base::Result<std::shared_ptr<PeerSession>> {
      ++made;
      // Only the Link holds it, so replacing it releases it.
      return std::make_shared<ThreadBoundSession>(std::move(cfg), std::move(peer), std::move(send), stack, weak,
                                                  stalls);
    };
    auto link = Link::New([](protocol::Envelope) {}, rtc::Config{}, opts);
    weak = link;
    c.firstSession(*link);
    ASSERT_EQ(made.load(), 1) << c.name;
    ASSERT_TRUE(link->Connect(kHost, "", {})) << c.name;
    EXPECT_EQ(made.load(), 2) << c.name;
    EXPECT_EQ(stalls.load(), 0) << c.name << ": the old session was released with the Link's lock held";
    weak.reset();
  }
}

// A session whose close and destructor wait for the stack's thread, as the
// real one's do; what happens to it goes to `journal`.
class BlockingSession : public FakeSession {
 public:
  using Journal = testsupport::SessionJournal;
  BlockingSession(rtc::Config cfg, std::string peer, rtc::SendFunc send, StackThread& stack, Journal& journal)
      : FakeSession(std::move(cfg), std::move(peer), std::move(send), 1), stack_(stack), journal_(journal) {}
  base::Status Close() override {
    stack_.RunAndWait([this] { (void)FakeSession::Close(); }, 5s);
    journal_.Add("close");
    return {};
  }
  ~BlockingSession() override {
    stack_.RunAndWait([] {}, 5s);
    journal_.Released(peer);
  }

 private:
  StackThread& stack_;
  Journal& journal_;
};

// Disconnect returns at once while the stack's thread is busy: the "bye" goes
// first, the close and the last release follow on the Link's closer task, and
// a Link that ends closes what is still waiting.
TEST(LinkLocks, DisconnectLeavesTheCloseToTheCloser) {
  struct Case {
    const char* name;
    bool endLinkFirst;  // the Link ends while the close still waits
  };
  const Case kCases[] = {{"closed by the closer", false}, {"closed as the Link ends", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StackThread stack;
    BlockingSession::Journal journal;
    std::atomic<int> closedEvents{0};
    Options opts;
    opts.sessions = [&](rtc::Config cfg, std::string peer,
                        rtc::SendFunc send) -> base::Result<std::shared_ptr<PeerSession>> {
      return std::make_shared<BlockingSession>(std::move(cfg), std::move(peer), std::move(send), stack, journal);
    };
    auto link = Link::New(
        [&](protocol::Envelope e) {
          if (auto sig = protocol::DecodeSignal(e.payload)) journal.Add(sig->kind + " " + e.to);
        },
        rtc::Config{}, opts);
    Handlers h;
    h.OnClosed = [&](const std::string&) { ++closedEvents; };
    link->SetHandlers(std::move(h));
    ASSERT_TRUE(link->Connect(kHost, "", {}));

    stack.Hold(c.endLinkFirst ? 300ms : 5s);
    const auto t0 = std::chrono::steady_clock::now();
    link->Disconnect(kHost);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 50ms) << "Disconnect waited for the stack's thread";
    const uint8_t one[] = {1};
    EXPECT_FALSE(link->Send(kHost, "control", one));  // gone at once
    if (c.endLinkFirst) {
      link.reset();
    } else {
      stack.Free();
      link->Settle();
    }
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{std::string("request ") + kHost,
                                                         std::string("bye ") + kHost, "close"}));
    EXPECT_NE(journal.ReleasedOn(kHost), std::thread::id());
    EXPECT_NE(journal.ReleasedOn(kHost), std::this_thread::get_id()) << "released on the caller's thread";
    EXPECT_EQ(closedEvents.load(), 0);  // nothing fires on this side
  }
}

// A session whose sends stay inside until the test opens its gate, as a
// send of the engine's pointer task may still run when the session ends.
class GatedSession : public BlockingSession {
 public:
  using BlockingSession::BlockingSession;
  base::Status SendData(const std::string&, std::span<const uint8_t>) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return {};
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

// A session that ends while another task's call is still inside it is
// released by the side that ended it once that call has returned (the closer
// for Disconnect, the closer too when the end came elsewhere), never by the
// caller, and Settle returns only after that release.
TEST(LinkLocks, ASessionEndedDuringACallIsReleasedByItsEnder) {
  struct Case {
    const char* name;
    bool disconnect;  // else the peer's "bye" ends it
  };
  const Case kCases[] = {{"Disconnect", true}, {"a bye received", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StackThread stack;
    BlockingSession::Journal journal;
    std::shared_ptr<GatedSession> made;
    Options opts;
    opts.sessions = [&](rtc::Config cfg, std::string peer,
                        rtc::SendFunc send) -> base::Result<std::shared_ptr<PeerSession>> {
      made = std::make_shared<GatedSession>(std::move(cfg), std::move(peer), std::move(send), stack, journal);
      return made;
    };
    auto link = Link::New([](protocol::Envelope) {}, rtc::Config{}, opts);
    ASSERT_TRUE(link->Connect(kHost, "", {}));
    GatedSession* gate = made.get();  // alive while a call is inside it
    made.reset();                     // only the Link holds it now

    std::thread::id sender;
    std::jthread sending([&] {
      sender = std::this_thread::get_id();
      const uint8_t one[] = {1};
      (void)link->Send(kHost, "meta", one);
    });
    gate->WaitEntered();
    if (c.disconnect) {
      link->Disconnect(kHost);
    } else {
      protocol::Signal bye;
      bye.kind = kind::kBye;
      protocol::Envelope env;
      env.type = "connect";
      env.from = kHost;
      env.payload = protocol::Encode(bye);
      link->HandleEnvelope(env);
    }
    // The closer is given time to finish with the session before the send
    // returns; it must still be the one that releases it.
    auto settled = std::async(std::launch::async, [&] { link->Settle(); });
    settled.wait_for(200ms);
    gate->Open();
    settled.wait();
    EXPECT_NE(journal.ReleasedOn(kHost), std::thread::id()) << "not released when Settle returned";
    sending.join();
    EXPECT_NE(journal.ReleasedOn(kHost), sender) << "released by the caller still inside it";
    EXPECT_NE(journal.ReleasedOn(kHost), std::this_thread::get_id());
    const uint8_t one[] = {1};
    EXPECT_FALSE(link->Send(kHost, "control", one));
  }
}

TEST_F(LinkTest, NegotiationWithoutSessionOrAuthorisationIsIgnored) {
  for (const char* k : {kind::kOffer, kind::kCandidate, kind::kAnswer}) {
    protocol::Signal s;
    s.kind = k;
    s.sdp = "v=0\r\n";
    Envelope(kViewer, host_, s);
    EXPECT_EQ(logs_.Count(std::string("link: señal ") + k + " de " + kViewer + " sin sesión/autorización; ignorada"), 1);
  }
  EXPECT_TRUE(host_.sessions.empty());

  protocol::Envelope junk;
  junk.type = "connect";
  junk.from = kViewer;
  junk.payload = "[1,2]";
  host_.link->HandleEnvelope(junk);
  EXPECT_EQ(logs_.Count(std::string("link: payload no es señal de ") + kViewer + ":"), 1);
}

TEST_F(LinkTest, NameIsForgottenWhenTheSessionIsDropped) {
  protocol::Signal req;
  req.kind = kind::kRequest;
  req.name = "";
  Envelope(kViewer, host_, req);
  EXPECT_EQ(host_.link->Name(kViewer), "");
  EXPECT_TRUE(host_.Saw(std::string("auth ") + kViewer + " "));
  req.name = "Portátil";
  Envelope(kViewer, host_, req);
  EXPECT_EQ(host_.link->Name(kViewer), "Portátil");
  protocol::Signal bye;
  bye.kind = kind::kBye;
  Envelope(kViewer, host_, bye);
  EXPECT_EQ(host_.link->Name(kViewer), "");
}

// A name a peer announces is kept, and handed on, as long as a device's
// name can be, whatever it sent: cut at the start of a character.
TEST_F(LinkTest, AnnouncedNamesAreBoundedToADevicesName) {
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string a63 = times("a", 63);
  struct Case {
    std::string sent, kept;
  };
  const Case cases[] = {
      {"Portátil", "Portátil"},
      {times("ñ", 64), times("ñ", 64)},
      {times("ñ", 65), times("ñ", 64)},
      {a63 + "€€", a63 + "€"},
      {times("Oficina ", 10000), times("Oficina ", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 20));
    host_.events.clear();
    protocol::Signal req;
    req.kind = kind::kRequest;
    req.name = c.sent;
    Envelope(kViewer, host_, req);
    EXPECT_EQ(host_.link->Name(kViewer), c.kept);
    EXPECT_TRUE(host_.Saw(std::string("auth ") + kViewer + " " + c.kept));
    // The viewer keeps the host's name from its acceptance.
    ASSERT_TRUE(viewer_.link->Connect(kHost, "", {"control"}));
    protocol::Signal acc;
    acc.kind = kind::kAccept;
    acc.name = c.sent;
    Envelope(kHost, viewer_, acc);
    EXPECT_EQ(viewer_.link->Name(kHost), c.kept);
  }
}

TEST_F(LinkTest, ICEServerListsAndTheirLogLines) {
  struct Case {
    const char* name;
    std::string stun, turn;
    std::vector<protocol::ICEServer> server;
    size_t n;
    std::string line;
  };
  const Case kCases[] = {
      {"none", "", "", {}, 0, "⚠️  link: sin servidores ICE (ni STUN ni TURN)"},
      {"stun only", "stun:stun.example.org:3478", "", {}, 1, "⚠️  link: hay STUN pero ningún TURN (1 servidores ICE)"},
      {"upper-case TURN is no TURN", "", "TURN:relay.example.org", {}, 1,
       "⚠️  link: hay STUN pero ningún TURN (1 servidores ICE)"},
      {"local turn and server stun", "stun:a", "turn:b", {{{"stun:c"}, "", ""}}, 3,
       "link: 3 servidores ICE (2 locales, 1 del servidor), TURN disponible"},
      {"server turns", "", "", {{{"stun:c", "turns:d"}, "u", "p"}}, 1,
       "link: 1 servidores ICE (0 locales, 1 del servidor), TURN disponible"},
  };
  for (const Case& c : kCases) {
    viewer_.link->SetICEServers(c.server);
    viewer_.link->SetLocalICEServers(c.stun, c.turn, "user", "cred");
    EXPECT_EQ(viewer_.link->Template().ICEServers.size(), c.n) << c.name;
    EXPECT_GE(logs_.Count(c.line), 1) << c.name << "\n" << logs_.Text();
  }
  // Local entries come first, then the server's.
  viewer_.link->SetLocalICEServers("stun:a", "turn:b", "user", "cred");
  viewer_.link->SetICEServers({{{"turn:c"}, "su", "sc"}});
  auto list = viewer_.link->Template().ICEServers;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].urls, std::vector<std::string>{"stun:a"});
  EXPECT_EQ(list[1].username, "user");
  EXPECT_EQ(list[1].credential, "cred");
  EXPECT_EQ(list[2].credential, "sc");
}

TEST_F(LinkTest, SettersChangeOnlyLaterSessions) {
  ASSERT_TRUE(viewer_.link->Connect(kHost, "", {}));
  viewer_.link->SetForceRelay(true);
  viewer_.link->SetVideoCodec("video/H264");
  viewer_.link->SetLocalICEServers("stun:a", "", "", "");
  EXPECT_FALSE(viewer_.last()->cfg.ForceRelay);
  EXPECT_TRUE(viewer_.last()->cfg.ICEServers.empty());
  ASSERT_TRUE(viewer_.link->Connect("333333333", "", {}));
  EXPECT_TRUE(viewer_.last()->cfg.ForceRelay);
  EXPECT_EQ(viewer_.last()->cfg.VideoCodec, "video/H264");
  EXPECT_EQ(viewer_.last()->cfg.ICEServers.size(), 1u);
}

}  // namespace
}  // namespace talvo::link
