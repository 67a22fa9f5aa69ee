// Ending sessions from the game loop over the real peer-link manager and the
// real sharing engine, while the stack's thread is busy and the pipeline's
// send waits for it: each of the game loop's ways returns at once, the peer
// still gets its "bye" before the close, and the session is closed and
// released off the game loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/core/seams.h"
#include "app/host/host.h"
#include "link/link.h"
#include "share/sharer.h"
#include "tests/share/fakes.h"
#include "tests/support/stack_thread.h"
#include "tests/support/wait.h"

namespace talvo::app::host {
namespace {

using namespace std::chrono_literals;
using testsupport::StackThread;

constexpr const char* kPeer = "100000007";
constexpr const char* kOther = "100000008";

// What the peers would see, in order, and where each session was released.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  std::map<std::string, std::thread::id> releasedOn;

  void Add(std::string l) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A session whose blocking calls wait for the stack's thread, as the real
// one's do; its "closed" is reported on that thread.
class StackSession : public link::PeerSession {
 public:
  StackSession(std::string peer, StackThread& stack, Journal& journal)
      : peer_(std::move(peer)), stack_(stack), journal_(journal) {}
  ~StackSession() override {
    wait([] {});
    std::lock_guard lock(journal_.mu);
    journal_.releasedOn[peer_] = std::this_thread::get_id();
  }

  void SetCallbacks(rtc::Callbacks cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
  }
  base::Status Offer(std::vector<std::string>) override { return {}; }
  base::Status Restart() override { return {}; }
  base::Status HandleSignal(const protocol::Signal&) override { return {}; }
  base::Status SendData(const std::string&, std::span<const uint8_t>) override {
    wait([] {});
    return {};
  }
  uint64_t BufferedAmount(const std::string&) override {
    wait([] {});
    return 0;
  }
  base::Status Close() override {
    wait([this] {
      std::function<void(const std::string&)> onState;
      {
        std::lock_guard lock(mu_);
        onState = cb_.OnState;
      }
      if (onState) onState("closed");
    });
    journal_.Add("close " + peer_);
    return {};
  }
  bool RequestKeyframe() override { return true; }
  std::pair<int64_t, int64_t> VideoRxStats() override { return {0, 0}; }
  bool VideoAlive() override { return true; }
  double RTTms() override { return 0; }

 private:
  void wait(std::function<void()> fn) { EXPECT_TRUE(stack_.RunAndWait(std::move(fn), 5s)); }

  const std::string peer_;
  StackThread& stack_;
  Journal& journal_;
  std::mutex mu_;
  rtc::Callbacks cb_;
};

// The encoded frames leave through the stack, as the real video sender's do.
class StackVideoOut : public share::test::FakeVideoOut {
 public:
  explicit StackVideoOut(StackThread& stack) : stack_(stack) {}
  base::Status Send(std::span<const uint8_t> frame, int durMs) override {
    entered = true;
    stack_.RunAndWait([] {}, 5s);
    return FakeVideoOut::Send(frame, durMs);
  }
  std::atomic<bool> entered{false};

 private:
  StackThread& stack_;
};

class EngineSharing : public Sharing {
 public:
  explicit EngineSharing(share::Sharer& sh) : sh_(sh) {}
  void Stop(const std::string& peer) override { sh_.Stop(peer); }

 private:
  share::Sharer& sh_;
};

class Recorder : public core::Toaster, public core::AuditLog {
 public:
  void Push(core::ToastKind, const std::string&) override {}
  void Write(const std::string& line) override {
    std::lock_guard lock(mu);
    audit.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> audit;
};

// One installation: its Link over stand-in sessions, its engine over fake
// displays, its application and host side. Members end in reverse order:
// the engine (whose pointer task sends through the Link) before the Link,
// the stack's thread last.
struct Installation {
  StackThread stack;
  Journal journal;
  base::FakeClock clock;
  Recorder rec;
  std::shared_ptr<link::Link> lnk;
  std::unique_ptr<core::PeerLink> peers;
  std::unique_ptr<share::Sharer> sh;
  std::unique_ptr<EngineSharing> sharing;
  std::unique_ptr<core::App> app;
  std::unique_ptr<Host> host;
  std::stop_source ctx;
  std::vector<std::shared_ptr<StackVideoOut>> outs;

