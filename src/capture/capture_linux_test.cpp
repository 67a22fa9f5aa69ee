#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "tests/support/scratch.h"
#include "tests/support/xvfb.h"

// Last: its macros clash with common names.
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace talvo::capture {
namespace {

using testsupport::Xvfb;

struct Colour {
  uint8_t r, g, b;
};

// The test's own connection, for drawing and for moving the pointer.
class Painter {
 public:
  Painter() : d_(XOpenDisplay(nullptr)) {}
  ~Painter() {
    if (d_) XCloseDisplay(d_);
  }
  bool Ok() const { return d_ != nullptr; }

  // Shows a window at (x, y) of w x h filled with `c`, and waits until it is on screen.
  void Window(int x, int y, int w, int h, Colour c) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = pixel(c);
    a.event_mask = ExposureMask;
    ::Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapWindow(d_, win);
    XEvent ev;
    XWindowEvent(d_, win, ExposureMask, &ev);
    XSync(d_, False);
    win_ = win;
  }

  // Fills a rectangle of the last window with `c`.
  void Fill(int x, int y, int w, int h, Colour c) {
    GC gc = XCreateGC(d_, win_, 0, nullptr);
    XSetForeground(d_, gc, pixel(c));
    XFillRectangle(d_, win_, gc, x, y, w, h);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

  void MovePointer(int x, int y) {
    XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }

 private:
  static unsigned long pixel(Colour c) { return (c.r << 16) | (c.g << 8) | c.b; }

  Display* d_;
  ::Window win_ = 0;
};

void expectPixel(const base::RGBAView& img, int x, int y, Colour c) {
  SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
  ASSERT_LT(x, img.Width());
  ASSERT_LT(y, img.Height());
  const uint8_t* p = img.At(x, y);
  EXPECT_EQ(p[0], c.r);
  EXPECT_EQ(p[1], c.g);
  EXPECT_EQ(p[2], c.b);
  EXPECT_EQ(p[3], 255);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

const Colour kBlack{0, 0, 0};
const Colour kRed{250, 10, 20};
const Colour kGreen{5, 240, 30};
const Colour kBlue{1, 2, 253};
const Colour kGrey{128, 129, 127};

// A display number that no test server takes (they take the lowest free).
const char kNoServer[] = ":59999";

TEST(X11Capture, WithoutAServerEveryCallFails) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
  };
  const Case kCases[] = {{"DISPLAY unset", std::nullopt}, {"no server there", kNoServer}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env("DISPLAY", c.display);
    EXPECT_EQ(NumDisplays(), 0);
    EXPECT_EQ(Bounds(0), base::Rect{});
    EXPECT_EQ(CursorPos(0), CursorPosition{});
    auto img = Capture(0);
    ASSERT_FALSE(img);
    EXPECT_TRUE(startsWith(img.error().text(), "captura de pantalla 0: ")) << img.error().text();
    auto cap = NewCapturer(0, false);
    EXPECT_EQ(cap->Backend(), "X11");
    auto f = cap->Frame(0);
    ASSERT_FALSE(f);
    EXPECT_TRUE(startsWith(f.error().text(), "captura de pantalla 0: ")) << f.error().text();
  }
}

TEST(X11Capture, TheWholeScreenIsDisplayZero) {
  Xvfb x("1280x720x24");
  ASSERT_FALSE(x.Display().empty());
  EXPECT_EQ(NumDisplays(), 1);
  EXPECT_EQ(Bounds(0), base::Rect::Sized(1280, 720));
  for (int bad : {1, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Bounds(bad), base::Rect{});
    EXPECT_EQ(CursorPos(bad), CursorPosition{});
    const std::string want = base::Sprintf("pantalla %d fuera de rango (hay 1)", bad);
    auto img = Capture(bad);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().text(), want);
    auto f = NewCapturer(bad, false)->Frame(0);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), want);
  }
}

