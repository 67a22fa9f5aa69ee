// The game loop's contract: tick rate, layout and surface size, cursor in
// surface pixels, key ticks, and how the loop ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <thread>

#include "tests/support/xvfb.h"
#include "ui/game.h"

namespace talvo::ui {
namespace {

using namespace std::chrono_literals;
using testsupport::runProgram;
using testsupport::Xvfb;

class LoopGame : public Game {
 public:
  std::function<base::Status(long long, const Input&)> tick;
  std::optional<double> scale;  // LayoutF factor; none: integer Layout
  std::atomic<int> surface_w{0}, surface_h{0};
  std::atomic<int> layout_calls{0};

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
    if (!scale) return std::nullopt;
    return std::pair{w * *scale, h * *scale};
  }

 private:
  long long ticks_ = 0;
};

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
    float cx = -1, cy = -1;
    std::chrono::steady_clock::time_point t0, t1;
    long long n0 = 0;
    g.tick = [&](long long t, const Input& in) -> base::Status {
      RequestRedraw();
      if (t == 10) {
        t0 = std::chrono::steady_clock::now();
        n0 = t;
      }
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
    std::jthread driver([&] {
      std::string out;
      runProgram({"xdotool", "search", "--sync", "--name", "^bucle-escala$"}, &out);
      std::string win = out.substr(0, out.find('\n'));
      runProgram({"xdotool", "mousemove", "--window", win, "100", "50"});
      std::this_thread::sleep_for(100ms);
      moved = true;
    });
    auto r = RunGame(g, WindowOptions{.title = "bucle-escala", .width = 320, .height = 200});
    ASSERT_TRUE(r);
    double secs = std::chrono::duration<double>(t1 - t0).count();
    double rate = static_cast<double>(250 - n0) / secs;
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
    runProgram({"xdotool", "mousemove", "--window", win, "50", "50"});
    std::this_thread::sleep_for(100ms);
    runProgram({"xdotool", "keydown", "a"});
    std::this_thread::sleep_for(500ms);
    runProgram({"xdotool", "keyup", "a"});
    std::this_thread::sleep_for(100ms);
    done = true;
  });
  auto r = RunGame(g, WindowOptions{.title = "bucle-teclas", .width = 200, .height = 100});
  ASSERT_TRUE(r);
  EXPECT_EQ(pressed, 1) << "held keys do not press again";
  EXPECT_EQ(released, 1);
  EXPECT_NEAR(maxTicks, 60, 20) << "half a second of ticks";
  EXPECT_EQ(typed.substr(0, 1), "a");
}

TEST(Loop, TitleAndIconReachTheWindow) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  LoopGame g;
  std::atomic<bool> done{false};
  g.tick = [&](long long t, const Input&) -> base::Status {
    if (t == 1) {
      setWindowIcon();
      SetWindowTitle("Talvo v1.0.14 — oficina (123456789)");
    }
    if (done) return base::Fail(Termination());
    return {};
  };
  std::string icon, title;
  std::jthread driver([&] {
    std::string out;
    runProgram({"xdotool", "search", "--sync", "--name", "oficina"}, &out);
    std::string win = out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(100ms);
    runProgram({"xprop", "-id", win, "_NET_WM_ICON"}, &icon);
    runProgram({"xprop", "-id", win, "_NET_WM_NAME", "WM_NAME"}, &title);
    done = true;
  });
  auto r = RunGame(g, WindowOptions{.title = "Talvo v1.0.14", .width = 200, .height = 100});
  ASSERT_TRUE(r);
  EXPECT_NE(icon.find("Icon (16 x 16)"), std::string::npos) << icon.substr(0, 80);
  EXPECT_NE(title.find("\"Talvo v1.0.14 — oficina (123456789)\""), std::string::npos) << title;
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
  char dir[] = "/tmp/talvo-drop-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/informe de prueba.txt";
  std::string script = std::string(dir) + "/source.tcl";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("hola", f);
    std::fclose(f);
    FILE* s = std::fopen(script.c_str(), "w");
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
    if (!in.dropped.empty()) ticksWithDrops++;
    dropped.insert(dropped.end(), in.dropped.begin(), in.dropped.end());
    if (done) return base::Fail(Termination());
    return {};
  };
  std::jthread driver([&] {
    std::string out;
    runProgram({"xdotool", "search", "--sync", "--name", "^talvo-drag-source$"}, &out);
    std::string src = out.substr(0, out.find('\n'));
    out.clear();
    runProgram({"xdotool", "search", "--sync", "--name", "^bucle-soltar$"}, &out);
    std::string win = out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(300ms);
    runProgram({"xdotool", "mousemove", "--window", src, "70", "50", "mousedown", "1"});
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
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], file);
  EXPECT_EQ(ticksWithDrops, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvo::ui
