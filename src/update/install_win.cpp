#include <windows.h>

#include <shellapi.h>

#include <mutex>
#include <string>

#include "base/format.h"
#include "update/install.h"

namespace talvo::update {
namespace {

constexpr int swShowNormal = 1;

using ShellExecuteFn = decltype(&::ShellExecuteW);

// shell32.dll from the system folder, loaded on first use.
ShellExecuteFn procShellExecute() {
  static std::once_flag once;
  static ShellExecuteFn fn = nullptr;
  std::call_once(once, [] {
    HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!shell32) return;
    fn = reinterpret_cast<ShellExecuteFn>(reinterpret_cast<void (*)()>(GetProcAddress(shell32, "ShellExecuteW")));
  });
  return fn;
}

// UTF-16 of a UTF-8 text; invalid sequences become U+FFFD. A NUL fails.
base::Result<std::wstring> utf16(const std::string& s) {
  if (s.find('\0') != std::string::npos) return base::Fail("invalid argument");
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

base::Status Instalar(const std::string& ruta) {
  auto verb = utf16("runas");
  auto file = utf16(ruta);
  auto params = utf16(kInstallerParams);
  if (!verb) return base::Fail(verb.error());
  if (!file) return base::Fail(file.error());
  if (!params) return base::Fail(params.error());
  ShellExecuteFn shellExecute = procShellExecute();
  if (!shellExecute)
    return base::Fail(base::Errorf("update: no se pudo lanzar el instalador (código %d; ¿UAC cancelado?)",
                                   static_cast<int>(GetLastError())));
  // "runas" makes Windows ask for elevation.
  HINSTANCE h = shellExecute(nullptr, verb->c_str(), file->c_str(), params->c_str(), nullptr, swShowNormal);
  auto code = reinterpret_cast<intptr_t>(h);
  if (code > 32) return {};
  return base::Fail(
      base::Errorf("update: no se pudo lanzar el instalador (código %d; ¿UAC cancelado?)", static_cast<int64_t>(code)));
}

}  // namespace talvo::update
