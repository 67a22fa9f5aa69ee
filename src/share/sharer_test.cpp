#include "share/sharer.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>
#endif

#include <condition_variable>
#include <fstream>
#include <latch>
#include <limits>
#include <random>
#include <thread>

#include "share/pipeline.h"
#include "tests/share/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/scope_end.h"
#include "tests/support/wait.h"

namespace talvo::share {
namespace {

using namespace std::chrono_literals;
using test::FakeInjector;
using test::FakeScreen;
using test::FakeVideoOut;

constexpr int64_t kMs = 1'000'000;

int ProcessThreads() {
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  THREADENTRY32 te{.dwSize = sizeof(THREADENTRY32)};
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
#else
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
#endif
}

constexpr testsupport::Waits Eventually{5s, 2ms};

// The process is back to `before` threads. A thread that was joined may
// still be counted for a moment while the kernel finishes its exit; one that
// was left running never leaves.
::testing::AssertionResult noThreadLeft(int before) {
  if (Eventually([&] { return ProcessThreads() == before; }, 1s)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ProcessThreads() << " threads, " << before << " before";
}

// An engine over fakes. With `realClock` its pipelines run on their own
// tasks in real time (captures wait their time-out); otherwise on a fake
// clock that only the test moves.
struct Engine {
  explicit Engine(bool realClock = true, bool debugInput = false, std::shared_ptr<FakeInjector> injector = nullptr) {
    if (injector) inj = std::move(injector);
    screen = std::make_shared<FakeScreen>(realClock ? base::SystemClock() : fake, /*advanceClock=*/false);
    screen->AddDisplay(base::Rect{{0, 0}, {1920, 1080}});
    screen->AddDisplay(base::Rect{{1920, 0}, {3840, 1080}});
    screen->AddDisplay(base::Rect{{-1280, -200}, {0, 824}});
    Deps d;
    d.screen = screen;
    d.injector = inj;
    d.newEncoder = test::FakeEncoders(enc);
    d.clock = realClock ? &base::SystemClock() : &fake;
    d.wallNanos = [this] { return wall.load(); };
    d.debugInput = debugInput;
    sh = Sharer::NewWithDeps(d, 30, 12000, 0, 8, "vp9", 0, true);
    fakeClock = !realClock;
  }
  // A pipeline may be asleep in its capture on the fake clock, which only the
  // test moves: the clock keeps moving while the engine ends, or its join
  // would wait for that sleep for ever.
  ~Engine() {
    if (!fakeClock) return;
    std::atomic<bool> ended{false};
    std::jthread mover([&] {
      while (!ended) {
        fake.Advance(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    sh.reset();
    ended = true;
  }
  std::shared_ptr<FakeVideoOut> Out(const std::string& peer) {
    auto& o = outs[peer];
    if (!o) o = std::make_shared<FakeVideoOut>();
    return o;
  }

  testsupport::LogCapture log;
  base::FakeClock fake;
  std::shared_ptr<FakeScreen> screen;
  std::shared_ptr<FakeInjector> inj = std::make_shared<FakeInjector>();
  std::shared_ptr<test::EncoderLog> enc = std::make_shared<test::EncoderLog>();
  std::atomic<int64_t> wall{1'000'000'000'000};
  std::map<std::string, std::shared_ptr<FakeVideoOut>> outs;
  std::stop_source ctx;
  std::unique_ptr<Sharer> sh;
  bool fakeClock = false;
};

TEST(Sharer, ConstructionStartsTheMonitorAndPicksTheBitrate) {
  struct Case {
    int bitrate;
    int display;
    int want;
  };
  // Displays: 1920x1080, 1920x1080, 1280x1024; index 5 has none.
  const Case kCases[] = {{8000, 0, 8000}, {0, 0, 12000}, {-1, 2, 12000}, {0, 5, 15000}};
  for (const auto& c : kCases) {
    testsupport::LogCapture log;
    base::FakeClock clock;
    auto screen = std::make_shared<FakeScreen>(clock, false);
    screen->AddDisplay(base::Rect::Sized(1920, 1080));
    screen->AddDisplay(base::Rect::Sized(1920, 1080));
    screen->AddDisplay(base::Rect::Sized(1280, 1024));
    auto inj = std::make_shared<FakeInjector>();
    Deps d{screen, inj, test::FakeEncoders(std::make_shared<test::EncoderLog>()), &clock};
    auto sh = Sharer::NewWithDeps(d, 30, c.bitrate, 0, 8, "h265", c.display, true);
    EXPECT_EQ(sh->bitrate(), c.want);
    EXPECT_EQ(inj->monitorStarts.load(), 1);
    EXPECT_EQ(sh->currentCodec(), "vp9");
    EXPECT_EQ(log.Has(base::Sprintf("bitrate auto: %d kbps (pantalla %d)", c.want, c.display)), c.bitrate <= 0);
  }
}

TEST(Sharer, AutoBitrateByPixelCount) {
  struct Case {
    int w, h, want;
  };
  const Case kCases[] = {{0, 0, 15000},     {1920, 1080, 12000}, {1920, 1093, 12000}, {1920, 1094, 18000},
                         {2560, 1440, 18000}, {3840, 2160, 28000}, {5120, 2880, 36000}};
  for (const auto& c : kCases) {
    base::FakeClock clock;
    auto screen = std::make_shared<FakeScreen>(clock, false);
    screen->AddDisplay(base::Rect::Sized(c.w, c.h));
    Deps d{screen, std::make_shared<FakeInjector>(), test::FakeEncoders(std::make_shared<test::EncoderLog>()), &clock};
    auto sh = Sharer::NewWithDeps(d, 30, 1000, 0, 8, "vp9", 0, true);
    EXPECT_EQ(sh->AutoBitrate(0), c.want) << c.w << "x" << c.h;
  }
}

TEST(Sharer, CodecNames) {
  Engine e(false);
  struct Case {
    const char* name;
    const char* want;
  };
  const Case kCases[] = {{"h264", "h264"}, {"vp9", "vp9"}, {"H264", "vp9"}, {"", "vp9"}, {"h264 ", "vp9"}};
  for (const auto& c : kCases) {
    e.sh->SetCodec(c.name);
    EXPECT_EQ(e.sh->currentCodec(), c.want) << c.name;
  }
}

TEST(Sharer, Displays) {
  Engine e(false);
  const auto d = e.sh->Displays();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], (control::DisplayInfo{0, 0, 0, 1920, 1080, true}));
  EXPECT_EQ(d[1], (control::DisplayInfo{1, 1920, 0, 1920, 1080, false}));
  EXPECT_EQ(d[2], (control::DisplayInfo{2, -1280, -200, 1280, 1024, false}));
}

TEST(Sharer, HostPriorityHoldsRemoteInputBack) {
  struct Case {
    int64_t windowMs;
    int64_t localAgoMs;  // -1: no local input yet
    bool injected;
  };
  const Case kCases[] = {{250, 100, false}, {250, 300, true}, {250, 250, true},
                         {0, 1, true},      {250, -1, true},  {-50, 1, true}};
  for (const auto& c : kCases) {
    Engine e(false);
    e.sh->SetHostPriorityMs(c.windowMs);
    e.inj->lastLocal = c.localAgoMs < 0 ? 0 : e.wall.load() - c.localAgoMs * kMs;
    const int64_t drops = HostPriorityDrops();
    e.sh->Inject("p", input::Event{.t = "md", .x = 10, .y = 20});
    EXPECT_EQ(e.inj->Calls().size(), c.injected ? 1u : 0u) << c.windowMs << " " << c.localAgoMs;
    EXPECT_EQ(HostPriorityDrops() - drops, c.injected ? 0 : 1);
  }
}

TEST(Sharer, HostPriorityLogsOneLinePerTwoSecondsWithTheRunningTotal) {
  Engine e(false);
  e.wall += 10'000 * kMs;  // past any line of earlier tests
  e.inj->lastLocal = e.wall.load();
  const int64_t before = HostPriorityDrops();
  for (int i = 0; i < 10; ++i) {
    e.wall += 20 * kMs;
    e.sh->Inject("p", input::Event{.t = i % 2 ? "ku" : "mm", .x = i, .k = 65});
  }
  EXPECT_TRUE(e.inj->Calls().empty());
  ASSERT_EQ(e.log.Count("input remoto en pausa por prioridad de host: "), 1);
  EXPECT_TRUE(e.log.Has(base::Sprintf(
      "input remoto en pausa por prioridad de host: %d eventos ignorados (último input local hace 20ms)", before + 1)));
  // After 2 s, the next dropped event writes a line again.
  e.wall += 2100 * kMs;
  e.inj->lastLocal = e.wall.load() - 1234567;
  e.sh->Inject("p", input::Event{.t = "mm"});
  EXPECT_TRUE(e.log.Has(base::Sprintf(
      "input remoto en pausa por prioridad de host: %d eventos ignorados (último input local hace 1ms)", before + 11)));
}

TEST(Sharer, HostPriorityHoldsPressesBackButNeverTheReleaseOfAnInjectedPress) {
  Engine e(false);
  e.sh->Inject("p", input::Event{.t = "kd", .k = 65});
  e.sh->Inject("p", input::Event{.t = "md", .x = 10, .y = 20, .b = 0});
  e.sh->Inject("q", input::Event{.t = "kd", .k = 66});
  // The person at the host takes the mouse.
  e.inj->lastLocal = e.wall.load() - 50 * kMs;
  const int64_t drops = HostPriorityDrops();
  e.inj->Clear();
  e.sh->Inject("p", input::Event{.t = "kd", .k = 65});  // a repeat: a press, held back
  e.sh->Inject("p", input::Event{.t = "ku", .k = 65});
  e.sh->Inject("p", input::Event{.t = "mu", .x = 11, .y = 21, .b = 0});
  e.sh->Inject("p", input::Event{.t = "kd", .k = 67});
  e.sh->Inject("p", input::Event{.t = "ku", .k = 67});  // its press was held back
  e.sh->Inject("p", input::Event{.t = "ku", .k = 65});  // let go already
  e.sh->Inject("p", input::Event{.t = "ku", .k = 66});  // another peer's key
  e.sh->Inject("p", input::Event{.t = "mm", .x = 1, .y = 1});
  EXPECT_EQ(e.inj->Calls(), (std::vector<std::string>{"key 65 up", "button 0 up at 11,21"}));
  EXPECT_EQ(HostPriorityDrops() - drops, 6);
  e.inj->Clear();
  e.sh->Inject("q", input::Event{.t = "ku", .k = 66});
  EXPECT_EQ(e.inj->Calls(), (std::vector<std::string>{"key 66 up"}));
}

TEST(Sharer, WhatAPeerHoldsIsReleasedWhenItsSessionEnds) {
  Engine e(false);
  for (const input::Event& ev : {input::Event{.t = "kd", .k = 160}, input::Event{.t = "kd", .k = 65},
                                 input::Event{.t = "kd", .k = 66}, input::Event{.t = "ku", .k = 66},
                                 input::Event{.t = "md", .x = 10, .y = 20, .b = 0},
                                 input::Event{.t = "md", .x = 10, .y = 20, .b = 3},
                                 input::Event{.t = "mu", .x = 10, .y = 20, .b = 3},
                                 input::Event{.t = "mm", .x = 30, .y = 40}})
    e.sh->Queue("a", ev);
  e.sh->Queue("b", input::Event{.t = "kd", .k = 67});
  e.sh->Settle();
  e.inj->Clear();
  e.sh->Stop("a");
  e.sh->Settle();
  // Released where the pointer was put last, Shift after a key that does
  // nothing; b keeps its key.
  EXPECT_EQ(e.inj->Calls(), (std::vector<std::string>{"key 255 down", "key 255 up", "key 65 up", "key 160 up",
                                                      "button 0 up at 30,40"}));
  EXPECT_TRUE(e.log.Has("input remoto de a: 2 teclas y 1 botones que seguían pulsados, soltados (fin de sesión)"));
  e.inj->Clear();
  e.sh->Stop("a");
  e.sh->Stop("nobody");
  e.sh->Settle();
  EXPECT_TRUE(e.inj->Calls().empty());
  // What is still held when the engine ends is let go as it ends.
  e.sh.reset();
  EXPECT_EQ(e.inj->Calls(), (std::vector<std::string>{"key 67 up"}));
}

// A person may hold a modifier or a button for as long as they like: the
// viewer repeats neither. What a peer holds goes only with its session or
// its connection.
TEST(Sharer, WhatAPeerHoldsStaysHeldHoweverLongItSendsNothingUntilItsConnectionIsLost) {
  Engine e(false);
  e.sh->Queue("a", input::Event{.t = "kd", .k = 162});
  e.sh->Queue("a", input::Event{.t = "md", .x = 5, .y = 6, .b = 1});
  e.sh->Settle();
  e.inj->Clear();
  for (int i = 0; i < 120; ++i) e.fake.Advance(1s);
  std::this_thread::sleep_for(100ms);
  e.sh->Settle();
  EXPECT_TRUE(e.inj->Calls().empty()) << "let go while the peer still held it";
  // The click comes after two minutes: a Ctrl-click, the button still down.
  e.sh->Queue("a", input::Event{.t = "mm", .x = 7, .y = 8});
  e.sh->Queue("a", input::Event{.t = "md", .x = 7, .y = 8, .b = 0});
  e.sh->Settle();
  EXPECT_EQ(e.inj->Calls(), (std::vector<std::string>{"move 7,8", "button 0 down at 7,8"}));

  // Its connection is lost: what it held goes up, after a key that does nothing.
  e.sh->Start(e.ctx.get_token(), "a", e.Out("a"));
  e.inj->Clear();
  e.sh->Release("a");
  e.sh->Settle();
  EXPECT_EQ(e.inj->Calls(), (std::vector<std::string>{"key 255 down", "key 255 up", "key 162 up",
                                                      "button 0 up at 7,8", "button 1 up at 7,8"}));
  EXPECT_TRUE(e.log.Has("input remoto de a: 1 teclas y 2 botones que seguían pulsados, soltados (conexión perdida)"));
  // The session goes on: once back, its input goes in as before.
  EXPECT_NE(e.sh->subscription("a"), nullptr);
  e.inj->Clear();
  e.sh->Release("a");
  e.sh->Queue("a", input::Event{.t = "kd", .k = 65});
  e.sh->Settle();
  EXPECT_EQ(e.inj->Calls(), (std::vector<std::string>{"key 65 down"}));
}

// Windows reads a modifier that goes down and up with no other key between as
// a tap: Alt opens the menu bar, the Windows key the Start menu. The releases
// the engine makes itself put a key that does nothing between, once.
TEST(Sharer, ALetGoModifierNeverReadsAsATap) {
  struct Case {
    const char* name;
    std::vector<int> held;
    std::vector<std::string> released;
  };
  const Case kCases[] = {
      {"left Alt", {164}, {"key 255 down", "key 255 up", "key 164 up"}},
      {"AltGr", {165}, {"key 255 down", "key 255 up", "key 165 up"}},
      {"side-less Alt", {18}, {"key 255 down", "key 255 up", "key 18 up"}},
      {"Windows keys", {91, 92}, {"key 255 down", "key 255 up", "key 91 up", "key 92 up"}},
      {"Ctrl and Shift", {162, 161}, {"key 255 down", "key 255 up", "key 161 up", "key 162 up"}},
      {"Alt with a letter", {164, 65}, {"key 255 down", "key 255 up", "key 65 up", "key 164 up"}},
      {"letters alone", {65, 66}, {"key 65 up", "key 66 up"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Engine e(false);
    for (int vk : c.held) e.sh->Queue("a", input::Event{.t = "kd", .k = vk});
    e.sh->Settle();
    e.inj->Clear();
    e.sh->Release("a");
    e.sh->Settle();
    EXPECT_EQ(e.inj->Calls(), c.released);
  }
}

TEST(Sharer, InjectPlacesAndDispatchesEvents) {
  struct Case {
    input::Event ev;
    std::vector<std::string> calls;
  };
  // Peer without subscription: the default display (0, at the origin), raw coordinates.
  const Case kCases[] = {
      {{.t = "mm", .x = 5, .y = 6}, {"move 5,6"}},
      {{.t = "md", .x = 7, .y = 8, .b = 1}, {"button 1 down at 7,8"}},
      {{.t = "mu", .x = 7, .y = 8, .b = 4}, {"button 4 up at 7,8"}},
      {{.t = "wh", .w = -2, .h = 3}, {"wheel -2", "wheelh 3"}},
      {{.t = "wh", .w = 1}, {"wheel 1"}},
      {{.t = "wh", .h = -1}, {"wheelh -1"}},
      {{.t = "wh"}, {}},
      {{.t = "kd", .k = 37}, {"key 37 down"}},
      {{.t = "ku", .k = 65}, {"key 65 up"}},
      {{.t = "zz", .x = 1}, {}},
      // Normalised coordinates across the display, clamped to it.
      {{.t = "mm", .nx = 65535, .ny = 65535}, {"move 1919,1079"}},
      {{.t = "mm", .nx = 32768, .ny = 0}, {"move 960,0"}},
      {{.t = "mm", .x = 3, .y = 4, .nx = 0, .ny = 0}, {"move 3,4"}},
      // Raw coordinates outside the display are passed on.
      {{.t = "mm", .x = -5, .y = 5000}, {"move -5,5000"}},
  };
  Engine e(false);
  for (const auto& c : kCases) {
    e.inj->Clear();
    e.sh->Inject("nobody", c.ev);
    EXPECT_EQ(e.inj->Calls(), c.calls) << input::Encode(c.ev);
  }
}

TEST(Sharer, InjectUsesTheViewersDisplayAndFrameSize) {
  Engine e;
  e.sh->Start(e.ctx.get_token(), "p", e.Out("p"));
  ASSERT_TRUE(e.sh->SetDisplay("p", 1));
  e.sh->SetQuality("p", 960);  // frames of 960 x 540
  auto s = e.sh->subscription("p");
  ASSERT_TRUE(Eventually([&] { return s->frameW.load() == 960; }));
  struct Case {
    input::Event ev;
    std::string call;
  };
  const Case kCases[] = {
      {{.t = "mm", .x = 480, .y = 270}, "move 2880,540"},
      {{.t = "md", .x = 959, .y = 539}, "button 0 down at 3838,1078"},
      {{.t = "mm", .nx = 65535, .ny = 65535}, "move 3839,1079"},
      {{.t = "mm", .nx = 1, .ny = 0}, "move 1920,0"},
  };
  for (const auto& c : kCases) {
    e.inj->Clear();
    e.sh->Inject("p", c.ev);
    EXPECT_EQ(e.inj->Calls(), std::vector<std::string>{c.call}) << input::Encode(c.ev);
  }
  e.sh->Stop("p");
}

TEST(Sharer, RawCoordinatesAtTheEndsOfTheRangeSaturate) {
  constexpr int kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
  struct Case {
    int display;
    input::Event ev;
    std::string call;
  };
  const Case kCases[] = {
      {1, {.t = "mm", .x = kMax, .y = kMax}, base::Sprintf("move %d,%d", kMax, kMax)},
      {2, {.t = "md", .x = kMin, .y = kMin, .b = 1}, base::Sprintf("button 1 down at %d,%d", kMin, kMin)},
      {2, {.t = "mm", .x = kMax, .y = kMin + 100}, base::Sprintf("move %d,%d", kMax - 1280, kMin)},
  };
  for (const auto& c : kCases) {
    Engine e(false);  // no turn runs: no frame size, the raw coordinates count
    e.sh->Start(e.ctx.get_token(), "p", e.Out("p"));
    ASSERT_TRUE(e.sh->SetDisplay("p", c.display));
    e.sh->Inject("p", c.ev);
    EXPECT_EQ(e.inj->Calls(), std::vector<std::string>{c.call}) << input::Encode(c.ev);
    e.ctx.request_stop();
  }
}

TEST(Sharer, InjectLogsErrorsAndDebugLines) {
  Engine e(false, /*debugInput=*/true);
  e.inj->fail = true;
  e.sh->Inject("p", input::Event{.t = "md", .x = 1, .y = 2, .b = 2});
  e.sh->Inject("p", input::Event{.t = "mm", .x = 1, .y = 2});
  EXPECT_TRUE(e.log.Has("inject md: remoto(1,2) frame=0x0 pantalla=(0,0)-(1920,1080) -> abs(1,2) botón=2 tecla=0"));
  EXPECT_EQ(e.log.Count("inject mm"), 0);
  EXPECT_TRUE(e.log.Has("inyectar md: SendInput devolvió 0: acceso denegado"));
  EXPECT_TRUE(e.log.Has("inyectar mm: SendInput devolvió 0: acceso denegado"));
  // Of a wheel with both directions the first error counts; both are tried.
  e.inj->Clear();
  e.sh->Inject("p", input::Event{.t = "wh", .w = 1, .h = 1});
  EXPECT_EQ(e.inj->Calls().size(), 2u);
  EXPECT_EQ(e.log.Count("inyectar wh: "), 1);
}

TEST(Sharer, SubscriptionsAndPipelines) {
  Engine e;
  e.sh->OnCursor = [](const std::string&, int, int, bool) {};
  const int threads = ProcessThreads();
  e.sh->Start(e.ctx.get_token(), "a", e.Out("a"));
  e.sh->Start(e.ctx.get_token(), "b", e.Out("b"));
  EXPECT_EQ(e.sh->Pipelines(), 1u);
  // The loop and the pointer task.
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() == threads + 2; }));
  ASSERT_TRUE(Eventually([&] { return e.Out("a")->Sent() > 0 && e.Out("b")->Sent() > 0; }));

  // Moving to the display already watched changes nothing.
  auto a = e.sh->subscription("a");
  EXPECT_TRUE(e.sh->SetDisplay("a", 0));
  EXPECT_FALSE(a->needKey.load());
  // Out of range, or no subscription.
  EXPECT_FALSE(e.sh->SetDisplay("a", 3));
  EXPECT_FALSE(e.sh->SetDisplay("a", -1));
  EXPECT_FALSE(e.sh->SetDisplay("zz", 1));
  // A move to another display starts its pipeline.
  EXPECT_TRUE(e.sh->SetDisplay("a", 1));
  EXPECT_EQ(e.sh->Pipelines(), 2u);
  ASSERT_TRUE(Eventually([&] { return a->frameW.load() == 1920 && a->framesSent.load() > 3; }));
  // The last viewer of a display leaving ends its pipeline: no thread left.
  e.sh->Stop("b");
  EXPECT_EQ(e.sh->Pipelines(), 1u);
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() == threads + 2; }));
  // A second Start replaces the subscription and starts on the default display.
  e.sh->Start(e.ctx.get_token(), "a", e.Out("a2"));
  EXPECT_EQ(e.sh->Pipelines(), 1u);
  ASSERT_TRUE(Eventually([&] { return e.Out("a2")->Sent() > 0; }));
  EXPECT_EQ(e.sh->subscription("a")->display, 0);
  e.sh->Stop("a");
  e.sh->Stop("a");  // nothing left to stop
  e.sh->SetQuality("a", 100);
  EXPECT_EQ(e.sh->Pipelines(), 0u);
  e.sh->Settle();
  EXPECT_TRUE(noThreadLeft(threads));
  EXPECT_EQ(e.screen->OpenCapturers(), 0);
  EXPECT_EQ(e.enc->closed, static_cast<int>(e.enc->Creates()));
  EXPECT_EQ(e.log.Count("pipeline pantalla 0: detenida"), 2);
  EXPECT_EQ(e.log.Count("pipeline pantalla 1: detenida"), 1);
}

// A viewer's keyframe requests wake the capture of the display it watches:
// its handle's hook follows it to another display and goes when it leaves,
// and one kept past its pipeline's end does nothing.
TEST(Sharer, KeyframeRequestsWakeTheViewersPipeline) {
  Engine e;
  e.sh->OnCursor = [](const std::string&, int, int, bool) {};
  auto a = e.Out("a");
  e.sh->Start(e.ctx.get_token(), "a", a);
  e.sh->Start(e.ctx.get_token(), "b", e.Out("b"));  // keeps display 0 watched
  ASSERT_TRUE(Eventually([&] { return a->Sent() > 0; }));
  // A request on `out` wakes display `woken` alone.
  auto expectWakes = [&](const std::shared_ptr<FakeVideoOut>& out, int woken) {
    int before[2] = {e.screen->Wakes(0), e.screen->Wakes(1)};
    out->RequestKeyframe();
    EXPECT_TRUE(Eventually([&] { return e.screen->Wakes(woken) == before[woken] + 1; }));
    EXPECT_EQ(e.screen->Wakes(1 - woken), before[1 - woken]);
  };
  expectWakes(a, 0);
  auto onDisplay0 = a->Hook();
  ASSERT_TRUE(onDisplay0);

  ASSERT_TRUE(e.sh->SetDisplay("a", 1));
  expectWakes(a, 1);
  expectWakes(e.Out("b"), 0);

  e.sh->Stop("a");
  EXPECT_FALSE(a->Hook());
  e.sh->Stop("b");
  e.sh->Settle();
  EXPECT_EQ(e.sh->Pipelines(), 0u);
  const int wakes = e.screen->Wakes(0);
  onDisplay0();
  EXPECT_EQ(e.screen->Wakes(0), wakes);
}

// One viewer changes its quality every half second, between a cap that gives
// the stream a new size and automatic, while the screen changes every 75 ms:
// the encoder both viewers share is made anew every second, and making one
// takes most of a second (as a 1080p VP9 encoder's does). The other viewer's
// picture goes on changing as before, without a gap: the new encoder is made
// while the running one goes on.
TEST(Sharer, OneViewersQualityChangesDoNotStallTheOther) {
  Engine e;
  e.enc->whileCreating = [] { std::this_thread::sleep_for(800ms); };
  std::jthread typing([&](std::stop_token st) {
    for (int i = 1; !base::SystemClock().SleepFor(st, 75ms); ++i) e.screen->Paint(0, i);
  });
  auto steady = e.Out("steady");
  e.sh->Start(e.ctx.get_token(), "steady", steady);
  e.sh->Start(e.ctx.get_token(), "changing", e.Out("changing"));
  ASSERT_TRUE(Eventually([&] { return steady->Sent() > 0; }));
  std::this_thread::sleep_for(500ms);
  // Frames a second, and the longest time without one, over d from now.
  struct Seen {
    double perSecond;
    std::chrono::milliseconds longestGap;
  };
  auto watch = [&](std::chrono::milliseconds d, const std::function<void()>& every500ms) {
    const auto from = std::chrono::steady_clock::now();
    for (auto t = from; t < from + d; t += 500ms) {
      if (every500ms) every500ms();
      std::this_thread::sleep_until(t + 500ms);
    }
    Seen seen{0, 0ms};
    auto last = from;
    for (const auto at : steady->SentAt()) {
      if (at < from || at > from + d) continue;
      seen.perSecond += 1000.0 / d.count();
      seen.longestGap = std::max(seen.longestGap, std::chrono::duration_cast<std::chrono::milliseconds>(at - last));
      last = at;
    }
    return seen;
  };
  const Seen before = watch(3s, nullptr);
  // The screen changes 13 times a second; a loaded machine (Wine) sends 8 of
  // them. Below 5 the steady rate says nothing of the stall (800 ms a second).
  ASSERT_GE(before.perSecond, 5.0) << "the screen changes 13 times a second";
  int cap = 0;
  const Seen during = watch(8s, [&] { e.sh->SetQuality("changing", cap = cap == 0 ? 1280 : 0); });
  EXPECT_GE(during.perSecond, 0.8 * before.perSecond) << "frames a second: " << before.perSecond << " before";
  EXPECT_LT(during.longestGap, 400ms) << "with a new encoder made in 800 ms";
  EXPECT_GE(e.enc->Creates(), 5u) << "the encoder was made anew about every second";
  RecordProperty("per_second_before", std::to_string(before.perSecond));
  RecordProperty("per_second_during", std::to_string(during.perSecond));
  RecordProperty("longest_gap_ms", std::to_string(during.longestGap.count()));
  RecordProperty("encoders", std::to_string(e.enc->Creates()));
  e.sh->Stop("steady");
  e.sh->Stop("changing");
}

TEST(Sharer, TheFirstStartsContextRulesEveryPipeline) {
  Engine e;
  e.sh->OnCursor = [](const std::string&, int, int, bool) {};
  const int threads = ProcessThreads();
  std::stop_source later;
  e.sh->Start(e.ctx.get_token(), "a", e.Out("a"));
  e.sh->Start(later.get_token(), "b", e.Out("b"));
  ASSERT_TRUE(e.sh->SetDisplay("b", 1));
  later.request_stop();  // not the engine's context: nothing ends
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() == threads + 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ProcessThreads(), threads + 4);
  e.ctx.request_stop();
  ASSERT_TRUE(Eventually([&] { return ProcessThreads() == threads; }));
  // A pipeline made after the end stops at its first turn.
  e.sh->Start(later.get_token(), "c", e.Out("c"));
  ASSERT_TRUE(e.sh->SetDisplay("c", 2));
  ASSERT_TRUE(Eventually([&] { return e.log.Count("pipeline pantalla 2: detenida") == 1; }));
  EXPECT_EQ(e.Out("c")->Sent(), 0u);
}

