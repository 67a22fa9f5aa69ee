// The X11 back end: injection with XTest, the local-input monitor on XInput2
// raw events. Every X client's XTest input arrives from the same XTEST
// devices, so the monitor tells ours apart by matching what it sees against
// the injector's recent events, in order and by position.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace talvo::inject::internal {

// The X keysym of the key with this Windows virtual-key code on a US
// keyboard (the unshifted symbol); 0 for a code without one. Keys without a
// place in keypos.h are injected by this symbol.
uint32_t KeysymForVK(int vk);

// The X button of an input-event button (0 left, 1 right, 2 middle, 3 back,
// 4 forward); 0 for any other.
int XButtonFor(int button);

// The X buttons of the wheels: one click per notch.
inline constexpr int kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;
// Notches of one wheel call beyond this are dropped: each is two X events,
// and a turn that large only comes from a broken peer.
inline constexpr int kMaxWheelClicks = 1000;

// One raw event that an injection causes, as the monitor sees it. Motion
// carries the pointer position; buttons and keys their button or keycode.
struct Injected {
  enum Kind : uint8_t { kMotion, kButtonPress, kButtonRelease, kKeyPress, kKeyRelease };
  Kind kind = kMotion;
  int detail = 0;
  int x = 0, y = 0;
  bool operator==(const Injected&) const = default;
};

// Our injections not yet seen by the monitor, oldest first. Safe for the
// injector and the monitor at once.
class RecentInjections {
 public:
  explicit RecentInjections(base::Clock& clock, std::chrono::milliseconds ttl = std::chrono::seconds(2),
                            size_t capacity = 65536)
      : clock_(clock), ttl_(ttl), capacity_(capacity) {}

  void Add(const Injected& e);
  // True when `e` is one of ours. The entry and every older one are taken
  // off (the X server answers our requests in order, so an older one that
  // has not been seen caused no event). Entries older than the lifetime are
  // forgotten. A motion compares only the axes it carries.
  bool TakeIfOurs(const Injected& e, bool hasX = true, bool hasY = true);
  size_t size();

 private:
  struct Entry {
    base::Clock::TimePoint at;
    Injected ev;
  };
  void dropExpiredLocked(base::Clock::TimePoint now);

  base::Clock& clock_;
  const std::chrono::milliseconds ttl_;
  const size_t capacity_;
  std::mutex mu_;
  std::deque<Entry> pending_;
};

// Injects through a connection of its own to one X display.
class X11Injector {
 public:
  // `display` nullptr means $DISPLAY. `log` (may be null) receives every event sent.
  static base::Result<std::unique_ptr<X11Injector>> Open(const char* display, RecentInjections* log,
                                                        base::Clock& clock = base::SystemClock());
  ~X11Injector();

  base::Status MouseMoveAbs(int x, int y);
  base::Status MouseButtonAt(int x, int y, int button, bool down);
  base::Status Wheel(int steps);
  base::Status WheelH(int steps);
  base::Status Key(int vk, bool down);
  // True once the connection to the display is lost.
  bool Broken() const;

  struct Impl;

 private:
  explicit X11Injector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Watches the raw input of every device of one X display on a thread of its
// own and calls `onLocal` there for each event that is not one of `ours`.
class X11Monitor {
 public:
  static base::Result<std::unique_ptr<X11Monitor>> Start(const char* display, RecentInjections& ours,
                                                        std::function<void()> onLocal);
  // Stops the thread and closes the connection.
  ~X11Monitor();

  struct Impl;

 private:
  explicit X11Monitor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::inject::internal
