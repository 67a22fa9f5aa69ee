// The console path of the Windows layer, run under Wine in CI. Each case runs
// in a child process of its own, since it changes the process's console.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/console.h"
#include "base/log.h"
#include "tests/support/console_win.h"

namespace talvo::app {
namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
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
  const std::wstring screen = testsupport::ConsoleText();
  if (screen.find(L"línea en la consola") == std::wstring::npos) std::_Exit(14);
  if (screen.find(L"salida estándar") == std::wstring::npos) std::_Exit(15);
  std::_Exit(0);
}

TEST(Console, AttachSendsTheLogToTheConsole) { EXPECT_EXIT(attachAndLog(), ::testing::ExitedWithCode(0), ""); }

// A console opened for this process alone, as on a start from the desktop, is
// released at start.
[[noreturn]] void releaseOwn() {
  FreeConsole();
  if (!AllocConsole() || !GetConsoleWindow()) std::_Exit(20);
  releaseOwnConsole();
  std::_Exit(GetConsoleWindow() == nullptr ? 0 : 21);
}

TEST(Console, OwnConsoleIsReleasedAtStart) { EXPECT_EXIT(releaseOwn(), ::testing::ExitedWithCode(0), ""); }

constexpr char kChildVar[] = "TALVO_TEST_SHARED_CONSOLE";
constexpr int kChildKept = 42;  // the child's answer: the console is still there

// A console shared with the process that started this one, as with a command
// prompt, is kept: a child started on this process's console checks it.
[[noreturn]] void keepShared() {
  FreeConsole();
  if (!AllocConsole()) std::_Exit(30);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = std::wstring(L"\"") + exe + L"\" --gtest_filter=Console.SharedConsoleChild";
  SetEnvironmentVariableA(kChildVar, "1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) std::_Exit(31);
  const DWORD code = testsupport::ExitCodeOf(pi);
  std::_Exit(code == kChildKept ? 0 : static_cast<int>(code));
}

TEST(Console, SharedConsoleIsKeptAtStart) { EXPECT_EXIT(keepShared(), ::testing::ExitedWithCode(0), ""); }

// The child of the case above; does nothing when run on its own.
TEST(Console, SharedConsoleChild) {
  if (!std::getenv(kChildVar)) GTEST_SKIP() << "runs as the child of SharedConsoleIsKeptAtStart";
  if (!GetConsoleWindow()) std::_Exit(32);
  releaseOwnConsole();
  std::_Exit(GetConsoleWindow() ? kChildKept : 33);
}

constexpr char kCodePageVar[] = "TALVO_TEST_CODE_PAGE_CONSOLE";
constexpr int kCodePageShown = 43;  // the child's answer: the name shows as it is

// A program started from a command prompt whose console is in code page 850,
// as a Spanish one is, logs to that console: the accented letters show as
// they are. The child, on this process's console, logs and reads it back.
[[noreturn]] void logOnACodePageConsole() {
  FreeConsole();
  if (!AllocConsole()) std::_Exit(40);
  if (!SetConsoleOutputCP(850)) std::_Exit(41);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = std::wstring(L"\"") + exe + L"\" --gtest_filter=Console.CodePageConsoleChild";
  SetEnvironmentVariableA(kCodePageVar, "1");
  // The child's standard handles are the console's, as a command prompt
  // hands them to what it starts.
  const auto child = testsupport::StartOnConsole(nullptr, cmd);
  if (!child) std::_Exit(42);
  const DWORD code = testsupport::ExitCodeOf(*child);
  std::_Exit(code == kCodePageShown ? 0 : static_cast<int>(code));
}

TEST(Console, TheLogShowsAsItIsOnAConsoleInACodePage) {
  EXPECT_EXIT(logOnACodePageConsole(), ::testing::ExitedWithCode(0), "");
}

// The child of the case above; does nothing when run on its own.
TEST(Console, CodePageConsoleChild) {
  if (!std::getenv(kCodePageVar)) GTEST_SKIP() << "runs as the child of TheLogShowsAsItIsOnAConsoleInACodePage";
  if (!isConsole(GetStdHandle(STD_ERROR_HANDLE))) std::_Exit(44);
  if (GetConsoleOutputCP() != 850) std::_Exit(45);
  base::LogLine("José Núñez");
  std::_Exit(testsupport::ConsoleText().find(L"José Núñez") != std::wstring::npos ? kCodePageShown : 46);
}

}  // namespace
}  // namespace talvo::app
