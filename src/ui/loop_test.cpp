// The game loop's contract: tick rate, layout and surface size, cursor in
// surface pixels, key ticks, and how the loop ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/scope_end.h"
#include "tests/support/xvfb.h"
#include "ui/game.h"

namespace talvo::ui {
namespace {

using namespace std::chrono_literals;
using testsupport::runProgram;
using testsupport::Xvfb;

// Each test puts its checks and its stop condition in `tick`, and RunGame returns once that lambda
// returns a failure. The surface size and the Layout count are left in atomics for the test to
// read after the run.
class LoopGame : public Game {
 public:
  // Must be set before RunGame: calling an empty std::function throws std::bad_function_call.
  std::function<base::Status(long long, const Input&)> tick;
  std::optional<double> scale;  // LayoutF factor; none: integer Layout
  std::atomic<int> surface_w{0}, surface_h{0};
  std::atomic<int> layout_calls{0};

  // The count belongs to the object, so the first Update passes 0, and a case that builds a new
  // LoopGame starts from 0 again.
  base::Status Update(const Input& in) override { return tick(ticks_++, in); }
  void Draw(Surface& s) override {
    surface_w = s.Width();
    surface_h = s.Height();
  }
  std::pair<int, int> Layout(int w, int h) override {
    layout_calls++;
    return {w, h};
  }
  std::optional<std::pair<double, double>> LayoutF(double w, double h) override {
    // With no value here the loop has to fall back on the integer Layout, which the scale test
    // confirms through layout_calls.
    if (!scale) return std::nullopt;
    return std::pair{w * *scale, h * *scale};
  }

 private:
  long long ticks_ = 0;
};

// A bare Termination and an error that wraps one must both count as a normal end, so RunGame gives
// a value. A plain error has to come back out of RunGame with its text unchanged.
TEST(Loop, EndsWithTerminationOrAnError) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  struct Case {
    base::Error err;
    bool ok;
  };
  const Case cases[] = {{Termination(), true}, {base::Error("ventana: fallo", Termination()), true},
                        {base::Error("algo falló"), false}};
  for (const auto& c : cases) {
    LoopGame g;
    g.tick = [&](long long t, const Input&) -> base::Status {
      // Ticks 0, 1 and 2 succeed, so the failure comes from a loop that is already running, on the
      // fourth Update.
      if (t == 3) return base::Fail(c.err);
      return {};
    };
    auto r = RunGame(g, WindowOptions{.title = "bucle", .width = 200, .height = 100});
    EXPECT_EQ(r.has_value(), c.ok) << c.err.text();
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "algo falló");
    }
  }
}

// Runs the same window with and without a LayoutF factor. With 1.5, the 320 x 200 window must give
// a 480 x 300 surface, and a pointer at window position (100, 50) must be reported as (150, 75).
TEST(Loop, TicksAt120PerSecondAndScalesTheSurface) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  struct Case {
    std::optional<double> scale;
    int w, h;
  };
  const Case cases[] = {{std::nullopt, 320, 200}, {1.5, 480, 300}};
  for (const auto& c : cases) {
    LoopGame g;
    g.scale = c.scale;
    std::atomic<bool> moved{false};
    // Stay at -1 if no tick sees `moved`, so a pointer move that came too late fails the cursor
    // checks.
    float cx = -1, cy = -1;
    std::chrono::steady_clock::time_point t0, t1;
    long long n0 = 0;
    g.tick = [&](long long t, const Input& in) -> base::Status {
      RequestRedraw();
      // Timing starts at tick 10 to leave the start-up out of the rate: 250 - 10 = 240 ticks,
      // about two seconds at 120 per second.
      if (t == 10) {
        t0 = std::chrono::steady_clock::now();
        n0 = t;
      }
      // Overwritten in every tick after the move, so the values checked are those of the last
      // tick.
      if (moved) {
        cx = in.CursorX();
        cy = in.CursorY();
      }
      if (t == 250) {
        t1 = std::chrono::steady_clock::now();
        return base::Fail(Termination());
      }
      return {};
    };
    // Acts as the user while RunGame holds the test's own thread. The jthread joins when it goes
    // out of scope, before the variables it captures by reference are destroyed.
    std::jthread driver([&] {
      std::string out;
      runProgram({"xdotool", "search", "--sync", "--name", "^bucle-escala$"}, &out);
      // xdotool prints one window id per line and the first is used. Without a newline, find gives
      // npos and substr keeps the whole text.
      std::string win = out.substr(0, out.find('\n'));
      runProgram({"xdotool", "mousemove", "--window", win, "100", "50"});
      // Gives the loop time to receive the motion event before the ticks begin to read the cursor.
      std::this_thread::sleep_for(100ms);
      moved = true;
    });
    auto r = RunGame(g, WindowOptions{.title = "bucle-escala", .width = 320, .height = 200});
    ASSERT_TRUE(r);
    double secs = std::chrono::duration<double>(t1 - t0).count();
    double rate = static_cast<double>(250 - n0) / secs;
    // The margin is 20 percent, so 96 to 144 ticks per second pass.
    EXPECT_NEAR(rate, 120, 24) << "ticks per second (a loaded machine may drop some)";
    EXPECT_EQ(g.surface_w.load(), c.w);
    EXPECT_EQ(g.surface_h.load(), c.h);
    double f = c.scale.value_or(1);
    EXPECT_FLOAT_EQ(cx, static_cast<float>(100 * f)) << "cursor in surface pixels";
    EXPECT_FLOAT_EQ(cy, static_cast<float>(50 * f));
    if (!c.scale) {
      EXPECT_GT(g.layout_calls.load(), 0);
    }
  }
}