  Installation() {
    link::Options opts;
    opts.sessions = [this](rtc::Config, std::string peer,
                           rtc::SendFunc) -> base::Result<std::shared_ptr<link::PeerSession>> {
      return std::make_shared<StackSession>(std::move(peer), stack, journal);
    };
    lnk = link::Link::New(
        [this](protocol::Envelope e) {
          if (auto sig = protocol::DecodeSignal(e.payload)) journal.Add(sig->kind + " " + e.to);
        },
        rtc::Config{}, opts);
    peers = core::LinkPeers(lnk);

    auto screen = std::make_shared<share::test::FakeScreen>(base::SystemClock(), false);
    screen->AddDisplay(base::Rect{{0, 0}, {640, 360}});
    screen->SetCursor({5, 5, true});
    share::Deps d;
    d.screen = screen;
    d.injector = std::make_shared<share::test::FakeInjector>();
    d.newEncoder = share::test::FakeEncoders(std::make_shared<share::test::EncoderLog>());
    sh = share::Sharer::NewWithDeps(d, 30, 2000, 0, 8, "vp9", 0, true);
    // The pointer's reports go out on "meta", through the Link.
    sh->OnCursor = [this](const std::string& peer, int, int, bool) {
      const uint8_t m[] = {'c'};
      (void)lnk->Send(peer, "meta", m);
    };
    sharing = std::make_unique<EngineSharing>(*sh);

    core::Deps cd;
    cd.lnk = peers.get();
    cd.toasts = &rec;
    cd.auditLog = &rec;
    cd.clock = &clock;
    cd.setTitle = [](const std::string&) {};
    app = std::make_unique<core::App>(std::move(cd), config::Config{});
    Deps hd;
    hd.share = sharing.get();
    host = std::make_unique<Host>(*app, std::move(hd));
    host->Install();
  }
  ~Installation() {
    stack.Free();
    host.reset();
    app.reset();
    sh.reset();
  }

  // A viewer's authorised offer opens the host's answering session; the
  // engine shares this screen with it.
  void Controller(const std::string& peer) {
    lnk->Accept(peer);
    protocol::Signal offer;
    offer.kind = protocol::kind::kOffer;
    offer.sdp = "v=0\r\n";
    protocol::Envelope env;
    env.type = "connect";
    env.from = peer;
    env.payload = protocol::Encode(offer);
    lnk->HandleEnvelope(env);
    outs.push_back(std::make_shared<StackVideoOut>(stack));
    sh->Start(ctx.get_token(), peer, outs.back());
    std::lock_guard lock(app->mu_);
    app->incoming_.insert(peer);
  }
  // This side views `peer` through an offering session.
  void Viewing(const std::string& peer) {
    ASSERT_TRUE(lnk->Connect(peer, "", {"control", "meta", "file"}));
    std::lock_guard lock(app->mu_);
    app->viewPeer_ = peer;
    app->controlling_.insert(peer);
    app->scene_ = core::kViewer;
  }
};

TEST(HostKick, TheGameLoopWaitsNeitherForTheStackNorForTheEngine) {
  struct Case {
    const char* name;
    std::vector<std::string> controllers, viewed;
    std::function<void(Installation&)> act;
    std::vector<std::string> ended;  // whose sessions the act ends
  };
  const Case kCases[] = {
      {"kick a controller", {kPeer, kOther}, {}, [](Installation& i) { i.host->kickController(kPeer); }, {kPeer}},
      {"kick every controller", {kPeer, kOther}, {}, [](Installation& i) { i.host->kickAllControllers(); },
       {kPeer, kOther}},
      {"go home from the viewer", {kOther}, {kPeer}, [](Installation& i) { i.app->backHome(); }, {kPeer}},
      {"goodbye to every peer", {kOther}, {kPeer}, [](Installation& i) { i.app->disconnectAllPeers(); },
       {kPeer, kOther}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Installation in;
    for (const auto& p : c.controllers) in.Controller(p);
    for (const auto& p : c.viewed) in.Viewing(p);
    // The stack's thread is busy, and the pipeline's send waits for it (the
    // viewers of one display share its pipeline, which sends to one at a time).
    in.stack.Hold(5s);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return std::any_of(in.outs.begin(), in.outs.end(), [](auto& o) { return o->entered.load(); }); }, 2s,
        1ms));

    const auto t0 = std::chrono::steady_clock::now();
    c.act(in);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 50ms) << "the game loop waited";

    const uint8_t one[] = {1};
    for (const auto& p : c.ended) EXPECT_FALSE(in.lnk->Send(p, "control", one)) << p;
    in.stack.Free();
    in.lnk->Settle();
    in.sh->Settle();

    // Each peer told first, then its session closed, neither on the game loop.
    const auto lines = in.journal.Lines();
    for (const auto& p : c.ended) {
      auto bye = std::find(lines.begin(), lines.end(), "bye " + p);
      auto close = std::find(lines.begin(), lines.end(), "close " + p);
      ASSERT_NE(bye, lines.end()) << p;
      ASSERT_NE(close, lines.end()) << p;
      EXPECT_LT(bye, close) << p;
      std::lock_guard lock(in.journal.mu);
      ASSERT_TRUE(in.journal.releasedOn.count(p)) << p;
      EXPECT_NE(in.journal.releasedOn[p], std::this_thread::get_id()) << p << " released on the game loop";
    }
  }
}

}  // namespace
}  // namespace talvo::app::host
