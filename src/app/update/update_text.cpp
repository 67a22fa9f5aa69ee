/*
 * Builds the update dialog's body from a snapshot of its state, and the path of the download
 * folder. In the offer, the changelog is first wrapped by byte width and then cut to a number of
 * lines, in that order, because the limit counts wrapped lines.
 */
#include "app/update/update_text.h"

#include "base/format.h"
#include "config/folders.h"
#include "config/platform.h"

namespace talvo::app {

std::string wrapText(std::string_view s, int width) {
  std::string out;
  int64_t line = 0;
  bool first = true;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i == start) break;
    std::string_view word = s.substr(start, i - start);
    // A word longer than the width goes on lines of its own, broken at
    // whole characters.
    while (width > 0 && static_cast<int64_t>(word.size()) > width) {
      // Steps back from the width to the start of a UTF-8 character. For "ñññññ" at width 5, byte
      // 5 is a continuation byte, so the cut moves to 4 and the line holds "ññ".
      size_t cut = static_cast<size_t>(width);
      while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
      // The first character alone is wider than the line; leaving the loop puts the word out whole
      // instead of looping forever.
      if (cut == 0) break;
      if (!first) out += '\n';
      first = false;
      out += word.substr(0, cut);
      word.remove_prefix(cut);
      line = width;  // what follows starts a line
    }
    auto len = static_cast<int64_t>(word.size());
    if (!first) {
      if (line + 1 + len > width) {
        out += '\n';
        line = 0;
      } else {
        out += ' ';
        line += 1;
      }
    }
    first = false;
    out += word;
    line += len;
  }
  return out;
}

namespace {

// The first `lines` lines of `s`, the last of them ended with "…" when
// lines were left out.
std::string firstLines(const std::string& s, int lines) {
  // After the loop, `at` is just past the last kept line's feed, so `at - 1` drops that feed.
  // `lines` must be at least 1.
  size_t at = 0;
  for (int n = 0; n < lines; ++n) {
    at = s.find('\n', at);
    if (at == std::string::npos) return s;
    ++at;
  }
  return s.substr(0, at - 1) + "…";
}

}  // namespace

namespace {

std::string megabytes(int64_t bytes) {
  if (bytes <= 0) return "?";
  return base::Sprintf("%.1f MB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace

std::string updateBodyText(const UpdateView& v) {
  if (v.phase == kPhaseDescargando) {
    // Multiplying first keeps the integer division useful: 12,900,000 of 30,500,000 bytes gives
    // 42, rounded down.
    int64_t pct = v.total > 0 ? v.hecho * 100 / v.total : 0;
    return base::Sprintf("Descargando versión %s…\n%d %% (%s / %s)", v.rel.version, pct, megabytes(v.hecho),
                         megabytes(v.total));
  }
  if (v.phase == kPhaseInstalando)
    return "Verificando e instalando…\nLa aplicación se cerrará para completar la actualización.";
  if (v.phase == kPhaseError) return "No se pudo actualizar:\n" + v.err;
  std::string text = "Versión actual: v" + v.actual + "\nVersión nueva: v" + v.rel.version;
  if (v.rel.mandatory) text += "\n\nEsta actualización es obligatoria.";
  if (!v.rel.changelog.empty())
    text += "\n\n" + firstLines(wrapText(v.rel.changelog, kUpdateWrapWidth), kUpdateChangelogLines);
  return text;
}

base::Result<std::string> updatesDir() {
  auto appdata = config::AppDataDir();
  if (!appdata) return base::Fail(appdata.error());
  return config::platform::JoinPath(config::platform::JoinPath(*appdata, "Talvo"), "updates");
}

}  // namespace talvo::app