// A window of four colours on a black screen, captured once and by a capturer.
TEST(X11Capture, KnownPatternExactPixels) {
  Xvfb x("1920x1080x24", {"-br"});
  Painter p;
  ASSERT_TRUE(p.Ok());
  p.Window(100, 50, 40, 20, kRed);
  p.Fill(20, 0, 20, 10, kGreen);
  p.Fill(0, 10, 20, 10, kBlue);
  p.Fill(20, 10, 20, 10, kGrey);

  auto check = [](const base::RGBAView& img) {
    ASSERT_EQ(img.Width(), 1920);
    ASSERT_EQ(img.Height(), 1080);
    ASSERT_EQ(img.stride, 1920 * 4);
    expectPixel(img, 100, 50, kRed);
    expectPixel(img, 119, 59, kRed);
    expectPixel(img, 120, 50, kGreen);
    expectPixel(img, 139, 59, kGreen);
    expectPixel(img, 100, 60, kBlue);
    expectPixel(img, 119, 69, kBlue);
    expectPixel(img, 139, 69, kGrey);
    expectPixel(img, 99, 50, kBlack);
    expectPixel(img, 140, 69, kBlack);
    expectPixel(img, 139, 70, kBlack);
    expectPixel(img, 0, 0, kBlack);
    expectPixel(img, 1919, 1079, kBlack);
  };
  auto img = Capture(0);
  ASSERT_TRUE(img) << img.error().text();
  check(*img);

  auto cap = NewCapturer(0, false);
  auto f = cap->Frame(100);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(f->changed);
  check(f->picture);
}

// With DAMAGE and, on a server without it, by comparing pictures.
TEST(X11Capture, ChangedOnlyAfterDrawing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wait;  // the time-out that lets a change show (the comparison sleeps all of it)
  };
  const Case kCases[] = {{"DAMAGE", {"-br"}, 1000}, {"comparison", {"-br", "-extension", "DAMAGE"}, 50}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Xvfb x("800x600x24", c.args);
    Painter p;
    ASSERT_TRUE(p.Ok());
    auto cap = NewCapturer(0, false);
    auto f = cap->Frame(0);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(f->changed) << "the first picture";
    f = cap->Frame(30);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->changed) << "an untouched screen";
    p.MovePointer(400, 300);
    f = cap->Frame(30);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->changed) << "the pointer is not in the picture";

    p.Window(10, 10, 8, 8, kGreen);
    f = cap->Frame(c.wait);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(f->changed) << "after drawing";
    expectPixel(f->picture, 12, 12, kGreen);
    f = cap->Frame(30);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->changed) << "untouched again";
    expectPixel(f->picture, 12, 12, kGreen);  // the last picture all the same

    p.Fill(0, 0, 8, 8, kGreen);  // the same colour again: no visible change
    f = cap->Frame(30);
    ASSERT_TRUE(f);
    if (std::string(c.name) == "comparison") {
      EXPECT_FALSE(f->changed) << "same pixels";
    }
    p.Fill(0, 0, 4, 4, kRed);
    f = cap->Frame(c.wait);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->changed);
    expectPixel(f->picture, 11, 11, kRed);
    expectPixel(f->picture, 14, 14, kGreen);
  }
}

// The smallest rectangle around all of `rs`.
base::Rect boundsOf(std::span<const base::Rect> rs) {
  if (rs.empty()) return {};
  base::Rect u = rs.front();
  for (const base::Rect& r : rs) {
    u.min.x = std::min(u.min.x, r.min.x), u.min.y = std::min(u.min.y, r.min.y);
    u.max.x = std::max(u.max.x, r.max.x), u.max.y = std::max(u.max.y, r.max.y);
  }
  return u;
}

// Whether every pixel of `r` lies in one of `rs`.
bool covered(std::span<const base::Rect> rs, const base::Rect& r) {
  for (int y = r.min.y; y < r.max.y; ++y)
    for (int x = r.min.x; x < r.max.x; ++x) {
      bool in = false;
      for (const base::Rect& d : rs) in = in || (x >= d.min.x && x < d.max.x && y >= d.min.y && y < d.max.y);
      if (!in) return false;
    }
  return true;
}

