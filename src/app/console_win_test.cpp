// The console path of the Windows layer, run under Wine in CI. Each case runs
// in a child process of its own, since it changes the process's console.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/console.h"
#include "base/log.h"

namespace talvo::app {
namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

// Everything on the console's screen buffer, row after row.
std::wstring screenText() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return L"";
  DWORD n = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwCursorPosition.Y + 1);
  std::wstring text(n, L' ');
  DWORD got = 0;
  ReadConsoleOutputCharacterW(out, text.data(), n, COORD{0, 0}, &got);
  text.resize(got);
  return text;
}

// Attaching gives the process a console and sends standard error and the log to it.
[[noreturn]] void attachAndLog() {
  FreeConsole();
  auto st = attachConsole();
  if (!st) std::_Exit(10);
  if (!isConsole(GetStdHandle(STD_OUTPUT_HANDLE))) std::_Exit(11);
  if (!isConsole(GetStdHandle(STD_ERROR_HANDLE))) std::_Exit(12);
  base::LogLine("línea en la consola");
  if (std::fputs("salida estándar\n", stdout) < 0 || std::fflush(stdout) != 0) std::_Exit(13);
  // Both lines are on the console's screen, the accented letters intact.
  const std::wstring screen = screenText();
  if (screen.find(L"línea en la consola") == std::wstring::npos) std::_Exit(14);
  if (screen.find(L"salida estándar") == std::wstring::npos) std::_Exit(15);
  std::_Exit(0);
}

TEST(Console, AttachSendsTheLogToTheConsole) { EXPECT_EXIT(attachAndLog(), ::testing::ExitedWithCode(0), ""); }

// A console this process opened for itself is released at start.
[[noreturn]] void releaseOwn() {
  FreeConsole();
  if (!AllocConsole()) std::_Exit(20);
  HWND window = GetConsoleWindow();
  DWORD owner = 0;
  if (window) GetWindowThreadProcessId(window, &owner);
  releaseOwnConsole();
  bool released = GetConsoleWindow() == nullptr;
  // Where the console window belongs to another process (a console host), it is kept.
  std::_Exit(released == (window && owner == GetCurrentProcessId()) ? 0 : 21);
}

TEST(Console, OwnConsoleIsReleasedAtStart) { EXPECT_EXIT(releaseOwn(), ::testing::ExitedWithCode(0), ""); }

}  // namespace
}  // namespace talvo::app
