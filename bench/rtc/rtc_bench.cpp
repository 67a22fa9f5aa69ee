// Loopback figures of one session: how long a video frame takes from the
// host's Send to the viewer's OnVideoFrame, and how fast a data channel
// carries file-sized messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/rtc/frames.h"
#include "tests/rtc/pair.h"

namespace talvo::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// 1080p VP9 at 30 fps and 8 Mbit/s, frames encoded beforehand.
void BM_VideoLatency1080p(benchmark::State& state) {
  static const auto frames = testing::MakeVP9Frames(240, 1920, 1080, 8000, 0);
  for (auto _ : state) {
    testing::PairOptions o;
    o.host.VideoBitrateKbps = 8000;
    o.viewer.VideoBitrateKbps = 8000;
    testing::Pair pair(o);
    if (!pair.Connect() || !pair.host.WaitFor([&] { return pair.host.out != nullptr; })) {
      state.SkipWithError("no connection");
      return;
    }
    auto out = pair.host.out;
    std::vector<Clock::time_point> sent(frames.size());
    auto next = Clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
      std::this_thread::sleep_until(next);
      next += 33333us;
      out->KeyframeRequested();
      sent[i] = Clock::now();
      if (!out->Send(frames[i].data, 33)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    pair.viewer.WaitFor([&] { return pair.viewer.frames.size() == frames.size(); }, 5s);
    std::vector<double> ms;
    {
      std::lock_guard lock(pair.viewer.mu);
      // Frames arrive in order; skip the first second while the estimator
      // settles.
      for (size_t i = 30; i < pair.viewer.frameTimes.size(); ++i)
        ms.push_back(std::chrono::duration<double, std::milli>(pair.viewer.frameTimes[i] - sent[i]).count());
      state.counters["frames"] = static_cast<double>(pair.viewer.frames.size());
    }
    size_t bytes = 0;
    for (auto& f : frames) bytes += f.data.size();
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["stream_kbps"] = bytes * 8.0 / (frames.size() / 30.0) / 1000;
  }
}
BENCHMARK(BM_VideoLatency1080p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 16,000-byte messages, as the file transfer sends them, for 64 MB.
void BM_DataThroughput(benchmark::State& state) {
  constexpr size_t kMsg = 16000;
  constexpr size_t kCount = 4000;
  for (auto _ : state) {
    testing::Pair pair;
    if (!pair.Connect({"file"}) || !pair.viewer.WaitFor([&] { return !pair.viewer.opened.empty(); })) {
      state.SkipWithError("no connection");
      return;
    }
    std::vector<uint8_t> msg(kMsg, 0x5a);
    auto start = Clock::now();
    for (size_t i = 0; i < kCount;) {
      // Keep a few MB queued; wait when the channel says it is full.
      if (pair.viewer.s->BufferedAmount("file") > (4u << 20) || !pair.viewer.s->SendData("file", msg)) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++i;
    }
    pair.host.WaitFor([&] { return pair.host.data.size() == kCount; }, 60s);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["MB_per_s"] = kMsg * kCount / s / 1e6;
    state.counters["messages"] = static_cast<double>(pair.host.data.size());
  }
}
BENCHMARK(BM_DataThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvo::rtc
