// A scratch folder for tests, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>
#include <fstream>

#include "filexfer/file.h"
#include "tests/support/scratch.h"

namespace talvo::filexfer::testing {

using testsupport::TempDir;

// The names in `dir`, sorted, as UTF-8; "" when it does not exist.
inline std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(PathToUTF8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Touch(const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

}  // namespace talvo::filexfer::testing