// The frame cap limits the frame rate: a frame that takes half the gap (as
// software GL does, rasterising in the swap) still leaves the loop at the cap,
// not at one frame per draw time plus the whole gap.
TEST(Loop, FrameCapLimitsTheRateNotTheGapAfterAFrame) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  // At a cap of 30 the gap is 33.3 ms, and the sleep takes 15 ms of it. A loop that waited the
  // whole gap after drawing would need 48.3 ms per frame, about 21 frames per second, which the
  // lower bound of 26 rejects.
  struct slowGame : LoopGame {
    void Draw(Surface& s) override {
      LoopGame::Draw(s);
      std::this_thread::sleep_for(15ms);
    }
  } g;
  std::chrono::steady_clock::time_point t0, t1;
  long long f0 = 0, f1 = 0;
  g.tick = [&](long long, const Input&) -> base::Status {
    RequestRedraw();
    const auto now = std::chrono::steady_clock::now();
    // A default time_point means that timing has not begun. The first tick takes the time and the
    // frame count together, and the last does the same, so both differences cover the same span.
    if (t0 == std::chrono::steady_clock::time_point{}) {
      t0 = now;
      f0 = Stats().frames;
    } else if (now - t0 >= 2s) {
      t1 = now;
      f1 = Stats().frames;
      return base::Fail(Termination());
    }
    return {};
  };
  // Vsync is off so that the cap, not the display's refresh, sets the pace.
  auto r =
      RunGame(g, WindowOptions{.title = "bucle-tope", .width = 200, .height = 100, .vsync = false, .frame_cap = 30});
  ASSERT_TRUE(r);
  const double rate = static_cast<double>(f1 - f0) / std::chrono::duration<double>(t1 - t0).count();
  EXPECT_GE(rate, 26) << "frames per second with a cap of 30 and 15 ms per frame";
  EXPECT_LE(rate, 31.5) << "the cap still holds";
}