TEST(Sharer, DestroyingTheEngineEndsItsPipelines) {
  const int threads = ProcessThreads();
  {
    Engine e;
    e.sh->OnCursor = [](const std::string&, int, int, bool) {};
    e.sh->Start(e.ctx.get_token(), "a", e.Out("a"));
    ASSERT_TRUE(e.sh->SetDisplay("a", 2));
    e.sh->Start(e.ctx.get_token(), "b", e.Out("b"));
  }
  EXPECT_TRUE(noThreadLeft(threads));
}

TEST(Sharer, ConcurrentCallsKeepTheTablesConsistent) {
  Engine e;
  e.sh->OnCursor = [](const std::string&, int, int, bool) {};
  const int threads = ProcessThreads();
  std::vector<std::jthread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&e, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 150; ++i) {
        const std::string peer = "p" + std::to_string(rng() % 4);
        switch (rng() % 6) {
          case 0:
            e.sh->Start(e.ctx.get_token(), peer, std::make_shared<FakeVideoOut>());
            break;
          case 1:
            e.sh->Stop(peer);
            break;
          case 2:
            e.sh->SetDisplay(peer, static_cast<int>(rng() % 4));
            break;
          case 3:
            e.sh->SetQuality(peer, static_cast<int>(rng() % 3) * 320 - 1);
            break;
          case 4:
            e.sh->Inject(peer, input::Event{.t = "mm", .x = 1, .y = 1});
            break;
          default:
            e.sh->SetCodec(rng() % 2 ? "h264" : "vp9");
            break;
        }
        if (rng() % 8 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  callers.clear();
  // Every display with a viewer has its pipeline, and no other display.
  std::set<int> watched;
  for (int i = 0; i < 4; ++i)
    if (auto s = e.sh->subscription("p" + std::to_string(i))) watched.insert(s->display);
  EXPECT_EQ(e.sh->Pipelines(), watched.size());
  for (int i = 0; i < 4; ++i) e.sh->Stop("p" + std::to_string(i));
  EXPECT_EQ(e.sh->Pipelines(), 0u);
  e.sh->Settle();
  EXPECT_TRUE(noThreadLeft(threads));
  EXPECT_EQ(e.screen->OpenCapturers(), 0);
  EXPECT_EQ(e.enc->closed, static_cast<int>(e.enc->Creates()));
}

TEST(Sharer, ReportLoopMetrics) {
  Engine e(false);
  std::stop_source ended;
  ended.request_stop();  // pipelines end at once: the test sets the counters
  e.sh->Start(ended.get_token(), "a", e.Out("a"));
  e.sh->Start(ended.get_token(), "b", e.Out("b"));
  auto a = e.sh->subscription("a");
  a->frameW = 1280;
  a->frameH = 720;
  std::mutex mu;
  std::vector<std::pair<std::string, control::MetricsInfo>> got;
  e.sh->OnMetrics = [&](const std::string& peer, const control::MetricsInfo& m) {
    std::lock_guard lock(mu);
    got.emplace_back(peer, m);
  };
  std::stop_source stop;
  std::thread loop([&] { e.sh->ReportLoop(stop.get_token(), 5s); });
  auto tick = [&] {
    ASSERT_TRUE(e.fake.WaitForSleepers(1));
    e.fake.Advance(5s);
    ASSERT_TRUE(e.fake.WaitForSleepers(1));
  };
  a->bytesSent = 1'562'500;  // 2500 kbit/s over 5 s
  a->framesSent = 148;       // 29.6 fps
  tick();
  a->bytesSent += 1000;
  tick();
  stop.request_stop();
  loop.join();
  e.sh->Stop("a");
  e.sh->Stop("b");

  std::map<std::string, std::vector<control::MetricsInfo>> by;
  for (auto& [peer, m] : got) by[peer].push_back(m);
  ASSERT_EQ(by["a"].size(), 2u);
  ASSERT_EQ(by["b"].size(), 2u);
  EXPECT_EQ(by["a"][0], (control::MetricsInfo{30, 2500, 1280, 720, 0, ""}));
  EXPECT_EQ(by["a"][1], (control::MetricsInfo{0, 2, 1280, 720, 0, ""}));  // 1.6 kbit/s rounds to 2
  EXPECT_EQ(by["b"][0], (control::MetricsInfo{0, 0, 0, 0, 0, ""}));
  EXPECT_TRUE(e.log.Has("métrica a: 2500 kbps, 29.6 fps"));
  EXPECT_TRUE(e.log.Has("métrica a: 2 kbps, 0.0 fps"));
  EXPECT_EQ(e.log.Count("métrica b"), 0);
}

// A send that does not return until the test lets it (or 2 s have passed), as
// a data channel or video send that waits for the stack's busy thread does.
class HeldVideoOut : public FakeVideoOut {
 public:
  explicit HeldVideoOut(std::chrono::milliseconds limit = 2s) : limit(limit) {}
  base::Status Send(std::span<const uint8_t> frame, int durMs) override {
    entered.store(true);
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return released; });
    return FakeVideoOut::Send(frame, durMs);
  }
  const std::chrono::milliseconds limit;
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::atomic<bool> entered{false};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// The entry points retire a pipeline and return: none of them waits for the
// retired pipeline's send or pointer report in progress, which may be waiting
// for the very thread that called them.
TEST(Sharer, NoEntryPointWaitsForARetiredPipeline) {
  enum class Held { kSend, kCursor };
  struct Case {
    const char* name;
    Held held;
    std::function<void(Sharer&, std::stop_token)> retire;
  };
  const Case kCases[] = {
      {"Stop, send in progress", Held::kSend, [](Sharer& sh, std::stop_token) { sh.Stop("a"); }},
      {"SetDisplay, send in progress", Held::kSend, [](Sharer& sh, std::stop_token) { sh.SetDisplay("a", 1); }},
      {"Start again, send in progress", Held::kSend,
       [](Sharer& sh, std::stop_token ctx) { sh.Start(ctx, "a", std::make_shared<FakeVideoOut>()); }},
      {"Stop, pointer report in progress", Held::kCursor, [](Sharer& sh, std::stop_token) { sh.Stop("a"); }},
      {"SetDisplay, pointer report in progress", Held::kCursor,
       [](Sharer& sh, std::stop_token) { sh.SetDisplay("a", 2); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Engine e;
    const int threads = ProcessThreads();
    auto out = std::make_shared<HeldVideoOut>();
    std::latch cursorEntered(1), cursorRelease(1);
    std::atomic<bool> cursorOnce{false};
    e.sh->OnCursor = [&](const std::string&, int, int, bool) {
      if (c.held != Held::kCursor || cursorOnce.exchange(true)) return;
      cursorEntered.count_down();
      for (int i = 0; i < 200 && !cursorRelease.try_wait(); ++i) std::this_thread::sleep_for(10ms);
    };
    if (c.held == Held::kCursor) out->Release();
    e.screen->SetCursor({5, 5, true});
    e.sh->Start(e.ctx.get_token(), "a", out);
    if (c.held == Held::kSend) {
      ASSERT_TRUE(Eventually([&] { return out->entered.load(); }));
    } else {
      ASSERT_TRUE(Eventually([&] { return cursorEntered.try_wait(); }));
    }
    const auto t0 = std::chrono::steady_clock::now();
    c.retire(*e.sh, e.ctx.get_token());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 50ms);
    out->Release();
    cursorRelease.count_down();
    e.sh->Stop("a");
    e.sh->Settle();
    EXPECT_EQ(e.sh->Pipelines(), 0u);
    EXPECT_TRUE(noThreadLeft(threads));
    EXPECT_EQ(e.screen->OpenCapturers(), 0);
  }
}

// A display's capturers never overlap. A reconnect, a display switched away
// and back, and a viewer right after the last one left each retire a
// pipeline that is still sending (to a handle that waits, as a dead one
// does) and make a new one for the same display at once: the new pipeline
// opens its capturer once the old one has closed, so it duplicates the
// display instead of falling back to GDI.
TEST(Sharer, TwoCapturersOfADisplayNeverOpenAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> act;
    std::string viewer;  // the viewer of the new pipeline
  };
  const Case kCases[] = {
      {"reconnect", [](Engine& e) { e.sh->Start(e.ctx.get_token(), "a", e.Out("a2")); }, "a"},
      {"display switched away and back",
       [](Engine& e) {
         e.sh->SetDisplay("a", 1);
         e.sh->SetDisplay("a", 0);
       },
       "a"},
      {"a viewer right after the last one left",
       [](Engine& e) {
         e.sh->Stop("a");
         e.sh->Start(e.ctx.get_token(), "b", e.Out("b"));
       },
       "b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Engine e;
    e.screen->ExclusiveDuplication(true);
    auto held = std::make_shared<HeldVideoOut>();
    e.sh->Start(e.ctx.get_token(), "a", held);
    ASSERT_TRUE(Eventually([&] { return held->entered.load(); }));
    c.act(e);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(e.screen->MostOpen(0), 1);
    EXPECT_EQ(e.screen->Backends(0).size(), 1u) << "opened beside the retired pipeline's";
    held->Release();
    auto s = e.sh->subscription(c.viewer);
    ASSERT_TRUE(s);
    const int64_t before = s->framesSent.load();
    ASSERT_TRUE(Eventually([&] { return s->framesSent.load() > before + 3; }));
    EXPECT_EQ(e.screen->MostOpen(0), 1);
    EXPECT_EQ(e.screen->Backends(0), (std::vector<std::string>{"DXGI", "DXGI"}));
    EXPECT_EQ(e.log.Count("captura vía GDI"), 0);
  }
}

// The display is reserved as the wait for the old capturer ends, not when
// the new one is made: a pipeline retired while it makes its capturer (which
// takes a quarter of a second under Wine) still counts, so the pipeline after
// it waits for that capturer too instead of opening one beside it.
TEST(Sharer, APipelineRetiredWhileItOpensItsCapturerKeepsTheDisplay) {
  Engine e;
  e.screen->ExclusiveDuplication(true);
  testsupport::AtScopeEnd unhold([&] { e.screen->HoldNewCapturers(false); });
  auto held = std::make_shared<HeldVideoOut>();
  e.sh->Start(e.ctx.get_token(), "a", held);
  ASSERT_TRUE(Eventually([&] { return held->entered.load(); }));
  // A reconnect: the new pipeline waits for the old capturer, then makes its
  // own, held in the making.
  e.screen->HoldNewCapturers(true);
  e.sh->Start(e.ctx.get_token(), "a", e.Out("a2"));
  held->Release();
  ASSERT_TRUE(Eventually([&] { return e.screen->HeldNewCapturers() == 1; }));
  // Another reconnect retires it there and makes a third.
  e.sh->Start(e.ctx.get_token(), "a", e.Out("a3"));
  Eventually([&] { return e.screen->HeldNewCapturers() == 2; }, 300ms);
  e.screen->HoldNewCapturers(false);
  ASSERT_TRUE(Eventually([&] { return e.Out("a3")->Sent() > 3; }));
  EXPECT_EQ(e.screen->MostOpen(0), 1);
  EXPECT_EQ(e.screen->Backends(0), (std::vector<std::string>{"DXGI", "DXGI", "DXGI"}));
  EXPECT_EQ(e.log.Count("captura vía GDI"), 0);
}

// Moves the fake clock in small steps until pred holds (at most `limit` of
// fake time), each step once a task sleeps on the clock (or after a moment
// when none does), so that the time does not run ahead of the tasks.
template <class P>
bool Drive(base::FakeClock& clock, P pred, std::chrono::milliseconds limit = 20s) {
  for (auto t = 0ms; t < limit; t += 10ms) {
    if (pred()) return true;
    clock.WaitForSleepers(1, 50ms);
    if (pred()) return true;
    clock.Advance(10ms);
  }
  return pred();
}

// The wait for a retired pipeline's capturer is bounded: past it the new
// pipeline opens its own (on GDI, the display being taken), and returns to
// DXGI once the old capturer has closed.
TEST(Sharer, TheWaitForAnOldCapturerIsBoundedAndGDIGoesBackToDXGI) {
  Engine e(/*realClock=*/false);
  e.screen->ExclusiveDuplication(true);
  auto held = std::make_shared<HeldVideoOut>(60s);
  e.sh->Start(e.ctx.get_token(), "a", held);
  ASSERT_TRUE(Drive(e.fake, [&] { return held->entered.load(); }));
  const auto t0 = e.fake.Now();
  e.sh->Start(e.ctx.get_token(), "a", e.Out("a2"));
  ASSERT_TRUE(Drive(e.fake, [&] { return e.screen->Backends(0).size() == 2; }));
  EXPECT_GE(e.fake.Now() - t0, 2500ms);
  EXPECT_LT(e.fake.Now() - t0, 3s);
  EXPECT_EQ(e.screen->Backends(0)[1], "GDI");
  EXPECT_EQ(e.log.Count("pipeline pantalla 0: la captura anterior sigue abierta tras 2.5s; se abre otra"), 1);
  ASSERT_TRUE(Drive(e.fake, [&] { return e.Out("a2")->Sent() > 0; }));

  // Not while the old one is open: the new try would fail the same way.
  EXPECT_FALSE(Drive(e.fake, [&] { return e.screen->Backends(0).size() > 2; }, 8s));
  held->Release();
  ASSERT_TRUE(Drive(e.fake, [&] { return e.screen->Backends(0).size() == 3; }, 6s));
  EXPECT_EQ(e.screen->Backends(0)[2], "DXGI");
  EXPECT_TRUE(Drive(e.fake, [&] { return e.log.Count("pipeline pantalla 0: captura vía DXGI") == 2; }, 100ms));
  EXPECT_EQ(e.log.Count("pipeline pantalla 0: captura vía GDI"), 1);
  const size_t sent = e.Out("a2")->Sent();
  e.screen->Paint(0, 5);
  EXPECT_TRUE(Drive(e.fake, [&] { return e.Out("a2")->Sent() > sent; }));
}

// An injector whose calls wait at a gate, so that the test decides when the
// input task moves on.
class GatedInjector : public FakeInjector {
 public:
  base::Status MouseMoveAbs(int x, int y) override {
    gate();
    return FakeInjector::MouseMoveAbs(x, y);
  }
  base::Status Wheel(int steps) override {
    gate();
    return FakeInjector::Wheel(steps);
  }
  base::Status Key(int vk, bool down) override {
    gate();
    return FakeInjector::Key(vk, down);
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::atomic<int> waiting{0};

 private:
  void gate() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.wait(lock, [&] { return open; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

TEST(Sharer, QueuedInputIsBoundedPerPeerAndTakenInTurns) {
  auto gated = std::make_shared<GatedInjector>();
  Engine e(false, false, gated);
  const int64_t drops = Sharer::InputDrops();
  // The first event occupies the input task at the gate.
  const auto t0 = std::chrono::steady_clock::now();
  e.sh->Queue("a", input::Event{.t = "mm", .x = 1, .y = 1});
  ASSERT_TRUE(Eventually([&] { return gated->waiting.load() == 1; }));
  // A wheel counts one unit per step: two of half the budget fit, a third not.
  const int half = static_cast<int>(Sharer::kInputBudget / 2);
  e.sh->Queue("a", input::Event{.t = "wh", .w = half});
  e.sh->Queue("a", input::Event{.t = "wh", .w = -half});
  e.sh->Queue("a", input::Event{.t = "wh", .w = 1});
  // A flood of keys from a second peer: its budget is its own.
  for (int i = 0; i < 3 * Sharer::kInputBudget; ++i)
    e.sh->Queue("b", input::Event{.t = i % 2 ? "ku" : "kd", .k = 0xE8});
  e.sh->Queue("c", input::Event{.t = "mm", .x = 2, .y = 2});
  // Queuing never waited for the injection.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(Sharer::InputDrops() - drops, 1 + 2 * Sharer::kInputBudget);
  EXPECT_EQ(e.log.Count("input remoto de a descartado: cola llena"), 1);
  gated->Open();
  e.sh->Settle();
  const auto calls = e.inj->Calls();
  ASSERT_EQ(calls.size(), 1u + 2 + static_cast<size_t>(Sharer::kInputBudget) + 1);
  // Peers are served in turn: c's move does not wait behind b's flood.
  const std::vector<std::string> head(calls.begin(), calls.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{"move 1,1", "key 232 down", "move 2,2", "wheel " + std::to_string(half)}));
  EXPECT_EQ(calls.back(), "key 232 up");
}

TEST(Sharer, StopDropsThePeersQueuedInput) {
  auto gated = std::make_shared<GatedInjector>();
  Engine e(false, false, gated);
  e.sh->Queue("a", input::Event{.t = "mm", .x = 1, .y = 1});
  ASSERT_TRUE(Eventually([&] { return gated->waiting.load() == 1; }));
  for (int i = 0; i < 10; ++i) e.sh->Queue("a", input::Event{.t = "mm", .x = 2, .y = 2});
  e.sh->Queue("b", input::Event{.t = "mm", .x = 3, .y = 3});
  e.sh->Stop("a");
  gated->Open();
  e.sh->Settle();
  EXPECT_EQ(e.inj->Calls(), (std::vector<std::string>{"move 1,1", "move 3,3"}));
}

}  // namespace
}  // namespace talvo::share
