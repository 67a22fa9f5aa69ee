// The connection-request screen in a real window: its colours where they
// matter, the countdown, and a click on "Aceptar" answering the request.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/host/host.h"
#include "tests/app/quiet_peer_link.h"
#include "tests/support/xvfb.h"
#include "ui/game.h"
#include "ui/test_game.h"

namespace talvo::app::host {
namespace {

using namespace std::chrono_literals;

// Records the answers as text, such as "accept 100000002". The driver thread polls them while the
// window loop runs on another, hence the lock and the copy that get returns.
class answers final : public testing::QuietPeerLink {
 public:
  void Accept(const std::string& peer) override { add("accept " + peer); }
  void Reject(const std::string& peer, const std::string& reason) override { add("reject " + peer + " " + reason); }
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(ConfirmWindow, ShowsTheRequestAndTakesTheClick) {
  testsupport::Xvfb x("1280x800x24");
  ASSERT_TRUE(x.Ok());
  // Parks the pointer near the screen's corner, so that hovering doesn't change the colours
  // sampled later.
  testsupport::runProgram({"xdotool", "mousemove", "1200", "780"});
  answers lnk;
  base::FakeClock clock;  // the countdown moves only when told
  core::Deps d;
  d.lnk = &lnk;
  d.clock = &clock;
  d.setTitle = [](const std::string&) {};
  core::App app(std::move(d), {});
  Host host(app, {});
  host.Install();
  const ui::theme th = ui::newTheme(false);
  auto root = host.buildConfirm(th);
  ui::UI screen(root);
  // The request is pending before the window opens; as the clock stands still, start-up time takes
  // nothing off its 30 seconds.
  host.askAuth("100000002", "Oficina");

  ui::testing::ScriptGame g;
  std::atomic<long long> ticks{0};
  std::atomic<bool> done{false};
  // Runs on the window loop's thread. Returning false ends the loop, either when the driver is
  // done or at tick 2400, which bounds a run whose driver gets stuck.
  g.tick = [&](long long t, const ui::Input& in) {
    (void)app.Tick(viewer::FromUI(in));
    screen.Update(in);
    // Published after the update, so a driver that sees a tick's number knows its update has run.
    ticks = t;
    return !done.load() && t < 2400;
  };
  g.draw = [&](ui::Surface& s) { screen.Draw(s); };

  // RunGame keeps the test's own thread busy, so the checks and clicks happen on this one.
  std::jthread driver([&] {
    // A failed ASSERT returns from the lambda early; the destructor sets done on that path too, so
    // the loop still ends.
    struct stop {
      std::atomic<bool>& d;
      ~stop() { d = true; }
    } st{done};
    while (ticks.load() < 30) std::this_thread::sleep_for(10ms);
    const auto before = ui::Stats().frames;
    ui::CaptureNextFrame();
    ui::RequestRedraw();
    // Waits up to 3 s for two more frames, so the requested capture has been drawn before it is
    // read.
    for (int i = 0; i < 300 && ui::Stats().frames < before + 2; ++i) std::this_thread::sleep_for(10ms);
    const auto shot = ui::ReadScreen();
    ASSERT_FALSE(shot.Empty());
    std::map<std::string, base::Rect> rects;
    // Buttons are found by their label, and the panel, which has none, by its name "confirm".
    for (const auto& r : ui::CollectRects(*root)) rects[r.label.empty() ? r.name : r.label] = r.rect;
    EXPECT_EQ(host.requestLabel()->GetText(), "Oficina (100000002)\nquiere conectarse a tu equipo.\n(Auto-rechazo en 30s)");
    clock.Advance(1s);
    // A tick already under way may have read the old time, so three more must pass before the
    // label is checked.
    for (long long t = ticks.load(); ticks.load() < t + 3;) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(host.requestLabel()->GetText(), "Oficina (100000002)\nquiere conectarse a tu equipo.\n(Auto-rechazo en 29s)");
    // Background around the panel, the panel itself, the danger button's edge.
    EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, 5, 5), ui::lightPalette.bg));
    const auto& panel = rects["confirm"];
    EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, panel.min.x + 4, panel.min.y + 4), ui::lightPalette.panelBg));
    const auto& reject = rects["Rechazar"];
    // Sampled 3 pixels inside the left edge at half height, clear of the button's text.
    EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, reject.min.x + 3, (reject.min.y + reject.max.y) / 2),
                                  ui::lightPalette.danger, 6));
    // A click on "Aceptar" answers the request.
    std::string wid;
    testsupport::runProgram({"xdotool", "search", "--name", "solicitud"}, &wid);
    ASSERT_FALSE(wid.empty());
    // The search prints one window id per line; the first is used.
    wid = wid.substr(0, wid.find('\n'));
    const auto& ok = rects["Aceptar"];
    // With --window the coordinates are relative to the window, as the collected rectangles are;
    // this aims at the button's centre.
    testsupport::runProgram({"xdotool", "mousemove", "--window", wid, std::to_string((ok.min.x + ok.max.x) / 2),
                             std::to_string((ok.min.y + ok.max.y) / 2)});
    // Gives the loop time to see the pointer over the button before the click.
    std::this_thread::sleep_for(150ms);
    testsupport::runProgram({"xdotool", "click", "1"});
    for (int i = 0; i < 200 && lnk.get().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Comparing the whole list also rules out a second answer or a rejection.
    EXPECT_EQ(lnk.get(), std::vector<std::string>{"accept 100000002"});
    // The loop is still ticking on its own thread, so the scene is read under the app's lock.
    std::lock_guard lock(app.mu_);
    EXPECT_EQ(app.scene_, core::kHome);
  });
  auto r = ui::RunGame(g, ui::WindowOptions{.title = "solicitud", .width = 960, .height = 640});
  driver.join();
  EXPECT_TRUE(r || ui::IsTermination(r.error())) << r.error().text();
}

}  // namespace
}  // namespace talvo::app::host
