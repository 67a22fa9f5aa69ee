// The viewer end to end: two installations over the loopback signalling
// server, each a real Link with real WebRTC sessions. The host side sends
// VP9 pictures of one colour; the viewer's application object runs the real
// window under a private Xvfb, where xdotool clicks and types.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/core/app.h"
#include "base/image.h"
#include "base/log.h"
#include "client/client.h"
#include "codecs/factory.h"
#include "control/msg.h"
#include "input/event.h"
#include "link/link.h"
#include "rtc/session.h"
#include "signalserver/signal_server.h"
#include "tests/support/record.h"
#include "tests/support/signalling_test.h"
#include "tests/support/scope_end.h"
#include "tests/support/xvfb.h"
#include "ui/game.h"
#include "ui/test_game.h"
#include "yuv/yuv.h"

namespace talvo::app::core {
namespace {

using namespace std::chrono_literals;
using testsupport::Record;
using testsupport::xdo;

constexpr const char* kViewer = "100000001";
constexpr const char* kHost = "100000002";
constexpr int kW = 960, kH = 540;  // the host's frames; the window is 960 x 640

// The host: accepts the request, sends pictures of `color` while connected,
// and records every input event and control message it gets.
struct Host {
  std::unique_ptr<client::Client> cli;
  std::shared_ptr<link::Link> lnk;
  Record events;  // "input <event json>", "meta <msg json>", "closed"
  std::mutex mu;
  std::shared_ptr<rtc::VideoOut> out;
  std::atomic<uint32_t> color{0xC83228};  // 0xRRGGBB
  std::atomic<bool> still{false};         // sends nothing while set, as a host whose screen stays still
  std::jthread run, sender;

  void Start(const std::string& url) {
    client::Config cc;
    cc.URL = url;
    cc.ID = kHost;
    cc.Token = "token-host";
    cc.OnMessage = [this](const protocol::Envelope& e) { lnk->HandleEnvelope(e); };
    cc.OnRegistered = [this](const std::vector<protocol::ICEServer>& l) { lnk->SetICEServers(l); };
    cli = client::Client::New(cc);
    lnk = link::Link::New(*cli, rtc::Config{});
    lnk->SetName("Oficina");
    link::Handlers h;
    h.OnAuthRequest = [this](const std::string& p, const std::string&) { lnk->Accept(p); };
    h.OnVideoSend = [this](const std::string&, std::shared_ptr<rtc::VideoOut> o) {
      std::lock_guard lock(mu);
      out = std::move(o);
    };
    h.OnData = [this](const std::string&, const std::string& label, std::vector<uint8_t> d) {
      std::string s(d.begin(), d.end());
      if (label == "control") {
        auto evs = input::DecodeBatch(s);
        if (evs)
          for (auto& e : *evs) events.Add("input " + input::Encode(e));
      } else if (label == "meta") {
        events.Add("meta " + s);
      }
    };
    h.OnClosed = [this](const std::string&) {
      events.Add("closed");
      std::lock_guard lock(mu);
      out.reset();
    };
    lnk->SetHandlers(std::move(h));
    run = std::jthread([this](std::stop_token st) { cli->Run(st); });
    sender = std::jthread([this](std::stop_token st) { send(st); });
  }

  void send(std::stop_token st) {
    auto enc = codecs::NewEncoder("vp9", kW, kH, 1500, 30, 8, false);
    if (!enc) return;
    std::vector<uint8_t> yuvBuf;
    int n = 0;
    while (!st.stop_requested()) {
      std::this_thread::sleep_for(33ms);
      std::shared_ptr<rtc::VideoOut> o;
      {
        std::lock_guard lock(mu);
        o = out;
      }
      if (!o || still.load()) continue;
      base::RGBAImage img(kW, kH);
      const uint32_t c = color.load();
      for (int y = 0; y < kH; ++y) {
        uint8_t* p = const_cast<uint8_t*>(img.At(0, y));
        for (int x = 0; x < kW; ++x, p += 4) {
          p[0] = (c >> 16) & 0xFF;
          p[1] = (c >> 8) & 0xFF;
          p[2] = c & 0xFF;
          p[3] = 255;
        }
      }
      yuvBuf = yuv::RGBAToI420Into(img.View(), std::move(yuvBuf));
      auto f = (*enc)->Encode(yuvBuf, o->KeyframeRequested() || n++ % 60 == 0, 33);
      if (f && !f->data.empty()) (void)o->Send(f->data, 33);
    }
  }

