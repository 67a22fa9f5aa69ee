// Three installations under stress: each a real Link with its own signalling
// client over the loopback signalling server, real WebRTC sessions, and a
// real sharing engine over fake displays, codecs and a slow injector, wired
// as the program wires them (video handle → Start, "select" → SetDisplay,
// input → Queue, pointer → "meta" send, session end → Stop). Rounds of
// connecting, connecting back to the controller, switching displays while
// the pointer moves, floods of wheel events and unknown keys, kicks and
// disconnects. While one controller floods the host, the other session's
// pointer, metrics and a file transfer are timed. A watchdog prints every
// thread's stack and fails the test when a round makes no progress.
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "client/client.h"
#include "filexfer/frames.h"
#include "filexfer/sender.h"
#include "input/event.h"
#include "link/link.h"
#include "share/sharer.h"
#include "tests/share/fakes.h"
#include "tests/support/signalling_test.h"

namespace talvo::share {
namespace {

using namespace std::chrono_literals;

// Injection as slow as X11's: a wheel step costs 4 µs, a key with no symbol
// in the map borrows a keycode and waits 50 ms for clients to see it.
class SlowInjector : public test::FakeInjector {
 public:
  base::Status Wheel(int steps) override {
    std::this_thread::sleep_for(std::chrono::microseconds(4 * std::abs(steps)));
    return {};
  }
  base::Status Key(int vk, bool down) override {
    if (vk >= 0xE8 && down) std::this_thread::sleep_for(50ms);
    return {};
  }
  base::Status MouseMoveAbs(int, int) override { return {}; }
};

// What the test watches: the time of the last step any round made.
std::atomic<int64_t> gProgress{0};
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void progress() { gProgress.store(nowMs()); }

// Prints the stack of every thread of this process (through gdb) and ends it.
[[noreturn]] void dumpAndFail(const std::string& what) {
  std::fprintf(stderr, "\n*** cuelgue: %s; pilas de todos los hilos:\n", what.c_str());
  std::fflush(stderr);
  const std::string cmd = base::Sprintf(
      "gdb -batch -nx -p %d -ex 'set pagination off' -ex 'thread apply all bt' 1>&2 2>/dev/null", getpid());
  (void)std::system(cmd.c_str());
  std::fprintf(stderr, "*** fin de las pilas\n");
  std::fflush(stderr);
  std::_Exit(1);
}

// When the messages of one stream last arrived, and the longest gap between
// two of them while measured.
struct Stream {
  std::atomic<int64_t> last{0}, maxGap{0};
  void Arrived(bool measuring) {
    const int64_t now = nowMs(), prev = last.exchange(now);
    if (measuring && prev != 0 && now - prev > maxGap) maxGap = now - prev;
  }
  bool Fresh(int64_t ms) const { return nowMs() - last.load() < ms; }
  // The longest gap measured; one still open at the end counts too.
  int64_t Gap() const { return std::max<int64_t>(maxGap.load(), nowMs() - last.load()); }
};

// Metrics reports every 20 ms instead of every 5 s, so that a gap shows.
constexpr auto kMetricsPeriod = 20ms;

struct Device {
  std::string id;
  std::unique_ptr<client::Client> cli;
  std::shared_ptr<link::Link> link;
  std::shared_ptr<test::FakeScreen> screen = std::make_shared<test::FakeScreen>(base::SystemClock(), false);
  std::unique_ptr<Sharer> sh;
  std::stop_source ctx;
  std::atomic<int64_t> metaIn{0}, controlIn{0};
  // Viewer side: the host's pointer and metrics messages and file chunks,
  // timed while `measuring`.
  Stream cursor, metrics, file;
  std::atomic<bool> measuring{false};
  std::atomic<int> closed{0};  // OnClosed calls
  std::jthread run, report;

