// The window layer's key names back to the scancodes of the key map.
#include <SDL2/SDL_scancode.h>

#include <array>

#include "keymap/keymap.h"
#include "ui/input.h"

namespace talvo::keymap {
namespace {

using ui::Key;

// Builds the table from window-layer key to scancode, with 0 for a key that isn't listed. It fills
// 118 slots, 18 more than the key map has codes for: F13 to F24 and six named keys such as Pause
// get a scancode here, and vkForKey then turns it into 0.
std::array<int, ui::Input::kKeys> build() {
  std::array<int, ui::Input::kKeys> t{};
  // Maps n keys in a row, so both enumerations must number them consecutively: with first A and sc
  // SDL_SCANCODE_A, i = 2 pairs Key::C with SDL_SCANCODE_C.
  auto run = [&](Key first, int n, int sc) {
    for (int i = 0; i < n; ++i) t[static_cast<int>(first) + i] = sc + i;
  };
  run(Key::A, 26, SDL_SCANCODE_A);
  // Set apart from the run because SDL places 0 after 9, not before 1.
  t[static_cast<int>(Key::Digit0)] = SDL_SCANCODE_0;
  run(Key::Digit1, 9, SDL_SCANCODE_1);
  run(Key::F1, 12, SDL_SCANCODE_F1);
  // A run of its own, since SDL's scancodes for F13 to F24 don't follow directly on F12.
  run(Key::F13, 12, SDL_SCANCODE_F13);
  t[static_cast<int>(Key::Numpad0)] = SDL_SCANCODE_KP_0;
  run(Key::Numpad1, 9, SDL_SCANCODE_KP_1);
  const std::pair<Key, SDL_Scancode> named[] = {
      {Key::ArrowLeft, SDL_SCANCODE_LEFT},         {Key::ArrowUp, SDL_SCANCODE_UP},
      {Key::ArrowRight, SDL_SCANCODE_RIGHT},       {Key::ArrowDown, SDL_SCANCODE_DOWN},
      {Key::Home, SDL_SCANCODE_HOME},              {Key::End, SDL_SCANCODE_END},
      {Key::PageUp, SDL_SCANCODE_PAGEUP},          {Key::PageDown, SDL_SCANCODE_PAGEDOWN},
      {Key::Insert, SDL_SCANCODE_INSERT},          {Key::Delete, SDL_SCANCODE_DELETE},
      {Key::Space, SDL_SCANCODE_SPACE},            {Key::Enter, SDL_SCANCODE_RETURN},
      {Key::Backspace, SDL_SCANCODE_BACKSPACE},    {Key::Tab, SDL_SCANCODE_TAB},
      {Key::Escape, SDL_SCANCODE_ESCAPE},          {Key::CapsLock, SDL_SCANCODE_CAPSLOCK},
      {Key::ShiftLeft, SDL_SCANCODE_LSHIFT},       {Key::ShiftRight, SDL_SCANCODE_RSHIFT},
      {Key::ControlLeft, SDL_SCANCODE_LCTRL},      {Key::ControlRight, SDL_SCANCODE_RCTRL},
      {Key::AltLeft, SDL_SCANCODE_LALT},           {Key::AltRight, SDL_SCANCODE_RALT},
      {Key::MetaLeft, SDL_SCANCODE_LGUI},          {Key::MetaRight, SDL_SCANCODE_RGUI},
      {Key::Comma, SDL_SCANCODE_COMMA},            {Key::Period, SDL_SCANCODE_PERIOD},
      {Key::Slash, SDL_SCANCODE_SLASH},            {Key::Semicolon, SDL_SCANCODE_SEMICOLON},
      {Key::Quote, SDL_SCANCODE_APOSTROPHE},       {Key::BracketLeft, SDL_SCANCODE_LEFTBRACKET},
      {Key::BracketRight, SDL_SCANCODE_RIGHTBRACKET}, {Key::Backslash, SDL_SCANCODE_BACKSLASH},
      {Key::Minus, SDL_SCANCODE_MINUS},            {Key::Equal, SDL_SCANCODE_EQUALS},
      {Key::Backquote, SDL_SCANCODE_GRAVE},        {Key::NumpadAdd, SDL_SCANCODE_KP_PLUS},
      {Key::NumpadSubtract, SDL_SCANCODE_KP_MINUS}, {Key::NumpadMultiply, SDL_SCANCODE_KP_MULTIPLY},
      {Key::NumpadDivide, SDL_SCANCODE_KP_DIVIDE}, {Key::NumpadDecimal, SDL_SCANCODE_KP_PERIOD},
      {Key::NumpadEnter, SDL_SCANCODE_KP_ENTER},   {Key::NumpadEqual, SDL_SCANCODE_KP_EQUALS},
      {Key::NumLock, SDL_SCANCODE_NUMLOCKCLEAR},   {Key::ScrollLock, SDL_SCANCODE_SCROLLLOCK},
      {Key::Pause, SDL_SCANCODE_PAUSE},            {Key::PrintScreen, SDL_SCANCODE_PRINTSCREEN},
      {Key::ContextMenu, SDL_SCANCODE_APPLICATION}, {Key::IntlBackslash, SDL_SCANCODE_NONUSBACKSLASH},
  };
  // The names pair keys by position on the board, so Quote goes to APOSTROPHE and Meta to GUI.
  for (const auto& [k, sc] : named) t[static_cast<int>(k)] = sc;
  return t;
}

}  // namespace

// The return type is qualified because plain Key is ambiguous here: the using declaration above
// also brings in ui::Key.
keymap::Key scancodeOf(ui::Key key) {
  static const auto t = build();
  const int i = static_cast<int>(key);
  // 0 is SDL_SCANCODE_UNKNOWN, for which vkForKey in turn gives 0.
  if (i < 0 || i >= ui::Input::kKeys) return 0;
  return t[i];
}

}  // namespace talvo::keymap
