/*
 * Checks the dialog's texts and the download folder without opening a window. Wrapping is tested
 * alone first, with small widths that make the break points easy to count, and then at the
 * dialog's real width. The body text is compared in full for each phase, so a change of wording,
 * spacing or rounding shows up here.
 */
#include "app/update/update_text.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/scratch.h"

namespace talvo::app {
namespace {

TEST(WrapText, BreaksBetweenWords) {
  struct Case {
    const char* name;
    std::string in;
    int width;
    std::string want;
  };
  // Widths count bytes, and "ñ" takes two in UTF-8. At width 9, "aaaa bbbb" just fits as 4 + 1 +
  // 4, while one more letter moves the second word down. The rest of a broken word shares its line
  // with the next word, as in "bb c".
  const Case kCases[] = {
      {"empty", "", 46, ""},
      {"only blanks", " \t\n ", 46, ""},
      {"one word", "hola", 46, "hola"},
      {"runs of white space", "  a \t\n b\r\nc  ", 46, "a b c"},
      {"exactly the width", "aaaa bbbb", 9, "aaaa bbbb"},
      {"one past the width", "aaaa bbbbb", 9, "aaaa\nbbbbb"},
      {"long word broken", "a bbbbbbbbbbbb c", 5, "a\nbbbbb\nbbbbb\nbb c"},
      {"long first word", "bbbbbbbbbbbb c", 5, "bbbbb\nbbbbb\nbb c"},
      {"long word at whole characters", "ñññññ", 5, "ññ\nññ\nñ"},
      {"bytes, not letters", "ñññ ñ", 7, "ñññ\nñ"},  // 6 + 1 + 2 bytes
      {"fits in bytes", "ñññ a", 8, "ñññ a"},
  };
  for (const auto& c : kCases) EXPECT_EQ(wrapText(c.in, c.width), c.want) << c.name;
}

TEST(WrapText, AChangelogAtTheDialogsWidth) {
  // 77 bytes of short words with line breaks of its own.
  std::string log = "Mejoras de rendimiento en la captura.\nArreglado el portapapeles en Windows 11";
  // Longer than the 46-byte width, so the text cannot fit on a single line.
  ASSERT_EQ(log.size(), 77u);
  std::string out = wrapText(log, kUpdateWrapWidth);
  std::istringstream lines(out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // The sample's own line feed counts as a mere blank. The break falls in the same place because
  // the first line has 37 bytes, and a blank plus "Arreglado" would make 47, one more than
  // allowed.
  ASSERT_EQ(got.size(), 2u) << out;
  for (const auto& l : got) EXPECT_LE(l.size(), 46u) << l;
  EXPECT_EQ(got[0], "Mejoras de rendimiento en la captura.");
  EXPECT_EQ(got[1], "Arreglado el portapapeles en Windows 11");
  // Joining the lines again gives the words with single blanks.
  EXPECT_EQ(got[0] + " " + got[1], "Mejoras de rendimiento en la captura. Arreglado el portapapeles en Windows 11");
}

TEST(UpdateBodyText, EveryPhase) {
  update::Release rel{.version = "1.0.15", .changelog = "Uno dos\ntres"};
  // n words of 40 letters, each a line of the dialog.
  auto words = [](int n, const std::string& sep) {
    std::string out;
    // Two such words need 81 bytes, more than the width of 46, so each gets its own line. The
    // differing last letter shows which lines were kept: twelve words must come out as the first
    // ten and "…".
    for (int i = 0; i < n; ++i) out += (i ? sep : "") + std::string(39, 'a') + static_cast<char>('a' + i);
    return out;
  };
  struct Case {
    const char* name;
    UpdateView v;
    std::string want;
  };
  // Sizes are divided by 1,048,576 and rounded to one decimal, so 12,900,000 bytes read 12.3 MB
  // and 5,000 bytes read 0.0 MB. Zero or negative counts read "?", and an unknown total holds the
  // percentage at 0.
  const Case kCases[] = {
      {"offer", {.actual = "1.0.14", .rel = rel}, "Versión actual: v1.0.14\nVersión nueva: v1.0.15\n\nUno dos tres"},
      {"mandatory without changelog",
       {.actual = "1.0.14", .rel = update::Release{.version = "1.0.15", .mandatory = true}},
       "Versión actual: v1.0.14\nVersión nueva: v1.0.15\n\nEsta actualización es obligatoria."},
      {"mandatory with changelog",
       {.actual = "1.0.14", .rel = update::Release{.version = "2.0.0", .mandatory = true, .changelog = "x"}},
       "Versión actual: v1.0.14\nVersión nueva: v2.0.0\n\nEsta actualización es obligatoria.\n\nx"},
      {"a changelog past ten lines",
       {.actual = "1.0.14", .rel = update::Release{.version = "1.0.15", .changelog = words(12, " ")}},
       "Versión actual: v1.0.14\nVersión nueva: v1.0.15\n\n" + words(10, "\n") + "…"},
      {"unknown phase", {.actual = "1.0.14", .rel = rel, .phase = "otra"},
       "Versión actual: v1.0.14\nVersión nueva: v1.0.15\n\nUno dos tres"},
      {"downloading", {.rel = rel, .phase = "descargando", .hecho = 12'900'000, .total = 30'500'000},
       "Descargando versión 1.0.15…\n42 % (12.3 MB / 29.1 MB)"},
      {"downloading, nothing yet and no size", {.rel = rel, .phase = "descargando", .hecho = 0, .total = 0},
       "Descargando versión 1.0.15…\n0 % (? / ?)"},
      {"downloading without a length", {.rel = rel, .phase = "descargando", .hecho = 1048576, .total = -1},
       "Descargando versión 1.0.15…\n0 % (1.0 MB / ?)"},
      {"downloaded", {.rel = rel, .phase = "descargando", .hecho = 5000, .total = 5000},
       "Descargando versión 1.0.15…\n100 % (0.0 MB / 0.0 MB)"},
      {"installing", {.rel = rel, .phase = "instalando"},
       "Verificando e instalando…\nLa aplicación se cerrará para completar la actualización."},
      {"error", {.rel = rel, .phase = "error", .err = "descarga: update: el panel respondió 500 al descargar"},
       "No se pudo actualizar:\ndescarga: update: el panel respondió 500 al descargar"},
  };
  for (const auto& c : kCases) EXPECT_EQ(updateBodyText(c.v), c.want) << c.name;
}

TEST(UpdatesDir, UnderTheApplicationDataFolder) {
  testsupport::TempDir tmp;
  {
    // APPDATA decides the folder on both kinds of platform tested below; only the separator
    // differs.
    testsupport::ScopedEnv appdata("APPDATA", tmp.str());
    auto dir = updatesDir();
    ASSERT_TRUE(dir) << dir.error().text();
#ifdef _WIN32
    EXPECT_EQ(*dir, tmp.str() + "\\Talvo\\updates");
#else
    EXPECT_EQ(*dir, tmp.str() + "/Talvo/updates");
#endif
  }
}

}  // namespace
}  // namespace talvo::app
