#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/format.h"
#include "capture/capture.h"
#include "capture/monitor_calls_win.h"

namespace talvo::capture {
namespace {

struct Colour {
  uint8_t r, g, b;
};

const Colour kRed{250, 10, 20};
const Colour kGreen{5, 240, 30};
const Colour kBlue{1, 2, 253};
const Colour kGrey{128, 129, 127};

void fill(HDC dc, int x, int y, int w, int h, Colour c) {
  RECT r{x, y, x + w, y + h};
  HBRUSH b = CreateSolidBrush(RGB(c.r, c.g, c.b));
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// A top-most popup window of four colours at (100, 50), 40 x 20; the top-left
// quadrant's colour can be changed.
class PatternWindow {
 public:
  PatternWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TalvoCapturePattern";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"pattern", WS_POPUP | WS_VISIBLE,
                            100, 50, 40, 20, nullptr, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    Repaint();
  }
  ~PatternWindow() { DestroyWindow(hwnd_); }

  bool Ok() const { return hwnd_ != nullptr; }

  void SetTopLeft(Colour c) {
    topLeft_ = c;
    Repaint();
  }

  void Repaint() {
    InvalidateRect(hwnd_, nullptr, FALSE);
    UpdateWindow(hwnd_);
    pump();
    GdiFlush();
  }

 private:
  static void pump() {
    for (int i = 0; i < 20; ++i) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
      Sleep(5);
    }
  }

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_PAINT) {
      auto* self = reinterpret_cast<PatternWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      fill(dc, 0, 0, 20, 10, self ? self->topLeft_ : kRed);
      fill(dc, 20, 0, 20, 10, kGreen);
      fill(dc, 0, 10, 20, 10, kBlue);
      fill(dc, 20, 10, 20, 10, kGrey);
      EndPaint(h, &ps);
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  HWND hwnd_ = nullptr;
  Colour topLeft_ = kRed;
};

void expectPixel(const base::RGBAView& img, int x, int y, Colour c) {
  SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
  const uint8_t* p = img.At(x, y);
  EXPECT_EQ(p[0], c.r);
  EXPECT_EQ(p[1], c.g);
  EXPECT_EQ(p[2], c.b);
  EXPECT_EQ(p[3], 255);
}

void expectPattern(const base::RGBAView& img, Colour topLeft) {
  expectPixel(img, 100, 50, topLeft);
  expectPixel(img, 119, 59, topLeft);
  expectPixel(img, 120, 50, kGreen);
  expectPixel(img, 139, 59, kGreen);
  expectPixel(img, 100, 60, kBlue);
  expectPixel(img, 119, 69, kBlue);
  expectPixel(img, 139, 69, kGrey);
}

TEST(WinCapture, DisplaysAsTheSystemReportsThem) {
  const int n = NumDisplays();
  ASSERT_GE(n, 1);
  EXPECT_EQ(n, GetSystemMetrics(SM_CMONITORS));
  // The primary display starts at (0, 0) and has the primary screen's size.
  bool primary = false;
  for (int i = 0; i < n; ++i) {
    const base::Rect b = Bounds(i);
    EXPECT_FALSE(b.Empty()) << i;
    if (b.min == base::Point{0, 0}) {
      primary = true;
      EXPECT_EQ(b.Dx(), GetSystemMetrics(SM_CXSCREEN));
      EXPECT_EQ(b.Dy(), GetSystemMetrics(SM_CYSCREEN));
    }
  }
  EXPECT_TRUE(primary);
  for (int bad : {n, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Bounds(bad), base::Rect{});
    EXPECT_EQ(CursorPos(bad), CursorPosition{});
    auto img = Capture(bad);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().text(), base::Sprintf("pantalla %d fuera de rango (hay %d)", bad, n));
    // A capturer for it fails every frame the same way.
    auto cap = NewCapturer(bad, false);
    EXPECT_EQ(cap->Backend(), "GDI");
    auto f = cap->Frame(0);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), img.error().text());
  }
}

// The monitors' rectangles as the enumeration reports them.
std::vector<base::Rect> enumeratedRects() {
  std::vector<base::Rect> out;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR, HDC, LPRECT r, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<base::Rect>*>(p)->push_back(base::Rect{{r->left, r->top}, {r->right, r->bottom}});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// When the monitor's information or its display mode cannot be read, a
// display keeps the rectangle of the enumeration: input is placed on it and
// the default bitrate follows its size.
TEST(WinCapture, BoundsFallBackToTheEnumerationsRectangle) {
  struct Case {
    const char* name;
    detail::MonitorCalls calls;
  };
  const Case kCases[] = {
      {"GetMonitorInfoW fails",
       {[](HMONITOR, LPMONITORINFO) -> BOOL { return FALSE; }, &::EnumDisplaySettingsW}},
      {"EnumDisplaySettingsW fails",
       {&::GetMonitorInfoW, [](LPCWSTR, DWORD, DEVMODEW*) -> BOOL { return FALSE; }}},
  };
  const std::vector<base::Rect> want = enumeratedRects();
  ASSERT_FALSE(want.empty());
  const detail::MonitorCalls saved = detail::monitorCalls();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    detail::monitorCalls() = c.calls;
    ASSERT_EQ(NumDisplays(), static_cast<int>(want.size()));
    for (int i = 0; i < NumDisplays(); ++i) {
      EXPECT_EQ(Bounds(i), want[i]) << i;
      EXPECT_FALSE(Bounds(i).Empty()) << i;
    }
    detail::monitorCalls() = saved;
  }
}

