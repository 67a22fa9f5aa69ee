/*
 * Feeds perfStats known frames and compares the captured log with the exact line expected, so a
 * change of wording, rounding or field order in report fails here. Frames go in with add, report
 * writes the line, and Take hands back what was logged. The tests cover the averages, the start of
 * a new period and adds from several threads at once.
 */
#include "share/perf_stats.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "tests/support/log_capture.h"

namespace talvo::share {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

using testsupport::LogCapture;

struct Frame {
  microseconds cap, scale, yuv, enc, send;
  int q;
  int64_t bytes;
};

TEST(PerfStatsTest, ReportLines) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    int64_t est, sent;  // rates given before the report (0, 0: none)
    std::string want;   // "" = no line
  };
  // In the second case the capture times give 6.42 ms / 2 = 3.21 ms, the sizes 92160 / 2 / 1024 =
  // 45 KB and the quantisers 55 / 2 = 27, cut to a whole number. The first case has rates but no
  // frames: rates alone make no line.
  const Case kCases[] = {
      {"no frames", {}, 9000, 7000, ""},
      {"averages, quantiser and rates",
       {{microseconds(3000), microseconds(0), microseconds(1000), microseconds(4000), microseconds(100), 20, 40000},
        {microseconds(3420), microseconds(0), microseconds(1100), microseconds(4660), microseconds(140), 35, 52160}},
       9000, 7000,
       "perf emisor pantalla 0: 2 frames, captura 3.21 ms, escala 0.00 ms, yuv 1.05 ms, encode 4.33 ms, "
       "envío 0.12 ms, 45 KB/frame, q medio 27 (máx 35), est 9000 kbps, enviado 7000 kbps"},
      {"no quantiser reported, no estimate",
       {{microseconds(500), microseconds(250), microseconds(0), microseconds(0), microseconds(0), -1, 1023},
        {microseconds(500), microseconds(250), microseconds(0), microseconds(0), microseconds(0), -1, 1023}},
       0, 5000,
       "perf emisor pantalla 0: 2 frames, captura 0.50 ms, escala 0.25 ms, yuv 0.00 ms, encode 0.00 ms, "
       "envío 0.00 ms, 0 KB/frame"},
      {"only frames with a quantiser count for it",
       {{microseconds(0), microseconds(0), microseconds(0), microseconds(0), microseconds(0), -1, 0},
        {microseconds(0), microseconds(0), microseconds(0), microseconds(0), microseconds(0), 0, 0},
        {microseconds(0), microseconds(0), microseconds(0), microseconds(0), microseconds(0), 9, 0}},
       1, 0,
       "perf emisor pantalla 0: 3 frames, captura 0.00 ms, escala 0.00 ms, yuv 0.00 ms, encode 0.00 ms, "
       "envío 0.00 ms, 0 KB/frame, q medio 4 (máx 9), est 1 kbps, enviado 0 kbps"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    perfStats s;
    for (const Frame& f : c.frames) s.add(f.cap, f.scale, f.yuv, f.enc, f.send, f.q, f.bytes);
    s.setRates(c.est, c.sent);
    s.report("pantalla 0");
    const std::vector<std::string> lines = log.Take();
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // An assertion, not an expectation: lines[0] below needs a line to exist.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.want);
    }
  }
}

TEST(PerfStatsTest, ReportStartsANewPeriodButKeepsRates) {
  LogCapture log;
  perfStats s;
  s.setRates(800, 600);
  // Large values in every sum, so that anything left over after the first report would show in the
  // last line.
  s.add(microseconds(9000), microseconds(9000), microseconds(9000), microseconds(9000), microseconds(9000), 50,
        1 << 20);
  s.report("pantalla 1");
  s.report("pantalla 1");  // nothing new: no line
  // With no quantiser here, a count kept from the first period would bring the quantiser part back
  // into the line.
  s.add(microseconds(1000), microseconds(0), microseconds(0), microseconds(0), microseconds(0), -1, 2048);
  s.report("pantalla 1");
  const std::vector<std::string> lines = log.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "perf emisor pantalla 1: 1 frames, captura 1.00 ms, escala 0.00 ms, yuv 0.00 ms, encode 0.00 ms, "
            "envío 0.00 ms, 2 KB/frame, est 800 kbps, enviado 600 kbps");
}

TEST(PerfStatsTest, ConcurrentAddsAllCount) {
  LogCapture log;
  perfStats s;
  constexpr int kTasks = 4, kFrames = 5000;
  {
    // The inner scope joins the threads as the vector is destroyed, so that report runs after the
    // last add.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&s, t] {
        // 7 and 60 share no factor, so 60 steps of i pass through every quantiser from 0 to 59:
        // the maximum is 59 and the average 589780 / 20000, cut to 29. The 1000 ns of capture are
        // 0.001 ms, printed as 0.00.
        for (int i = 0; i < kFrames; ++i)
          s.add(nanoseconds(1000), nanoseconds(0), nanoseconds(0), nanoseconds(0), nanoseconds(0), (i * 7 + t) % 60,
                1024);
      });
  }
  s.report("pantalla 2");
  const std::vector<std::string> lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "perf emisor pantalla 2: 20000 frames, captura 0.00 ms, escala 0.00 ms, yuv 0.00 ms, encode 0.00 ms, "
            "envío 0.00 ms, 1 KB/frame, q medio 29 (máx 59)");
}

}  // namespace
}  // namespace talvo::share