  ~Host() {
    sender = {};
    if (run.joinable()) {
      run.request_stop();
      run.join();
    }
    lnk.reset();
  }
};

// The viewer installation: client, Link and the application object.
struct Viewer {
  std::unique_ptr<client::Client> cli;
  std::shared_ptr<link::Link> lnk;
  std::unique_ptr<PeerLink> peers;
  ui::toastManager toasts;
  std::unique_ptr<App> app;
  std::jthread run;

  void Start(const std::string& url) {
    client::Config cc;
    cc.URL = url;
    cc.ID = kViewer;
    cc.Token = "token-viewer";
    cc.OnMessage = [this](const protocol::Envelope& e) { lnk->HandleEnvelope(e); };
    cc.OnRegistered = [this](const std::vector<protocol::ICEServer>& l) { lnk->SetICEServers(l); };
    cli = client::Client::New(cc);
    lnk = link::Link::New(*cli, rtc::Config{});
    lnk->SetName("Portátil");
    peers = LinkPeers(lnk);
    Deps d;
    d.lnk = peers.get();
    d.toastList = &toasts;
    d.save = [](config::Config) -> base::Status { return {}; };
    config::Config cfg;
    cfg.self_id = kViewer;
    cfg.name = "Portátil";
    cfg.quality = 0;
    cfg.sharpen = -1;
    app = std::make_unique<App>(std::move(d), cfg);
    link::Handlers h;
    h.OnVideoCodec = [this](const std::string&, const std::string&) { app->ensureDecoder("vp9"); };
    h.OnVideoFrame = [this](const std::string& p, std::vector<uint8_t> f) { app->submitFrame(p, std::move(f)); };
    h.OnClosed = [this](const std::string& p) {
      std::lock_guard lock(app->mu_);
      if (app->viewPeer_ == p) app->scene_ = kHome;
    };
    lnk->SetHandlers(std::move(h));
    run = std::jthread([this](std::stop_token st) { cli->Run(st); });
  }

  ~Viewer() {
    if (run.joinable()) {
      run.request_stop();
      run.join();
    }
    app.reset();
    lnk.reset();
  }
};

class ViewerEndToEndTest : public testsupport::SignallingTest {
 protected:
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    SignallingTest::TearDown();
  }

  // The window's picture at the next drawn frame.
  base::RGBAImage Screen() {
    const auto before = ui::Stats().frames;
    ui::CaptureNextFrame();
    ui::RequestRedraw();
    for (int i = 0; i < 300 && ui::Stats().frames < before + 2; ++i) std::this_thread::sleep_for(10ms);
    return ui::ReadScreen();
  }
  bool WaitColor(int x, int y, ui::Color want, int tol) {
    for (int i = 0; i < 50; ++i) {
      auto shot = Screen();
      if (ui::testing::near(ui::testing::pixel(shot, x, y), want, tol)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<Host> host_;
  std::unique_ptr<Viewer> viewer_;
};

TEST_F(ViewerEndToEndTest, PictureToolbarKeysAndClicks) {
  testsupport::Xvfb x("1280x800x24");
  ASSERT_TRUE(x.Ok());
  host_ = std::make_unique<Host>();
  viewer_ = std::make_unique<Viewer>();
  host_->Start(server_->URL());
  viewer_->Start(server_->URL());
  ASSERT_TRUE(server_->WaitOnline(kViewer));
  ASSERT_TRUE(server_->WaitOnline(kHost));
  App& app = *viewer_->app;

  std::jthread driver([&] {
    testsupport::AtScopeEnd quitAtEnd([&] { app.quit_ = true; });
    const std::string wid = testsupport::waitForWindow("Talvo");
    ASSERT_FALSE(wid.empty());
    app.startControl(kHost, "");

    // The host's picture fills the window's width, letterboxed 50 px above and below.
    const ui::Color red{200, 50, 40, 255};
    ASSERT_TRUE(WaitColor(480, 320, red, 12)) << logs_.All();
    auto shot = Screen();
    EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, 900, 300), red, 12));
    EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, 950, 20), {0, 0, 0, 255}, 12));    // bar above
    EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, 950, 600), {0, 0, 0, 255}, 12));   // bar below
    // The toolbar's background lies over the bar at the top centre: 27, 36, 48 at alpha 221 over black.
    EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, 352, 30), {23, 31, 41, 255}, 4));
    // A new colour on the host reaches the window.
    host_->color = 0x28B43C;
    EXPECT_TRUE(WaitColor(480, 320, {40, 180, 60, 255}, 12));

    // Clicks and keys arrive at the host as input events at frame positions.
    ASSERT_EQ(xdo({"mousemove", "--window", wid, "480", "320"}), 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(xdo({"click", "1"}), 0);
    ASSERT_EQ(xdo({"key", "a"}), 0);
    EXPECT_TRUE(host_->events.WaitFor(R"(input {"t":"md","x":480,"y":270,"nx":32768,"ny":32768})"))
        << host_->events.All();
    EXPECT_TRUE(host_->events.WaitFor(R"(input {"t":"mu","x":480,"y":270,"nx":32768,"ny":32768})"));
    EXPECT_TRUE(host_->events.WaitFor(R"(input {"t":"kd","k":65})"));
    EXPECT_TRUE(host_->events.WaitFor(R"(input {"t":"ku","k":65})"));
    ASSERT_EQ(xdo({"click", "3"}), 0);
    EXPECT_TRUE(host_->events.WaitFor(R"(input {"t":"md","x":480,"y":270,"b":1,)"));

    // Toolbar: seven buttons of 32 px, 4 apart, centred: screenshot, then the eye twice.
    const int x0 = (960 - (7 * 32 + 6 * 4)) / 2;
    auto clickAt = [&](int bx) {
      xdo({"mousemove", "--window", wid, std::to_string(bx), "24"});
      std::this_thread::sleep_for(100ms);
      xdo({"click", "1"});
      std::this_thread::sleep_for(100ms);
    };
    clickAt(x0 + 2 * 36 + 16);
    EXPECT_TRUE(host_->events.WaitFor(R"(meta {"type":"screenshot"})"));
    clickAt(x0 + 1 * 36 + 16);
    EXPECT_TRUE(host_->events.WaitFor(R"(meta {"type":"view_only","view_only":true})"));
    clickAt(x0 + 0 * 36 + 16);  // quality: "Auto" to "Alta"
    EXPECT_TRUE(host_->events.WaitFor(R"(meta {"type":"quality","quality_cap":-1})"));

    // F8 leaves the viewer: home screen, and the host is told goodbye.
    xdo({"mousemove", "--window", wid, "480", "320"});
    ASSERT_EQ(xdo({"key", "F8"}), 0);
    EXPECT_TRUE(host_->events.WaitFor("closed"));
    std::lock_guard lock(app.mu_);
    EXPECT_EQ(app.scene_, kHome);
    EXPECT_TRUE(app.viewPeer_.empty());
  });

  auto r = ui::RunGame(app, ui::WindowOptions{.title = "Talvo v1.0.14", .width = 960, .height = 640});
  driver.join();
  EXPECT_TRUE(r || ui::IsTermination(r.error())) << r.error().text();
  // Clicks on the toolbar never reached the host as mouse input.
  EXPECT_EQ(host_->events.All().find(R"("y":0,)"), std::string::npos) << host_->events.All();
}

