// The program's start as a person meets it under Wine: a start from the
// desktop (no console anywhere) shows the usage of a bad flag, the help and a
// fatal start-up error in a message box, which the test finds among the
// desktop's windows, reads and closes; a start from a console prints the
// usage there, and its log lines as they are whatever the console's code
// page. The program lies in a folder named "José Núñez", whose name the usage
// and the log must spell. Each case runs in a child process of its own, since
// it gives up the process's console.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "tests/support/console_win.h"

namespace talvo::app {
namespace {

using namespace std::chrono_literals;

std::wstring programPath() {
  std::string exe = TALVO_PROGRAM;
  if (exe.starts_with("/")) exe = "Z:" + exe;  // a path of the build machine, through Wine's drive
  return base::Wide(exe);
}

// A folder of its own under the temporary folder, with the program copied
// into "José Núñez" and a profile folder for the settings.
struct Place {
  std::filesystem::path root, exe, profile;
};

Place makePlace(const char* tag) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  Place p;
  p.root = std::filesystem::path(tmp) / (L"talvo-start-" + base::Wide(tag) + L"-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::remove_all(p.root);
  const std::filesystem::path bin = p.root / base::PathFromUTF8("José Núñez");
  p.profile = p.root / L"perfil";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(p.profile);
  p.exe = bin / L"talvo.exe";
  if (!CopyFileW(programPath().c_str(), p.exe.c_str(), FALSE)) std::_Exit(50);
  return p;
}

struct Child {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// Starts the program with `args` and the profile's settings folder, without
// a console of its own and with no standard handles, as from the desktop.
Child start(const Place& p, const std::wstring& args) {
  SetEnvironmentVariableW(L"APPDATA", p.profile.c_str());
  SetEnvironmentVariableW(L"LOCALAPPDATA", p.profile.c_str());
  std::wstring cmd = L"\"" + p.exe.wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(p.exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                      &pi))
    std::_Exit(51);
  CloseHandle(pi.hThread);
  return {pi.hProcess, pi.dwProcessId};
}

// The child's exit code, waiting at most `limit`; 999 when it still runs.
DWORD exitCode(const Child& c, DWORD limit) {
  if (WaitForSingleObject(c.process, limit) != WAIT_OBJECT_0) return 999;
  DWORD code = 998;
  GetExitCodeProcess(c.process, &code);
  return code;
}

std::wstring textOf(HWND h) {
  wchar_t buf[4096];
  const int n = GetWindowTextW(h, buf, 4096);
  return std::wstring(buf, static_cast<size_t>(std::max(n, 0)));
}

std::wstring classOf(HWND h) {
  wchar_t buf[64];
  const int n = GetClassNameW(h, buf, 64);
  return std::wstring(buf, static_cast<size_t>(std::max(n, 0)));
}

// A visible dialog window of process `pid`, waiting at most `limit`.
HWND findBox(DWORD pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    struct Search {
      DWORD pid;
      HWND found;
    } s{pid, nullptr};
    EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
          auto* s = reinterpret_cast<Search*>(lp);
          DWORD owner = 0;
          GetWindowThreadProcessId(h, &owner);
          if (owner != s->pid || !IsWindowVisible(h) || classOf(h) != L"#32770") return TRUE;
          s->found = h;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    if (s.found) return s.found;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// The message of a message box: the longest text among its static controls.
std::wstring boxMessage(HWND box) {
  std::wstring best;
  EnumChildWindows(
      box,
      [](HWND h, LPARAM lp) -> BOOL {
        auto* best = reinterpret_cast<std::wstring*>(lp);
        if (classOf(h) != L"Static") return TRUE;
        std::wstring t = textOf(h);
        if (t.size() > best->size()) *best = std::move(t);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&best));
  return best;
}

// What the program shows in a message box for `args`, with its exit code
// once the box is closed; a settings file with `settings` when not empty.
struct Shown {
  std::string title, message;
  DWORD code;
};

Shown boxFor(const char* tag, const std::wstring& args, const std::string& settings = {}) {
  FreeConsole();  // as a start from the desktop: no console to attach to either
  const Place p = makePlace(tag);
  if (!settings.empty()) {
    std::filesystem::create_directories(p.profile / L"Talvo");
    std::ofstream(p.profile / L"Talvo" / L"config.json", std::ios::binary) << settings;
  }
  const Child c = start(p, args);
  Shown s{};
  if (HWND box = findBox(c.pid, 20s)) {
    s.title = base::Narrow(textOf(box));
    s.message = base::Narrow(boxMessage(box));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  s.code = exitCode(c, 20000);
  if (s.code == 999) TerminateProcess(c.process, 97);
  CloseHandle(c.process);
  std::error_code ec;
  std::filesystem::remove_all(p.root, ec);
  return s;
}

// The message box's text uses "\r\n" or "\n" as Wine's static control keeps it.
std::string lines(std::string s) {
  std::string out;
  for (char ch : s)
    if (ch != '\r') out += ch;
  return out;
}

std::string usagePrefix(const char* tag) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::filesystem::path exe = std::filesystem::path(tmp) /
                                    (L"talvo-start-" + base::Wide(tag) + L"-" + std::to_wstring(GetCurrentProcessId())) /
                                    base::PathFromUTF8("José Núñez") / L"talvo.exe";
  return "Usage of " + base::PathToUTF8(exe) + ":\n";
}

[[noreturn]] void badFlagInABox() {
  const Shown s = boxFor("flag", L"-urll x");
  if (s.code != 2) std::_Exit(60 + static_cast<int>(std::min<DWORD>(s.code, 30)));
  const std::string m = lines(s.message);
  if (!m.starts_with("flag provided but not defined: -urll\n" + usagePrefix("flag"))) {
    std::fprintf(stderr, "mensaje: %s\n", m.c_str());
    std::_Exit(11);
  }
  if (m.find("URL del servidor de señalización") == std::string::npos) std::_Exit(12);
  if (s.title != "Talvo") std::_Exit(13);
  std::_Exit(0);
}

[[noreturn]] void helpInABox() {
  const Shown s = boxFor("help", L"-h");
  if (s.code != 0) std::_Exit(60 + static_cast<int>(std::min<DWORD>(s.code, 30)));
  const std::string m = lines(s.message);
  if (!m.starts_with(usagePrefix("help"))) {
    std::fprintf(stderr, "mensaje: %s\n", m.c_str());
    std::_Exit(21);
  }
  if (m.find("abrir una ventana de consola con el log (diagnóstico)") == std::string::npos) std::_Exit(22);
  std::_Exit(0);
}

[[noreturn]] void fatalInABox() {
  const Shown s = boxFor("config", L"", R"({"self_id": "123)");
  if (s.code != 1) std::_Exit(60 + static_cast<int>(std::min<DWORD>(s.code, 30)));
  if (!s.message.starts_with("config: config ") || s.message.find(" corrupta: ") == std::string::npos) {
    std::fprintf(stderr, "mensaje: %s\n", s.message.c_str());
    std::_Exit(31);
  }
  std::_Exit(0);
}

TEST(ProgramStart, ABadFlagShowsTheUsageInAMessageBox) {
  EXPECT_EXIT(badFlagInABox(), ::testing::ExitedWithCode(0), "");
}
TEST(ProgramStart, HelpShowsTheUsageInAMessageBox) { EXPECT_EXIT(helpInABox(), ::testing::ExitedWithCode(0), ""); }
TEST(ProgramStart, AFatalStartUpErrorShowsItsLineInAMessageBox) {
  EXPECT_EXIT(fatalInABox(), ::testing::ExitedWithCode(0), "");
}

// Started from a console (this process's) without handles of its own, the
// program writes the usage on that console, the accented letters intact,
// and shows no box.
[[noreturn]] void badFlagOnTheConsole() {
  FreeConsole();
  if (!AllocConsole()) std::_Exit(40);
  const Place p = makePlace("console");
  const Child c = start(p, L"-urll x");
  const DWORD code = exitCode(c, 20000);
  if (code == 999) {
    if (findBox(c.pid, 100ms)) std::_Exit(41);
    TerminateProcess(c.process, 97);
    std::_Exit(42);
  }
  if (code != 2) std::_Exit(43);
  const std::wstring screen = testsupport::ConsoleText();
  const std::wstring want = base::Wide("flag provided but not defined: -urll");
  if (screen.find(want) == std::wstring::npos) std::_Exit(44);
  if (screen.find(base::Wide("URL del servidor de señalización")) == std::wstring::npos) std::_Exit(45);
  if (screen.find(base::Wide("José Núñez")) == std::wstring::npos) std::_Exit(46);
  std::error_code ec;
  std::filesystem::remove_all(p.root, ec);
  std::_Exit(0);
}

TEST(ProgramStart, ABadFlagFromAConsoleShowsTheUsageThere) {
  EXPECT_EXIT(badFlagOnTheConsole(), ::testing::ExitedWithCode(0), "");
}

// Started from a command prompt in code page 850, as a Spanish one is, with
// the prompt's console as its standard handles, the program's log lines show
// on that console as they are: the fatal line of a damaged settings file in
// the folder "José Núñez" spells the folder's name and "válido".
[[noreturn]] void logOnACodePageConsole() {
  FreeConsole();
  if (!AllocConsole()) std::_Exit(70);
  if (!SetConsoleOutputCP(850)) std::_Exit(71);
  Place p = makePlace("cp850");
  p.profile = p.exe.parent_path();
  std::filesystem::create_directories(p.profile / L"Talvo");
  std::ofstream(p.profile / L"Talvo" / L"config.json", std::ios::binary) << R"({"self_id": "123)";
  SetEnvironmentVariableW(L"APPDATA", p.profile.c_str());
  SetEnvironmentVariableW(L"LOCALAPPDATA", p.profile.c_str());
  const auto pi = testsupport::StartOnConsole(p.exe.c_str(), L"\"" + p.exe.wstring() + L"\"");
  if (!pi) std::_Exit(73);
  CloseHandle(pi->hThread);
  const Child c{pi->hProcess, pi->dwProcessId};
  if (HWND box = findBox(c.pid, 20s)) PostMessageW(box, WM_COMMAND, IDOK, 0);
  const DWORD code = exitCode(c, 20000);
  if (code == 999) {
    TerminateProcess(c.process, 97);
    std::_Exit(74);
  }
  if (code != 1) std::_Exit(75);
  if (GetConsoleOutputCP() != 850) std::_Exit(76);  // the prompt's code page stays
  const std::wstring screen = testsupport::ConsoleText();
  if (screen.find(L"corrupta") == std::wstring::npos) std::_Exit(77);
  if (screen.find(base::Wide("José Núñez")) == std::wstring::npos) std::_Exit(78);
  if (screen.find(base::Wide("JSON no válido")) == std::wstring::npos) std::_Exit(79);
  std::error_code ec;
  std::filesystem::remove_all(p.root, ec);
  std::_Exit(0);
}

TEST(ProgramStart, ItsLogShowsAsItIsOnAConsoleInACodePage) {
  EXPECT_EXIT(logOnACodePageConsole(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvo::app
