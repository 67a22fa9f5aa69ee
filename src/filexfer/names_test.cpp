/*
 * Checks how an offered name turns into a place on disk: sanitize on strings alone, uniquePath
 * against temporary folders. Files touched beforehand, or a predicate, make names taken, and the
 * tests then compare the name that comes back. Nothing here creates the returned path, because
 * uniquePath only finds it and leaves the creation to its caller. The expected lengths come from
 * kMaxNameUnits, 255, less the five characters of ".part".
 */
#include "filexfer/names.h"

#include <gtest/gtest.h>

#include "filexfer/test_dir.h"

namespace talvo::filexfer {
namespace {

// The results depend on the order inside sanitize: last element, replacement, trimming, device
// check. "dir\NUL." gives "NUL.", then "NUL", and only then matches a device and becomes "_NUL".
// "///" has no element left, so lastElement returns a backslash, which is replaced by "_", while
// "a/.." leaves "..", which is trimmed to nothing and becomes "archivo".
TEST(Sanitize, KeepsTheLastElementAndReplacesForbiddenCharacters) {
  struct Case {
    const char* offered;
    const char* want;
  };
  const Case kCases[] = {
      {"informe.pdf", "informe.pdf"},
      {"año 2024 — resumen.txt", "año 2024 — resumen.txt"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\Windows\\System32\\evil.dll", "evil.dll"},
      {"C:\\Users\\ana\\a:b.txt", "a_b.txt"},
      {"C:evil.txt", "evil.txt"},
      {"a:b.txt", "b.txt"},  // a drive prefix, as Windows reads it
      {"x/a:b.txt", "a_b.txt"},
      {"\\\\server\\share\\dir\\f.txt", "f.txt"},
      {"\\\\?\\C:\\f.txt", "f.txt"},
      {"dir/sub/", "sub"},
      {"what?<>|\"*.txt", "what______.txt"},
      {"", "archivo"},
      {".", "archivo"},
      {"..", "archivo"},
      {"a/..", "archivo"},
      {"///", "_"},
      {"\\", "_"},
      {"C:\\", "_"},
      {"\\\\server", "_"},
      // Characters Windows refuses in names.
      {"tab\there\n.txt", "tab_here_.txt"},
      // Trailing dots and blanks, which Windows drops from names.
      {"nota.txt.", "nota.txt"},
      {"nota.txt . ", "nota.txt"},
      {"...", "archivo"},
      {"   ", "archivo"},
      {" leading.txt", " leading.txt"},
      // Device names, with or without an extension, in any case.
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"aux .log", "_aux .log"},
      {"PRN", "_PRN"},
      {"COM1", "_COM1"},
      {"lpt9.doc", "_lpt9.doc"},
      {"COM\xC2\xB9.txt", "_COM\xC2\xB9.txt"},
      {"CONOUT$", "_CONOUT$"},
      {"dir\\NUL.", "_NUL"},
      {"COM10", "COM10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"LPT", "LPT"},
      {"xcon.txt", "xcon.txt"},
      // A name ending in ".part" is kept as its sender gave it.
      {"video.mkv.part", "video.mkv.part"},
      {".part", ".part"},
      {"x.part.", "x.part"},
      {"x.part.txt", "x.part.txt"},
      {"x.PART", "x.PART"},
  };
  for (const auto& c : kCases) EXPECT_EQ(sanitize(c.offered), c.want) << c.offered;
  // Outside the table because its entries are C strings, which would end at the zero byte; the
  // explicit length of 7 keeps it in the name.
  EXPECT_EQ(sanitize(std::string("a\0b.txt", 7)), "a_b.txt");
}

TEST(UniquePath, NumbersTakenNames) {
  struct Case {
    const char* name;
    std::vector<const char*> present;
    const char* want;
  };
  // The number goes before the last dot only, hence "archive.tar (1).gz". In ".bashrc" that dot
  // comes first, so the stem is empty and the result starts with the blank of " (1)". A lone
  // "report.pdf.part" is enough to make "report.pdf" taken.
  const Case kCases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"report.pdf", {"report.pdf.part"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf.part"}, "report (2).pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"notes", {"notes"}, "notes (1)"},
      {".bashrc", {".bashrc"}, " (1).bashrc"},
      {"año.txt", {"año.txt"}, "año (1).txt"},
  };
  for (const auto& c : kCases) {
    // A new folder for each case, so that the files of one do not take names in the next.
    testing::TempDir dir;
    for (const char* p : c.present) testing::Touch(dir.path() / PathFromUTF8(p));
    auto got = uniquePath(dir.path(), c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->name, c.want) << c.name;
    EXPECT_EQ(got->path, dir.path() / PathFromUTF8(c.want)) << c.name;
  }
}

TEST(UniquePath, GivesUpAfterTheLimit) {
  testing::TempDir dir;
  for (const char* p : {"a.txt", "a (1).txt", "a (2).txt"}) testing::Touch(dir.path() / p);
  // The limit is inclusive: 2 tries the plain name, (1) and (2), all present here, while 3 also
  // reaches the free "a (3).txt".
  EXPECT_FALSE(uniquePath(dir.path(), "a.txt", 2).has_value());
  EXPECT_TRUE(uniquePath(dir.path(), "a.txt", 3).has_value());
}

#ifdef _WIN32
constexpr bool kNativeUTF16 = true;
#else
constexpr bool kNativeUTF16 = false;
#endif

TEST(UniquePath, OverlongNamesAreCutKeepingTheExtension) {
  const std::string n250 = std::string(246, 'a') + ".txt";  // 255 bytes with ".part"
  struct Case {
    const char* name;
    std::string offered;
    std::vector<std::string> present;
    std::string want;
  };
  // What is left for the stem is 255 less suffix, extension and ".part": the numbered case has 255
  // - 4 - 4 - 5 = 242. An extension over 32 bytes is joined to the stem and cut with it, so "a."
  // and 248 letters fill the 250 units available. In the last case the cut at 246 falls among the
  // dots and blanks, which are then stripped back to the 240 letters.
  const Case kCases[] = {
      {"fits", n250, {}, n250},
      {"one byte over", std::string(247, 'a') + ".txt", {}, n250},
      {"255 bytes", std::string(251, 'a') + ".txt", {}, n250},
      {"far too long", std::string(100000, 'a') + ".txt", {}, n250},
      {"numbered", n250, {n250}, std::string(242, 'a') + " (1).txt"},
      {"cut between characters", std::string(1, 'a') + [] {
         std::string s;
         for (int i = 0; i < 200; i++) s += "ñ";
         return s;
       }() + ".txt",
       {}, "a" + [] {
         // Two bytes each here, one UTF-16 unit each on Windows.
         std::string s;
         // In bytes the stem has room for 246: the "a" and 122 two-byte characters take 245, and
         // the next one would be split, so it goes whole. In UTF-16 units the full name needs only
         // 1 + 200 + 4 + 5 = 210 and stays uncut.
         for (int i = 0; i < (kNativeUTF16 ? 200 : 122); i++) s += "ñ";
         return s;
       }() + ".txt"},
      {"no extension", std::string(300, 'z'), {}, std::string(250, 'z')},
      {"an extension too long to keep", "a." + std::string(300, 'e'), {}, "a." + std::string(248, 'e')},
      {"cut before dots and blanks", std::string(240, 'd') + " . . . . . . . .txt", {}, std::string(240, 'd') + ".txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& p : c.present) testing::Touch(dir.path() / PathFromUTF8(p));
    auto got = uniquePath(dir.path(), c.offered);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->name, c.want);
    EXPECT_EQ(got->path, dir.path() / PathFromUTF8(c.want));
  }
}

TEST(UniquePath, StopsAtTheFirstAnswerThatIsNotExists) {
  testing::TempDir dir;
  // A path the file system refuses to look at (here a folder name longer
  // than any file system holds, on Windows a character no name may have):
  // no numbered name is tried after the first answer.
#ifdef _WIN32
  const std::filesystem::path folder = dir.path();
#else
  const std::filesystem::path folder = dir.path() / std::string(300, 'd');
#endif
  const std::string name = "a<b.txt";
  auto got = uniquePath(folder, name);
  ASSERT_FALSE(got.has_value());
  // The unnumbered name in the message shows that the search ended at the first candidate; running
  // through the numbers would end in a different error text.
  EXPECT_NE(got.error().text().find("no se puede usar el nombre \"a<b.txt\""), std::string::npos)
      << got.error().text();
}

TEST(UniquePath, ReservedPathsCountAsTaken) {
  testing::TempDir dir;
  // Nothing is on disk, so only this predicate can make a name taken. It blocks "x" through its
  // ".part" companion and "x.part" as the final path itself, which is why both calls move on to
  // (1).
  auto reserved = [&](const std::filesystem::path& p) { return p == dir.path() / "x.part"; };
  auto got = uniquePath(dir.path(), "x", 9999, reserved);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "x (1)");
  got = uniquePath(dir.path(), "x.part", 9999, reserved);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "x (1).part");
}

}  // namespace
}  // namespace talvo::filexfer
