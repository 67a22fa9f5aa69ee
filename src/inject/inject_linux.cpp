// The X11 back end of inject.h: one injector connection and one monitor for
// the display in $DISPLAY.
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "inject/inject.h"
#include "inject/local_input.h"
#include "inject/x11.h"

namespace talvo::inject {

namespace {

internal::RecentInjections& recent() {
  static internal::RecentInjections r(base::SystemClock());
  return r;
}

// Runs `op` on the process's injector, opening it (again, after the display
// was lost) when needed.
template <class Op>
base::Status withInjector(Op op) {
  static std::mutex mu;
  static std::shared_ptr<internal::X11Injector> inj;
  std::shared_ptr<internal::X11Injector> p;
  {
    std::lock_guard lock(mu);
    if (inj && inj->Broken()) inj.reset();
    if (!inj) {
      auto opened = internal::X11Injector::Open(nullptr, &recent());
      if (!opened) return base::Fail(opened.error());
      inj = std::move(*opened);
    }
    p = inj;
  }
  return op(*p);
}

}  // namespace

base::Status MouseMoveAbs(int x, int y) {
  return withInjector([&](internal::X11Injector& i) { return i.MouseMoveAbs(x, y); });
}
base::Status MouseButtonAt(int x, int y, int button, bool down) {
  return withInjector([&](internal::X11Injector& i) { return i.MouseButtonAt(x, y, button, down); });
}
base::Status Wheel(int steps) {
  return withInjector([&](internal::X11Injector& i) { return i.Wheel(steps); });
}
base::Status WheelH(int steps) {
  return withInjector([&](internal::X11Injector& i) { return i.WheelH(steps); });
}
base::Status Key(int vk, bool down) {
  return withInjector([&](internal::X11Injector& i) { return i.Key(vk, down); });
}

void StartLocalInputMonitor() {
  static std::once_flag monitorOnce;
  std::call_once(monitorOnce, [] {
    // Without a display (or XInput 2.1) no local input is ever noted.
    auto m = internal::X11Monitor::Start(nullptr, recent(), [] { internal::NoteLocalInput(); });
    if (m) (void)m->release();  // runs until the process ends
  });
}

}  // namespace talvo::inject
