/*
 * Checks the key map from both ends: scancode to virtual-key code directly, and window-layer key
 * to scancode to code through scancodeOf. Besides sample keys, two tests walk the entire key range
 * and compare the number of keys that have a code with kEntries. Adding or removing a mapped key
 * therefore means changing both tables and that constant together.
 */
#include "keymap/keymap.h"

#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>

#include <set>

#include "ui/input.h"

namespace talvo::keymap {
namespace {

TEST(KeyMapTest, KeysToVirtualKeyCodes) {
  struct Case {
    SDL_Scancode key;
    int vk;
  };
  // Runs are sampled at their ends, such as A and Z or F1 and F12, where an offset mistake would
  // show.
  const Case kCases[] = {
      {SDL_SCANCODE_A, 65},          {SDL_SCANCODE_M, 77},          {SDL_SCANCODE_Z, 90},
      {SDL_SCANCODE_0, 48},          {SDL_SCANCODE_1, 49},          {SDL_SCANCODE_9, 57},
      {SDL_SCANCODE_LEFT, 37},       {SDL_SCANCODE_UP, 38},         {SDL_SCANCODE_RIGHT, 39},
      {SDL_SCANCODE_DOWN, 40},       {SDL_SCANCODE_HOME, 36},       {SDL_SCANCODE_END, 35},
      {SDL_SCANCODE_PAGEUP, 33},     {SDL_SCANCODE_PAGEDOWN, 34},   {SDL_SCANCODE_INSERT, 45},
      {SDL_SCANCODE_DELETE, 46},     {SDL_SCANCODE_SPACE, 32},      {SDL_SCANCODE_RETURN, 13},
      {SDL_SCANCODE_BACKSPACE, 8},   {SDL_SCANCODE_TAB, 9},         {SDL_SCANCODE_ESCAPE, 27},
      {SDL_SCANCODE_CAPSLOCK, 20},   {SDL_SCANCODE_LSHIFT, 160},    {SDL_SCANCODE_RSHIFT, 161},
      {SDL_SCANCODE_LCTRL, 162},     {SDL_SCANCODE_RCTRL, 163},     {SDL_SCANCODE_LALT, 164},
      {SDL_SCANCODE_RALT, 165},      {SDL_SCANCODE_LGUI, 91},       {SDL_SCANCODE_RGUI, 92},
      {SDL_SCANCODE_F1, 112},        {SDL_SCANCODE_F6, 117},        {SDL_SCANCODE_F12, 123},
      {SDL_SCANCODE_COMMA, 188},     {SDL_SCANCODE_PERIOD, 190},    {SDL_SCANCODE_SLASH, 191},
      {SDL_SCANCODE_SEMICOLON, 186}, {SDL_SCANCODE_APOSTROPHE, 222}, {SDL_SCANCODE_LEFTBRACKET, 219},
      {SDL_SCANCODE_RIGHTBRACKET, 221}, {SDL_SCANCODE_BACKSLASH, 220}, {SDL_SCANCODE_MINUS, 189},
      {SDL_SCANCODE_EQUALS, 187},    {SDL_SCANCODE_GRAVE, 192},     {SDL_SCANCODE_KP_0, 96},
      {SDL_SCANCODE_KP_1, 97},       {SDL_SCANCODE_KP_9, 105},      {SDL_SCANCODE_KP_PLUS, 107},
      {SDL_SCANCODE_KP_MINUS, 109},  {SDL_SCANCODE_KP_MULTIPLY, 106}, {SDL_SCANCODE_KP_DIVIDE, 111},
      {SDL_SCANCODE_KP_PERIOD, 110}, {SDL_SCANCODE_NONUSBACKSLASH, 0xE2}, {SDL_SCANCODE_KP_ENTER, 13},
      // Not forwarded.
      {SDL_SCANCODE_KP_EQUALS, 0},   {SDL_SCANCODE_NUMLOCKCLEAR, 0}, {SDL_SCANCODE_SCROLLLOCK, 0},
      {SDL_SCANCODE_PAUSE, 0},       {SDL_SCANCODE_PRINTSCREEN, 0},  {SDL_SCANCODE_APPLICATION, 0},
      {SDL_SCANCODE_F13, 0},         {SDL_SCANCODE_F24, 0},          {SDL_SCANCODE_UNKNOWN, 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(vkForKey(c.key), c.vk) << SDL_GetScancodeName(c.key);
  // One step outside the table on either side must give 0, not read past it.
  EXPECT_EQ(vkForKey(-1), 0);
  EXPECT_EQ(vkForKey(SDL_NUM_SCANCODES), 0);
}

// Two keys with the same code would be indistinguishable to the host, so a copied number in the
// table shows up here as a second insert.
TEST(KeyMapTest, EveryEntryHasItsOwnCode) {
  std::set<int> codes;
  size_t n = 0;
  for (int k = 0; k < SDL_NUM_SCANCODES; ++k) {
    if (int vk = vkForKey(k)) {
      // Counted before the exception below: numeric-pad Enter is one of the 100 entries although
      // it shares code 13 with Enter.
      ++n;
      // Numeric-pad Enter is Enter.
      if (k == SDL_SCANCODE_KP_ENTER) continue;
      EXPECT_TRUE(codes.insert(vk).second) << "code " << vk << " twice";
    }
  }
  EXPECT_EQ(n, kEntries);
}

// F7 is the first reserved key, so F1 to F6 must give false, and F13 checks the upper end.
TEST(KeyMapTest, ReservedAndRepeatable) {
  for (int k = SDL_SCANCODE_F1; k <= SDL_SCANCODE_F12; ++k)
    EXPECT_EQ(reservedKey(k), k >= SDL_SCANCODE_F7) << SDL_GetScancodeName(static_cast<SDL_Scancode>(k));
  EXPECT_FALSE(reservedKey(SDL_SCANCODE_F13));
  for (int vk : {20, 91, 92, 144, 145, 160, 161, 162, 163, 164, 165}) EXPECT_FALSE(repeatableVK(vk)) << vk;
  // 17 is the Control code without a side; only the side-specific 162 and 163 are barred from
  // repeating.
  for (int vk : {8, 13, 32, 37, 65, 112, 17}) EXPECT_TRUE(repeatableVK(vk)) << vk;
}

// Runs the path of a real key press: the window layer's key through scancodeOf, then vkForKey. F13
// has a scancode but no code, while Unknown has neither; both must end at 0.
TEST(KeyMapTest, WindowLayerKeysReachTheSameCodes) {
  struct Case {
    ui::Key key;
    int vk;
  };
  const Case kCases[] = {
      {ui::Key::A, 65},          {ui::Key::Z, 90},           {ui::Key::Digit0, 48},      {ui::Key::Digit9, 57},
      {ui::Key::F1, 112},        {ui::Key::F12, 123},        {ui::Key::F13, 0},          {ui::Key::Numpad0, 96},
      {ui::Key::Numpad9, 105},   {ui::Key::ShiftRight, 161}, {ui::Key::MetaLeft, 91},    {ui::Key::Quote, 222},
      {ui::Key::Backquote, 192}, {ui::Key::NumpadDecimal, 110}, {ui::Key::NumpadEnter, 13}, {ui::Key::IntlBackslash, 0xE2},
      {ui::Key::ArrowDown, 40},  {ui::Key::Enter, 13},       {ui::Key::Unknown, 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(vkForKey(scancodeOf(c.key)), c.vk) << static_cast<int>(c.key);
  // Every key of the map has a name in the window layer.
  size_t n = 0;
  // Keys that exist in the window layer but aren't forwarded, such as Pause, give 0 and aren't
  // counted.
  for (int k = 0; k < ui::Input::kKeys; ++k)
    if (vkForKey(scancodeOf(static_cast<ui::Key>(k)))) ++n;
  EXPECT_EQ(n, kEntries);
}

}  // namespace
}  // namespace talvo::keymap
