/*
 * Reads three-number versions, compares them and builds the installer's file name. EsMayor and
 * InstallerFileName both go through parseSemver, so a text it refuses is neither an update nor
 * part of a file name.
 */
#include "update/version.h"

#include <charconv>
#include <tuple>

#include "base/format.h"

namespace talvo::update {
namespace {

// A decimal integer with an optional sign, in the range of int64_t.
bool parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  // Digits beyond uint64_t, such as 99999999999999999999, set `ec` here.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    // The negative range reaches one further than the positive: 9223372036854775808 passes only
    // after a minus sign.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

}  // namespace

Semver parseSemver(std::string_view v) {
  size_t a = v.find('.');
  if (a == std::string_view::npos) return {};
  size_t b = v.find('.', a + 1);
  if (b == std::string_view::npos) return {};
  // The third part is the rest, dots included, so "1.0.15.1" fails below.
  int64_t n[3];
  std::string_view parts[3] = {v.substr(0, a), v.substr(a + 1, b - a - 1), v.substr(b + 1)};
  // "1..15" fails on its empty middle part and "1.0.-1" on the sign of its value, while "-0" reads
  // as 0 and passes.
  for (int i = 0; i < 3; ++i)
    if (!parseInt(parts[i], n[i]) || n[i] < 0) return {};
  return Semver{.maj = n[0], .min = n[1], .pat = n[2], .ok = true};
}

bool EsMayor(std::string_view actual, std::string_view nueva) {
  if (actual == "dev" || actual.empty()) return false;
  Semver a = parseSemver(actual), n = parseSemver(nueva);
  if (!a.ok || !n.ok) return false;
  // Compared in order, the first difference deciding: 1.1.0 beats 1.0.14 because 1 > 0 in the
  // middle. Equal versions give false.
  return std::tie(n.maj, n.min, n.pat) > std::tie(a.maj, a.min, a.pat);
}

base::Result<std::string> InstallerFileName(std::string_view version) {
  if (!parseSemver(version).ok) return base::Fail(base::Errorf("update: versión inválida %q", version));
  // The text goes in as given, not normalised: "01.0.15" gives "Talvo-Setup-01.0.15.exe".
  return base::Sprintf("Talvo-Setup-%s.exe", version);
}

}  // namespace talvo::update
