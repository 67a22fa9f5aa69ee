// Cost of injecting input through the X11 back end on a private Xvfb: one
// move, one click, one key press, one wheel notch, and a busy tick's batch of
// 20 events timed until the last one has reached a window of another client
// (a 120 Hz tick is 8.3 ms). With the local-input monitor running and
// matching every event, as in a session; local_seen counts our own events
// that it took for local input (it must stay 0).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "inject/x11.h"
#include "tests/support/xvfb.h"

namespace talvo::inject::internal {
namespace {

struct Env {
  testsupport::Xvfb server;
  RecentInjections recent{base::SystemClock()};
  std::unique_ptr<X11Injector> inj;
  std::unique_ptr<X11Monitor> monitor;
  Display* d = nullptr;
  unsigned long w = 0;
  int local = 0;

  Env() {
    if (server.Display().empty()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      std::exit(1);
    }
    auto i = X11Injector::Open(server.Display().c_str(), &recent);
    auto m = X11Monitor::Start(server.Display().c_str(), recent, [this] { ++local; });
    if (!i || !m) {
      std::fprintf(stderr, "no injector or monitor\n");
      std::exit(1);
    }
    inj = std::move(*i);
    monitor = std::move(*m);
    d = XOpenDisplay(server.Display().c_str());
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 800, 600, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, w);
    XSync(d, False);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }

  // Reads the window's events until a release of `keycode` arrives.
  void waitKeyRelease(unsigned keycode) {
    XEvent ev;
    for (;;) {
      XNextEvent(d, &ev);
      if (ev.type == KeyRelease && ev.xkey.keycode == keycode) return;
    }
  }
  void drain() {
    XSync(d, False);
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
  }
};

Env& env() {
  static Env e;
  return e;
}

void BM_Move(benchmark::State& st) {
  auto& e = env();
  int i = 0;
  for (auto _ : st) {
    ++i;
    benchmark::DoNotOptimize(e.inj->MouseMoveAbs(100 + (i & 255), 100 + (i & 127)));
  }
  e.drain();
}
BENCHMARK(BM_Move)->Unit(benchmark::kMicrosecond);

void BM_Click(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) {
    benchmark::DoNotOptimize(e.inj->MouseButtonAt(400, 300, 0, true));
    benchmark::DoNotOptimize(e.inj->MouseButtonAt(400, 300, 0, false));
  }
  e.drain();
}
BENCHMARK(BM_Click)->Unit(benchmark::kMicrosecond);

void BM_KeyPress(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) {
    benchmark::DoNotOptimize(e.inj->Key(65, true));
    benchmark::DoNotOptimize(e.inj->Key(65, false));
  }
  e.drain();
}
BENCHMARK(BM_KeyPress)->Unit(benchmark::kMicrosecond);

void BM_WheelNotch(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) benchmark::DoNotOptimize(e.inj->Wheel(1));
  e.drain();
}
BENCHMARK(BM_WheelNotch)->Unit(benchmark::kMicrosecond);

// 20 events of a busy tick: 12 moves, a click (2), a wheel notch, two keys
// (4), and the last key's release timed until the window has it.
void BM_TickBatch20Delivered(benchmark::State& st) {
  auto& e = env();
  e.drain();
  const unsigned kcZ = XKeysymToKeycode(e.d, 'z');
  int i = 0;
  for (auto _ : st) {
    for (int m = 0; m < 12; ++m) (void)e.inj->MouseMoveAbs(50 + m * 7 + (i & 15), 60 + m * 3);
    (void)e.inj->MouseButtonAt(200, 200, 0, true);
    (void)e.inj->MouseButtonAt(200, 200, 0, false);
    (void)e.inj->Wheel(1);
    (void)e.inj->Key(65, true);
    (void)e.inj->Key(65, false);
    (void)e.inj->Key(90, true);
    (void)e.inj->Key(90, false);
    e.waitKeyRelease(kcZ);
    ++i;
  }
  st.counters["local_seen"] = e.local;
}
BENCHMARK(BM_TickBatch20Delivered)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvo::inject::internal
