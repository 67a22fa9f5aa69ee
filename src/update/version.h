// Release versions: three decimal numbers separated by dots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvo::update {

struct Semver {
  int64_t maj = 0, min = 0, pat = 0;
  bool ok = false;  // false: the text is not a version
};

// Splits `v` at its first two dots; each of exactly three parts must be a
// decimal integer (optional sign, then digits) of at least 0. "01.0.15" reads
// as 1.0.15; "2.0", "1.0.15-beta", "1.0.15.1", "1.0.-1" and "v1.0.15" are not
// versions.
Semver parseSemver(std::string_view v);

// Whether `nueva` is a newer version than `actual`. False when `actual` is
// "dev" or empty (a development build never updates) and when either is not a
// version.
bool EsMayor(std::string_view actual, std::string_view nueva);

// "Talvo-Setup-<version>.exe". Fails for a text that is not a version, so the
// name never holds a path separator or "..".
base::Result<std::string> InstallerFileName(std::string_view version);

}  // namespace talvo::update
