/*
 * Checks that copyUTF16 turns UTF-8 into a fixed UTF-16 field that ends in a zero, whatever the
 * length or validity of the text.
 */
#include "ui/tray.h"

#include <gtest/gtest.h>

#include <array>

namespace talvo::ui {
namespace {

// Reads up to the first zero, or the whole field if there is none.
std::u16string fieldText(std::span<const char16_t> f) {
  std::u16string s;
  for (char16_t c : f) {
    if (!c) break;
    s += c;
  }
  return s;
}

TEST(CopyUTF16, CutsAtTheFieldWithoutSplittingAPair) {
  struct Case {
    std::string name;
    std::string text;
    size_t field;
    std::u16string want;
  };
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // A field of 8 holds 7 units and the zero. Six digits and a pair need 8 units before the zero,
  // so the whole pair is dropped and six digits remain.
  const Case cases[] = {
      {"fits", "Talvo", 8, u"Talvo"},
      {"exactly one short", "1234567", 8, u"1234567"},
      {"cut", "123456789", 8, u"1234567"},
      {"pair at the cut", "123456" + smile, 8, u"123456"},
      {"pair before the cut", "12345" + smile + "x", 8, u"12345\xD83D\xDE00"},
      {"accents", "Salir — ñ", 64, u"Salir — ñ"},
      {"zero character", std::string("a\0b", 3), 8, u""},
      {"invalid UTF-8", "a\xFF", 8, u""},
      {"empty", "", 4, u""},
  };
  for (const auto& c : cases) {
    // Filled with '#', so a missing terminator can't be hidden by memory that was zero already.
    std::vector<char16_t> f(c.field, u'#');
    copyUTF16(f, c.text);
    EXPECT_EQ(fieldText(f), c.want) << c.name;
    EXPECT_NE(std::find(f.begin(), f.end(), 0), f.end()) << c.name << ": no terminator";
  }
}

TEST(CopyUTF16, BalloonFieldLimits) {
  std::array<char16_t, 64> title{};
  std::array<char16_t, 256> text{};
  copyUTF16(title, std::string(70, 'a'));
  copyUTF16(text, std::string(300, 'b'));
  EXPECT_EQ(fieldText(title).size(), 63u);
  EXPECT_EQ(fieldText(text).size(), 255u);
}

}  // namespace
}  // namespace talvo::ui
