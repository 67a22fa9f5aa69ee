/*
 * Keeps the program's settings in a JSON file. Load starts from a Config of defaults, lets decode
 * overwrite the keys present, turns the stored secrets into plain text, fills the gaps and writes
 * the result back through Save. Save protects the secrets in its own copy before encoding, so they
 * are plain in memory and protected in the file. decode and encode must know the same keys: one
 * missing from decode is ignored on reading, and one missing from encode disappears at the next
 * save.
 */
#include "config/config.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "config/folders.h"
#include "config/platform.h"

namespace talvo::config {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// ---- decoding: every key present replaces the default; null keeps a
// scalar's default and makes a list or an optional value absent ----

base::Error typeError(std::string_view key, const char* want) {
  return base::Errorf("valor de %q no válido: se esperaba %s", key, want);
}

// A null returns success without touching `out`, which is how the default already in it survives.
base::Status readText(const json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(typeError(key, "un texto"));
  out = v.get<std::string>();
  return {};
}

base::Status readBool(const json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return base::Fail(typeError(key, "true o false"));
  out = v.get<bool>();
  return {};
}

base::Status readInt(const json& v, std::string_view key, int& out) {
  if (v.is_null()) return {};
  // The JSON library keeps non-negative numbers as unsigned, so 30 takes this branch and -1 the
  // one below. Unsigned values must be tested first: is_number_integer accepts them too, and
  // reading one above the int64_t range as signed would wrap, turning 18446744073709551615 into
  // -1.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT_MAX)) return base::Fail(typeError(key, "un entero de 32 bits"));
    out = static_cast<int>(v.get<uint64_t>());
    return {};
  }
  // Numbers written with a fraction or exponent are stored as floating point, so 30.0 is refused
  // here.
  if (!v.is_number_integer()) return base::Fail(typeError(key, "un entero"));
  int64_t n = v.get<int64_t>();
  if (n < INT_MIN || n > INT_MAX) return base::Fail(typeError(key, "un entero de 32 bits"));
  out = static_cast<int>(n);
  return {};
}

base::Status readOptBool(const json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Read into a local first, so a value of the wrong type leaves `out` as it was.
  bool b = false;
  if (auto st = readBool(v, key, b); !st) return st;
  out = b;
  return {};
}

base::Status readOptInt(const json& v, std::string_view key, std::optional<int>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  int n = 0;
  if (auto st = readInt(v, key, n); !st) return st;
  out = n;
  return {};
}

