// Choosing where a received file goes: a safe name and a free path for it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvo::filexfer {

// The offered name made safe to create inside the received-files folder on
// any platform: only its last element as Windows splits paths, without the
// characters Windows forbids in names, without trailing dots and blanks, and
// never a Windows device name. An empty result becomes "archivo".
std::string sanitize(std::string_view name);

struct FreePath {
  std::filesystem::path path;
  std::string name;  // the file name of `path`, UTF-8
};

// The longest file name the received files may take with ".part" appended,
// in units of the platform's native paths (bytes here, UTF-16 code units on
// Windows): what the common file systems hold in one path element.
inline constexpr size_t kMaxNameUnits = 255;

// Paths that count as taken although nothing may be on disk there yet.
using ReservedFn = std::function<bool(const std::filesystem::path&)>;

// The first of `dir`/name, `dir`/"stem (1).ext", "stem (2).ext", ... for
// which neither the path nor the path with ".part" appended exists or is
// reserved. A name too long for that is cut short, its extension kept. Gives
// up after `limit` numbered tries, and at once when the file system cannot
// tell whether a path exists.
base::Result<FreePath> uniquePath(const std::filesystem::path& dir, const std::string& name, int limit = 9999,
                                  const ReservedFn& reserved = {});

}  // namespace talvo::filexfer
