/*
 * Checks the texts that FormatDuration, Quote, Sprintf and Errorf produce, comparing each with an
 * exact expected string. Durations and quoting run through tables of input and result, while the
 * verbs and error wrapping are checked call by call. The tests share no state, so they can run in
 * any order.
 */
#include "base/format.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace talvo::base {
namespace {

TEST(FormatDuration, GoForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case kCases[] = {
      {0ns, "0s"},          {1ns, "1ns"},
      {1100ns, "1.1µs"},    {734ms, "734ms"},
      {1250ms, "1.25s"},    {12s, "12s"},
      {123500ms, "2m3.5s"}, {30s, "30s"},
      {1h, "1h0m0s"},       {-1500ms, "-1.5s"},
      {2200us, "2.2ms"},    {61s, "1m1s"},
  };
  // The raw nanosecond count names the failing row, since printing the formatted text would only
  // repeat the mismatch.
  for (const auto& c : kCases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  };
  // Valid multi-byte UTF-8 such as ñ passes through unchanged, while a lone 0xff byte, which can't
  // occur in UTF-8, becomes \xff.
  const Case kCases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\n\t\r", "\"l\\n\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"contraseña", "\"contraseña\""},
      {"\xff", "\"\\xff\""},
      {"", "\"\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%09d", 1234), "000001234");
  EXPECT_EQ(Sprintf("%06d", 7), "000007");
  EXPECT_EQ(Sprintf("%d/%v/%s", -3, true, std::string("x")), "-3/true/x");
  EXPECT_EQ(Sprintf("%q", "hola"), "\"hola\"");
  EXPECT_EQ(Sprintf("%v en %s", Error("boom"), 4s), "boom en 4s");
  EXPECT_EQ(Sprintf("%.2f%%", 12.345), "12.35%");
  EXPECT_EQ(Sprintf("%x %X", 255, 255u), "ff FF");
  EXPECT_EQ(Sprintf("%5s|%-4d|", "ab", 7), "   ab|7   |");
  EXPECT_EQ(Sprintf("%v", 1.5), "1.5");
  EXPECT_EQ(Sprintf("%d", 1), "1");
  // A verb without an argument, or an argument without a verb, leaves a marker in the text instead
  // of failing the call.
  EXPECT_EQ(Sprintf("sin %d"), "sin %!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA 1)");
}

TEST(Errorf, WrapKeepsCause) {
  Error inner("unexpected EOF");
  Error e = Errorf("config %s corrupta: %w", "/tmp/c.json", inner);
  EXPECT_EQ(e.text(), "config /tmp/c.json corrupta: unexpected EOF");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "unexpected EOF");
  EXPECT_TRUE(e.Is("unexpected EOF"));
  EXPECT_EQ(e.root().text(), "unexpected EOF");

  // %v prints the same error text but leaves the wrapped pointer null, so Errorf attaches no
  // cause.
  Error plain = Errorf("config: %v", inner);
  EXPECT_EQ(plain.cause(), nullptr);
}

}  // namespace
}  // namespace talvo::base
