// What a viewer's pipeline held goes back to the system once it has ended: a
// host that served many sessions keeps the memory the first left it. A
// process of its own, as the C library's heaps are the process's.
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <thread>

#include "base/heap.h"
#include "codecs/factory.h"
#include "share/sharer.h"
#include "tests/share/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory.h"
#include "tests/support/wait.h"

namespace talvo::share {
namespace {

using namespace std::chrono_literals;

TEST(SharerHeap, SessionsThatComeAndGoLeaveTheMemoryTheFirstLeft) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "glibc's heaps only";
#else
  // As the program's window sets it for its frames.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  testsupport::LogCapture log;
  auto screen = std::make_shared<test::FakeScreen>(base::SystemClock(), /*advanceClock=*/false);
  screen->AddDisplay(base::Rect{{0, 0}, {1920, 1080}});
  Deps d;
  d.screen = screen;
  d.injector = std::make_shared<test::FakeInjector>();
  d.newEncoder = [](std::string_view codec, int w, int h, int kbps, int fps, int cpu, bool c444) {
    return codecs::NewEncoder(codec, w, h, kbps, fps, cpu, c444);
  };
  d.clock = &base::SystemClock();
  auto sh = Sharer::NewWithDeps(d, 30, 0, 0, 8, "vp9", 0, true);
  sh->OnCursor = [](const std::string&, int, int, bool) {};
  std::stop_source ctx;

  // One viewer's session: its pipeline encodes a few changing frames, then
  // the viewer leaves.
  int seed = 0;
  auto session = [&] {
    auto out = std::make_shared<test::FakeVideoOut>();
    sh->Start(ctx.get_token(), "visor", out);
    const size_t until = 8;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          screen->Paint(0, ++seed);
          return out->Sent() >= until;
        },
        10s, 5ms));
    sh->Stop("visor");
    sh->Settle();
  };
  auto settled = [] {
    std::this_thread::sleep_for(base::kHeapReleaseDelay + 500ms);
    return testsupport::ResidentBytes().value_or(0);
  };
  session();
  const int64_t first = settled();
  for (int i = 0; i < 6; ++i) session();
  const int64_t later = settled();
  EXPECT_LT(later - first, 16 << 20) << "after the first session " << (first >> 20) << " MB, after seven "
                                     << (later >> 20) << " MB";
#endif
}

}  // namespace
}  // namespace talvo::share
