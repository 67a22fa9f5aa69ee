// The Windows program as a person starts it: talvo.exe with its settings in
// a folder of its own opens its window, draws its home screen through OpenGL, registers
// with the test signalling server on loopback, writes that in its audit log
// and ends when its window is closed.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <map>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "config/config.h"
#include "panelserver/panel_server.h"
#include "panelserver/release_key.h"
#include "signalserver/signal_server.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"
#include "ui/theme.h"

namespace talvo::app::assembly {
namespace {

using namespace std::chrono_literals;

constexpr const char* kID = "300000003";

// A program's window is looked at every 100 ms.
constexpr testsupport::Waits eventually{20s, 100ms};

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::wstring wide(const std::string& s) { return base::Wide(s); }

// The program, started with its output in a file; killed at the end of the
// scope if it is still running.
class program {
 public:
  explicit program(const std::filesystem::path& log) {
    std::string exe = TALVO_PROGRAM;
    if (exe.starts_with("/")) exe = "Z:" + exe;  // a path of the build machine, through Wine's drive
    SECURITY_ATTRIBUTES sa{.nLength = sizeof(sa), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    out_ = CreateFileW(log.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out_;
    si.hStdError = out_;
    std::wstring cmd = L"\"" + wide(exe) + L"\"";
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_)) pi_ = {};
  }
  ~program() {
    if (pi_.hProcess) {
      if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 1);
      WaitForSingleObject(pi_.hProcess, 10000);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
    if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
  }
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  bool ok() const { return pi_.hProcess != nullptr; }
  bool running() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code once the process has ended within `timeout`; -1 otherwise.
  int waitExit(std::chrono::milliseconds timeout) const {
    if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<int>(code);
  }
  DWORD pid() const { return pi_.dwProcessId; }

 private:
  HANDLE out_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION pi_{};
};

// The visible top-level window of a process with the title.
struct windowSearch {
  DWORD pid;
  std::wstring title;
  HWND found = nullptr;
};

HWND findWindow(DWORD pid, const std::wstring& title) {
  windowSearch s{.pid = pid, .title = title};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<windowSearch*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t text[256] = {};
        GetWindowTextW(w, text, 256);
        if (owner == s->pid && IsWindowVisible(w) && s->title == text) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// The colour of a point of the window's client area as the screen shows it.
COLORREF pixelOf(HWND win, int x, int y) {
  POINT o{x, y};
  ClientToScreen(win, &o);
  HDC screen = GetDC(nullptr);
  const COLORREF c = GetPixel(screen, o.x, o.y);
  ReleaseDC(nullptr, screen);
  return c;
}

bool closeTo(COLORREF c, ui::Color want) {
  return std::abs(GetRValue(c) - want.r) < 8 && std::abs(GetGValue(c) - want.g) < 8 &&
         std::abs(GetBValue(c) - want.b) < 8;
}

std::string hex(COLORREF c) { return base::Sprintf("#%02x%02x%02x", GetRValue(c), GetGValue(c), GetBValue(c)); }

TEST(ProgramWin, OpensItsWindowRegistersAndEndsWhenClosed) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv appdata("APPDATA", dir.str());
  testsupport::ScopedEnv rectsEnv("TALVO_UI_RECTS", (dir.path() / "rects").string());

  auto srv = testserver::SignalServer::Start();
  ASSERT_TRUE(srv) << srv.error().text();
  const std::string url = (*srv)->URL();
  {
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.status) << loaded.status.error().text();
    config::Config c = loaded.config;
    c.self_id = kID;
    c.name = "Oficina";
    c.token = "token-1";
    c.server_url = url;
    ASSERT_TRUE(config::Save(c));
  }

  const auto log = dir.path() / "talvo.log";
  program p(log);
  ASSERT_TRUE(p.ok()) << "CreateProcess: " << GetLastError();

