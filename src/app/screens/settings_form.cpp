/*
 * Converts a settings record into editable text, flags and cycle indexes, and converts the edited
 * form back. The return trip starts from the record in force, so keys the form does not show
 * survive. Numbers are parsed in 64 bits, limited, and only then narrowed to the record's int.
 */
#include "app/screens/settings_form.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "config/config.h"
#include "app/viewer/scene.h"

namespace talvo::app::screens {

SettingsForm FormFromConfig(const config::Config& c) {
  SettingsForm f;
  f.name = c.name;
  f.server_url = c.server_url;
  f.panel_url = c.panel_url;
  f.token = c.token;
  f.insecure = c.insecure;
  f.relay = c.relay;
  f.stun = c.stun;
  f.turn = c.turn;
  f.turn_user = c.turn_user;
  f.turn_cred = c.turn_cred;
  f.fps = std::to_string(c.fps);
  f.bitrate = std::to_string(c.bitrate);
  f.maxwidth = std::to_string(c.maxwidth);
  f.cpuused = std::to_string(c.cpuused);
  f.display = std::to_string(c.display);
  // The match is exact: any other spelling, "H264" included, shows as VP9, and saving then writes
  // "vp9".
  f.codec = c.codec == "h264" ? 1 : 0;
  f.quality = viewer::qualityIndexOf(c.quality);
  f.sharpen = std::to_string(c.sharpen);
  // Absent optional values are shown as their defaults, so the next save writes them out
  // explicitly.
  f.chroma444 = c.chroma444.value_or(true);
  f.vsync = c.vsync.value_or(true);
  f.hidpi = c.hidpi.value_or(true);
  f.unattended_password = c.unattended_password;
  f.auto_reconnect = c.auto_reconnect;
  f.inactivity_timeout = std::to_string(c.inactivity_timeout);
  f.host_priority_ms = std::to_string(c.host_priority_ms.value_or(250));
  f.dark_mode = c.dark_mode;
  f.console = c.console;
  return f;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // from_chars stops quietly at the first other character and rejects a leading plus. Checking the
  // digits first and removing the plus afterwards accepts "+7" but refuses "+-5" and "3x".
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// A 64-bit value in the record's integer: beyond its range, its nearest end.
int fitInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

config::Config ConfigFromForm(const config::Config& current, const SettingsForm& f) {
  config::Config c = current;
  // Returns 64 bits so that limits see the typed number: sharpen 3000000000 becomes 100, not a
  // wrapped value.
  auto ruleN = [](const std::string& text, int old) { return ParseDecimal(text).value_or(old); };
  c.name = f.name;
  c.server_url = f.server_url;
  c.panel_url = config::normalizePanelURL(f.panel_url);
  c.token = f.token;
  c.insecure = f.insecure;
  c.relay = f.relay;
  c.stun = f.stun;
  c.turn = f.turn;
  c.turn_user = f.turn_user;
  c.turn_cred = f.turn_cred;
  c.fps = fitInt(ruleN(f.fps, current.fps));
  c.bitrate = fitInt(ruleN(f.bitrate, current.bitrate));
  c.maxwidth = fitInt(ruleN(f.maxwidth, current.maxwidth));
  c.cpuused = fitInt(ruleN(f.cpuused, current.cpuused));
  c.display = fitInt(ruleN(f.display, current.display));
  c.codec = f.codec == 1 ? "h264" : "vp9";
  // An index outside the choices falls back to the first one instead of reading past the table.
  const int qi = f.quality >= 0 && f.quality < static_cast<int>(viewer::qualityCaps.size()) ? f.quality : 0;
  c.quality = viewer::qualityCaps[static_cast<size_t>(qi)].cap;
  int64_t sharpen = ruleN(f.sharpen, current.sharpen);
  // -1 stands for off; 0 and anything below -1 become -1, so the result is -1 or 1 to 100.
  if (sharpen == 0 || sharpen < -1) sharpen = -1;
  if (sharpen > 100) sharpen = 100;
  c.sharpen = static_cast<int>(sharpen);
  c.chroma444 = f.chroma444;
  c.vsync = f.vsync;
  c.hidpi = f.hidpi;
  c.unattended_password = f.unattended_password;
  c.auto_reconnect = f.auto_reconnect;
  // Unparsable text gives 0 here, not the current value; negative numbers are kept.
  c.inactivity_timeout = fitInt(ParseDecimal(f.inactivity_timeout).value_or(0));
  const int64_t prio = ParseDecimal(f.host_priority_ms).value_or(250);
  c.host_priority_ms = fitInt(prio < 0 ? 0 : prio);
  c.dark_mode = f.dark_mode;
  c.console = f.console;
  return c;
}

}  // namespace talvo::app::screens