  void Start(const std::string& url, const std::string& deviceId) {
    id = deviceId;
    screen->AddDisplay(base::Rect{{0, 0}, {640, 360}});
    screen->AddDisplay(base::Rect{{640, 0}, {1280, 360}});
    screen->AddDisplay(base::Rect{{-320, 0}, {0, 180}});
    Deps d;
    d.screen = screen;
    d.injector = std::make_shared<SlowInjector>();
    d.newEncoder = test::FakeEncoders(std::make_shared<test::EncoderLog>());
    sh = Sharer::NewWithDeps(d, 30, 2000, 0, 8, "vp9", 0, true);
    sh->SetHostPriorityMs(0);
    sh->OnCursor = [this](const std::string& peer, int x, int y, bool) {
      const std::string m = base::Sprintf("cursor %d %d", x, y);
      (void)link->Send(peer, "meta", std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    };
    sh->OnMetrics = [this](const std::string& peer, const control::MetricsInfo& mi) {
      const std::string m = base::Sprintf("metrics %d %d", mi.fps, mi.bitrate);
      (void)link->Send(peer, "meta", std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    };
    client::Config cc;
    cc.URL = url;
    cc.ID = id;
    cc.Token = "token-" + id;
    cc.OnMessage = [this](const protocol::Envelope& e) { link->HandleEnvelope(e); };
    cc.OnRegistered = [this](const std::vector<protocol::ICEServer>& l) { link->SetICEServers(l); };
    cli = client::Client::New(cc);
    link = link::Link::New(*cli, rtc::Config{});
    link->SetName("equipo " + id);
    link::Handlers h;
    h.OnAuthRequest = [this](const std::string& p, const std::string&) { link->Accept(p); };
    h.OnVideoSend = [this](const std::string& p, std::shared_ptr<rtc::VideoOut> out) {
      sh->Start(ctx.get_token(), p, std::move(out));
    };
    h.OnData = [this](const std::string& p, const std::string& label, std::vector<uint8_t> data) {
      const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      if (label == "meta") {
        ++metaIn;
        if (text.starts_with("cursor ")) cursor.Arrived(measuring);
        if (text.starts_with("metrics ")) metrics.Arrived(measuring);
        if (text.starts_with("select ")) (void)sh->SetDisplay(p, text[7] - '0');
      } else if (label == "file") {
        if (!data.empty() && data[0] == filexfer::kFrameChunk) file.Arrived(measuring);
      } else if (label == "control") {
        ++controlIn;
        if (auto events = input::DecodeBatch(text))
          for (const auto& e : *events) sh->Queue(p, e);
      }
    };
    h.OnClosed = [this](const std::string& p) {
      sh->Stop(p);
      ++closed;
    };
    link->SetHandlers(std::move(h));
    run = std::jthread([this](std::stop_token st) { cli->Run(st); });
    report = std::jthread([this](std::stop_token st) { sh->ReportLoop(st, kMetricsPeriod); });
  }

  // Viewer side: one message on a channel of the session with `peer`.
  bool Send(const std::string& peer, const std::string& label, const std::string& msg) {
    return link->Send(peer, label, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())).has_value();
  }

  void Stop() {
    report = {};
    ctx.request_stop();
    if (run.joinable()) {
      run.request_stop();
      run.join();
    }
    link->SetHandlers({});
    link.reset();
    sh.reset();
  }
};

class StressTest : public testsupport::SignallingTest {
 protected:
  void TearDown() override {
    for (auto& d : devices_) d->Stop();
    devices_.clear();
    SignallingTest::TearDown();
  }
  std::vector<std::unique_ptr<Device>> devices_;
};

template <class P>
bool waitUntil(P pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  progress();
  return true;
}

TEST_F(StressTest, HundredRoundsOfThreeInstallationsNeverHang) {
  // gdb may attach to this process (where Yama restricts ptrace).
  (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const char* ids[] = {"100000001", "100000002", "100000003"};
  for (const char* id : ids) {
    devices_.push_back(std::make_unique<Device>());
    devices_.back()->Start(server_->URL(), id);
  }
  for (const char* id : ids) ASSERT_TRUE(server_->WaitOnline(id));
  Device& host = *devices_[1];

  progress();
  std::atomic<bool> done{false};
  std::jthread watchdog([&](std::stop_token st) {
    while (!st.stop_requested() && !done) {
      std::this_thread::sleep_for(100ms);
      if (nowMs() - gProgress.load() > 20'000) dumpAndFail("una ronda sin avanzar en 20 s");
    }
  });
  // The host's pointer moves all the time: its pointer tasks keep sending.
  std::jthread pointer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      host.screen->SetCursor({i % 300, (i * 7) % 170, true});
      std::this_thread::sleep_for(2ms);
    }
  });

  // A flood: a "control" batch of wheels of 1,000 steps and unknown keys.
  std::vector<input::Event> flood;
  for (int i = 0; i < 400; ++i) {
    flood.push_back({.t = input::kWheel, .w = 1000});
    flood.push_back({.t = i % 2 ? input::kKeyUp : input::kKeyDown, .k = 0xE8 + (i / 2) % 20});
  }
  const std::string floodBatch = input::EncodeBatch(flood);