TEST(Loop, KeyPressHoldAndRelease) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  LoopGame g;
  int pressed = 0, released = 0, maxTicks = 0;
  std::string typed;
  std::atomic<bool> done{false};
  g.tick = [&](long long, const Input& in) -> base::Status {
    // The input is counted before `done` is looked at, so what arrives with the last tick is not
    // lost.
    if (in.KeyPressed(Key::A)) pressed++;
    if (in.KeyReleased(Key::A)) released++;
    maxTicks = std::max(maxTicks, in.KeyHeldTicks(Key::A));
    typed += in.typed;
    if (done) return base::Fail(Termination());
    return {};
  };
  std::jthread driver([&] {
    std::string out;
    runProgram({"xdotool", "search", "--sync", "--name", "^bucle-teclas$"}, &out);
    std::string win = out.substr(0, out.find('\n'));
    // xdotool sends the key to whatever has the focus, not to a named window, so the pointer is
    // put inside this window first.
    runProgram({"xdotool", "mousemove", "--window", win, "50", "50"});
    std::this_thread::sleep_for(100ms);
    runProgram({"xdotool", "keydown", "a"});
    std::this_thread::sleep_for(500ms);
    runProgram({"xdotool", "keyup", "a"});
    // Leaves time for a tick to see the release before `done` ends the loop.
    std::this_thread::sleep_for(100ms);
    done = true;
  });
  auto r = RunGame(g, WindowOptions{.title = "bucle-teclas", .width = 200, .height = 100});
  ASSERT_TRUE(r);
  EXPECT_EQ(pressed, 1) << "held keys do not press again";
  EXPECT_EQ(released, 1);
  // 500 ms at 120 ticks per second is 60; 40 to 80 are accepted, because starting xdotool adds to
  // the time held.
  EXPECT_NEAR(maxTicks, 60, 20) << "half a second of ticks";
  // Checks just the first character, since a held key may repeat its text. On an empty string
  // substr(0, 1) gives an empty string, so the check fails without throwing.
  EXPECT_EQ(typed.substr(0, 1), "a");
}

TEST(Loop, TitleAndIconReachTheWindow) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  LoopGame g;
  std::atomic<bool> done{false};
  g.tick = [&](long long t, const Input&) -> base::Status {
    if (t == 1) {
      // The icon is set before the title in the same tick. The driver waits for the new title, so
      // by the time it finds the window the icon has been asked for too.
      setWindowIcon();
      SetWindowTitle("Talvo v1.0.14 — oficina (123456789)");
    }
    if (done) return base::Fail(Termination());
    return {};
  };
  // Written by the driver before it sets `done` and read after RunGame has returned, so the atomic
  // flag orders the two threads.
  std::string icon, title;
  std::jthread driver([&] {
    std::string out;
    // The opening title has no "oficina" in it, so this search waits until SetWindowTitle has
    // taken effect.
    runProgram({"xdotool", "search", "--sync", "--name", "oficina"}, &out);
    std::string win = out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(100ms);
    runProgram({"xprop", "-id", win, "_NET_WM_ICON"}, &icon);
    runProgram({"xprop", "-id", win, "_NET_WM_NAME", "WM_NAME"}, &title);
    done = true;
  });
  auto r = RunGame(g, WindowOptions{.title = "Talvo v1.0.14", .width = 200, .height = 100});
  ASSERT_TRUE(r);
  // xprop writes the size of each icon in this form, so one of 16 x 16 must be among them. The
  // message is cut to 80 characters because the icon's pixels make a long dump.
  EXPECT_NE(icon.find("Icon (16 x 16)"), std::string::npos) << icon.substr(0, 80);
  // Both name properties are in `title`, and finding the text in either is enough.
  EXPECT_NE(title.find("\"Talvo v1.0.14 — oficina (123456789)\""), std::string::npos) << title;
}

// An animation asks for a frame in every tick, with no input: the loop keeps
// its full rate, whether each frame is drawn at once or held by the cap.
TEST(Loop, AnimationAskingInEveryTickKeepsTheFullRate) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  struct Case {
    int frameCap;
  };
  // 0 is the case drawn at once and 60 the one held by the cap, at half the tick rate: holding
  // back a frame must not hold back the ticks.
  const Case kCases[] = {{0}, {60}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.frameCap);
    LoopGame g;
    std::chrono::steady_clock::time_point t0, t1;
    g.tick = [&](long long t, const Input&) -> base::Status {
      RequestRedraw();
      // From the second second on: past the half second after the start.
      if (t == 150) t0 = std::chrono::steady_clock::now();
      if (t == 270) {
        t1 = std::chrono::steady_clock::now();
        return base::Fail(Termination());
      }
      return {};
    };
    auto r = RunGame(g, WindowOptions{.title = "bucle-animado", .width = 200, .height = 100, .vsync = false,
                                      .frame_cap = c.frameCap});
    ASSERT_TRUE(r);
    // Ticks 150 to 270 make 120 ticks, one second at the full rate.
    const double rate = 120 / std::chrono::duration<double>(t1 - t0).count();
    EXPECT_GT(rate, 80) << "ticks per second (10 when idle)";
  }
}

