#include <windows.h>

#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "app/console.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"

namespace talvo::app {
namespace {

// The text on a console whose output handle is `h`, as UTF-16 so that the
// console's code page does not matter.
bool writeConsole(HANDLE h, std::string_view text) {
  const std::wstring w = base::Wide(text);
  DWORD done = 0;
  return WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &done, nullptr) != 0;
}

// The text where standard error goes: the program's console, or a pipe or
// file it was started with. False when it has neither.
bool writeStandardError(std::string_view text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return writeConsole(h, text);
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK) return false;
  DWORD done = 0;
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) && done == text.size();
}

// The text on the console of the process that started this one, when it
// has one.
bool writeParentConsole(std::string_view text) {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  bool ok = false;
  if (out != INVALID_HANDLE_VALUE) {
    ok = writeConsole(out, text);
    CloseHandle(out);
  }
  FreeConsole();
  return ok;
}

void messageBox(std::string_view text, UINT icon) {
  const std::wstring w = base::Wide(text);
  MessageBoxW(nullptr, w.c_str(), L"Talvo", MB_OK | icon | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace

base::Status attachConsole() {
  if (!AllocConsole()) AttachConsole(ATTACH_PARENT_PROCESS);  // a console exists already

  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return base::Fail(base::Errorf("open CONOUT$: error %d", GetLastError()));
  // The C streams write through descriptors 1 and 2, which take copies of the
  // handle (with its read access, which console calls need). Binary mode: the
  // bytes reach the console unchanged, and the console reads them as UTF-8.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(out), _O_BINARY);
  if (fd < 0) {
    CloseHandle(out);
    return base::Fail("open CONOUT$: no se pudo asociar la salida estándar");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (_dup2(fd, 1) != 0 || _dup2(fd, 2) != 0) {
    _close(fd);
    return base::Fail("open CONOUT$: no se pudo asociar la salida estándar");
  }
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, out);
  SetConsoleOutputCP(CP_UTF8);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // A buffered stream hands the console whole lines (the logger flushes after
  // each one): a UTF-8 character split over two writes would show as garbage.
  std::setvbuf(stderr, nullptr, _IOFBF, 1 << 14);
  base::SetLogFile(stderr);
  return {};
}

void releaseOwnConsole() {
  HWND window = GetConsoleWindow();
  if (!window) return;
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // Where a console host owns the window (Wine), the console is this
  // process's alone when no other process is attached to it.
  DWORD attached[2];
  bool alone = GetConsoleProcessList(attached, 2) == 1;
  if (owner == GetCurrentProcessId() || alone) FreeConsole();
}

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(base::Narrow(w[i]));
  LocalFree(w);
  return out;
}

void showUsage(std::string_view text, bool error) {
  if (writeStandardError(text) || writeParentConsole(text)) return;
  messageBox(text, error ? MB_ICONERROR : MB_ICONINFORMATION);
}

void tellFatal(std::string_view text) { messageBox(text, MB_ICONERROR); }

}  // namespace talvo::app
