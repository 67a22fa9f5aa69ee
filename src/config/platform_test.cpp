#include "config/platform.h"

#include <gtest/gtest.h>

#include <span>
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

TEST(Secret, PlainValuesAreNotTakenForProtectedOnes) {
  TempDir dir;
  const char* kPlains[] = {"123456", "abcd", "dG9rZW4tZGUtcHJ1ZWJh", "tok en", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
  for (const char* plain : kPlains) {
    SCOPED_TRACE(plain);
    auto r = UnprotectSecret(plain, dir.str());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->has_value());
  }
}

TEST(Secret, DamagedProtectedValueIsAnError) {
  TempDir dir;
  auto stored = ProtectSecret("tok-abc-123", dir.str());
  ASSERT_TRUE(stored);
  auto blob = base::Base64Decode(*stored);
  ASSERT_TRUE(blob);
  struct Case {
    const char* name;
    std::string value;
  };
  std::vector<uint8_t> flipped = *blob;
  flipped.back() ^= 0x01;
  std::string bad_char = *stored;
  bad_char[stored->size() / 2] = '!';
  const Case kCases[] = {
      {"one bit flipped", base::Base64Encode(flipped)},
      {"a character that is no Base64", bad_char},
      {"last character lost", stored->substr(0, stored->size() - 1)},
      {"a byte appended", *stored + "x"},
      {"blob cut short", base::Base64Encode(std::span(*blob).first(21))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = UnprotectSecret(c.value, dir.str());
    EXPECT_FALSE(r) << (r && r->has_value() ? **r : "plain");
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
