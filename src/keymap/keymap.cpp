/*
 * Translates SDL scancodes to Windows virtual-key codes through a table indexed by scancode. The
 * table is built once, on the first lookup, from four regular runs and a list of single keys; a
 * slot nobody filled stays 0, which means the key has no code. The two predicates work on numbers
 * alone and don't consult the table.
 */
#include "keymap/keymap.h"

#include <SDL2/SDL_scancode.h>

#include <array>
#include <utility>

namespace talvo::keymap {
namespace {

// Scancodes are below SDL_NUM_SCANCODES (512); the table is indexed by them.
struct Table {
  // Value-initialised, so each scancode starts at 0, "not forwarded".
  std::array<int, SDL_NUM_SCANCODES> vk{};

  void put(SDL_Scancode sc, int code) { vk[sc] = code; }
};

Table build() {
  Table t;
  // Works because SDL numbers A to Z consecutively, as ASCII does, and the virtual-key codes of
  // letters are the capitals: C is A + 2, giving 67.
  for (int i = 0; i < 26; ++i) t.put(static_cast<SDL_Scancode>(SDL_SCANCODE_A + i), 'A' + i);
  // SDL orders the main-block digits 1..9, 0.
  for (int i = 0; i < 9; ++i) t.put(static_cast<SDL_Scancode>(SDL_SCANCODE_1 + i), '1' + i);
  t.put(SDL_SCANCODE_0, '0');
  // F1 is 112, so F12 ends at 123.
  for (int i = 0; i < 12; ++i) t.put(static_cast<SDL_Scancode>(SDL_SCANCODE_F1 + i), 112 + i);
  // SDL orders the numeric pad 1..9, 0.
  for (int i = 0; i < 9; ++i) t.put(static_cast<SDL_Scancode>(SDL_SCANCODE_KP_1 + i), 97 + i);
  t.put(SDL_SCANCODE_KP_0, 96);

  const std::pair<SDL_Scancode, int> named[] = {
      {SDL_SCANCODE_LEFT, 37},         {SDL_SCANCODE_UP, 38},
      {SDL_SCANCODE_RIGHT, 39},        {SDL_SCANCODE_DOWN, 40},
      {SDL_SCANCODE_HOME, 36},         {SDL_SCANCODE_END, 35},
      {SDL_SCANCODE_PAGEUP, 33},       {SDL_SCANCODE_PAGEDOWN, 34},
      {SDL_SCANCODE_INSERT, 45},       {SDL_SCANCODE_DELETE, 46},
      {SDL_SCANCODE_SPACE, 32},        {SDL_SCANCODE_RETURN, 13},
      {SDL_SCANCODE_BACKSPACE, 8},     {SDL_SCANCODE_TAB, 9},
      {SDL_SCANCODE_ESCAPE, 27},       {SDL_SCANCODE_CAPSLOCK, 20},
      {SDL_SCANCODE_LSHIFT, 160},      {SDL_SCANCODE_RSHIFT, 161},
      {SDL_SCANCODE_LCTRL, 162},       {SDL_SCANCODE_RCTRL, 163},
      {SDL_SCANCODE_LALT, 164},        {SDL_SCANCODE_RALT, 165},
      {SDL_SCANCODE_LGUI, 91},         {SDL_SCANCODE_RGUI, 92},
      {SDL_SCANCODE_COMMA, 188},       {SDL_SCANCODE_PERIOD, 190},
      {SDL_SCANCODE_SLASH, 191},       {SDL_SCANCODE_SEMICOLON, 186},
      {SDL_SCANCODE_APOSTROPHE, 222},  {SDL_SCANCODE_LEFTBRACKET, 219},
      {SDL_SCANCODE_RIGHTBRACKET, 221}, {SDL_SCANCODE_BACKSLASH, 220},
      {SDL_SCANCODE_MINUS, 189},       {SDL_SCANCODE_EQUALS, 187},
      {SDL_SCANCODE_GRAVE, 192},       {SDL_SCANCODE_KP_PLUS, 107},
      {SDL_SCANCODE_KP_MINUS, 109},    {SDL_SCANCODE_KP_MULTIPLY, 106},
      {SDL_SCANCODE_KP_DIVIDE, 111},   {SDL_SCANCODE_KP_PERIOD, 110},
      // The key left of Z of international keyboards ("<" and ">" on a
      // Spanish one), and numeric-pad Enter as Enter.
      {SDL_SCANCODE_NONUSBACKSLASH, 0xE2}, {SDL_SCANCODE_KP_ENTER, 13},
  };
  for (const auto& [sc, code] : named) t.put(sc, code);
  return t;
}

const Table& keyMap() {
  // A function-local static: initialised once even when several threads ask first.
  static const Table t = build();
  return t;
}

}  // namespace

int vkForKey(Key key) {
  // Key is a plain int, so values outside the table must be caught before indexing.
  if (key < 0 || key >= SDL_NUM_SCANCODES) return 0;
  return keyMap().vk[key];
}

// vkForKey still returns 118 to 123 for these keys, so a caller that must hold them back has to
// ask here as well.
bool reservedKey(Key key) { return key >= SDL_SCANCODE_F7 && key <= SDL_SCANCODE_F12; }

bool repeatableVK(int vk) {
  // 144 and 145 have no entry in the table; they are listed for codes that come from elsewhere.
  switch (vk) {
    case 20: case 91: case 92: case 144: case 145:
    case 160: case 161: case 162: case 163: case 164: case 165:
      return false;
    default:
      return true;
  }
}

}  // namespace talvo::keymap
