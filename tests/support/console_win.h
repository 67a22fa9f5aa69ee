// A console as a command prompt gives one to what it starts, for the tests
// of programs that log to it: what its screen shows, and a child started on
// it with the console's handles as its standard ones.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace talvo::testsupport {

// Everything on this process's console's screen buffer, row after row.
inline std::wstring ConsoleText() {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (out == INVALID_HANDLE_VALUE) return L"";
  if (!GetConsoleScreenBufferInfo(out, &info)) {
    CloseHandle(out);
    return L"";
  }
  DWORD n = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwCursorPosition.Y + 1);
  std::wstring text(n, L' ');
  DWORD got = 0;
  ReadConsoleOutputCharacterW(out, text.data(), n, COORD{0, 0}, &got);
  text.resize(got);
  CloseHandle(out);
  return text;
}

// Starts `cmd` (its program `app`, or the command line's first word when
// null) on this process's console, the console's input and output as its
// standard handles; none when it could not be started.
inline std::optional<PROCESS_INFORMATION> StartOnConsole(const wchar_t* app, std::wstring cmd) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  std::optional<PROCESS_INFORMATION> started;
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(app, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) started = pi;
  }
  // The child holds its own copies.
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  return started;
}

// Waits for a started child to end; its exit code.
inline DWORD ExitCodeOf(const PROCESS_INFORMATION& pi) {
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

}  // namespace talvo::testsupport
