#include "inject/keypos.h"

#include <array>

namespace talvo::inject::internal {

namespace {

struct Entry {
  int vk;
  uint8_t scan;
  bool extended;
  uint16_t evdev;
};

// Main block scan codes equal their Linux input codes; extended keys do not.
// The numeric pad is left out: its digits are digits on every layout, and
// by place they would follow the host's Num Lock, which a viewer cannot
// reach (it never forwards its own).
constexpr Entry kKeys[] = {
    // Letters, in alphabetical order of their code.
    {'A', 0x1E, false, 30}, {'B', 0x30, false, 48}, {'C', 0x2E, false, 46}, {'D', 0x20, false, 32},
    {'E', 0x12, false, 18}, {'F', 0x21, false, 33}, {'G', 0x22, false, 34}, {'H', 0x23, false, 35},
    {'I', 0x17, false, 23}, {'J', 0x24, false, 36}, {'K', 0x25, false, 37}, {'L', 0x26, false, 38},
    {'M', 0x32, false, 50}, {'N', 0x31, false, 49}, {'O', 0x18, false, 24}, {'P', 0x19, false, 25},
    {'Q', 0x10, false, 16}, {'R', 0x13, false, 19}, {'S', 0x1F, false, 31}, {'T', 0x14, false, 20},
    {'U', 0x16, false, 22}, {'V', 0x2F, false, 47}, {'W', 0x11, false, 17}, {'X', 0x2D, false, 45},
    {'Y', 0x15, false, 21}, {'Z', 0x2C, false, 44},
    // Digits of the main block.
    {'1', 0x02, false, 2}, {'2', 0x03, false, 3}, {'3', 0x04, false, 4}, {'4', 0x05, false, 5},
    {'5', 0x06, false, 6}, {'6', 0x07, false, 7}, {'7', 0x08, false, 8}, {'8', 0x09, false, 9},
    {'9', 0x0A, false, 10}, {'0', 0x0B, false, 11},
    // Punctuation keys, named by what they give on a US layout.
    {0xBA, 0x27, false, 39},  // ;  (ñ on a Spanish keyboard)
    {0xBB, 0x0D, false, 13},  // =
    {0xBC, 0x33, false, 51},  // ,
    {0xBD, 0x0C, false, 12},  // -
    {0xBE, 0x34, false, 52},  // .
    {0xBF, 0x35, false, 53},  // /
    {0xC0, 0x29, false, 41},  // `
    {0xDB, 0x1A, false, 26},  // [
    {0xDC, 0x2B, false, 43},  // backslash
    {0xDD, 0x1B, false, 27},  // ]
    {0xDE, 0x28, false, 40},  // '
    {0xE2, 0x56, false, 86},  // the extra key beside left Shift of international keyboards
    // Editing and control keys.
    {0x08, 0x0E, false, 14},  // Backspace
    {0x09, 0x0F, false, 15},  // Tab
    {0x0D, 0x1C, false, 28},  // Enter
    {0x14, 0x3A, false, 58},  // Caps Lock
    {0x1B, 0x01, false, 1},   // Escape
    {0x20, 0x39, false, 57},  // Space
    // Modifiers; the side-less codes are the left keys.
    {0x10, 0x2A, false, 42}, {0xA0, 0x2A, false, 42}, {0xA1, 0x36, false, 54},   // Shift
    {0x11, 0x1D, false, 29}, {0xA2, 0x1D, false, 29}, {0xA3, 0x1D, true, 97},    // Control
    {0x12, 0x38, false, 56}, {0xA4, 0x38, false, 56}, {0xA5, 0x38, true, 100},   // Alt; right Alt is AltGr
    {0x5B, 0x5B, true, 125}, {0x5C, 0x5C, true, 126}, {0x5D, 0x5D, true, 127},   // Windows keys, menu key
    // Function keys F1 to F12.
    {0x70, 0x3B, false, 59}, {0x71, 0x3C, false, 60}, {0x72, 0x3D, false, 61}, {0x73, 0x3E, false, 62},
    {0x74, 0x3F, false, 63}, {0x75, 0x40, false, 64}, {0x76, 0x41, false, 65}, {0x77, 0x42, false, 66},
    {0x78, 0x43, false, 67}, {0x79, 0x44, false, 68}, {0x7A, 0x57, false, 87}, {0x7B, 0x58, false, 88},
    // Navigation block and arrows.
    {0x21, 0x49, true, 104},  // Page Up
    {0x22, 0x51, true, 109},  // Page Down
    {0x23, 0x4F, true, 107},  // End
    {0x24, 0x47, true, 102},  // Home
    {0x25, 0x4B, true, 105},  // Left
    {0x26, 0x48, true, 103},  // Up
    {0x27, 0x4D, true, 106},  // Right
    {0x28, 0x50, true, 108},  // Down
    {0x2C, 0x37, true, 99},   // Print Screen
    {0x2D, 0x52, true, 110},  // Insert
    {0x2E, 0x53, true, 111},  // Delete
    {0x90, 0x45, true, 69},   // Num Lock (an extended key for Windows)
    {0x91, 0x46, false, 70},  // Scroll Lock
};

constexpr auto kTable = [] {
  std::array<KeyPosition, 256> t{};
  for (const Entry& e : kKeys) t[e.vk] = KeyPosition{e.scan, e.extended, e.evdev};
  return t;
}();

}  // namespace

std::optional<KeyPosition> UsKeyPosition(int vk) {
  if (vk < 0 || vk > 255 || kTable[vk].scan == 0) return std::nullopt;
  return kTable[vk];
}

}  // namespace talvo::inject::internal
