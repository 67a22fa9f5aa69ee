#include "filexfer/names.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "filexfer/file.h"

namespace talvo::filexfer {
namespace {

constexpr char kPartSuffix[] = ".part";

bool isSep(char c) { return c == '/' || c == '\\'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading drive ("C:") or share ("\\host\share", "\\?\C:")
// prefix of a Windows path.
size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  if (p.size() < 3 || !isSep(p[0]) || !isSep(p[1]) || isSep(p[2])) return 0;
  // \\host\share or \\?\volume: two more elements after the leading pair.
  size_t i = 2;
  for (int part = 0; part < 2; part++) {
    while (i < p.size() && !isSep(p[i])) i++;
    if (part == 0 && i < p.size()) i++;
  }
  return i;
}

// The last element of `p` as Windows splits paths.
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  p.remove_prefix(volumeLen(p));
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1])) i--;
  p.remove_prefix(i);
  if (p.empty()) return "\\";
  return p;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Windows opens a device instead of a file for these names, whatever the
// extension and blanks before it.
bool isDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string u = upper(stem);
  static const std::array<std::string_view, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kFixed.begin(), kFixed.end(), u) != kFixed.end()) return true;
  if (u.size() < 4 || (u.compare(0, 3, "COM") != 0 && u.compare(0, 3, "LPT") != 0)) return false;
  std::string_view digit = std::string_view(u).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') ||
         digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";  // ¹ ² ³
}

// Extensions longer than this are cut like the rest of the name.
constexpr size_t kMaxKeptExtBytes = 32;

size_t nativeUnits(const std::string& s) { return PathFromUTF8(s).native().size(); }

// `s` without its last UTF-8 character.
void dropLastChar(std::string& s) {
  size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) i--;
  s.resize(i > 0 ? i - 1 : 0);
}

// `s` cut to at most `bytes` bytes, at a character boundary.
void cutToBytes(std::string& s, size_t bytes) {
  if (s.size() <= bytes) return;
  size_t i = bytes;  // the first byte dropped; back to the start of its character
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  s.resize(i);
}

// stem + suffix + ext, the stem cut short (and the extension too when the
// stem alone is not enough) until the name with ".part" appended fits in one
// path element. A cut stem loses its trailing dots and blanks, which Windows
// would drop from the name.
std::string fitName(std::string stem, const std::string& suffix, std::string ext) {
  auto fits = [&] { return nativeUnits(stem + suffix + ext + kPartSuffix) <= kMaxNameUnits; };
  if (fits()) return stem + suffix + ext;
  if (ext.size() > kMaxKeptExtBytes) {
    stem += ext;
    ext.clear();
  }
  // A UTF-8 byte is never fewer native units than one: cut by bytes first.
  const size_t room = kMaxNameUnits - std::min(kMaxNameUnits, suffix.size() + ext.size() + sizeof kPartSuffix - 1);
  cutToBytes(stem, room);
  while (!fits() && !stem.empty()) dropLastChar(stem);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  while (!fits() && !ext.empty()) dropLastChar(ext);
  return stem + suffix + ext;
}

}  // namespace

std::string sanitize(std::string_view name) {
  std::string out(lastElement(name));
  for (char& c : out) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '_';
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) c = '_';
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "archivo";
  if (isDeviceName(out)) out = "_" + out;
  return out;
}

base::Result<FreePath> uniquePath(const std::filesystem::path& dir, const std::string& name, int limit,
                                  const ReservedFn& reserved) {
  // Taken: reserved, or something is there; an error when the file system
  // does not say.
  auto taken = [&](const std::filesystem::path& p) -> base::Result<bool> {
    std::filesystem::path part = p;
    part += kPartSuffix;
    if (reserved && (reserved(p) || reserved(part))) return true;
    for (const auto& q : {p, part}) {
      auto e = PathExists(q);
      if (!e || *e) return e;
    }
    return false;
  };
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 0; n <= limit; n++) {
    std::string candidate = fitName(stem, n == 0 ? "" : base::Sprintf(" (%d)", n), ext);
    std::filesystem::path p = dir / PathFromUTF8(candidate);
    auto t = taken(p);
    if (!t) return base::Fail(base::Errorf("no se puede usar el nombre %q: %w", candidate, t.error()));
    if (!*t) return FreePath{p, candidate};
  }
  return base::Fail(base::Errorf("no hay un nombre libre para %q en %s", name, PathToUTF8(dir)));
}

}  // namespace talvo::filexfer