// Nothing happening: the loop ticks at its idle rate and draws nothing, but
// input, a frame asked for from another task and a deadline asked for are
// each answered at once, not at the next idle tick.
TEST(Loop, IdleLoopSleepsUntilAnEventARequestOrADeadline) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  using Clock = std::chrono::steady_clock;
  LoopGame g;
  std::mutex mu;
  std::vector<Clock::time_point> ticks;
  std::atomic<bool> done{false}, blinking{false};
  // Starts at the clock's zero, so the first tick that sees `blinking` draws at once and sets the
  // next time.
  Clock::time_point nextBlink{};
  g.tick = [&](long long, const Input&) -> base::Status {
    const auto now = Clock::now();
    // A caret's blink: a frame every 300 ms, and a tick asked for then.
    if (blinking) {
      if (now >= nextBlink) {
        RequestRedraw();
        nextBlink = now + 300ms;
      }
      // Asked for again in every blinking tick, also when the tick came for another reason before
      // the blink was due.
      WakeAt(nextBlink);
    }
    // The driver reads `ticks` while the loop is still adding to it, so both sides take `mu`.
    std::lock_guard l(mu);
    ticks.push_back(now);
    if (done) return base::Fail(Termination());
    return {};
  };
  // Ticks from `from` on, and the first of them.
  auto ticksSince = [&](Clock::time_point from) {
    std::lock_guard l(mu);
    // Ticks are added in time order, so everything from the first match to the end counts. With no
    // match the pair is 0 and an empty time, so callers check the count before using the time.
    auto it = std::ranges::find_if(ticks, [&](auto t) { return t >= from; });
    return std::pair{static_cast<long>(ticks.end() - it), it == ticks.end() ? Clock::time_point{} : *it};
  };
  auto msFrom = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  // Two idle ticks a second, so that anything answered at once stands out
  // from the next idle tick.
  constexpr auto kIdleGap = 500ms;
  std::jthread driver([&] {
    // A failed ASSERT returns from this lambda early. The guard still sets `done` and wakes the
    // loop; without it RunGame would go on and the test would hang.
    testsupport::AtScopeEnd end([&] {
      done = true;
      RequestRedraw();
    });
    std::string out;
    runProgram({"xdotool", "search", "--sync", "--name", "^bucle-quieto$"}, &out);
    const std::string win = out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(1s);  // past the start and the half second after it

    const auto idle0 = Clock::now();
    const long long frames0 = Stats().frames;
    std::this_thread::sleep_for(2s);
    // Two seconds at two idle ticks per second give about 4, so 2 to 6 are accepted.
    EXPECT_LE(ticksSince(idle0).first, 6) << "idle ticks";
    EXPECT_GE(ticksSince(idle0).first, 2) << "idle ticks";
    EXPECT_EQ(Stats().frames, frames0) << "idle frames";

    struct Case {
      const char* what;
      std::function<void()> act;
      // 95 for a deadline 100 ms away leaves 5 ms for timer rounding; 0 sets no lower limit.
      double notBeforeMs;  // the first tick comes no earlier
      bool draws;
    };
    const Case kCases[] = {
        {"pointer moved", [&] { runProgram({"xdotool", "mousemove", "--window", win, "20", "20"}); }, 0, true},
        {"frame asked for", [] { RequestRedraw(); }, 0, true},
        {"deadline asked for", [] { WakeAt(Clock::now() + 100ms); }, 95, false},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      std::this_thread::sleep_for(kIdleGap + 700ms);  // idle again
      // Both readings come before the action, so a frame or tick that follows at once is counted.
      const long long frames = Stats().frames;
      const auto t0 = Clock::now();
      c.act();
      std::this_thread::sleep_for(kIdleGap);
      const auto [n, first] = ticksSince(t0);
      ASSERT_GT(n, 0);
      // 250 ms is half the gap between idle ticks.
      EXPECT_LT(msFrom(t0, first), 250) << "answered at once";
      EXPECT_GE(msFrom(t0, first), c.notBeforeMs);
      // The deadline must bring a tick but no frame; the other two actions must also draw.
      EXPECT_EQ(Stats().frames > frames, c.draws);
    }

    // Blinking: each blink is drawn on time, and the loop sleeps between
    // them instead of ticking at the full rate.
    blinking = true;
    // `blinking` is read inside a tick, so an idle loop may take up to 500 ms to notice it. The
    // wait covers that before counting starts.
    std::this_thread::sleep_for(kIdleGap + 700ms);
    const auto b0 = Clock::now();
    const long long bframes = Stats().frames;
    std::this_thread::sleep_for(3s);
    // Three seconds at one blink per 300 ms make 10, with two allowed to be missing.
    EXPECT_GE(Stats().frames - bframes, 8) << "blinks drawn";
    EXPECT_LE(ticksSince(b0).first, 200) << "ticks while blinking, of 360 at the full rate";
  });
  auto r = RunGame(g, WindowOptions{.title = "bucle-quieto", .width = 200, .height = 100, .idle_ticks_per_second = 2});
  ASSERT_TRUE(r);
}

}  // namespace
}  // namespace talvo::ui

