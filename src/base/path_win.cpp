/*
 * The Windows side of the path helpers: each UTF-8 name is turned into UTF-16 by Wide before a
 * wide call, and results come back through Narrow. System functions are looked up at run time by
 * SystemProcAddress, which keeps library handles in a table shared by all threads.
 * ShellExecuteUTF8 builds on both parts.
 */
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "base/path.h"

namespace talvo::base {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures. With an explicit length no terminating NUL is counted, so n is
  // exactly the size of the text.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::filesystem::path PathFromUTF8(std::string_view s) { return std::filesystem::path(Wide(s)); }

std::string PathToUTF8(const std::filesystem::path& p) { return Narrow(p.native()); }

File OpenFile(const std::filesystem::path& path, const char* mode) {
  return File(::_wfopen(path.c_str(), Wide(mode).c_str()));
}

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wname = Wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring w(n, L'\0');
  // The measuring call counts the terminating NUL and this one does not: "abc" gives 4, then 3,
  // and the resize drops the NUL. A variable set to nothing gives 1, then 0.
  n = GetEnvironmentVariableW(wname.c_str(), w.data(), n);
  w.resize(n);
  if (w.empty()) return std::nullopt;
  return Narrow(w);
}

void (*SystemProcAddress(const char* dll, const char* name))() {
  // Handles of system libraries stay loaded for the whole process.
  static std::mutex mu;
  static std::map<std::string, HMODULE, std::less<>> loaded;
  HMODULE m = nullptr;
  {
    // Held across the load as well, so two threads asking for the same library load it once. A
    // failed load is stored as null and not tried again.
    std::lock_guard lock(mu);
    auto it = loaded.find(std::string_view(dll));
    if (it == loaded.end())
      it = loaded.emplace(dll, LoadLibraryExW(Wide(dll).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)).first;
    m = it->second;
  }
  if (!m) return nullptr;
  return reinterpret_cast<void (*)()>(GetProcAddress(m, name));
}

Result<intptr_t> ShellExecuteUTF8(const std::string& verb, const std::string& file, const std::string& params) {
  // The texts are passed on as c_str(), which would end at the first NUL and run something other
  // than what was asked.
  for (const std::string* s : {&verb, &file, &params})
    if (s->find('\0') != std::string::npos) return Fail("invalid argument");
  static const auto shellExecute = SystemProc<decltype(&::ShellExecuteW)>("shell32.dll", "ShellExecuteW");
  if (!shellExecute) return Fail("ShellExecuteW: not found in shell32.dll");
  const std::wstring v = Wide(verb), f = Wide(file), p = Wide(params);
  HINSTANCE h = shellExecute(nullptr, v.c_str(), f.c_str(), p.c_str(), nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<intptr_t>(h);
}

}  // namespace talvo::base
