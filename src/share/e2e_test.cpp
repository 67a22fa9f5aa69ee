// The whole host path on this machine: a private X screen showing a known
// picture, captured by the X11 back end, encoded with VP9 by a real pipeline,
// sent through a WebRTC session on loopback to a viewer session whose frames
// decode to that picture; and a click of the viewer landing on the screen.
#include <gtest/gtest.h>

#include <cmath>

#include "capture/capture.h"
#include "input/event.h"
#include "share/pipeline.h"
#include "share/sharer.h"
#include "tests/rtc/pair.h"
#include "tests/share/fakes.h"
#include "tests/share/pattern_window.h"
#include "tests/support/log_capture.h"
#include "tests/support/xvfb.h"
#include "vp9/vp9.h"
#include "yuv/yuv.h"

namespace talvo::share {
namespace {

using namespace std::chrono_literals;

double PSNR(const base::RGBAImage& a, const base::RGBAImage& b) {
  double se = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.At(x, y)[c]) - double(b.At(x, y)[c]);
        se += d * d;
      }
  const double mse = se / (3.0 * a.Width() * a.Height());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(EndToEnd, ScreenToViewerAndClickBack) {
  constexpr int W = 1280, H = 720;
  // The capture keeps a connection until the process ends: so does the server.
  testsupport::Xvfb x(testsupport::Xvfb::Screen(W, H), {}, testsupport::Xvfb::kProcess);
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  test::PatternWindow win;
  ASSERT_TRUE(win.ok());
  if (capture::NewCapturer(0, false)->Backend() != "X11") GTEST_SKIP() << "no X11 capture in this build";

  testsupport::LogCapture log;
  int step = 0;
  base::RGBAImage shown = test::Pattern(W, H, step);
  win.Show(shown);

  auto sh = Sharer::NewWithCodec(30, 4000, 0, 8, "vp9", 0, true);
  sh->SetHostPriorityMs(0);  // the test's own X events are no local user
  rtc::testing::Pair pair;
  auto hostCb = pair.host.MakeCallbacks();
  hostCb.OnData = [&](const std::string& label, std::vector<uint8_t> data) {
    if (label != "control") return;
    auto evs = input::DecodeBatch(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (evs)
      for (const auto& ev : *evs) sh->Inject("viewer-peer", ev);
  };
  pair.host.s->SetCallbacks(hostCb);
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.host.WaitFor([&] { return pair.host.out != nullptr; }));
  std::stop_source ctx;
  sh->Start(ctx.get_token(), "viewer-peer", pair.host.out);

  auto dec = vp9::NewDecoder();
  ASSERT_TRUE(dec);
  size_t decodedUpTo = 0;
  codec::DecodedFrame last;
  auto decodeNew = [&] {
    std::vector<std::vector<uint8_t>> frames;
    {
      std::lock_guard lock(pair.viewer.mu);
      frames.assign(pair.viewer.frames.begin() + decodedUpTo, pair.viewer.frames.end());
      decodedUpTo = pair.viewer.frames.size();
    }
    for (const auto& f : frames) {
      auto d = (*dec)->Decode(f);
      ASSERT_TRUE(d) << d.error().text();
      if (d->w > 0) last = std::move(*d);
    }
  };
  auto lastPicture = [&] {
    return (*dec)->FullRange() ? yuv::I420FullToRGBA(last.frame, last.w, last.h)
                               : yuv::I420ToRGBA(last.frame, last.w, last.h);
  };

  // The picture moves three times; each time the viewer ends up with it.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      shown = test::Pattern(W, H, ++step);
      win.Show(shown);
    }
    // The viewer ends up with the picture (refined once the screen is still).
    double psnr = 0;
    const auto shownAt = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < shownAt + 15s) {
      std::this_thread::sleep_for(100ms);
      decodeNew();
      if (last.w != W || last.h != H) continue;
      psnr = PSNR(lastPicture(), shown);
      if (psnr > 34 && std::chrono::steady_clock::now() > shownAt + 1500ms) break;
    }
    ASSERT_EQ(last.w, W);
    ASSERT_EQ(last.h, H);
    EXPECT_GT(psnr, 32.0) << "step " << step << "; log:\n" << [&] {
      std::string all;
      for (const auto& l : log.Lines()) all += l + "\n";
      return all;
    }();
    RecordProperty("psnr_step" + std::to_string(step), std::to_string(psnr));
  }
  EXPECT_EQ(log.Count("encoder vp9 1280x720 pantalla 0 (chroma 4:2:0, full-range"), 1);
  EXPECT_EQ(log.Count("pipeline pantalla 0: captura vía X11"), 1);

  // A click in the viewer's frame lands on the screen at that place.
  const std::vector<input::Event> click = {{.t = "md", .x = 640, .y = 360, .b = 0},
                                           {.t = "mu", .x = 640, .y = 360, .b = 0}};
  const std::string batch = input::EncodeBatch(click);
  ASSERT_TRUE(pair.viewer.s->SendData("control", std::span(reinterpret_cast<const uint8_t*>(batch.data()), batch.size())));
  ASSERT_TRUE(rtc::testing::Eventually([&] { return !win.Presses().empty(); }, 5s));
  const auto p = win.Presses().front();
  EXPECT_EQ(p.button, 1u);
  EXPECT_EQ(p.x, 640);
  EXPECT_EQ(p.y, 360);
  EXPECT_EQ(log.Count("inyectar "), 0);

  // With a smaller frame the viewer's coordinates are scaled up to the screen.
  sh->SetQuality("viewer-peer", 640);
  auto sub = sh->subscription("viewer-peer");
  ASSERT_TRUE(rtc::testing::Eventually([&] { return sub->frameW.load() == 640; }, 5s));
  const std::vector<input::Event> right = {{.t = "md", .x = 100, .y = 50, .b = 1},
                                           {.t = "mu", .x = 100, .y = 50, .b = 1}};
  const std::string batch2 = input::EncodeBatch(right);
  ASSERT_TRUE(pair.viewer.s->SendData("control", std::span(reinterpret_cast<const uint8_t*>(batch2.data()), batch2.size())));
  ASSERT_TRUE(rtc::testing::Eventually([&] { return win.Presses().size() >= 2; }, 5s));
  const auto p2 = win.Presses()[1];
  EXPECT_EQ(p2.button, 3u);
  EXPECT_EQ(p2.x, 200);
  EXPECT_EQ(p2.y, 100);

  sh->Stop("viewer-peer");
  EXPECT_EQ(sh->Pipelines(), 0u);
}

}  // namespace
}  // namespace talvo::share
