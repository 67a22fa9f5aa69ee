// What viewers of a 1920x1080 page of text see: the engine over a fake screen,
// with the real VP9 encoder (as the program configures it: 12000 kbit/s,
// 30 fps, automatic speed), sending through real sessions on loopback.
//  - The first picture: for the session's first keyframe (whose handle starts
//    with a keyframe request pending) and for a viewer that joins once the
//    still page is refined, the keyframe's size and the luma PSNR of the
//    picture the viewer decodes from it.
//  - Quality changes: while someone types into the page (a change every
//    75 ms), one viewer changes its quality every 0.5 s between 1280 and
//    automatic; the other viewer's picture changes a second before and during
//    that, and its longest time without a change.
//
//   stream_bench [rounds, default 3] [seconds of quality changes, default 12]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "share/sharer.h"
#include "tests/rtc/pair.h"
#include "tests/share/text_page.h"
#include "tests/share/text_stream.h"
#include "vp9/vp9.h"

namespace {

using namespace std::chrono_literals;
using talvo::share::test::TextPage;

using talvo::share::test::ConnectPair;
using talvo::share::test::FirstPictureOf;
using talvo::share::test::NewTextEngine;
using talvo::share::test::NewTextScreen;

// The picture changes one viewer sees: the frames of its session, decoded,
// that differ from the picture before them, with their times.
class ChangeWatch {
 public:
  explicit ChangeWatch(talvo::rtc::testing::Peer& viewer)
      : viewer_(viewer), dec_(std::move(*talvo::vp9::NewDecoder())) {}

  // Decodes what came since the last call.
  void Poll() {
    std::vector<std::vector<uint8_t>> frames;
    {
      std::lock_guard lock(viewer_.mu);
      frames.assign(viewer_.frames.begin() + static_cast<std::ptrdiff_t>(taken_), viewer_.frames.end());
      taken_ = viewer_.frames.size();
    }
    for (const auto& f : frames) {
      auto d = dec_->Decode(f);
      if (!d || d->w <= 0) continue;
      d->frame.resize(static_cast<size_t>(d->w) * d->h);
      if (d->w != w_) ++sizes_;
      w_ = d->w;
      if (differs(d->frame)) changes_.push_back(std::chrono::steady_clock::now());
      last_ = std::move(d->frame);
    }
  }
  // Changes a second from `from` to `to`, and the longest time without one.
  std::pair<double, double> Rate(std::chrono::steady_clock::time_point from,
                                 std::chrono::steady_clock::time_point to) const {
    int n = 0;
    auto last = from;
    double gap = 0;
    for (const auto t : changes_) {
      if (t < from || t > to) continue;
      ++n;
      gap = std::max(gap, std::chrono::duration<double, std::milli>(t - last).count());
      last = t;
    }
    return {n / std::chrono::duration<double>(to - from).count(), gap};
  }
  int Sizes() const { return sizes_; }

 private:
  bool differs(const std::vector<uint8_t>& luma) const {
    if (luma.size() != last_.size()) return true;
    int n = 0;
    for (size_t i = 0; i < luma.size(); i += 7)
      if (std::abs(int(luma[i]) - int(last_[i])) > 24) ++n;
    return n > 20;
  }

  talvo::rtc::testing::Peer& viewer_;
  std::unique_ptr<talvo::codec::Decoder> dec_;
  size_t taken_ = 0;
  std::vector<uint8_t> last_;
  int w_ = 0, sizes_ = 0;
  std::vector<std::chrono::steady_clock::time_point> changes_;
};

// One round of quality changes; false when a session did not connect.
bool qualityRound(int round, int seconds, const std::vector<talvo::base::RGBAImage>& pages) {
  auto screen = NewTextScreen(pages[0]);
  std::jthread typing([&](std::stop_token st) {
    for (size_t i = 1; !talvo::base::SystemClock().SleepFor(st, 75ms); ++i) screen->Show(0, pages[i % pages.size()]);
  });
  auto sh = NewTextEngine(screen);
  std::stop_source ctx;
  talvo::rtc::testing::Pair steady, changing;
  if (!ConnectPair(steady) || !ConnectPair(changing)) return false;
  sh->Start(ctx.get_token(), "steady", steady.host.out);
  sh->Start(ctx.get_token(), "changing", changing.host.out);
  ChangeWatch seen(steady.viewer);
  auto watch = [&](std::chrono::seconds d, bool change) {
    const auto end = std::chrono::steady_clock::now() + d;
    auto next = std::chrono::steady_clock::now();
    int cap = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (change && std::chrono::steady_clock::now() >= next) {
        sh->SetQuality("changing", cap = cap == 0 ? 1280 : 0);
        next += 500ms;
      }
      std::this_thread::sleep_for(10ms);
      seen.Poll();
    }
  };
  watch(3s, false);  // both sessions under way
  const auto t0 = std::chrono::steady_clock::now();
  watch(5s, false);
  const auto t1 = std::chrono::steady_clock::now();
  watch(std::chrono::seconds(seconds), true);
  const auto t2 = std::chrono::steady_clock::now();
  const auto [before, gapBefore] = seen.Rate(t0, t1);
  const auto [during, gapDuring] = seen.Rate(t1, t2);
  std::printf("  round %d: the other viewer's picture changes %5.2f/s before (longest gap %4.0f ms), %5.2f/s during "
              "(%3.0f %%, longest gap %4.0f ms); %d picture sizes\n",
              round, before, gapBefore, during, before > 0 ? 100 * during / before : 0.0, gapDuring, seen.Sizes());
  sh->Stop("steady");
  sh->Stop("changing");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 3;
  const int seconds = argc > 2 ? std::max(std::atoi(argv[2]), 2) : 12;
  talvo::base::SetLogSink([](std::string_view) {});
  const TextPage page;
  std::printf("1920x1080 page of text, VP9 12000 kbit/s, 30 fps, automatic speed; the first picture of each viewer:\n");
  for (int i = 0; i < rounds; ++i) {
    auto screen = NewTextScreen(page.picture);
    auto sh = NewTextEngine(screen);
    std::stop_source ctx;
    talvo::rtc::testing::Pair first;
    if (!ConnectPair(first)) {
      std::fprintf(stderr, "the session did not connect\n");
      return 1;
    }
    sh->Start(ctx.get_token(), "first", first.host.out);
    const auto a = FirstPictureOf(first.viewer, page);
    std::this_thread::sleep_for(2s);  // the still page is refined
    talvo::rtc::testing::Pair joining;
    if (!ConnectPair(joining)) {
      std::fprintf(stderr, "the second session did not connect\n");
      return 1;
    }
    sh->Start(ctx.get_token(), "joining", joining.host.out);
    const auto b = FirstPictureOf(joining.viewer, page);
    std::printf("  round %d: session's first keyframe %7.1f KB, luma PSNR %5.2f dB; joining viewer's %7.1f KB, %5.2f dB\n",
                i + 1, a.bytes / 1024.0, a.psnr, b.bytes / 1024.0, b.psnr);
    sh->Stop("first");
    sh->Stop("joining");
  }

  std::printf("typing (a change every 75 ms), one viewer changing its quality every 0.5 s for %d s:\n", seconds);
  std::vector<talvo::base::RGBAImage> pages;
  for (int i = 0; i < 16; ++i) pages.push_back(TextPage({.typed = 3000 + 4L * i, .block = 10 * i}).picture);
  for (int i = 0; i < rounds; ++i) {
    if (!qualityRound(i + 1, seconds, pages)) {
      std::fprintf(stderr, "the sessions did not connect\n");
      return 1;
    }
  }
  return 0;
}
