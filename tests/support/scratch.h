// Test helpers shared by every suite: a scratch folder, whole files, and
// environment variables set for one scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "base/format.h"
#include "base/path.h"
#include "base/random.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvo::testsupport {

// Values are UTF-8; on Windows they pass as UTF-16 (an accented profile
// folder would not survive the ANSI calls).
inline std::optional<std::string> getEnv(const char* name) {
#ifdef _WIN32
  return base::GetEnv(name);
#else
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

inline void putEnv(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const std::wstring wname = base::Wide(name);
  const std::wstring wvalue = value ? base::Wide(*value) : std::wstring();
  _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
#else
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
#endif
}

// Sets (or with nullopt removes) a variable and restores it at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(getEnv(name)) {
    putEnv(name_, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { putEnv(name_, old_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The bytes of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A new empty folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            base::Sprintf("talvo-test-%08x", static_cast<unsigned>(base::SecureUniform(0x100000000ull)));
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // UTF-8 text of the path.
  std::string str() const {
    auto u8 = path_.u8string();
    return std::string(u8.begin(), u8.end());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace talvo::testsupport
