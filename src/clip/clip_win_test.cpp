// The Windows clipboard's text, both ways, under the system's own clipboard.
#include <gtest/gtest.h>

#include "clip/clip.h"

namespace talvo::clip {
namespace {

// Each text goes out through Set and must come back from Get byte for byte, so a conversion that
// loses or alters characters in either direction fails.
TEST(ClipWin, TextsRoundTrip) {
  std::string big;
  while (big.size() < 100000) big += "abcdefghij";
  // One pass adds 24 bytes made of characters of 1, 2, 3 and 4 UTF-8 bytes. Only whole passes are
  // added, so the text ends at 100,008 bytes and never inside a character.
  std::string mixed;
  while (mixed.size() < 100000) mixed += "ñandú € 中文 😀 ";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case kCases[] = {
      {"ASCII", "hola"},
      {"non-ASCII, with a character outside the BMP", "ñandú — € 中文 😀"},
      {"line breaks", "uno\r\ndos\r\n"},
      {"100,000 characters", big},
      {"100,000 bytes of mixed text", mixed},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(Set(c.text).has_value()) << c.name;
    auto got = Get();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->size(), c.text.size()) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 100,000 bytes.
    EXPECT_TRUE(*got == c.text) << c.name;
  }
}

TEST(ClipWin, ZeroCharacterIsRefusedAndLeavesTheClipboard) {
  ASSERT_TRUE(Set("antes").has_value());
  // The explicit length keeps the zero and the "b"; built from the literal alone, the string would
  // end at "a".
  EXPECT_FALSE(Set(std::string("a\0b", 3)).has_value());
  EXPECT_EQ(Get(), "antes");
}

TEST(ClipWin, EmptyTextIsAnEmptyClipboardText) {
  ASSERT_TRUE(Set("").has_value());
  EXPECT_EQ(Get(), "");
}

}  // namespace
}  // namespace talvo::clip