  // Wine's first window and OpenGL context take their time on a loaded machine.
  HWND win = nullptr;
  EXPECT_TRUE(eventually([&] { return (win = findWindow(p.pid(), wide("Talvo v" TALVO_VERSION))) != nullptr; }, 60s))
      << readAll(log);
  EXPECT_TRUE((*srv)->WaitOnline(kID, 60s)) << readAll(log);
  const auto audit = dir.path() / "Talvo" / "audit.log";
  EXPECT_TRUE(eventually([&] { return readAll(audit).find("conectado al servidor " + url) != std::string::npos; }, 30s))
      << readAll(audit) << "\n" << readAll(log);
  // The home screen's widgets were laid out and drawn.
  EXPECT_TRUE(eventually([&] { return !readAll(dir.path() / "rects").empty(); }, 30s)) << readAll(log);
  // Drawn through OpenGL: the dark sidebar on the left, the status bar at the bottom right.
  ASSERT_NE(win, nullptr);
  RECT rc{};
  GetClientRect(win, &rc);
  EXPECT_TRUE(eventually([&] { return closeTo(pixelOf(win, 4, rc.bottom / 2), ui::lightPalette.sideBg); }, 10s))
      << hex(pixelOf(win, 4, rc.bottom / 2));
  EXPECT_TRUE(closeTo(pixelOf(win, rc.right - 4, rc.bottom - 4), ui::lightPalette.barBg))
      << hex(pixelOf(win, rc.right - 4, rc.bottom - 4));
  ASSERT_TRUE(p.running()) << readAll(log);

  PostMessageW(win, WM_CLOSE, 0, 0);
  EXPECT_EQ(p.waitExit(30s), 0) << readAll(log);
  EXPECT_TRUE((*srv)->WaitUntil([&] { return (*srv)->Online().empty(); }, 10s));
}

// talvo.exe itself under a profile folder outside ASCII ("José Núñez",
// APPDATA and USERPROFILE under it, Wine's ANSI code page 1252): it reads
// the settings written there, registers with them, writes its audit log
// there, and the file it saved back reads back the same.
TEST(ProgramWin, KeepsItsFilesUnderAnAccentedProfile) {
  ASSERT_EQ(GetACP(), 1252u) << "Wine's ANSI code page";
  testsupport::TempDir dir;
  const std::string profile = dir.str() + "\\José Núñez";
  const std::string appdata = profile + "\\AppData\\Roaming";
  ASSERT_TRUE(std::filesystem::create_directories(base::PathFromUTF8(appdata)));
  testsupport::ScopedEnv appdataEnv("APPDATA", appdata);
  testsupport::ScopedEnv profileEnv("USERPROFILE", profile);

  auto srv = testserver::SignalServer::Start();
  ASSERT_TRUE(srv) << srv.error().text();
  const std::string url = (*srv)->URL();
  {
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.status) << loaded.status.error().text();
    EXPECT_EQ(loaded.path, appdata + "\\Talvo\\config.json");
    config::Config c = loaded.config;
    c.self_id = kID;
    c.name = "Equipo de José";
    c.token = "token-ñ";
    c.server_url = url;
    ASSERT_TRUE(config::Save(c));
  }

  const auto log = dir.path() / "talvo.log";
  program p(log);
  ASSERT_TRUE(p.ok()) << "CreateProcess: " << GetLastError();
  EXPECT_TRUE((*srv)->WaitOnline(kID, 90s)) << readAll(log);
  const auto audit = base::PathFromUTF8(appdata) / "Talvo" / "audit.log";
  EXPECT_TRUE(eventually([&] { return readAll(audit).find("conectado al servidor " + url) != std::string::npos; }, 30s))
      << readAll(audit) << "\n" << readAll(log);
  HWND win = nullptr;
  EXPECT_TRUE(eventually([&] { return (win = findWindow(p.pid(), wide("Talvo v" TALVO_VERSION))) != nullptr; }, 60s))
      << readAll(log);
  if (win) PostMessageW(win, WM_CLOSE, 0, 0);
  EXPECT_EQ(p.waitExit(30s), 0) << readAll(log);

  auto again = config::Load();
  ASSERT_TRUE(again.status) << again.status.error().text();
  EXPECT_EQ(again.config.self_id, kID);
  EXPECT_EQ(again.config.name, "Equipo de José");
  EXPECT_EQ(again.config.token, "token-ñ");
}

