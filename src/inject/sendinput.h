// The SendInput injector: Windows input records, the virtual-screen and
// scan-code caches, and the operations of inject.h built on them. The system
// calls come through WinInput, so the record arithmetic is exercised on every
// platform; inject_win.cpp supplies the real calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace talvo::inject::internal {

// The mouse part of an input record, laid out as MOUSEINPUT on 64-bit Windows.
struct MouseRecord {
  int32_t dx = 0;
  int32_t dy = 0;
  uint32_t mouseData = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
  uint64_t dwExtraInfo = 0;
};

// The keyboard part, laid out as KEYBDINPUT.
struct KeyRecord {
  uint16_t wVk = 0;
  uint16_t wScan = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
  uint64_t dwExtraInfo = 0;
};

// One input record, laid out as INPUT: type, 4 bytes of alignment, 32 bytes
// of mouse or keyboard part.
struct RawInput {
  uint32_t type = 0;
  union {
    MouseRecord mi;
    KeyRecord ki;
  };
  RawInput() : mi() {}
};

static_assert(sizeof(MouseRecord) == 32 && offsetof(MouseRecord, dwExtraInfo) == 24);
static_assert(sizeof(KeyRecord) == 24 && offsetof(KeyRecord, dwExtraInfo) == 16);
static_assert(sizeof(RawInput) == 40 && offsetof(RawInput, mi) == 8);

inline constexpr uint32_t inputMouse = 0;
inline constexpr uint32_t inputKeyboard = 1;

inline constexpr uint32_t mouseeventfMove = 0x0001;
inline constexpr uint32_t mouseeventfLeftDown = 0x0002;
inline constexpr uint32_t mouseeventfLeftUp = 0x0004;
inline constexpr uint32_t mouseeventfRightDown = 0x0008;
inline constexpr uint32_t mouseeventfRightUp = 0x0010;
inline constexpr uint32_t mouseeventfMiddleDown = 0x0020;
inline constexpr uint32_t mouseeventfMiddleUp = 0x0040;
inline constexpr uint32_t mouseeventfXDown = 0x0080;
inline constexpr uint32_t mouseeventfXUp = 0x0100;
inline constexpr uint32_t mouseeventfWheel = 0x0800;
inline constexpr uint32_t mouseeventfHWheel = 0x1000;
inline constexpr uint32_t mouseeventfVirtualDesk = 0x4000;
inline constexpr uint32_t mouseeventfAbsolute = 0x8000;
inline constexpr uint32_t xbutton1 = 1;
inline constexpr uint32_t xbutton2 = 2;
inline constexpr uint32_t keyeventfExtendedKey = 1;
inline constexpr uint32_t keyeventfKeyUp = 2;
inline constexpr uint32_t keyeventfScanCode = 8;
inline constexpr uint32_t mapvkVscToVkEx = 3;
inline constexpr uint32_t mapvkVkToVscEx = 4;
inline constexpr int32_t wheelDelta = 120;
inline constexpr int smXVirtualScreen = 76;
inline constexpr int smYVirtualScreen = 77;
inline constexpr int smCXVirtualScreen = 78;
inline constexpr int smCYVirtualScreen = 79;
inline constexpr int whKeyboardLL = 13;
inline constexpr int whMouseLL = 14;
inline constexpr uint32_t llmhfInjected = 0x01;
inline constexpr uint32_t llkhfInjected = 0x10;

// The marker in dwExtraInfo of every event this program injects ("TALVOINJ").
inline constexpr uint64_t injTag = 0x54414C564F494E4AULL;

// How long the virtual-screen metrics are trusted.
inline constexpr std::chrono::seconds vsTTL{2};

// Virtual-key codes whose keys are extended keys whatever their scan code says.
bool IsExtendedVK(int vk);

// The absolute coordinate of pixel `p` on an axis starting at `origin` with
// `extent` pixels: the first pixel gives 0, the last 65535; points outside
// give values outside 0..65535, as they are.
int32_t AbsoluteCoord(int64_t p, int64_t origin, int64_t extent);

// Down and up flags and mouseData of a button; nullopt for a button outside 0..4.
struct ButtonFlags {
  uint32_t down;
  uint32_t up;
  uint32_t data;
};
std::optional<ButtonFlags> buttonFlag(int button);

// mouseData of a wheel turn of `steps` notches. Turns too large for 32 bits
// stop at the largest whole number of notches that fits, in their direction.
int32_t WheelData(int steps);

// The hook rule: an event the hooks see counts as local input when the hook
// code is not negative, it lacks our marker and the system did not flag it
// injected (by us or any other program).
bool IsLocalEvent(int code, uint64_t extraInfo, uint32_t flags, uint32_t injectedFlag);

// What the injector needs from the system.
class WinInput {
 public:
  virtual ~WinInput() = default;
  virtual int SystemMetric(int index) = 0;
  virtual uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) = 0;
  // Inserts the records into the input stream; returns how many it inserted.
  virtual uint32_t SendInput(std::span<RawInput> records) = 0;
  // The text of the system's last error, read right after a failed call.
  virtual std::string LastErrorText() = 0;
};

class SendInputInjector {
 public:
  SendInputInjector(WinInput& sys, base::Clock& clock) : sys_(sys), clock_(clock) {}

  base::Status MouseMoveAbs(int x, int y);
  base::Status MouseButtonAt(int x, int y, int button, bool down);
  base::Status Wheel(int steps);
  base::Status WheelH(int steps);
  // A key with a place on a US keyboard (keypos.h) goes by its scan code,
  // with the code the host's layout gives that key; any other by its
  // virtual-key code, with the scan code the system maps it to.
  base::Status Key(int vk, bool down);

  struct VirtualScreen {
    int x, y, cx, cy;
  };
  // The virtual screen, read again from the system when older than vsTTL.
  base::Result<VirtualScreen> virtualScreen();
  // The absolute move record for the virtual-screen pixel (x, y).
  base::Result<RawInput> mouseMoveInput(int x, int y);
  // The scan code of a virtual key and whether it is an extended key.
  std::pair<uint16_t, bool> scanFromVK(int vk);

 private:
  base::Status sendInput(RawInput rec);
  base::Status wheel(int steps, uint32_t flag);

  WinInput& sys_;
  base::Clock& clock_;

  std::mutex vsMu_;
  int vsX_ = 0, vsY_ = 0, vsCX_ = 0, vsCY_ = 0;
  std::optional<base::Clock::TimePoint> vsAt_;

  std::mutex scanMu_;
  bool scanInit_ = false;
  std::array<uint16_t, 256> scanCache_{};
};

}  // namespace talvo::inject::internal
