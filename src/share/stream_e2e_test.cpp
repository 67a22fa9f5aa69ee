// The engine over a fake screen showing a 1080p page of text, with the real
// VP9 encoder, sending to real sessions on loopback: the picture a viewer
// sees first.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/factory.h"
#include "share/sharer.h"
#include "tests/rtc/pair.h"
#include "tests/share/fakes.h"
#include "tests/share/text_page.h"
#include "vp9/vp9.h"
#include "yuv/yuv.h"

namespace talvo::share {
namespace {

using namespace std::chrono_literals;

using test::TextPage;
constexpr int kW = TextPage::kW, kH = TextPage::kH;

// The engine as the program builds it, over the fake screen.
std::unique_ptr<Sharer> NewEngine(const std::shared_ptr<test::FakeScreen>& screen) {
  if (!base::ScaleRGBA) base::ScaleRGBA = yuv::BoxScaleRGBAInto;
  Deps d;
  d.screen = screen;
  d.injector = std::make_shared<test::FakeInjector>();
  d.newEncoder = [](std::string_view codec, int w, int h, int kbps, int fps, int cpuUsed, bool chroma444) {
    return codecs::NewEncoder(codec, w, h, kbps, fps, cpuUsed, chroma444);
  };
  d.clock = &base::SystemClock();
  return Sharer::NewWithDeps(d, 30, 12000, 0, 6, "vp9", 0, true);
}

// The luma PSNR of the first picture the viewer of the session decodes;
// 0 when none comes within 15 s.
double FirstPicturePSNR(rtc::testing::Peer& viewer, const TextPage& page) {
  auto dec = vp9::NewDecoder();
  if (!dec) return 0;
  size_t next = 0;
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<uint8_t> frame;
    {
      std::unique_lock lock(viewer.mu);
      viewer.cv.wait_for(lock, 50ms, [&] { return viewer.frames.size() > next; });
      if (viewer.frames.size() <= next) continue;
      frame = viewer.frames[next++];
    }
    auto d = (*dec)->Decode(frame);
    if (!d || d->w != kW || d->h != kH) continue;
    return page.LumaPSNR(d->frame);
  }
  return 0;
}

// The session's handle starts with a keyframe request pending, yet the first
// picture of the session is a whole keyframe, not the small one of a repair
// (28 dB on this page); so is the first picture of a viewer that joins once
// the still page is refined.
TEST(StreamEndToEnd, TheFirstPictureOfEachViewerIsAWholeKeyframe) {
  const TextPage page;
  auto screen = std::make_shared<test::FakeScreen>(base::SystemClock(), /*advanceClock=*/false);
  screen->AddDisplay(base::Rect::Sized(kW, kH));
  screen->Show(0, page.picture);
  auto sh = NewEngine(screen);
  std::stop_source ctx;

  rtc::testing::Pair first;
  ASSERT_TRUE(first.Connect());
  ASSERT_TRUE(first.host.WaitFor([&] { return first.host.out != nullptr; }));
  sh->Start(ctx.get_token(), "first", first.host.out);
  const double firstPSNR = FirstPicturePSNR(first.viewer, page);
  EXPECT_GT(firstPSNR, 40.0) << "the session's first picture";
  RecordProperty("first_psnr", std::to_string(firstPSNR));

  std::this_thread::sleep_for(2s);  // the page is refined
  rtc::testing::Pair joining;
  ASSERT_TRUE(joining.Connect());
  ASSERT_TRUE(joining.host.WaitFor([&] { return joining.host.out != nullptr; }));
  sh->Start(ctx.get_token(), "joining", joining.host.out);
  const double joinPSNR = FirstPicturePSNR(joining.viewer, page);
  EXPECT_GT(joinPSNR, 40.0) << "a joining viewer's first picture";
  RecordProperty("joining_psnr", std::to_string(joinPSNR));

  sh->Stop("first");
  sh->Stop("joining");
}

}  // namespace
}  // namespace talvo::share
