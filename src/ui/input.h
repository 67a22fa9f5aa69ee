// Input state of one game-loop tick: cursor, mouse buttons, wheel, keys,
// typed text and dropped files, as the window saw them up to that tick.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/image.h"

namespace talvo::ui {

// Physical keys, named after their place on a US keyboard.
enum class Key : uint8_t {
  Unknown = 0,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  ArrowLeft, ArrowUp, ArrowRight, ArrowDown,
  Home, End, PageUp, PageDown, Insert, Delete,
  Space, Enter, Backspace, Tab, Escape, CapsLock,
  ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, MetaLeft, MetaRight,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Comma, Period, Slash, Semicolon, Quote, BracketLeft, BracketRight, Backslash, Minus, Equal, Backquote,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEnter, NumpadEqual,
  NumLock, ScrollLock, Pause, PrintScreen, ContextMenu, IntlBackslash,
  Count
};

enum class MouseButton : uint8_t { Left = 0, Right, Middle, Back, Forward, Count };

class Input {
 public:
  static constexpr int kKeys = static_cast<int>(Key::Count);
  static constexpr int kButtons = static_cast<int>(MouseButton::Count);

  // Cursor position in the drawing surface's pixels (fractions kept).
  float CursorX() const { return cursor_x; }
  float CursorY() const { return cursor_y; }
  // The cursor position truncated to whole pixels.
  base::Point Cursor() const { return {static_cast<int>(cursor_x), static_cast<int>(cursor_y)}; }

  bool Held(MouseButton b) const { return button_held[idx(b)]; }
  // Went down (or up) during this tick; a press and release within one tick
  // report both.
  bool Pressed(MouseButton b) const { return button_pressed[idx(b)]; }
  bool Released(MouseButton b) const { return button_released[idx(b)]; }

  // Wheel movement of this tick (positive: up / right), in wheel steps.
  float WheelX() const { return wheel_x; }
  float WheelY() const { return wheel_y; }

  bool KeyHeld(Key k) const { return key_ticks[idx(k)] > 0; }
  bool KeyPressed(Key k) const;
  bool KeyReleased(Key k) const;
  // Ticks the key has been held, this tick included; 0 when it is up.
  int KeyHeldTicks(Key k) const { return key_ticks[idx(k)]; }
  bool Ctrl() const { return KeyHeld(Key::ControlLeft) || KeyHeld(Key::ControlRight); }
  bool Shift() const { return KeyHeld(Key::ShiftLeft) || KeyHeld(Key::ShiftRight); }
  bool Alt() const { return KeyHeld(Key::AltLeft) || KeyHeld(Key::AltRight); }
  bool Meta() const { return KeyHeld(Key::MetaLeft) || KeyHeld(Key::MetaRight); }

  // Keys that went down / up during this tick, in the order they did.
  std::vector<Key> pressed;
  std::vector<Key> released;
  // Both in one list, in the order they came: a key pressed twice in a tick,
  // or let go and pressed again, keeps its order against the others.
  struct KeyChange {
    Key key;
    bool down;
  };
  std::vector<KeyChange> keys;
  // Text typed during this tick (UTF-8).
  std::string typed;
  // Files dropped on the window during this tick (paths, UTF-8).
  std::vector<std::string> dropped;
  // The window has the keyboard focus.
  bool focused = true;

  float cursor_x = 0;
  float cursor_y = 0;
  float wheel_x = 0;
  float wheel_y = 0;
  std::array<bool, kButtons> button_held{};
  std::array<bool, kButtons> button_pressed{};
  std::array<bool, kButtons> button_released{};
  std::array<int, kKeys> key_ticks{};

 private:
  template <class E>
  static constexpr int idx(E e) { return static_cast<int>(e); }
};

}  // namespace talvo::ui