TEST(WinCapture, CaptureCopiesAKnownWindow) {
  PatternWindow w;
  ASSERT_TRUE(w.Ok());
  auto img = Capture(0);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->Bounds(), base::Rect::Sized(Bounds(0).Dx(), Bounds(0).Dy()));
  expectPattern(*img, kRed);
}

// Duplication is not offered under Wine, so the capturer falls back to GDI:
// identical screens give changed = false with a new picture of the same
// content, and a repainted window changed = true.
TEST(WinCapture, CapturerFallsBackToGDIAndTellsChanges) {
  PatternWindow w;
  ASSERT_TRUE(w.Ok());
  auto cap = NewCapturer(0, false);
  if (cap->Backend() != "GDI") GTEST_SKIP() << "duplication works here: " << cap->Backend();
  auto f = cap->Frame(0);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(f->changed);
  EXPECT_EQ(f->picture.stride, 4 * f->picture.Width());
  expectPattern(f->picture, kRed);

  const auto start = std::chrono::steady_clock::now();
  f = cap->Frame(50);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_FALSE(f->changed);
  EXPECT_GE(took, std::chrono::milliseconds(50)) << "the whole time-out is slept first";
  expectPattern(f->picture, kRed);

  w.SetTopLeft(kBlue);
  f = cap->Frame(0);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->changed);
  expectPattern(f->picture, kBlue);
  f = cap->Frame(0);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->changed);
  cap->Close();
}

// A wake from another thread ends a long Frame; wakes before a Frame end its
// wait at once and count once. DXGI waits for a new picture in slices, so a
// wake ends its wait within one; under Wine the capturer is GDI's, whose
// sleep the wake ends. Each bound lies far from both outcomes it tells apart,
// a capture on a loaded machine included: a wake's end within kSoon against
// a wait of kLong, a counted wake's capture against a sleep of kShort.
TEST(WinCapture, AWakeEndsTheWait) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSoon = std::chrono::milliseconds(1000);
  constexpr int kLong = 3000, kShort = 2000;
  PatternWindow w;
  ASSERT_TRUE(w.Ok());
  auto cap = NewCapturer(0, false);
  ASSERT_TRUE(cap->Frame(0));

  Clock::time_point woke;
  std::jthread waker([&] {
    Sleep(100);
    woke = Clock::now();
    cap->Wake();
  });
  auto t0 = Clock::now();
  auto f = cap->Frame(kLong);
  const auto end = Clock::now();
  waker.join();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_LT(end - woke, kSoon) << cap->Backend() << ": the wake did not end the wait";
  expectPattern(f->picture, kRed);

  cap->Wake();
  cap->Wake();
  t0 = Clock::now();
  f = cap->Frame(kLong);
  EXPECT_LT(Clock::now() - t0, kSoon) << cap->Backend() << ": a wake before the Frame";
  ASSERT_TRUE(f) << f.error().text();
  if (cap->Backend() == "GDI") {
    // DXGI may have a new picture at any time; GDI sleeps its time-out.
    EXPECT_FALSE(f->changed);
    t0 = Clock::now();
    f = cap->Frame(kShort);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(kShort / 2)) << "the two wakes counted twice";
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->changed);
  }
  cap->Close();
}

TEST(WinCapture, CursorPosAtTheDisplayEdges) {
  const base::Rect b = Bounds(0);
  struct Case {
    int x, y;
    CursorPosition want;
  };
  const Case kCases[] = {
      {b.min.x + 10, b.min.y + 20, {10, 20, true}},
      {b.max.x - 1, b.min.y + 5, {b.Dx() - 1, 5, true}},
      {b.min.x, b.max.y - 1, {0, b.Dy() - 1, true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    ASSERT_TRUE(SetCursorPos(c.x, c.y));
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    ASSERT_EQ(p.x, c.x);
    EXPECT_EQ(CursorPos(0), c.want);
  }
  // With the pointer on the last column of display 0, any display to its
  // right does not have it.
  ASSERT_TRUE(SetCursorPos(b.max.x - 1, b.min.y));
  for (int i = 1; i < NumDisplays(); ++i) {
    if (Bounds(i).min.x == b.max.x) {
      EXPECT_EQ(CursorPos(i), CursorPosition{});
    }
  }
}

}  // namespace
}  // namespace talvo::capture
