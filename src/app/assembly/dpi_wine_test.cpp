// A scaled display under Wine: the desktop at 144 DPI (150 %, Wine's
// LogPixels setting, applied to this test's own prefix before it starts).
// The UI scale follows the HiDPI setting, talvo.exe draws its window at that
// scale (as a person sees it, on the screen's pixels) and, on a laptop's
// desktop of 1280 x 800, keeps its window on the desktop; a click through
// the injector at a pixel of the captured picture lands on that pixel of a
// test window.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/dpi.h"
#include "base/path.h"
#include "capture/capture.h"
#include "config/config.h"
#include "inject/inject.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"
#include "ui/theme.h"

namespace talvo::app {
namespace {

using namespace std::chrono_literals;

using testsupport::eventually;

int desktopDpi() {
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  return dpi;
}

class DpiWine : public ::testing::Test {
 protected:
  void SetUp() override {
    declareDpiAwareness();  // as the program does first
    ASSERT_EQ(desktopDpi(), 144) << "LogPixels of this test's prefix";
  }
};

TEST_F(DpiWine, UIScaleFollowsTheHiDPISetting) {
  ui::initUIScale(true);
  EXPECT_DOUBLE_EQ(ui::uiScale(), 1.5);
  EXPECT_EQ(ui::sc(60), 90);  // the sidebar
  EXPECT_EQ(ui::sc(8), 12);
  EXPECT_FLOAT_EQ(ui::scf(13), 19.5f);
  ui::initUIScale(false);
  EXPECT_DOUBLE_EQ(ui::uiScale(), 1.0);
  EXPECT_EQ(ui::sc(60), 60);
}

// The pixel of `pic` at (x, y) as RGB.
std::array<uint8_t, 3> rgb(const base::RGBAImage& pic, int x, int y) {
  const uint8_t* p = pic.At(x, y);
  return {p[0], p[1], p[2]};
}

// Captures the primary display into `pic` until `shows` finds what it looks
// for there, for up to 30 s.
template <class P>
bool captureUntil(base::RGBAImage& pic, P shows) {
  return eventually(
      [&] {
        auto got = capture::Capture(0);
        if (!got) return false;
        pic = std::move(*got);
        return shows();
      },
      30s);
}

// The visible top-level window of a process whose title starts with `prefix`.
HWND windowOf(DWORD pid, const std::wstring& prefix) {
  struct search {
    DWORD pid;
    std::wstring prefix;
    HWND found = nullptr;
  } s{pid, prefix};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t text[256] = {};
        GetWindowTextW(w, text, 256);
        if (owner == s->pid && IsWindowVisible(w) && std::wstring(text).starts_with(s->prefix)) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// Writes the part of `pic` at (x, y), w x h, as a binary PPM.
void writePPM(const std::filesystem::path& file, const base::RGBAImage& pic, int x0, int y0, int w, int h) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      const auto c = rgb(pic, x, y);
      out.write(reinterpret_cast<const char*>(c.data()), 3);
    }
}

// talvo.exe with HiDPI on, in a folder of its own, killed at the end of the
// scope; its window once it has drawn its first screen.
class program {
 public:
  program() {
    {
      auto loaded = config::Load();
      EXPECT_TRUE(loaded.status) << loaded.status.error().text();
      config::Config c = loaded.config;
      c.self_id = "300000005";
      c.name = "Oficina";
      c.token = "token-1";
      c.server_url = "ws://127.0.0.1:9/ws";  // nothing answers there
      c.hidpi = true;
      EXPECT_TRUE(config::Save(c));
    }
    std::string exe = TALVO_PROGRAM;
    if (exe.starts_with("/")) exe = "Z:" + exe;
    std::wstring cmd = L"\"" + base::Wide(exe) + L"\"";
    SECURITY_ATTRIBUTES sa{.nLength = sizeof(sa), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    out_ = CreateFileW(log.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{.cb = sizeof(STARTUPINFOW)};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_;
    si.hStdError = out_;
    started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    if (!started) return;
    EXPECT_TRUE(eventually([&] { return (win = windowOf(pi.dwProcessId, L"Talvo v")) != nullptr; }, 60s))
        << testsupport::readFile(log);
    EXPECT_TRUE(eventually([&] { return !testsupport::readFile(dir.path() / "rects").empty(); }, 30s))
        << testsupport::readFile(log);
  }
  ~program() {
    if (started) {
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    CloseHandle(out_);
  }
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // The UI scale the program chose, from its log.
  double uiScale() const {
    const std::string text = testsupport::readFile(log);
    const size_t at = text.find("escala de la interfaz: ");
    return at == std::string::npos ? 0 : std::stod(text.substr(at + 23));
  }

  // Its client area on the desktop, as the capture's pixels: where it starts
  // and how much of it lies on the desktop; captures until the sidebar's
  // colour is at its left edge. The picture is kept in the build folder as
  // `name`.ppm to be looked at.
  void shoot(const std::string& name, int* x0, int* y0, int* w, int* h, base::RGBAImage* pic) const {
    RECT rc{};
    GetClientRect(win, &rc);
    POINT o{0, 0};
    ClientToScreen(win, &o);
    const base::Rect b = capture::Bounds(0);
    *x0 = o.x - b.min.x, *y0 = o.y - b.min.y;
    *w = std::min<int>(rc.right, b.Dx() - *x0), *h = std::min<int>(rc.bottom, b.Dy() - *y0);
    ASSERT_TRUE(*x0 >= 0 && *y0 >= 0 && *w > 0 && *h > 0)
        << "the window at " << *x0 << "," << *y0 << " lies off the desktop of " << b.Dx() << "x" << b.Dy();
    const ui::Color side = ui::lightPalette.sideBg;
    const std::array<uint8_t, 3> sideRGB{side.r, side.g, side.b};
    ASSERT_TRUE(captureUntil(*pic, [&] { return rgb(*pic, *x0 + 2, *y0 + *h / 2) == sideRGB; }))
        << "no sidebar at the window's left edge, at " << *x0 << "," << *y0 << " of the desktop";
    writePPM(name + ".ppm", *pic, *x0, *y0, *w, *h);
  }

  // The sidebar's width on the screen, over a row at mid-height.
  static int sidebar(const base::RGBAImage& pic, int x0, int y0, int w, int h) {
    const ui::Color side = ui::lightPalette.sideBg;
    const std::array<uint8_t, 3> sideRGB{side.r, side.g, side.b};
    int bar = 0;
    while (bar < w && rgb(pic, x0 + bar, y0 + h / 2) == sideRGB) ++bar;
    return bar;
  }

  void close() {
    PostMessageW(win, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0) << testsupport::readFile(log);
  }

  testsupport::TempDir dir;
  testsupport::ScopedEnv appdata{"APPDATA", dir.str()};
  testsupport::ScopedEnv rectsEnv{"TALVO_UI_RECTS", (dir.path() / "rects").string()};
  const std::filesystem::path log = dir.path() / "talvo.log";
  PROCESS_INFORMATION pi{};
  bool started = false;
  HWND win = nullptr;

 private:
  HANDLE out_ = INVALID_HANDLE_VALUE;
};

// talvo.exe with HiDPI on: its window's client area is 960 x 640 at the
// desktop's scale, 1440 x 960 pixels, and the sidebar on the screen is
// sc(60) = 90 pixels wide. The picture is kept in the build folder
// (program_screens_wine_144.ppm) to be looked at.
TEST_F(DpiWine, TheProgramDrawsItsWindowAtTheDesktopScale) {
  program p;
  ASSERT_TRUE(p.started && p.win);
  RECT rc{};
  GetClientRect(p.win, &rc);
  EXPECT_EQ(rc.right - rc.left, 1440) << "client area width";
  EXPECT_EQ(rc.bottom - rc.top, 960) << "client area height";
  EXPECT_DOUBLE_EQ(p.uiScale(), 1.5);

  // The window on the screen, once its home screen has been drawn.
  int x0 = 0, y0 = 0, w = 0, h = 0;
  base::RGBAImage pic;
  p.shoot("program_screens_wine_144", &x0, &y0, &w, &h, &pic);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(program::sidebar(pic, x0, y0, w, h), 90) << "sidebar width on the screen";
  p.close();
}

// A laptop's desktop of 1280 x 800 at 150 %: the window, frame and title bar
// included, lies on the desktop's work area (above the taskbar), its client
// area whole on the desktop, drawn at the largest scale below 1.5 at which
// the program's layout fits, and it cannot be made smaller than that layout.
// The picture is kept as program_screens_wine_144_1280x800.ppm.
TEST_F(DpiWine, OnALaptopsDesktopTheWindowLiesOnIt) {
  ASSERT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
  ASSERT_EQ(GetSystemMetrics(SM_CYSCREEN), 800);
  program p;
  ASSERT_TRUE(p.started && p.win);
  RECT work{}, frame{}, rc{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  GetWindowRect(p.win, &frame);
  GetClientRect(p.win, &rc);
  POINT o{0, 0};
  ClientToScreen(p.win, &o);
  const RECT client{o.x, o.y, o.x + rc.right, o.y + rc.bottom};
  auto text = [](const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " – " + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
  };
  EXPECT_TRUE(client.left >= 0 && client.top >= 0 && client.right <= 1280 && client.bottom <= 800)
      << "client area " << text(client) << " off the desktop";
  EXPECT_TRUE(frame.left >= work.left && frame.top >= work.top && frame.right <= work.right &&
              frame.bottom <= work.bottom)
      << "window " << text(frame) << " off the work area " << text(work);
  const double s = p.uiScale();
  EXPECT_LT(s, 1.5);
  EXPECT_GE(s, 1.0);

  int x0 = 0, y0 = 0, w = 0, h = 0;
  base::RGBAImage pic;
  p.shoot("program_screens_wine_144_1280x800", &x0, &y0, &w, &h, &pic);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(w, rc.right) << "the client area's width on the desktop";
  EXPECT_EQ(h, rc.bottom) << "the client area's height on the desktop";
  EXPECT_EQ(program::sidebar(pic, x0, y0, w, h), static_cast<int>(60 * s + 0.5)) << "sidebar width on the screen";

  // Sized down as far as it goes: 720 x 600 of its scale (the log tells
  // the scale to two places).
  SetWindowPos(p.win, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const int minW = static_cast<int>(720 * s + 0.5), minH = static_cast<int>(600 * s + 0.5);
  EXPECT_TRUE(eventually([&] {
    GetClientRect(p.win, &rc);
    return std::abs(rc.right - minW) <= 1 && std::abs(rc.bottom - minH) <= 1;
  }, 10s)) << "client area " << rc.right << "x" << rc.bottom << " sized down, not " << minW << "x" << minH;
  p.close();
}

TEST_F(DpiWine, ClickAtAPixelOfThePictureLandsOnThatPixel) {
  testsupport::TempDir dir;
  const std::filesystem::path log = dir.path() / "pattern.log";
  std::string exe = TALVO_PATTERN;
  if (exe.starts_with("/")) exe = "Z:" + exe;
  std::wstring cmd = L"\"" + base::Wide(exe) + L"\" \"" + base::Wide(base::PathToUTF8(log)) + L"\"";
  STARTUPINFOW si{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  struct killer {
    PROCESS_INFORMATION& pi;
    ~killer() {
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  } k{pi};

  // The pattern's four quarters over the primary display, as captured.
  const base::Rect b = capture::Bounds(0);
  ASSERT_GT(b.Dx(), 0);
  base::RGBAImage pic;
  ASSERT_TRUE(captureUntil(pic, [&] { return rgb(pic, 5, 5) == std::array<uint8_t, 3>{255, 0, 0}; }));
  ASSERT_EQ(pic.Width(), b.Dx());
  // The last red column of the top row: a pixel whose right neighbour is
  // green, so that a click one pixel off would be seen.
  int px = -1;
  for (int x = 1; x < pic.Width(); ++x)
    if (rgb(pic, x, 5) == std::array<uint8_t, 3>{0, 255, 0} && rgb(pic, x - 1, 5) == std::array<uint8_t, 3>{255, 0, 0}) {
      px = x - 1;
      break;
    }
  ASSERT_GT(px, 0);
  const int py = pic.Height() / 4 + 1;

  // Under Wine the display server echoes each pointer warp a little later,
  // which can put the pointer back where it was: it is moved there until it
  // stays, then clicked there.
  const int x = b.min.x + px, y = b.min.y + py;
  auto pump = [] {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  };
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        pump();
        POINT p{};
        GetCursorPos(&p);
        if (p.x != x || p.y != y) {
          (void)inject::MouseMoveAbs(x, y);
          since = std::chrono::steady_clock::now();
          return false;
        }
        return std::chrono::steady_clock::now() - since > 150ms;
      },
      10s));
  ASSERT_TRUE(inject::MouseButtonAt(b.min.x + px, b.min.y + py, 0, true));
  ASSERT_TRUE(inject::MouseButtonAt(b.min.x + px, b.min.y + py, 0, false));
  const std::string want = "click 1 " + std::to_string(b.min.x + px) + " " + std::to_string(b.min.y + py);
  EXPECT_TRUE(eventually([&] { return testsupport::readFile(log).find(want) != std::string::npos; }, 10s))
      << "want " << want << ", got " << testsupport::readFile(log);
  // The cursor position read back (it reaches Wine's cursor a little later).
  const capture::CursorPosition want_cursor{px, py, true};
  capture::CursorPosition c;
  EXPECT_TRUE(eventually([&] { return (c = capture::CursorPos(0)) == want_cursor; }, 5s))
      << c.x << "," << c.y << " visible " << c.visible;
}

}  // namespace
}  // namespace talvo::app
