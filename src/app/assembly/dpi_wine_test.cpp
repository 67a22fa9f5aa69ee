// A scaled display under Wine: the desktop at 144 DPI (150 %, Wine's
// LogPixels setting, applied to this test's own prefix before it starts).
// The UI scale follows the HiDPI setting, and a click through the injector at
// a pixel of the captured picture lands on that pixel of a test window.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <array>
#include <thread>

#include "app/dpi.h"
#include "base/path.h"
#include "capture/capture.h"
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
  ASSERT_TRUE(eventually(
      [&] {
        auto got = capture::Capture(0);
        if (!got) return false;
        pic = std::move(*got);
        return rgb(pic, 5, 5) == std::array<uint8_t, 3>{255, 0, 0};
      },
      30s));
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