  std::mt19937 rng(29);
  const auto t0 = std::chrono::steady_clock::now();
  int connected = 0;
  // Per flood, the other session's longest gap of each stream.
  std::vector<int64_t> cursorGaps, metricsGaps, fileGaps;
  const int rounds = std::getenv("TALVO_STRESS_ROUNDS") ? std::atoi(std::getenv("TALVO_STRESS_ROUNDS")) : 100;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Device& viewer = *devices_[round % 3 == 2 ? 2 : 0];
    Device& other = *devices_[round % 3 == 2 ? 0 : 2];
    // The viewer connects to the host (over any session it still has).
    ASSERT_TRUE(viewer.link->Connect(host.id, "", {"control", "meta", "file"}));
    if (!waitUntil([&] { return host.sh->subscription(viewer.id) != nullptr; }, 15s)) {
      const std::string all = logs_.All();
      ADD_FAILURE() << "no video subscription\n" << all.substr(all.size() > 6000 ? all.size() - 6000 : 0);
      continue;
    }
    if (!waitUntil([&] { return viewer.Send(host.id, "meta", "hola"); }, 10s)) {
      ADD_FAILURE() << "no meta channel";
      continue;
    }
    ++connected;
    // The host ends the session as its game loop does, and the viewer has
    // taken in the host's "bye" before it connects again (a late one would
    // end its next session).
    auto kick = [&] {
      const int before = viewer.closed.load();
      host.link->Disconnect(viewer.id);
      host.sh->Stop(viewer.id);
      waitUntil([&] { return viewer.closed.load() > before; }, 10s);
    };
    // Display switches while the pointer moves, and a flood of input.
    for (int k = 0; k < 4; ++k) viewer.Send(host.id, "meta", "select " + std::to_string(rng() % 3));
    viewer.Send(host.id, "control", floodBatch);
    progress();
    switch (round % 4) {
      case 0:
        // The host connects back to its controller, then kicks it.
        ASSERT_TRUE(host.link->Connect(viewer.id, "", {"control", "meta", "file"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
        kick();
        break;
      case 1: {
        // A second viewer joins while the first is there, then both leave.
        ASSERT_TRUE(other.link->Connect(host.id, "", {"control", "meta", "file"}));
        waitUntil([&] { return host.sh->subscription(other.id) != nullptr; }, 10s);
        // While one controller floods the host, the other session's
        // pointer, metrics and a file transfer from the host keep moving.
        std::jthread sending([&](std::stop_token st) {
          filexfer::Sender fs;
          fs.send = [&](std::span<const uint8_t> f) { return host.link->Send(other.id, "file", f); };
          fs.buffered = [&] { return host.link->BufferedAmount(other.id, "file"); };
          auto zeros = [](std::span<uint8_t> out) -> base::Result<size_t> {
            std::fill(out.begin(), out.end(), uint8_t{0});
            return out.size();
          };
          // Again while the channel is not open yet.
          while (!st.stop_requested())
            if (!fs.SendStream(st, static_cast<uint32_t>(round), "flujo.bin", int64_t{1} << 40, zeros))
              std::this_thread::sleep_for(5ms);
        });
        if (waitUntil([&] { return other.cursor.Fresh(50) && other.metrics.Fresh(50) && other.file.Fresh(50); },
                      5s)) {
          other.cursor.maxGap = 0;
          other.metrics.maxGap = 0;
          other.file.maxGap = 0;
          other.measuring = true;
          viewer.Send(host.id, "control", floodBatch);
          std::this_thread::sleep_for(400ms);
          other.measuring = false;
          cursorGaps.push_back(other.cursor.Gap());
          metricsGaps.push_back(other.metrics.Gap());
          fileGaps.push_back(other.file.Gap());
        }
        sending = {};
        other.Send(host.id, "meta", "select 1");
        viewer.link->Disconnect(host.id);
        other.link->Disconnect(host.id);
        break;
      }
      case 2:
        // The host kicks the controller (as the game loop does).
        kick();
        break;
      default:
        // The viewer goes home.
        viewer.link->Disconnect(host.id);
        break;
    }
    waitUntil([&] { return host.sh->subscription(viewer.id) == nullptr; }, 10s);
    progress();
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  done = true;
  EXPECT_LT(took, 120s);
  EXPECT_GE(connected, rounds * 9 / 10);
  std::printf("rondas: %d conectadas en %.1f s\n", connected, std::chrono::duration<double>(took).count());
  struct Measured {
    const char* what;
    std::vector<int64_t>& gaps;
  };
  const Measured kMeasured[] = {{"puntero", cursorGaps}, {"métricas", metricsGaps}, {"fichero", fileGaps}};
  for (const Measured& m : kMeasured) {
    SCOPED_TRACE(m.what);
    std::sort(m.gaps.begin(), m.gaps.end());
    const int64_t median = m.gaps.empty() ? 0 : m.gaps[m.gaps.size() / 2], worst = m.gaps.empty() ? 0 : m.gaps.back();
    std::printf("hueco más largo entre mensajes de %s de otra sesión durante una avalancha: mediana %lld ms, "
                "peor %lld ms (%zu medidas)\n",
                m.what, static_cast<long long>(median), static_cast<long long>(worst), m.gaps.size());
    EXPECT_GE(static_cast<int>(m.gaps.size()), rounds / 10);
    // Injection on the stack's thread held every other session for seconds.
    EXPECT_LT(median, 100);
    EXPECT_LT(worst, 1000);
  }
  pointer.request_stop();
}

}  // namespace
}  // namespace talvo::share