base::Status readTextList(const json& v, std::string_view key, std::vector<std::string>& out) {
  // The list in the file replaces the old one rather than adding to it, and a null leaves it
  // empty.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return base::Fail(typeError(key, "una lista"));
  for (const json& e : v) {
    std::string s;
    // A null element keeps `s` empty and still goes into the list as an empty text.
    if (auto st = readText(e, key, s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

base::Status readFavorites(const json& v, std::vector<Favorite>& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return base::Fail(typeError("favorites", "una lista"));
  for (const json& e : v) {
    Favorite f;
    // A null element is kept as a favorite with its initial values, and keys other than these
    // three are skipped without an error.
    if (!e.is_null()) {
      if (!e.is_object()) return base::Fail(typeError("favorites", "una lista de objetos"));
      for (auto& [key, val] : e.items()) {
        base::Status st;
        if (key == "id") st = readText(val, "id", f.id);
        else if (key == "alias") st = readText(val, "alias", f.alias);
        else if (key == "mac") st = readText(val, "mac", f.mac);
        if (!st) return st;
      }
    }
    out.push_back(std::move(f));
  }
  return {};
}

// The line and column (both from 1, columns in characters) of the `byte`-th
// byte of `text`, counted from 1 as the JSON reader reports it.
std::pair<size_t, size_t> lineAndColumn(std::string_view text, size_t byte) {
  size_t line = 1, column = 1;
  const size_t end = std::min(text.size(), byte > 0 ? byte - 1 : 0);
  for (size_t i = 0; i < end; i++) {
    if (text[i] == '\n') {
      line++;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "ñ" advances the
      // column by one although it takes two bytes.
      column++;
    }
  }
  return {line, column};
}

// Decodes `text` over `c` (which holds the defaults).
base::Status decode(std::string_view text, Config& c) {
  // Fields are written as their keys are met, so after an error `c` may be partly filled and must
  // be discarded, as Load does.
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    // The reader's own text quotes the bytes around the fault, which may be a
    // secret: say only where the file is damaged.
    auto [line, column] = lineAndColumn(text, e.byte);
    return base::Fail(base::Errorf("JSON no válido en la línea %d, columna %d", line, column));
  } catch (const json::exception&) {
    return base::Fail("JSON no válido");
  }
  // A document that is just null counts as no settings and keeps all the defaults; a file of zero
  // bytes is a parse error instead.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return base::Fail("se esperaba un objeto JSON");
  for (auto& [key, v] : doc.items()) {
    // Stays a success when no branch matches, so unknown keys are skipped rather than refused.
    base::Status st;
    if (key == "self_id") st = readText(v, key, c.self_id);
    else if (key == "name") st = readText(v, key, c.name);
    else if (key == "unattended_password") st = readText(v, key, c.unattended_password);
    else if (key == "favorites") st = readFavorites(v, c.favorites);
    else if (key == "server_url") st = readText(v, key, c.server_url);
    else if (key == "panel_url") st = readText(v, key, c.panel_url);
    else if (key == "token") st = readText(v, key, c.token);
    else if (key == "insecure") st = readBool(v, key, c.insecure);
    else if (key == "stun") st = readText(v, key, c.stun);
    else if (key == "turn") st = readText(v, key, c.turn);
    else if (key == "turn_user") st = readText(v, key, c.turn_user);
    else if (key == "turn_cred") st = readText(v, key, c.turn_cred);
    else if (key == "relay") st = readBool(v, key, c.relay);
    else if (key == "fps") st = readInt(v, key, c.fps);
    else if (key == "bitrate") st = readInt(v, key, c.bitrate);
    else if (key == "maxwidth") st = readInt(v, key, c.maxwidth);
    else if (key == "cpuused") st = readInt(v, key, c.cpuused);
    else if (key == "codec") st = readText(v, key, c.codec);
    else if (key == "display") st = readInt(v, key, c.display);
    else if (key == "quality") st = readInt(v, key, c.quality);
    else if (key == "sharpen") st = readInt(v, key, c.sharpen);
    else if (key == "chroma444") st = readOptBool(v, key, c.chroma444);
    else if (key == "vsync") st = readOptBool(v, key, c.vsync);
    else if (key == "hidpi") st = readOptBool(v, key, c.hidpi);
    else if (key == "dark_mode") st = readBool(v, key, c.dark_mode);
    else if (key == "inactivity_timeout") st = readInt(v, key, c.inactivity_timeout);
    else if (key == "auto_reconnect") st = readBool(v, key, c.auto_reconnect);
    else if (key == "allow_list") st = readTextList(v, key, c.allow_list);
    else if (key == "console") st = readBool(v, key, c.console);
    else if (key == "host_priority_ms") st = readOptInt(v, key, c.host_priority_ms);
    if (!st) return st;
  }
  return {};
}

// ---- encoding, keys in the record's order ----

std::string encode(const Config& c) {
  // The ordered variant writes keys in the order they are added here; the plain json type would
  // sort them by name.
  ordered_json o = ordered_json::object();
  o["self_id"] = c.self_id;
  o["name"] = c.name;
  o["unattended_password"] = c.unattended_password;
  if (c.favorites.empty()) {
    // readFavorites turns this null back into an empty list.
    o["favorites"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const Favorite& f : c.favorites) {
      ordered_json e = ordered_json::object();
      e["id"] = f.id;
      e["alias"] = f.alias;
      if (!f.mac.empty()) e["mac"] = f.mac;
      list.push_back(std::move(e));
    }
    o["favorites"] = std::move(list);
  }
  o["server_url"] = c.server_url;
  o["panel_url"] = c.panel_url;
  o["token"] = c.token;
  o["insecure"] = c.insecure;
  o["stun"] = c.stun;
  o["turn"] = c.turn;
  o["turn_user"] = c.turn_user;
  o["turn_cred"] = c.turn_cred;
  o["relay"] = c.relay;
  o["fps"] = c.fps;
  o["bitrate"] = c.bitrate;
  o["maxwidth"] = c.maxwidth;
  o["cpuused"] = c.cpuused;
  o["codec"] = c.codec;
  o["display"] = c.display;
  o["quality"] = c.quality;
  o["sharpen"] = c.sharpen;
  // An optional without a value is left out, so the next read finds it absent, which is different
  // from a stored false.
  if (c.chroma444) o["chroma444"] = *c.chroma444;
  if (c.vsync) o["vsync"] = *c.vsync;
  if (c.hidpi) o["hidpi"] = *c.hidpi;
  o["dark_mode"] = c.dark_mode;
  o["inactivity_timeout"] = c.inactivity_timeout;
  o["auto_reconnect"] = c.auto_reconnect;
  if (!c.allow_list.empty()) o["allow_list"] = c.allow_list;
  o["console"] = c.console;
  if (c.host_priority_ms) o["host_priority_ms"] = *c.host_priority_ms;
  // Text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
  return o.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Pairs a key, used in error messages, with a pointer to the member that holds its value.
struct SecretField {
  const char* key;
  std::string Config::*field;
};
// Load and Save both walk this table, so a field added here is protected on writing and recovered
// on reading without further changes.
constexpr SecretField kSecrets[] = {
    {"unattended_password", &Config::unattended_password},
    {"token", &Config::token},
    {"turn_cred", &Config::turn_cred},
};

// Padded with zeros to nine digits, so 4217 becomes "000004217"; the ID is text and its leading
// zeros count.
std::string genID() { return base::Sprintf("%09d", base::SecureUniform(1000000000)); }

// A local static is created on first use, even when two threads arrive at once, so it does not
// depend on the start-up order of globals.
std::mutex& saveMutex() {
  static std::mutex mu;
  return mu;
}

// Whether `name` is a temporary file of a save in the settings folder: the
// settings file's or the key's name, then "." and eight hexadecimal digits
// and ".tmp", as the atomic replacement writes it before renaming it.
bool isSaveTemp(std::string_view name) {
  constexpr std::string_view kSaved[] = {"config.json", "secrets.key"};
  constexpr std::string_view kTmp = ".tmp";
  constexpr size_t kDigits = 8;
  for (std::string_view saved : kSaved) {
    // The exact length is tested first, which keeps the index and substr below within the name.
    // "config.json.0a1b2c3d.tmp" has 11 + 1 + 8 + 4 = 24 characters and passes; capital
    // hexadecimal digits do not.
    if (name.size() != saved.size() + 1 + kDigits + kTmp.size() || !name.starts_with(saved) ||
        name[saved.size()] != '.' || !name.ends_with(kTmp))
      continue;
    std::string_view digits = name.substr(saved.size() + 1, kDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

}  // namespace

// Goes by the file's name and its modification time, keeping a file changed exactly at `before`.
// Failures are only logged, and one file that cannot be removed does not stop the others.
void RemoveStaleTemps(const std::string& dir, std::chrono::system_clock::time_point before) {
  auto files = platform::ListFiles(dir);
  if (!files) {
    base::Logf("config: no se pueden buscar ficheros temporales: %v", files.error());
    return;
  }
  for (const platform::FileEntry& f : *files) {
    if (!isSaveTemp(f.name) || f.modified >= before) continue;
    const std::string path = platform::JoinPath(dir, f.name);
    if (auto st = platform::RemoveFile(path); !st)
      base::Logf("config: no se pudo eliminar el fichero temporal: %v", st.error());
    else
      base::Logf("config: eliminado %s, fichero temporal de un guardado interrumpido", path);
  }
}

base::Result<std::string> Path() {
  auto dir = AppDataDir();
  if (!dir) return base::Fail(dir.error());
  return platform::JoinPath(platform::JoinPath(*dir, "Talvo"), "config.json");
}

// Each early return comes before Save, so a damaged file or an unreadable secret is reported
// without the settings being overwritten by defaults. `r.config` is filled only near the end, and
// `r.path` as soon as it is known.
LoadResult Load() {
  LoadResult r;
  auto path = Path();
  if (!path) {
    r.status = base::Fail(path.error());
    return r;
  }
  r.path = *path;
  const std::string dir = platform::DirName(r.path);

  // Saves of earlier processes that were cut short; those of this process,
  // if any ran, are newer than its start.
  if (auto started = platform::ProcessStartTime(); !started) {
    base::Logf("config: no se buscan ficheros temporales: %v", started.error());
  } else {
    // The lock must end with this block: Save, called below, takes the same mutex, which is not
    // recursive, and would wait forever. Holding it here keeps a save in this process from running
    // during the removal.
    std::lock_guard lock(saveMutex());
    RemoveStaleTemps(dir, *started);
  }

  auto data = platform::ReadFile(r.path);
  if (!data) {
    r.status = base::Fail(data.error());
    return r;
  }
  Config c;
  // Without any file content the defaults in `c` stand, and the steps below complete and save them
  // as a first settings file.
  if (*data) {
    if (auto st = decode(**data, c); !st) {
      r.status = base::Fail(base::Errorf("config %s corrupta: %w", r.path, st.error()));
      return r;
    }
    for (const SecretField& s : kSecrets) {
      std::string& value = c.*s.field;
      if (value.empty()) continue;
      auto plain = platform::UnprotectSecret(value, dir);
      if (!plain) {
        r.status = base::Fail(base::Errorf("config %s: no se puede leer %q: %w", r.path, s.key, plain.error()));
        return r;
      }
      // When no value comes back and there is no error, the stored text is kept as it is, and the
      // Save at the end protects it.
      if (*plain) value = std::move(**plain);
    }
  }

  // The new ID lasts because the Save below stores it; if that fails, the next start draws
  // another.
  if (c.self_id.empty()) c.self_id = genID();
  if (c.panel_url.find_first_not_of(" \t\n\v\f\r") == std::string::npos) c.panel_url = kDefaultPanelURL;
  if (c.fps <= 0) c.fps = 30;
  if (c.bitrate < 0) c.bitrate = 0;
  // Here 0 means not set, and so it does for sharpen: a stored 0 comes back as 6 or 30. A bitrate
  // of 0 is kept.
  if (c.cpuused == 0) c.cpuused = 6;
  if (c.codec.empty()) c.codec = "vp9";
  if (c.sharpen == 0) c.sharpen = 30;
  if (c.sharpen > 100) c.sharpen = 100;
  // Only an absent value is filled, so a stored false survives. hidpi is not filled and stays
  // absent, which encode then leaves out of the file.
  if (!c.chroma444) c.chroma444 = true;
  if (!c.vsync) c.vsync = true;
  if (!c.host_priority_ms) c.host_priority_ms = 250;

  // Copied before `c` is moved, so the caller gets the plain secrets while Save protects its own.
  // If saving fails, the config is still complete and only `r.status` tells of it.
  r.config = c;
  r.status = Save(std::move(c));
  return r;
}

// Takes the Config by value because the loop below overwrites the secrets with their protected
// form, which must not reach the caller's record.
base::Status Save(Config c) {
  std::lock_guard lock(saveMutex());
  auto path = Path();
  if (!path) return base::Fail(path.error());
  const std::string dir = platform::DirName(*path);
  // Comes first because both the protection of secrets and the final write work in this folder.
  if (auto st = platform::MakeDirs(dir); !st) return st;
  for (const SecretField& s : kSecrets) {
    std::string& value = c.*s.field;
    // An empty secret is stored empty, and Load skips it in the same way.
    if (value.empty()) continue;
    auto stored = platform::ProtectSecret(value, dir);
    if (!stored) return base::Fail(base::Errorf("config: no se puede proteger %q: %w", s.key, stored.error()));
    value = std::move(*stored);
  }
  std::string text;
  // Exceptions from building the JSON become a Status, so callers have one kind of failure to
  // handle.
  try {
    text = encode(c);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("config: %s", e.what()));
  }
  // The settings file is written only here, after everything else has succeeded, so an earlier
  // failure leaves the previous one in place.
  return platform::WriteFilePrivate(*path, text);
}

// Always at least six digits: 42 becomes "000042".
std::string NewOTP() { return base::Sprintf("%06d", base::SecureUniform(1000000)); }

// Blank input gives the default panel. Otherwise "  panel//  " is trimmed to "panel//", gets the
// https scheme in front and loses both final slashes, so a path can be appended with a single
// slash.
std::string normalizePanelURL(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return kDefaultPanelURL;
  // The length is last minus first plus one: in "  ab " the text runs from 2 to 3, so 2 characters
  // are kept. A non-blank character exists at this point, so the search from the end finds one.
  s = s.substr(b, s.find_last_not_of(kSpace) - b + 1);
  std::string u(s);
  if (!u.starts_with("http://") && !u.starts_with("https://")) u = "https://" + u;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

}  // namespace talvo::config