// The viewer with a remote picture that stays still: nothing arrives and
// nobody touches the window, so the loop draws next to nothing.
TEST_F(ViewerEndToEndTest, StillPictureDrawsAlmostNoFrames) {
  testsupport::Xvfb x("1280x800x24");
  ASSERT_TRUE(x.Ok());
  host_ = std::make_unique<Host>();
  viewer_ = std::make_unique<Viewer>();
  host_->Start(server_->URL());
  viewer_->Start(server_->URL());
  ASSERT_TRUE(server_->WaitOnline(kViewer));
  ASSERT_TRUE(server_->WaitOnline(kHost));
  App& app = *viewer_->app;

  std::jthread driver([&] {
    testsupport::AtScopeEnd quitAtEnd([&] { app.quit_ = true; });
    const std::string wid = testsupport::waitForWindow("Talvo");
    ASSERT_FALSE(wid.empty());
    app.startControl(kHost, "");
    ASSERT_TRUE(WaitColor(480, 320, {200, 50, 40, 255}, 12)) << logs_.All();
    host_->still = true;
    std::this_thread::sleep_for(1s);  // frames still on their way drawn
    const ui::LoopStats s0 = ui::Stats();
    std::this_thread::sleep_for(3s);
    const ui::LoopStats s1 = ui::Stats();
    // Idle: the loop still ticks, at its idle rate (10 a second), not 120.
    EXPECT_GE(s1.ticks - s0.ticks, 15);
    EXPECT_LE(s1.ticks - s0.ticks, 90);
    EXPECT_LE(s1.frames - s0.frames, 5);
    // Still the picture, when a frame is drawn.
    EXPECT_TRUE(ui::testing::near(ui::testing::pixel(Screen(), 480, 320), {200, 50, 40, 255}, 12));
  });

  auto r = ui::RunGame(app, ui::WindowOptions{.title = "Talvo v1.0.14", .width = 960, .height = 640});
  driver.join();
  EXPECT_TRUE(r || ui::IsTermination(r.error())) << r.error().text();
}

}  // namespace
}  // namespace talvo::app::core
