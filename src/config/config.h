// The settings record of an installation and its file "config.json" in the
// folder Talvo of the user's roaming application-data folder.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvo::config {

// The maker's endpoints: the signalling server and the administration panel.
inline constexpr char kDefaultServerURL[] = "wss://panel.talvo.app/ws";
inline constexpr char kDefaultPanelURL[] = "https://panel.talvo.app";

// The panel address in canonical form: trimmed, the default when empty,
// "https://" in front unless it starts with "http://" or "https://", and
// without trailing "/".
std::string normalizePanelURL(std::string_view s);

// One saved machine.
struct Favorite {
  std::string id;
  std::string alias;
  std::string mac;  // kept as read, never set by the program

  bool operator==(const Favorite&) const = default;
};

// Every persistent setting. A default-constructed record holds the defaults;
// the optional fields tell an absent key from false or 0.
struct Config {
  std::string self_id;
  std::string name;
  std::string unattended_password;  // plain in memory, protected in the file
  std::vector<Favorite> favorites;
  std::string server_url = kDefaultServerURL;
  std::string panel_url = kDefaultPanelURL;
  std::string token;  // plain in memory, protected in the file
  bool insecure = false;
  std::string stun;
  std::string turn;
  std::string turn_user;
  std::string turn_cred;  // plain in memory, protected in the file
  bool relay = false;
  int fps = 30;
  int bitrate = 0;
  int maxwidth = 0;
  int cpuused = 6;
  std::string codec = "vp9";
  int display = 0;
  int quality = -2;
  int sharpen = 30;
  std::optional<bool> chroma444;
  std::optional<bool> vsync;
  std::optional<bool> hidpi;
  bool dark_mode = false;
  int inactivity_timeout = 0;
  bool auto_reconnect = true;
  std::vector<std::string> allow_list;
  bool console = false;
  std::optional<int> host_priority_ms;

  bool operator==(const Config&) const = default;
};

// The settings file: the application-data folder, then "Talvo", then
// "config.json". Fails when the application-data folder is not known.
base::Result<std::string> Path();

struct LoadResult {
  Config config;
  std::string path;     // empty when the folder is not known
  base::Status status;  // the first failure; the process treats any as fatal
};

// Removes the temporary files of saves cut short before this process began
// (RemoveStaleTemps), reads the file (a missing one gives the defaults),
// fills in and normalises the values, gives a new device an ID and writes the
// file back. A file that cannot be read or decoded is left untouched.
LoadResult Load();

// Removes from the settings folder `dir` the temporary files that saves cut
// short left there ("config.json.XXXXXXXX.tmp", and the same of the key
// file), each a whole settings file with its secrets, when last written
// before `before`; logs each. Load does it with the start of the process, so
// a save running in another process is left alone.
void RemoveStaleTemps(const std::string& dir, std::chrono::system_clock::time_point before);

// Rewrites the whole file (folder 0755, file 0600) with the secret values
// protected. One save at a time in the process; the last one wins.
base::Status Save(Config c);

// A fresh six-digit one-time password.
std::string NewOTP();

}  // namespace talvo::config
