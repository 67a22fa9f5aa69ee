/*
 * Turns pointer, button, wheel and key requests into Windows input records and hands them to the
 * system through WinInput. Moves are scaled by cached virtual-screen metrics; keys take their
 * place from the US key table, or else a cached scan code from the system. Both caches fill on
 * first use, each under its own mutex. Every record carries injTag, by which IsLocalEvent tells
 * the program's own events from a person's.
 */
#include "inject/sendinput.h"

#include <array>
#include <limits>

#include "base/format.h"
#include "inject/keypos.h"

namespace talvo::inject::internal {

namespace {

// Page Up, Page Down, End, Home, the arrows, Print Screen, Insert, Delete,
// both Windows keys, numeric-pad divide, Num Lock, right Control, right Alt.
constexpr std::array<bool, 256> kExtendedVK = [] {
  std::array<bool, 256> t{};
  for (int vk = 33; vk <= 40; ++vk) t[vk] = true;
  for (int vk : {44, 45, 46, 91, 92, 111, 144, 163, 165}) t[vk] = true;
  return t;
}();

}  // namespace

bool IsExtendedVK(int vk) { return vk >= 0 && vk < 256 && kExtendedVK[vk]; }

int32_t AbsoluteCoord(int64_t p, int64_t origin, int64_t extent) {
  // An extent of 1 would divide by zero; virtualScreen refuses such sizes before mouseMoveInput
  // gets here. With origin -1920 and extent 3840, pixel 0 gives 1920 * 65535 / 3839 = 32776, the
  // fraction dropped.
  return static_cast<int32_t>((p - origin) * 65535 / (extent - 1));
}

std::optional<ButtonFlags> buttonFlag(int button) {
  switch (button) {
    case 0: return ButtonFlags{mouseeventfLeftDown, mouseeventfLeftUp, 0};
    case 1: return ButtonFlags{mouseeventfRightDown, mouseeventfRightUp, 0};
    case 2: return ButtonFlags{mouseeventfMiddleDown, mouseeventfMiddleUp, 0};
    case 3: return ButtonFlags{mouseeventfXDown, mouseeventfXUp, xbutton1};
    case 4: return ButtonFlags{mouseeventfXDown, mouseeventfXUp, xbutton2};
  }
  return std::nullopt;
}

int32_t WheelData(int steps) {
  // 17895697 notches, which make 2147483640; one more would overflow 32 bits.
  constexpr int64_t kMaxSteps = std::numeric_limits<int32_t>::max() / wheelDelta;
  int64_t s = steps;
  if (s > kMaxSteps) s = kMaxSteps;
  if (s < -kMaxSteps) s = -kMaxSteps;
  return static_cast<int32_t>(s * wheelDelta);
}

bool IsLocalEvent(int code, uint64_t extraInfo, uint32_t flags, uint32_t injectedFlag) {
  // Either the marker or the injected flag alone is enough to reject an event.
  return code >= 0 && extraInfo != injTag && (flags & injectedFlag) == 0;
}

base::Result<SendInputInjector::VirtualScreen> SendInputInjector::virtualScreen() {
  // Held through the copy below, so the four values come from the same reading.
  std::lock_guard lock(vsMu_);
  auto now = clock_.Now();
  if (!vsAt_ || now - *vsAt_ > vsTTL) {
    vsX_ = sys_.SystemMetric(smXVirtualScreen);
    vsY_ = sys_.SystemMetric(smYVirtualScreen);
    vsCX_ = sys_.SystemMetric(smCXVirtualScreen);
    vsCY_ = sys_.SystemMetric(smCYVirtualScreen);
    vsAt_ = now;
  }
  // Sizes that fail here stay cached like good ones, so calls keep failing until vsTTL has passed
  // and the system is asked again.
  if (vsCX_ <= 1 || vsCY_ <= 1) return base::Fail("dimensiones de escritorio virtual inválidas");
  return VirtualScreen{vsX_, vsY_, vsCX_, vsCY_};
}

base::Result<RawInput> SendInputInjector::mouseMoveInput(int x, int y) {
  auto vs = virtualScreen();
  if (!vs) return base::Fail(vs.error());
  RawInput rec;
  rec.type = inputMouse;
  rec.mi.dx = AbsoluteCoord(x, vs->x, vs->cx);
  rec.mi.dy = AbsoluteCoord(y, vs->y, vs->cy);
  rec.mi.flags = mouseeventfMove | mouseeventfVirtualDesk | mouseeventfAbsolute;
  rec.mi.dwExtraInfo = injTag;
  return rec;
}

std::pair<uint16_t, bool> SendInputInjector::scanFromVK(int vk) {
  if (vk < 0 || vk > 255) return {0, false};
  uint16_t entry;
  {
    std::lock_guard lock(scanMu_);
    if (!scanInit_) {
      // 0xFFFF marks a code not asked for yet. An answer of 0, no scan code, is kept as a real
      // answer.
      scanCache_.fill(0xFFFF);
      scanInit_ = true;
    }
    if (scanCache_[vk] == 0xFFFF)
      scanCache_[vk] = static_cast<uint16_t>(sys_.MapVirtualKey(static_cast<uint32_t>(vk), mapvkVkToVscEx) & 0xFFFF);
    entry = scanCache_[vk];
  }
  uint16_t high = entry >> 8;
  // The high byte holds the prefix: 0xE05B gives scan code 0x5B, extended. The fixed set covers
  // answers that come without one.
  bool extended = high == 0xE0 || high == 0xE1 || IsExtendedVK(vk);
  return {static_cast<uint16_t>(entry & 0xFF), extended};
}

base::Status SendInputInjector::sendInput(RawInput rec) {
  uint32_t n = sys_.SendInput(std::span<RawInput>(&rec, 1));
  if (n != 1) return base::Fail(base::Errorf("SendInput devolvió %d: %v", n, sys_.LastErrorText()));
  return {};
}

base::Status SendInputInjector::MouseMoveAbs(int x, int y) {
  auto rec = mouseMoveInput(x, y);
  if (!rec) return base::Fail(rec.error());
  return sendInput(*rec);
}

base::Status SendInputInjector::MouseButtonAt(int x, int y, int button, bool down) {
  auto bf = buttonFlag(button);
  // Checked before anything is sent, so an unknown button does not move the pointer.
  if (!bf) return base::Fail(base::Errorf("botón desconocido: %d", button));
  auto move = mouseMoveInput(x, y);
  if (!move) return base::Fail(move.error());
  // Both records go in one SendInput call, so no other input can come between the move and the
  // button.
  std::array<RawInput, 2> recs{*move, RawInput()};
  recs[1].type = inputMouse;
  recs[1].mi.mouseData = bf->data;
  recs[1].mi.flags = down ? bf->down : bf->up;
  recs[1].mi.dwExtraInfo = injTag;
  uint32_t n = sys_.SendInput(recs);
  // A count of 1 means the pointer moved but the button event was not inserted.
  if (n != 2) return base::Fail(base::Errorf("SendInput inyectó %d de 2: %v", n, sys_.LastErrorText()));
  return {};
}

base::Status SendInputInjector::wheel(int steps, uint32_t flag) {
  RawInput rec;
  rec.type = inputMouse;
  // A negative turn travels as two's complement: -2 steps give -240, stored as 0xFFFFFF10.
  rec.mi.mouseData = static_cast<uint32_t>(WheelData(steps));
  rec.mi.flags = flag;
  rec.mi.dwExtraInfo = injTag;
  return sendInput(rec);
}

base::Status SendInputInjector::Wheel(int steps) { return wheel(steps, mouseeventfWheel); }
base::Status SendInputInjector::WheelH(int steps) { return wheel(steps, mouseeventfHWheel); }

base::Status SendInputInjector::Key(int vk, bool down) {
  // A code beyond 16 bits would reach the system as another key's code.
  if (vk < 0 || vk > 0xFFFF) return base::Fail(base::Errorf("tecla desconocida: %d", vk));
  RawInput rec;
  rec.type = inputKeyboard;
  rec.ki = KeyRecord{};
  rec.ki.dwExtraInfo = injTag;
  uint32_t flags = down ? 0 : keyeventfKeyUp;
  if (auto pos = UsKeyPosition(vk)) {
    // The key at the code's place on a US keyboard: the host's layout gives
    // its character, as for a person pressing that key. The system takes the
    // key from the scan code alone; wVk goes along for systems that read it
    // all the same (Wine): the code this layout gives a letter, digit or
    // punctuation key, the peer's own for the keys alike on every layout.
    rec.ki.wVk = static_cast<uint16_t>(vk);
    if (IsLayoutVK(vk)) {
      // The prefix goes in the high byte, the form this mapping expects. For 'Q' the scan code is
      // 0x10, which a French AZERTY host maps to 'A', so wVk becomes 'A'.
      const uint32_t scanEx = pos->scan | (pos->extended ? 0xE000u : 0u);
      rec.ki.wVk = static_cast<uint16_t>(sys_.MapVirtualKey(scanEx, mapvkVscToVkEx) & 0xFFFF);
    }
    rec.ki.wScan = pos->scan;
    flags |= keyeventfScanCode | (pos->extended ? keyeventfExtendedKey : 0);
  } else {
    rec.ki.wVk = static_cast<uint16_t>(vk);
    // Without the scan-code flag the system goes by wVk. Codes above 255 also come this way and
    // get scan code 0.
    auto [scan, extended] = scanFromVK(vk);
    rec.ki.wScan = scan;
    flags |= extended ? keyeventfExtendedKey : 0;
  }
  rec.ki.flags = flags;
  return sendInput(rec);
}

}  // namespace talvo::inject::internal
