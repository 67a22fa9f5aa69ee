#include "inject/keypos.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "inject/sendinput.h"

namespace talvo::inject::internal {
namespace {

TEST(UsKeyPosition, KeysThatDifferBetweenLayoutsAndExtendedKeys) {
  struct Case {
    int vk;
    uint8_t scan;
    bool extended;
    uint16_t evdev;
  };
  // The Spanish keyboard's symbols at each US place, where they differ.
  const Case kCases[] = {
      {0xBA, 0x27, false, 39},  // ; : ñ
      {0xDE, 0x28, false, 40},  // ' : dead acute
      {0xC0, 0x29, false, 41},  // ` : º
      {0xBB, 0x0D, false, 13},  // = : ¡
      {0xBD, 0x0C, false, 12},  // - : '
      {0xDC, 0x2B, false, 43},  // backslash : ç
      {0xDB, 0x1A, false, 26},  // [ : dead grave
      {0xDD, 0x1B, false, 27},  // ] : +
      {0xBF, 0x35, false, 53},  // / : -
      {0xBC, 0x33, false, 51},  {0xBE, 0x34, false, 52},
      {0xE2, 0x56, false, 86},  // < beside left Shift
      {'Q', 0x10, false, 16},   {'A', 0x1E, false, 30},  {'Z', 0x2C, false, 44},  // AZERTY
      {'Y', 0x15, false, 21},   {'M', 0x32, false, 50},  // QWERTZ, AZERTY
      {'1', 0x02, false, 2},    {'0', 0x0B, false, 11},  {'E', 0x12, false, 18},
      // Extended keys: the E0 prefix, and evdev codes apart from the scan code.
      {0xA5, 0x38, true, 100},  // right Alt (AltGr)
      {0xA4, 0x38, false, 56},  {0x12, 0x38, false, 56},
      {0xA3, 0x1D, true, 97},   {0xA2, 0x1D, false, 29},  {0x11, 0x1D, false, 29},
      {0xA1, 0x36, false, 54},  {0x10, 0x2A, false, 42},
      {0x25, 0x4B, true, 105},
      {0x26, 0x48, true, 103},  {0x27, 0x4D, true, 106},  {0x28, 0x50, true, 108},
      {0x24, 0x47, true, 102},  {0x23, 0x4F, true, 107},  {0x21, 0x49, true, 104},  {0x22, 0x51, true, 109},
      {0x2D, 0x52, true, 110},  {0x2E, 0x53, true, 111},  {0x2C, 0x37, true, 99},
      {0x5B, 0x5B, true, 125},  {0x5C, 0x5C, true, 126},  {0x5D, 0x5D, true, 127},
      {0x90, 0x45, true, 69},   {0x91, 0x46, false, 70},
      {0x0D, 0x1C, false, 28},  {0x70, 0x3B, false, 59},  {0x79, 0x44, false, 68},  {0x7A, 0x57, false, 87},
      {0x7B, 0x58, false, 88},
  };
  for (const auto& c : kCases) {
    auto p = UsKeyPosition(c.vk);
    ASSERT_TRUE(p) << c.vk;
    EXPECT_EQ(p->scan, c.scan) << c.vk;
    EXPECT_EQ(p->extended, c.extended) << c.vk;
    EXPECT_EQ(p->evdev, c.evdev) << c.vk;
  }
  // The numeric pad, Pause (an E1 sequence), F13 and up, media keys and codes
  // of no key go by code.
  for (int vk : {0x60, 0x65, 0x69, 0x6A, 0x6E, 0x6F, 0x13, 0x7C, 0x87, 0xAD, 0xB3, 0x03, 0, 7, 255, 256, -1, 65601})
    EXPECT_FALSE(UsKeyPosition(vk)) << vk;
}

TEST(UsKeyPosition, EveryKeyOfTheViewerKeyMapOffThePadHasOneOwnPlace) {
  std::vector<int> codes;
  for (int vk = 'A'; vk <= 'Z'; ++vk) codes.push_back(vk);
  for (int vk = '0'; vk <= '9'; ++vk) codes.push_back(vk);
  for (int vk = 0x70; vk <= 0x7B; ++vk) codes.push_back(vk);
  for (int vk : {37, 38, 39, 40, 36, 35, 33, 34, 45, 46, 32, 13, 8, 9, 27, 20, 160, 161, 162, 163, 164, 165, 91, 92,
                 188, 190, 191, 186, 222, 219, 221, 220, 189, 187, 192, 17})
    codes.push_back(vk);
  // The key map's 98 but the 15 of the numeric pad, and the side-less Ctrl of F10's sequence.
  ASSERT_EQ(codes.size(), 84u);
  std::map<std::pair<int, bool>, int> byScan;
  std::map<int, int> byEvdev;
  for (int vk : codes) {
    auto p = UsKeyPosition(vk);
    ASSERT_TRUE(p) << vk;
    // The side-less Ctrl is the left one; no other two codes share a key.
    if (vk == 17) continue;
    EXPECT_TRUE(byScan.emplace(std::pair<int, bool>(p->scan, p->extended), vk).second) << vk;
    EXPECT_TRUE(byEvdev.emplace(p->evdev, vk).second) << vk;
  }
  // The extended flag agrees with the injector's set of extended codes (the
  // menu key, outside the key map, is one too).
  for (int vk = 0; vk < 256; ++vk) {
    auto p = UsKeyPosition(vk);
    if (p) {
      EXPECT_EQ(p->extended, IsExtendedVK(vk) || vk == 0x5D) << vk;
    }
  }
}

}  // namespace
}  // namespace talvo::inject::internal