namespace talvo::ui {
namespace {

// A file dragged from another program (a Tk window with tkdnd as the drag
// source) and dropped on the window arrives as a dropped file of one tick.
TEST(Loop, FilesDroppedOnTheWindow) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  // mkdtemp writes the final name over the X's, so this has to be a writable array. The file name
  // below has spaces, to show that a path is not split on the way.
  char dir[] = "/tmp/talvo-drop-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/informe de prueba.txt";
  std::string script = std::string(dir) + "/source.tcl";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("hola", f);
    std::fclose(f);
    FILE* s = std::fopen(script.c_str(), "w");
    // The path goes inside Tcl braces, which keep its spaces within one list element.
    std::fprintf(s,
                 "package require tkdnd\n"
                 "wm title . talvo-drag-source\n"
                 "wm geometry . 150x100+0+0\n"
                 "label .l -text arrastrar -width 20 -height 5\n"
                 "pack .l\n"
                 "tkdnd::drag_source register .l DND_Files\n"
                 "bind .l <<DragInitCmd>> {list copy DND_Files [list {%s}]}\n",
                 file.c_str());
    std::fclose(s);
  }
  testsupport::ChildProcess wish({"wish", script});
  ASSERT_TRUE(wish.Ok());
  LoopGame g;
  std::vector<std::string> dropped;
  int ticksWithDrops = 0;
  std::atomic<bool> done{false};
  g.tick = [&](long long, const Input& in) -> base::Status {
    // Files and ticks are counted apart: one drop must give one path, and must not be reported
    // again in the next tick.
    if (!in.dropped.empty()) ticksWithDrops++;
    dropped.insert(dropped.end(), in.dropped.begin(), in.dropped.end());
    if (done) return base::Fail(Termination());
    return {};
  };
  std::jthread driver([&] {
    std::string out;
    runProgram({"xdotool", "search", "--sync", "--name", "^talvo-drag-source$"}, &out);
    std::string src = out.substr(0, out.find('\n'));
    // Emptied so that the first line below can only come from the second search.
    out.clear();
    runProgram({"xdotool", "search", "--sync", "--name", "^bucle-soltar$"}, &out);
    std::string win = out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(300ms);
    runProgram({"xdotool", "mousemove", "--window", src, "70", "50", "mousedown", "1"});
    // Six moves from x = 20 to x = 120, all inside the 300 x 200 window, with the button still
    // down. The pauses let the two programs exchange their drag messages before the release.
    for (int i = 1; i <= 6; i++) {
      std::this_thread::sleep_for(60ms);
      runProgram({"xdotool", "mousemove", "--window", win, std::to_string(20 * i), "60"});
    }
    std::this_thread::sleep_for(200ms);
    runProgram({"xdotool", "mouseup", "1"});
    std::this_thread::sleep_for(700ms);
    done = true;
  });
  auto r = RunGame(g, WindowOptions{.title = "bucle-soltar", .width = 300, .height = 200});
  ASSERT_TRUE(r);
  // Stops the test on a wrong count, so dropped[0] below exists.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], file);
  EXPECT_EQ(ticksWithDrops, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvo::ui
