#include "filexfer/names.h"

#include <gtest/gtest.h>

#include "filexfer/test_dir.h"

namespace talvo::filexfer {
namespace {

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
  };
  for (const auto& c : kCases) EXPECT_EQ(sanitize(c.offered), c.want) << c.offered;
  EXPECT_EQ(sanitize(std::string("a\0b.txt", 7)), "a_b.txt");
}

TEST(UniquePath, NumbersTakenNames) {
  struct Case {
    const char* name;
    std::vector<const char*> present;
    const char* want;
  };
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
  EXPECT_FALSE(uniquePath(dir.path(), "a.txt", 2).has_value());
  EXPECT_TRUE(uniquePath(dir.path(), "a.txt", 3).has_value());
}

}  // namespace
}  // namespace talvo::filexfer
