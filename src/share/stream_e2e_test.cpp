// The engine over a fake screen showing a 1080p page of text, with the real
// VP9 encoder, sending to real sessions on loopback: the picture a viewer
// sees first.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "share/sharer.h"
#include "tests/rtc/pair.h"
#include "tests/share/text_page.h"
#include "tests/share/text_stream.h"

namespace talvo::share {
namespace {

using namespace std::chrono_literals;

using test::TextPage;

// The session's handle starts with a keyframe request pending, yet the first
// picture of the session is a whole keyframe, not the small one of a repair
// (28 dB on this page); so is the first picture of a viewer that joins once
// the still page is refined.
TEST(StreamEndToEnd, TheFirstPictureOfEachViewerIsAWholeKeyframe) {
  const TextPage page;
  auto sh = test::NewTextEngine(test::NewTextScreen(page.picture));
  std::stop_source ctx;

  rtc::testing::Pair first;
  ASSERT_TRUE(test::ConnectPair(first));
  sh->Start(ctx.get_token(), "first", first.host.out);
  const double firstPSNR = test::FirstPictureOf(first.viewer, page).psnr;
  EXPECT_GT(firstPSNR, 40.0) << "the session's first picture";
  RecordProperty("first_psnr", std::to_string(firstPSNR));

  std::this_thread::sleep_for(2s);  // the page is refined
  rtc::testing::Pair joining;
  ASSERT_TRUE(test::ConnectPair(joining));
  sh->Start(ctx.get_token(), "joining", joining.host.out);
  const double joinPSNR = test::FirstPictureOf(joining.viewer, page).psnr;
  EXPECT_GT(joinPSNR, 40.0) << "a joining viewer's first picture";
  RecordProperty("joining_psnr", std::to_string(joinPSNR));

  sh->Stop("first");
  sh->Stop("joining");
}

}  // namespace
}  // namespace talvo::share