// The rectangle of the widget whose label holds `text` in the rectangles the
// program drew last (client pixels: x, y, width, height); none when absent.
std::optional<RECT> widgetWith(const std::filesystem::path& rectsFile, const std::string& text) {
  std::istringstream in(readAll(rectsFile));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string part; std::getline(ls, part, '\t');) f.push_back(part);
    if (f.size() == 7 && f[2].find(text) != std::string::npos) {
      const int x = std::stoi(f[3]), y = std::stoi(f[4]);
      return RECT{x, y, x + std::stoi(f[5]), y + std::stoi(f[6])};
    }
  }
  return std::nullopt;
}

// A left click at a point of the window's client area, as the mouse gives it:
// the move comes through the same input queue as the button, ahead of it. (A
// cursor set with SetCursorPos reaches the program through the X server
// instead, and a loaded Wine lost now and then a click that followed another
// one at another place.)
void clickAt(HWND win, int x, int y) {
  // In front first, as a person finds it: a loaded Wine takes its time.
  SetForegroundWindow(win);
  eventually([&] { return GetForegroundWindow() == win; }, 5s);
  POINT p{x, y};
  ClientToScreen(win, &p);
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = static_cast<LONG>(p.x * 65535LL / std::max(w - 1, 1));
  in.mi.dy = static_cast<LONG>(p.y * 65535LL / std::max(h - 1, 1));
  for (DWORD button : {0, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP}) {
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | button;
    SendInput(1, &in, sizeof(INPUT));
    std::this_thread::sleep_for(button == 0 ? 200ms : 100ms);
  }
}

// A left click at the middle of a widget.
bool clickWidget(HWND win, const std::filesystem::path& rectsFile, const std::string& label) {
  auto r = widgetWith(rectsFile, label);
  if (!r) return false;
  clickAt(win, (r->left + r->right) / 2, (r->top + r->bottom) / 2);
  return true;
}

// A click on the sidebar's bottom item, the settings: at Wine's 96 DPI the
// items are squares of 60 pixels at the left edge.
void clickSettings(HWND win) {
  RECT rc{};
  GetClientRect(win, &rc);
  clickAt(win, 30, rc.bottom - 30);
}

// Whether a folder holds nothing (or is not there).
bool nothingIn(const std::filesystem::path& dir) {
  std::error_code ec;
  return !std::filesystem::exists(dir, ec) || std::filesystem::is_empty(dir, ec);
}

