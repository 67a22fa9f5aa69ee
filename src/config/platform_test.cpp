#include "config/platform.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "config/test_util.h"

namespace talvo::config::platform {
namespace {

using testing::TempDir;

TEST(Secret, RoundTrip) {
  TempDir dir;
  const std::string kPlains[] = {"123456", "contraseña ñ €", std::string(1000, 'x'), std::string("a\0b", 3)};
  for (const std::string& plain : kPlains) {
    auto stored = ProtectSecret(plain, dir.str());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->find(plain), std::string::npos);
    EXPECT_TRUE(base::Base64Decode(*stored)) << *stored;
    auto back = UnprotectSecret(*stored, dir.str());
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, plain);
    // Two protections of one value differ (fresh randomness each time).
    auto other = ProtectSecret(plain, dir.str());
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *stored);
  }
}

// Plain values of the forms that users and panels give, as an older or
// hand-written file holds them, still read as plain.
TEST(Secret, PlainValuesAreNotTakenForProtectedOnes) {
  TempDir dir;
  const std::string kPlains[] = {
      "123456",
      "abcd",
      "tok en",
      "contraseña ñ €",
      "dG9rZW4tZGUtcHJ1ZWJh",
      "tok-abc-123",
      "Yd8Sn5yG2qgF4m7c0uR1oXbQ3zU=",                  // a TURN REST credential (Base64 of an HMAC-SHA1)
      "q3J8vN2xLk9pQ7rT5sW1yZ0aB4cD6eF8gH2iJ4kL6mM=",  // Base64 of 32 random bytes
      "q3J8vN2xLk9pQ7rT5sW1yZ0aB4cD-eF8gH2iJ4kL6mM_q3J8vN2xLk9pQ7rT5sW1yZ0aB4cD6",  // Base64url
      "3f2b8c1e-9d4a-4e6b-8f1c-2a7d5e9b0c13",
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",  // hexadecimal
      "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A089F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B"
      "822CD15D6C15B0F00A08",
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkiLCJuYW1lIjoiT2ZpY2luYSIsImlhdCI6MTUxNjIzOTAy"
      "Mn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",  // a JWT
      "correcthorsebatterystaplecorrecthorsebatterystaple2024",
      "Mi frase de paso es larga, tiene espacios y signos: 2024! Y sigue un poco más todavía.",
      std::string(64, 'A'),
      std::string(300, 'x'),
      // Base64 of 48 and of 96 random bytes, as a panel may hand out tokens.
      "n+MrEinvBYlWQP5/9Hm3jBJffdfL+qAm4jTV8P3JejDWwdXMJIlsHHMg0pae9rre",
      "MkmAJiQ9G57PoV2WVUOtT+ysFYV8/R0epehT6tl6vygmWL/gyizzIRND7ecu7dQj74jzLRsYi0T0tBepd4b4zvr1Ng8T6VTRW49/QrkGDu+tl"
      "i68B1Xmmi9HXwbBWmQ9",
  };
  for (const std::string& plain : kPlains) {
    SCOPED_TRACE(plain);
    auto r = UnprotectSecret(plain, dir.str());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->has_value());
  }
}

// A protected value damaged at its start, in its middle or at its end is an
// error, never a plain value, while its head can be told: two of its first
// characters changed, lost or added at most. (Wine's data protection leaves
// some bytes of its blob unchecked: damage there still opens to the right
// secret, which loses nothing.)
TEST(Secret, DamagedProtectedValueIsAnError) {
  TempDir dir;
  for (const std::string& secret : {std::string("1"), std::string("tok-abc-123"), std::string(200, 's')}) {
    auto stored = ProtectSecret(secret, dir.str());
    ASSERT_TRUE(stored);
    const std::string& v = *stored;
    auto blob = base::Base64Decode(v);
    ASSERT_TRUE(blob);
    std::vector<uint8_t> flipped = *blob;
    flipped.back() ^= 0x01;
    auto with = [&](size_t at, std::string_view text) { return v.substr(0, at) + std::string(text) + v.substr(at + text.size()); };
    struct Case {
      const char* name;
      std::string value;
    };
    const Case kCases[] = {
        {"start: two characters changed", with(0, "xy")},
        {"start: no Base64 over the head", with(0, "!!")},
        {"start: a space and a sign", with(2, " #")},
        {"start: first two characters lost", v.substr(2)},
        {"start: text put before it", "xy" + v},
        {"start: one changed, one lost", with(1, "x").substr(0, 4) + v.substr(5)},
        {"start: one bit flipped in the first byte", [&] {
           std::vector<uint8_t> b = *blob;
           b[0] ^= 0x40;
           return base::Base64Encode(b);
         }()},
        {"middle: a character changed", with(v.size() / 2, v[v.size() / 2] == 'A' ? "B" : "A")},
        {"middle: a character that is no Base64", with(v.size() / 2, "!")},
        {"middle: a character lost", v.substr(0, v.size() / 2) + v.substr(v.size() / 2 + 1)},
        {"end: one bit flipped", base::Base64Encode(flipped)},
        {"end: last character lost", v.substr(0, v.size() - 1)},
        {"end: a byte appended", v + "x"},
        {"end: cut in half", v.substr(0, v.size() / 2)},
        {"end: blob cut short", base::Base64Encode(std::span(*blob).first(21))},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + " of a secret of " + std::to_string(secret.size()) + " bytes");
      ASSERT_NE(c.value, v);
      auto r = UnprotectSecret(c.value, dir.str());
      EXPECT_FALSE(r && (!r->has_value() || **r != secret)) << (r && r->has_value() ? "read as " + **r : "read as plain");
    }
  }
}

TEST(Files, ReadWriteReplaceAndMakeDirs) {
  TempDir dir;
  const std::string nested = JoinPath(JoinPath(dir.str(), "a"), "b");
  ASSERT_TRUE(MakeDirs(nested));
  ASSERT_TRUE(MakeDirs(nested));  // existing folders are fine
  const std::string path = JoinPath(nested, "f.json");
  EXPECT_EQ(DirName(path), nested);

  auto missing = ReadFile(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(WriteFilePrivate(path, "primero, más largo"));
  ASSERT_TRUE(WriteFilePrivate(path, "segundo"));
  auto got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "segundo");

  // A folder where the file should be is an error, not data.
  EXPECT_FALSE(WriteFilePrivate(nested, "x"));
}

}  // namespace
}  // namespace talvo::config::platform
