// Choosing where a received file goes: a safe name and a free path for it.
#pragma once

#include <filesystem>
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

// The first of `dir`/name, `dir`/"stem (1).ext", "stem (2).ext", ... for
// which neither the path nor the path with ".part" appended exists. Gives up
// after `limit` numbered tries.
base::Result<FreePath> uniquePath(const std::filesystem::path& dir, const std::string& name, int limit = 9999);

}  // namespace talvo::filexfer
