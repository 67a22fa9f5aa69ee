// The settings screen's fields as text, bools and cycle indexes, and the
// save's parsing and limits that turn them back into a settings record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace talvo::app::screens {

// The codec cycle's options, and their saved values.
inline constexpr const char* kCodecNames[] = {"VP9", "H.264 (hardware)"};

struct SettingsForm {
  // Servidor
  std::string name, server_url, panel_url, token;
  bool insecure = false, relay = false;
  // Red
  std::string stun, turn, turn_user, turn_cred;
  // Vídeo
  std::string fps, bitrate, maxwidth, cpuused, display;
  int codec = 0;    // index in kCodecNames
  int quality = 0;  // index in the viewer's quality choices
  std::string sharpen;
  bool chroma444 = true, vsync = true, hidpi = true;
  // Seguridad
  std::string unattended_password;
  bool auto_reconnect = true;
  std::string inactivity_timeout, host_priority_ms;
  // Apariencia, Avanzado
  bool dark_mode = false, console = false;
};

// The fields as the screen shows a settings record.
SettingsForm FormFromConfig(const config::Config& c);

// A decimal integer: an optional sign and digits, nothing else, within the
// signed 64-bit range; nullopt otherwise.
std::optional<int64_t> ParseDecimal(std::string_view s);

// The record the save writes: `current` with every field of the form parsed
// and limited; numbers that do not parse keep the current value (or the
// fixed fallback of their field). The codec is "h264" or "vp9" as chosen,
// not yet resolved.
config::Config ConfigFromForm(const config::Config& current, const SettingsForm& f);

}  // namespace talvo::app::screens
