// The engine as the program builds it (the real VP9 encoder at 12000 kbit/s,
// 30 fps, automatic speed) over a fake screen showing a page of text, and
// the first picture a session's viewer decodes: for the engine's end-to-end
// tests and benchmarks over real sessions on loopback.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "codecs/factory.h"
#include "share/sharer.h"
#include "tests/rtc/pair.h"
#include "tests/share/fakes.h"
#include "tests/share/text_page.h"
#include "vp9/vp9.h"
#include "yuv/yuv.h"

namespace talvo::share::test {

// A fake screen of one display of the page's size, showing `shown`.
inline std::shared_ptr<FakeScreen> NewTextScreen(const base::RGBAImage& shown) {
  auto screen = std::make_shared<FakeScreen>(base::SystemClock(), /*advanceClock=*/false);
  screen->AddDisplay(base::Rect::Sized(TextPage::kW, TextPage::kH));
  screen->Show(0, shown);
  return screen;
}

inline std::unique_ptr<Sharer> NewTextEngine(const std::shared_ptr<FakeScreen>& screen) {
  if (!base::ScaleRGBA) base::ScaleRGBA = yuv::BoxScaleRGBAInto;
  Deps d;
  d.screen = screen;
  d.injector = std::make_shared<FakeInjector>();
  d.newEncoder = [](std::string_view codec, int w, int h, int kbps, int fps, int cpuUsed, bool chroma444) {
    return codecs::NewEncoder(codec, w, h, kbps, fps, cpuUsed, chroma444);
  };
  d.clock = &base::SystemClock();
  return Sharer::NewWithDeps(d, 30, 12000, 0, 6, "vp9", 0, true);
}

// A pair of sessions connected, its host's video out made.
inline bool ConnectPair(rtc::testing::Pair& pair) {
  return pair.Connect() && pair.host.WaitFor([&] { return pair.host.out != nullptr; });
}

struct FirstPicture {
  size_t bytes = 0;  // the keyframe's
  double psnr = 0;   // luma, in dB; 0: none came within 15 s
};

// The first picture of the page's size the session's viewer decodes.
inline FirstPicture FirstPictureOf(rtc::testing::Peer& viewer, const TextPage& page) {
  auto dec = vp9::NewDecoder();
  if (!dec) return {};
  size_t next = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<uint8_t> frame;
    {
      std::unique_lock lock(viewer.mu);
      viewer.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return viewer.frames.size() > next; });
      if (viewer.frames.size() <= next) continue;
      frame = viewer.frames[next++];
    }
    auto d = (*dec)->Decode(frame);
    if (!d || d->w != TextPage::kW || d->h != TextPage::kH) continue;
    return {frame.size(), page.LumaPSNR(d->frame)};
  }
  return {};
}

}  // namespace talvo::share::test