// With DAMAGE the capturer says where the picture changed: the drawn
// rectangles, and the pointer's old and new places when it draws the
// pointer; the first picture and a server without DAMAGE say nothing.
TEST(X11Capture, DamageSaysWhereThePictureChanged) {
  {
    Xvfb x("800x600x24", {"-br", "-extension", "DAMAGE"});
    auto cap = NewCapturer(0, false);
    for (int i = 0; i < 2; ++i) {
      auto f = cap->Frame(20);
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_FALSE(f->damageKnown) << "without DAMAGE";
    }
  }
  Xvfb x("800x600x24", {"-br"});
  Painter p;
  ASSERT_TRUE(p.Ok());
  p.MovePointer(700, 500);
  auto cap = NewCapturer(0, true);
  auto f = cap->Frame(0);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_FALSE(f->damageKnown) << "the first picture";
  f = cap->Frame(30);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->damageKnown);
  EXPECT_TRUE(f->damage.empty()) << "an untouched screen";

  p.Window(100, 120, 8, 16, kGreen);
  f = cap->Frame(1000);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->changed);
  ASSERT_TRUE(f->damageKnown);
  EXPECT_TRUE(covered(f->damage, base::Rect{{100, 120}, {108, 136}}));
  EXPECT_EQ(boundsOf(f->damage), (base::Rect{{100, 120}, {108, 136}}));

  p.Fill(2, 3, 4, 5, kRed);
  f = cap->Frame(1000);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->damageKnown);
  EXPECT_EQ(boundsOf(f->damage), (base::Rect{{102, 123}, {106, 128}}));

  // The pointer moves from (700, 500) to (200, 300): both places, each
  // within its image's reach.
  p.MovePointer(200, 300);
  f = cap->Frame(100);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->changed);
  ASSERT_TRUE(f->damageKnown);
  bool old = false, now = false;
  for (const base::Rect& r : f->damage) {
    EXPECT_LE(r.Dx(), 64);
    EXPECT_LE(r.Dy(), 64);
    old = old || !r.Intersect(base::Rect{{668, 468}, {732, 532}}).Empty();
    now = now || !r.Intersect(base::Rect{{168, 268}, {232, 332}}).Empty();
  }
  EXPECT_TRUE(old && now);
}

// Only the damage is copied from the server: the pictures stay the same as
// whole copies of the screen while parts of it change.
TEST(X11Capture, CopiesOfTheDamageKeepThePictureWhole) {
  Xvfb x("800x600x24", {"-br"});
  Painter p;
  ASSERT_TRUE(p.Ok());
  auto cap = NewCapturer(0, false);
  ASSERT_TRUE(cap->Frame(0));
  p.Window(100, 100, 300, 200, kGrey);
  const Colour kColours[] = {kRed, kGreen, kBlue, kBlack};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    p.Fill(7 * i, 11 * i, 9 + i, 17, kColours[i % 4]);
    if (i % 3 == 0) p.Fill(290 - 5 * i, 3 * i, 4, 40, kColours[(i + 1) % 4]);
    auto f = cap->Frame(1000);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->changed);
    auto whole = Capture(0);
    ASSERT_TRUE(whole) << whole.error().text();
    ASSERT_EQ(f->picture.Width(), whole->Width());
    for (int y = 0; y < whole->Height(); ++y)
      ASSERT_EQ(std::memcmp(f->picture.At(0, y), whole->At(0, y), static_cast<size_t>(whole->Width()) * 4), 0)
          << "row " << y;
  }
}