// talvo.exe updates itself under the accented profile: "Buscar
// actualizaciones" in the settings finds the test panel's release and opens
// the dialog (the periodic check is app_program_update_e2e_test's);
// "Actualizar ahora" refuses bytes that differ from the signed digest, then
// verifies the signed installer with the key this build was given and starts
// it elevated with the silent parameters, and the program ends. A build with
// another key than the test key refuses the same release.
TEST(ProgramWin, UpdatesItselfUnderAnAccentedProfile) {
  constexpr const char* kVersion = "1.0.15";
  testsupport::TempDir dir;
  const std::string profile = dir.str() + "\\José Núñez";
  const std::string appdata = profile + "\\AppData\\Roaming";
  ASSERT_TRUE(std::filesystem::create_directories(base::PathFromUTF8(appdata)));
  testsupport::ScopedEnv appdataEnv("APPDATA", appdata);
  testsupport::ScopedEnv profileEnv("USERPROFILE", profile);
  const auto rectsFile = base::PathFromUTF8(profile + "\\rects");
  testsupport::ScopedEnv rectsEnv("TALVO_UI_RECTS", profile + "\\rects");
  const auto installerLog = base::PathFromUTF8(profile + "\\instalador.log");
  testsupport::ScopedEnv installerEnv("TALVO_FAKE_INSTALLER_LOG", profile + "\\instalador.log");

  auto srv = testserver::SignalServer::Start();
  ASSERT_TRUE(srv) << srv.error().text();
  auto panel = testserver::PanelServer::Start();
  ASSERT_TRUE(panel) << panel.error().text();
  auto key = testserver::ReleaseKey::ForTests();
  ASSERT_TRUE(key) << key.error().text();
  const std::string installer = readAll(base::PathFromUTF8([] {
    std::string p = TALVO_FAKE_INSTALLER;
    return p.starts_with("/") ? "Z:" + p : p;  // a path of the build machine, through Wine's drive
  }()));
  ASSERT_GT(installer.size(), 1000u);
  std::string tampered = installer;
  tampered[tampered.size() / 2] ^= 0x5a;
  (*panel)->SetVersion(testserver::Reply::JSON(
      200, base::json::Value{{"version", kVersion},
                             {"platform", "windows"},
                             {"sha256", testserver::Sha256Hex(installer)},
                             {"signature", key->SignRelease(kVersion, installer)},
                             {"size", static_cast<int64_t>(installer.size())}}));
  (*panel)->SetDownload(testserver::Reply{.body = tampered, .content_type = "application/octet-stream"});
  {
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.status) << loaded.status.error().text();
    config::Config c = loaded.config;
    c.self_id = kID;
    c.name = "Equipo de José";
    c.token = "token-ñ";
    c.server_url = (*srv)->URL();
    c.panel_url = (*panel)->URL();
    ASSERT_TRUE(config::Save(c));
  }

  const auto log = dir.path() / "talvo.log";
  program p(log);
  ASSERT_TRUE(p.ok()) << "CreateProcess: " << GetLastError();
  HWND win = nullptr;
  ASSERT_TRUE(eventually([&] { return (win = findWindow(p.pid(), wide("Talvo v" TALVO_VERSION))) != nullptr; }, 60s))
      << readAll(log);
  // The check from the settings. The periodic one, 30 s after the start,
  // opens the same dialog when a loaded Wine gets there first.
  auto dialog = [&] { return widgetWith(rectsFile, "Actualizar ahora").has_value(); };
  ASSERT_TRUE(eventually([&] { return !readAll(rectsFile).empty(); }, 30s)) << readAll(log);
  if (!dialog()) {
    clickSettings(win);
    ASSERT_TRUE(eventually([&] { return dialog() || widgetWith(rectsFile, "Buscar actualizaciones"); }, 30s))
        << readAll(rectsFile) << readAll(log);
    if (!dialog()) {
      ASSERT_TRUE(clickWidget(win, rectsFile, "Buscar actualizaciones"));
    }
  }
  ASSERT_TRUE(eventually(dialog, 30s)) << readAll(rectsFile) << readAll(log);
  EXPECT_TRUE(widgetWith(rectsFile, std::string("Versión nueva: v") + kVersion)) << readAll(rectsFile);

  const auto updates = base::PathFromUTF8(appdata + "\\Talvo\\updates");
  ASSERT_TRUE(clickWidget(win, rectsFile, "Actualizar ahora"));
  EXPECT_TRUE(eventually(
      [&] { return widgetWith(rectsFile, std::string("update: sha256 no coincide para la versión ") + kVersion); },
      30s))
      << readAll(rectsFile) << readAll(log);
  EXPECT_TRUE(nothingIn(updates));
  EXPECT_FALSE(std::filesystem::exists(installerLog));

  (*panel)->SetDownload(testserver::Reply{.body = installer, .content_type = "application/octet-stream"});
  ASSERT_TRUE(clickWidget(win, rectsFile, "Actualizar ahora"));
  if (std::string(TALVO_RELEASE_PUBLIC_KEY) == key->PublicBase64()) {
    EXPECT_TRUE(eventually([&] { return readAll(installerLog) == "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n"; }, 30s))
        << readAll(rectsFile) << readAll(log);
    EXPECT_EQ(p.waitExit(15s), 0) << readAll(log);
    EXPECT_TRUE(std::filesystem::exists(updates / (std::string("Talvo-Setup-") + kVersion + ".exe")));
  } else {
    EXPECT_TRUE(eventually(
        [&] { return widgetWith(rectsFile, std::string("update: firma inválida para la versión ") + kVersion); },
        30s))
        << readAll(rectsFile) << readAll(log);
    EXPECT_TRUE(nothingIn(updates));
    EXPECT_FALSE(std::filesystem::exists(installerLog));
    EXPECT_TRUE(p.running()) << readAll(log);
    if (win) PostMessageW(win, WM_CLOSE, 0, 0);
    EXPECT_EQ(p.waitExit(30s), 0) << readAll(log);
  }
}

}  // namespace
}  // namespace talvo::app::assembly
