/*
 * The Linux side of the path helpers: names pass through as the bytes they are.
 */
#include <cstdlib>

#include "base/path.h"

namespace talvo::base {

std::filesystem::path PathFromUTF8(std::string_view s) { return std::filesystem::path(std::string(s)); }

std::string PathToUTF8(const std::filesystem::path& p) { return p.native(); }

// When fopen fails, File holds null and its closer never runs.
File OpenFile(const std::filesystem::path& path, const char* mode) { return File(std::fopen(path.c_str(), mode)); }

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace talvo::base
