/*
 * Fixes the rules of version texts, of the installer's file name and of the JSON release record.
 * The cases cover the edges of the parser (signs, leading zeros, missing or extra parts,
 * overflow), since the comparison and the file name depend on what it accepts.
 */
#include "update/version.h"

#include <gtest/gtest.h>

#include "update/release.h"

namespace talvo::update {
namespace {

TEST(EsMayor, ComparesThreeNumberVersions) {
  struct Case {
    const char* actual;
    const char* nueva;
    bool want;
  };
  // The "1.0.-0" row is false for another reason than the rows after it: it is a valid version,
  // 1.0.0, but older than 1.0.15.
  const Case kCases[] = {
      {"1.0.14", "1.0.15", true},
      {"1.0.14", "1.1.0", true},
      {"1.0.14", "2.0.0", true},
      {"1.0.14", "1.0.14", false},
      {"1.0.14", "1.0.9", false},
      {"1.0.14", "0.9.99", false},
      {"1.2.3", "1.10.0", true},  // numbers, not texts
      {"1.0.14", "01.0.15", true},
      {"1.0.14", "+1.0.15", true},
      {"1.0.15", "1.0.-0", false},
      // Not versions.
      {"1.0.14", "2.0", false},
      {"1.0.14", "1.0.15-beta", false},
      {"1.0.14", "1.0.15.1", false},
      {"1.0.14", "1.0.-1", false},
      {"1.0.14", "v1.0.15", false},
      {"1.0.14", "1..15", false},
      {"1.0.14", "1.0.", false},
      {"1.0.14", "1.0.15 ", false},
      {"1.0.14", "1.0.0x10", false},
      {"1.0.14", "1.0.99999999999999999999", false},
      {"1.0.14", "", false},
      // A development build, or a running version that is not a version.
      {"dev", "9.9.9", false},
      {"", "9.9.9", false},
      {"1.0", "9.9.9", false},
      {"1.0.x", "9.9.9", false},
      {"-1.0.0", "9.9.9", false},
  };
  // The pair is printed on failure, as the rows share this one line.
  for (const auto& c : kCases) EXPECT_EQ(EsMayor(c.actual, c.nueva), c.want) << c.actual << " -> " << c.nueva;
}

TEST(ParseSemver, ReadsTheNumbers) {
  // Leading zeros, a plus sign and a negative zero are all accepted.
  Semver v = parseSemver("01.+2.-0");
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.maj, 1);
  EXPECT_EQ(v.min, 2);
  EXPECT_EQ(v.pat, 0);
  // The largest int64_t is read whole; the next number still fits uint64_t and is refused by the
  // signed limit.
  EXPECT_EQ(parseSemver("9223372036854775807.0.0").maj, INT64_MAX);
  EXPECT_FALSE(parseSemver("9223372036854775808.0.0").ok);
  // A sign with no digit after it is not a number.
  EXPECT_FALSE(parseSemver("+.0.0").ok);
}

TEST(InstallerFileName, OnlyFromAVersion) {
  auto ok = InstallerFileName("1.0.15");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "Talvo-Setup-1.0.15.exe");
  // Splitting at the first two dots leaves the rest in the third part: "1.0.15/../../evil" gives
  // "1", "0" and "15/../../evil", which is not an integer. ".." gives three empty parts, and
  // "1.0/15" has too few dots.
  for (const char* bad : {"1.0.15/../../evil", "../1.0.15", "1.0.15\\..\\x", "..", "1.0/15", "1.0.1\\5", "",
                          "1.0.15\n", "C:1.0.15"}) {
    auto r = InstallerFileName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("update: versión inválida ")) << r.error().text();
  }
}

TEST(DecodeRelease, ReadsTheRecord) {
  auto r = DecodeRelease(R"({"version":"1.0.15","platform":"windows","mandatory":true,"changelog":"x",
    "sha256":"AB","signature":"c2ln","size":12900000,"download_url":"https://cdn/x.exe","extra":[1]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, "1.0.15");
  EXPECT_EQ(r->platform, "windows");
  EXPECT_TRUE(r->mandatory);
  EXPECT_EQ(r->changelog, "x");
  // The digest keeps its letter case here; verificarConClave ignores case when it compares.
  EXPECT_EQ(r->sha256, "AB");
  EXPECT_EQ(r->signature, "c2ln");
  EXPECT_EQ(r->size, 12900000);
  EXPECT_EQ(r->download_url, "https://cdn/x.exe");

  // A null version and an absent size both leave the field's zero value.
  auto empty = DecodeRelease(R"({"version":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, "");
  EXPECT_EQ(empty->size, 0);

  // The first three are not a complete JSON object; the others hold a value of the wrong kind,
  // such as a size written as text.
  for (const char* bad : {"", "[1]", "{", R"({"size":"12"})", R"({"mandatory":1})", R"({"version":1})"})
    EXPECT_FALSE(DecodeRelease(bad)) << bad;
}

}  // namespace
}  // namespace talvo::update