// With DAMAGE and without: moving the pointer changes the picture and leaves
// no trace where it was.
TEST(X11Capture, DrawsThePointerWhenAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case kCases[] = {{"DAMAGE", {"-br"}}, {"comparison", {"-br", "-extension", "DAMAGE"}}};
  // The pointer's image lies within 32 pixels of its hot spot.
  auto lit = [](const base::RGBAView& img, int cx, int cy) {
    int n = 0;
    for (int y = cy - 32; y < cy + 32; ++y)
      for (int x = cx - 32; x < cx + 32; ++x)
        if (img.At(x, y)[0] || img.At(x, y)[1] || img.At(x, y)[2]) ++n;
    return n;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Xvfb x("800x600x24", c.args);
    Painter p;
    ASSERT_TRUE(p.Ok());
    p.MovePointer(300, 300);
    auto plain = NewCapturer(0, false);
    auto f = plain->Frame(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(lit(f->picture, 300, 300), 0);

    auto cap = NewCapturer(0, true);
    f = cap->Frame(0);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_GT(lit(f->picture, 300, 300), 10);
    f = cap->Frame(30);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->changed);
    EXPECT_GT(lit(f->picture, 300, 300), 10);

    p.MovePointer(600, 200);
    f = cap->Frame(30);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->changed) << "the pointer moved";
    EXPECT_EQ(lit(f->picture, 300, 300), 0) << "no trace left where it was";
    EXPECT_GT(lit(f->picture, 600, 200), 10);

    // A change of the screen under the pointer keeps the pointer on top.
    p.Window(590, 190, 4, 4, kGreen);
    f = cap->Frame(500);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->changed);
    expectPixel(f->picture, 590, 190, kGreen);
    EXPECT_GT(lit(f->picture, 600, 200), 16);
  }
}

TEST(X11Capture, TwoMonitorsAreTwoDisplays) {
  Xvfb x("1920x1080x24", {"-br"});
  run("xrandr --setmonitor L 960/254x1080/286+0+0 screen && xrandr --setmonitor R 960/254x1080/286+960+0 none >/dev/null");
  ASSERT_EQ(NumDisplays(), 2);
  const base::Rect left{{0, 0}, {960, 1080}}, right{{960, 0}, {1920, 1080}};
  const int l = Bounds(0) == left ? 0 : 1, r = 1 - l;
  EXPECT_EQ(Bounds(l), left);
  EXPECT_EQ(Bounds(r), right);
  EXPECT_EQ(Bounds(2), base::Rect{});

  Painter p;
  ASSERT_TRUE(p.Ok());
  struct Case {
    int x, y;
    CursorPosition left, right;
  };
  const Case kCases[] = {
      {959, 100, {959, 100, true}, {}},  // the last column of the left display
      {960, 100, {}, {0, 100, true}},    // the first column of the right one
      {1919, 1079, {}, {959, 1079, true}},
      {0, 0, {0, 0, true}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "pointer at " << c.x << "," << c.y);
    p.MovePointer(c.x, c.y);
    EXPECT_EQ(CursorPos(l), c.left);
    EXPECT_EQ(CursorPos(r), c.right);
  }

  auto cap = NewCapturer(r, false);
  auto f = cap->Frame(0);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->picture.Width(), 960);
  EXPECT_EQ(f->picture.Height(), 1080);
  p.Window(100, 100, 10, 10, kBlue);  // on the left display only
  f = cap->Frame(50);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->changed) << "drawing on the other display";
  EXPECT_TRUE(f->damage.empty());
  p.Window(1000, 50, 10, 10, kRed);
  f = cap->Frame(1000);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->changed);
  EXPECT_TRUE(f->damageKnown);
  EXPECT_EQ(boundsOf(f->damage), (base::Rect{{40, 50}, {50, 60}})) << "in the display's own coordinates";
  expectPixel(f->picture, 40, 50, kRed);
  expectPixel(f->picture, 39, 50, kBlack);

  auto img = Capture(l);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->Width(), 960);
  expectPixel(*img, 100, 100, kBlue);
}

TEST(X11Capture, AServerThatGoesAwayIsAnError) {
  Xvfb x("640x480x24");
  auto cap = NewCapturer(0, true);
  auto f = cap->Frame(0);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ(NumDisplays(), 1);  // the shared connection is open
  x.Stop();
  for (int i = 0; i < 2; ++i) {
    f = cap->Frame(10);
    ASSERT_FALSE(f);
    EXPECT_TRUE(startsWith(f.error().text(), "captura de pantalla 0: ")) << f.error().text();
  }
  // The shared connection finds itself broken. Another test's server may have
  // taken the number since, so only the absence of a crash is certain here.
  (void)NumDisplays();
  (void)Capture(0);
  (void)CursorPos(0);
  cap->Close();
  testsupport::ScopedEnv env("DISPLAY", kNoServer);
  EXPECT_EQ(NumDisplays(), 0);
}

// A wake ends a capturer's wait within a few milliseconds, wherever it waits:
// for DAMAGE reports, between looks at the pointer, in the comparison's
// sleep, and in the wait of a capturer that cannot work. Wakes before a
// Frame end that Frame's wait at once and count once.
TEST(X11Capture, AWakeEndsTheWait) {
  using Clock = std::chrono::steady_clock;
  // Far below the 1 s time-out, with room for a busy machine.
  constexpr auto kSoon = std::chrono::milliseconds(150);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool drawPointer;
    int display;  // 1: no such display, every Frame fails
  };
  const Case kCases[] = {
      {"DAMAGE", {"-br"}, false, 0},
      {"DAMAGE, drawing the pointer", {"-br"}, true, 0},
      {"comparison", {"-br", "-extension", "DAMAGE"}, false, 0},
      {"no such display", {"-br"}, false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Xvfb x("640x480x24", c.args);
    ASSERT_FALSE(x.Display().empty());
    auto cap = NewCapturer(c.display, c.drawPointer);
    (void)cap->Frame(0);  // the first picture
    auto expectUnchanged = [&](const base::Result<FrameResult>& f) {
      if (c.display != 0) {
        EXPECT_FALSE(f);
        return;
      }
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_FALSE(f->changed);
    };

    Clock::time_point woke;
    std::jthread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      woke = Clock::now();
      cap->Wake();
    });
    auto t0 = Clock::now();
    auto f = cap->Frame(1000);
    const auto end = Clock::now();
    waker.join();
    EXPECT_GE(end - t0, std::chrono::milliseconds(90)) << "returned before the wake";
    EXPECT_LT(end - woke, kSoon) << "the wake did not end the wait";
    expectUnchanged(f);

    cap->Wake();
    cap->Wake();
    t0 = Clock::now();
    f = cap->Frame(1000);
    EXPECT_LT(Clock::now() - t0, kSoon) << "a wake before the Frame";
    expectUnchanged(f);
    t0 = Clock::now();
    f = cap->Frame(200);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(180)) << "the two wakes counted twice";
    expectUnchanged(f);
  }
}

// A change that comes along with a wake is reported, with its pixels; the
// wait after it is a whole one again.
TEST(X11Capture, AChangeThatComesWithAWakeIsReported) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case kCases[] = {{"DAMAGE", {"-br"}}, {"comparison", {"-br", "-extension", "DAMAGE"}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Xvfb x("640x480x24", c.args);
    Painter p;
    ASSERT_TRUE(p.Ok());
    auto cap = NewCapturer(0, false);
    ASSERT_TRUE(cap->Frame(0));
    auto f = cap->Frame(30);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->changed);

    p.Window(10, 10, 8, 8, kGreen);
    // The server's report of the drawing is in before the wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cap->Wake();
    auto t0 = Clock::now();
    f = cap->Frame(1000);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(150));
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(f->changed);
    expectPixel(f->picture, 12, 12, kGreen);
    // A wake that the change beat to it may end one more wait; no more.
    f = cap->Frame(30);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->changed);
    t0 = Clock::now();
    f = cap->Frame(200);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(180));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->changed);
    expectPixel(f->picture, 12, 12, kGreen);
  }
}

// Connections whose server went away unnoticed are closed without ending
// the process: the capturer's on Close, the shared one when DISPLAY changes.
TEST(X11Capture, ClosingAfterTheServerWentAwayIsHarmless) {
  Xvfb x("640x480x24");
  auto cap = NewCapturer(0, false);
  auto f = cap->Frame(0);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ(NumDisplays(), 1);
  x.Stop();
  cap.reset();
  testsupport::ScopedEnv env("DISPLAY", kNoServer);
  EXPECT_EQ(NumDisplays(), 0);
}

}  // namespace
}  // namespace talvo::capture
