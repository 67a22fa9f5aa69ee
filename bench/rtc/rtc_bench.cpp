// Figures of one session on loopback, clean and in a network namespace of its
// own whose loopback adds delay and loss: how long a video frame takes from
// the host's Send to the viewer's OnVideoFrame, and how fast a data channel
// carries file-sized messages. Each figure comes from five runs per
// condition (--benchmark_repetitions changes that).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/rtc/frames.h"
#include "tests/rtc/pair.h"
#include "tests/support/netem.h"
#include "vp9/vp9.h"

namespace talvo::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Condition {
  const char* name;
  int delayMs;  // each way
  double lossPercent;
};
const Condition kConditions[] = {
    {"clean", 0, 0},
    {"rtt50ms", 25, 0},
    {"rtt50ms_loss1", 25, 1},
    {"rtt50ms_loss5", 25, 5},
    {"rtt100ms_loss5", 50, 5},
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// Enters the condition's network for one run; clean runs stay on the
// machine's own loopback.
struct Network {
  std::optional<testsupport::NetemNamespace> ns;
  explicit Network(const Condition& c) {
    if (c.delayMs > 0 || c.lossPercent > 0) ns.emplace(c.delayMs, c.lossPercent);
  }
  std::string error() const { return ns && !ns->ok() ? ns->error() : ""; }
};

// 1080p VP9 at 30 fps and 8 Mbit/s, frames encoded beforehand. The host sends
// a keyframe when the viewer asks for one and, as an encoder following the
// congestion-control target would, leaves out frames while the stream runs
// ahead of the target.
void BM_VideoLatency1080p(benchmark::State& state) {
  static const auto frames = testing::MakeVP9Frames(240, 1920, 1080, 8000, 0);
  static const auto keys = testing::MakeVP9Frames(8, 1920, 1080, 8000, 1);
  const Condition& cond = kConditions[state.range(0)];
  state.SetLabel(cond.name);
  for (auto _ : state) {
    Network net(cond);
    if (!net.error().empty()) {
      state.SkipWithError(net.error().c_str());
      return;
    }
    testing::PairOptions o;
    o.host.VideoBitrateKbps = 8000;
    o.viewer.VideoBitrateKbps = 8000;
    testing::Pair pair(o);
    auto connecting = Clock::now();
    if (!pair.Connect() || !pair.host.WaitFor([&] { return pair.host.out != nullptr; })) {
      state.SkipWithError("no connection");
      return;
    }
    state.counters["connect_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - connecting).count();
    auto out = pair.host.out;
    std::vector<const std::vector<uint8_t>*> sentData;
    std::vector<Clock::time_point> sentAt;
    auto next = Clock::now();
    double budgetBits = 0;
    int skipped = 0, keyframes = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      std::this_thread::sleep_until(next);
      next += 33333us;
      int target = out->TargetBitrateKbps();
      budgetBits = std::min(budgetBits + (target > 0 ? target : 8000) * 1000.0 / 30, 2e6);
      bool key = out->KeyframeRequested();
      const auto& f = key ? keys[i % keys.size()].data : frames[i].data;
      if (!key && budgetBits < 0) {
        ++skipped;
        continue;
      }
      keyframes += key;
      budgetBits -= f.size() * 8.0;
      sentData.push_back(&f);
      sentAt.push_back(Clock::now());
      if (!out->Send(f, 33)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    std::this_thread::sleep_for(1s);
    std::vector<double> ms;
    size_t got = 0;
    {
      std::lock_guard lock(pair.viewer.mu);
      got = pair.viewer.frames.size();
      // Frames arrive in the order sent, some perhaps missing: match each to
      // the next sent frame with its bytes. Skip the first second while the
      // estimator settles.
      size_t j = 0;
      for (size_t i = 0; i < got; ++i) {
        while (j < sentData.size() && *sentData[j] != pair.viewer.frames[i]) ++j;
        if (j == sentData.size()) break;
        if (j >= 30)
          ms.push_back(std::chrono::duration<double, std::milli>(pair.viewer.frameTimes[i] - sentAt[j]).count());
        ++j;
      }
    }
    state.counters["frames_sent"] = static_cast<double>(sentData.size());
    state.counters["frames_got"] = static_cast<double>(got);
    state.counters["skipped"] = skipped;
    state.counters["keyframes"] = keyframes;
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["max_ms"] = percentile(ms, 1.0);
  }
}
BENCHMARK(BM_VideoLatency1080p)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Repair on a still screen: the host has sent a picture and then nothing, as
// the display pipeline does while the screen does not change; it looks for a
// keyframe request once per frame interval (the pipeline's turn) and answers
// with a 1080p keyframe, followed at the next turn by a repeat of the same
// picture when the second argument is 1 (the pipeline now does so; 0 is the
// pipeline before). Time from the viewer's RequestKeyframe to that keyframe
// decoded at the viewer (p50_ms ...), and to the keyframe delivered whole to
// OnVideoFrame (got_p50_ms ...), 20 requests a run. The viewer's decode is our
// VP9 decoder on the benchmark's thread, fed in order as frames arrive; each
// decode starts when its frame arrived or the decode before it ended. A
// request counts as answered by a keyframe sent after it, not by one that a
// request of the viewer's own (a stall, a loss) brought earlier; those are
// counted (extra_keyframes). Host, viewer and decoder share the cores the
// benchmark is given.
void BM_RepairOnStillScreen(benchmark::State& state) {
  static const auto still = testing::MakeVP9StillFrames(8, 1920, 1080, 8000);
  const Condition& cond = kConditions[state.range(0)];
  const bool followUp = state.range(1) != 0;
  state.SetLabel(std::string(cond.name) + (followUp ? "/follow-up" : "/keyframe-only"));
  for (auto _ : state) {
    Network net(cond);
    if (!net.error().empty()) {
      state.SkipWithError(net.error().c_str());
      return;
    }
    auto dec = vp9::NewDecoder();
    if (!dec) {
      state.SkipWithError("no decoder");
      return;
    }
    testing::PairOptions o;
    o.host.VideoBitrateKbps = 8000;
    o.viewer.VideoBitrateKbps = 8000;
    testing::Pair pair(o);
    if (!pair.Connect() || !pair.host.WaitFor([&] { return pair.host.out != nullptr; })) {
      state.SkipWithError("no connection");
      return;
    }
    auto out = pair.host.out;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::mutex sentMu;
    std::vector<Clock::time_point> keySent(still.size() / 2);  // the last send of each picture's keyframe
    std::jthread host([&] {
      // The pipeline's turns on a still screen: one look per frame interval.
      auto next = Clock::now();
      const std::vector<uint8_t>* repeat = nullptr;
      while (!stop.load()) {
        std::this_thread::sleep_until(next);
        next += 33333us;
        if (out->KeyframeRequested()) {
          const size_t k = 2 * (answered.fetch_add(1) % (still.size() / 2));
          {
            std::lock_guard lock(sentMu);
            keySent[k / 2] = Clock::now();
          }
          out->Send(still[k].data, 33);
          repeat = followUp ? &still[k + 1].data : nullptr;
        } else if (repeat) {
          out->Send(*repeat, 33);
          repeat = nullptr;
        }
      }
    });
    // Decodes what arrived since the last call; the time each keyframe was
    // ready, in order.
    size_t decoded = 0;
    Clock::time_point decoderFree{};
    std::vector<Clock::time_point> keysReady, keysGot, keysSent;
    double decodeMaxMs = 0;
    int decodeErrors = 0;
    auto decodeArrived = [&] {
      for (;;) {
        std::vector<uint8_t> f;
        Clock::time_point at;
        {
          std::lock_guard lock(pair.viewer.mu);
          if (decoded == pair.viewer.frames.size()) return;
          f = pair.viewer.frames[decoded];
          at = pair.viewer.frameTimes[decoded];
        }
        ++decoded;
        const auto t0 = Clock::now();
        auto pic = (*dec)->Decode(f);
        const auto took = Clock::now() - t0;
        const auto ready = std::max(at, decoderFree) + took;
        decodeMaxMs = std::max(decodeMaxMs, std::chrono::duration<double, std::milli>(took).count());
        decoderFree = ready;
        if (!pic || pic->w == 0) {
          ++decodeErrors;
          continue;
        }
        // The uncompressed header of profile 0: no shown existing frame, a key frame.
        if ((f[0] & 0x0c) == 0) {
          keysReady.push_back(ready);
          keysGot.push_back(at);
          Clock::time_point sent{};
          for (size_t k = 0; k < still.size(); k += 2) {
            if (still[k].data != f) continue;
            std::lock_guard lock(sentMu);
            sent = keySent[k / 2];
          }
          keysSent.push_back(sent);
        }
      }
    };
    // The start-up requests bring the first picture; then the screen is still.
    if (!pair.viewer.WaitFor([&] { return !pair.viewer.frames.empty(); }, 10s)) {
      stop.store(true);
      state.SkipWithError("no first picture");
      return;
    }
    std::this_thread::sleep_for(2500ms);
    // The viewer's application reads the round trip with every metrics
    // message of the host.
    pair.viewer.s->RTTms();
    decodeArrived();
    std::vector<double> ms, got;
    int missed = 0;
    for (int i = 0; i < 20; ++i) {
      decodeArrived();
      size_t keysBefore = keysReady.size();
      const auto asked = Clock::now();
      if (!pair.viewer.s->RequestKeyframe()) {
        stop.store(true);
        state.SkipWithError("request refused");
        return;
      }
      const auto deadline = asked + 3s;
      for (;;) {
        while (keysBefore < keysReady.size() && keysSent[keysBefore] < asked) ++keysBefore;
        if (keysBefore < keysReady.size() || Clock::now() >= deadline) break;
        size_t seen = decoded;
        pair.viewer.WaitFor([&] { return pair.viewer.frames.size() > seen; }, 10ms);
        decodeArrived();
      }
      if (keysReady.size() > keysBefore) {
        ms.push_back(std::chrono::duration<double, std::milli>(keysReady[keysBefore] - asked).count());
        got.push_back(std::chrono::duration<double, std::milli>(keysGot[keysBefore] - asked).count());
      } else {
        ++missed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(400 + (i * 37) % 200));
    }
    stop.store(true);
    state.counters["requests"] = 20;
    state.counters["extra_keyframes"] = answered.load() - 21;  // beyond the first picture's and one a request
    state.counters["missed"] = missed;
    state.counters["decode_errors"] = decodeErrors;
    state.counters["decode_max_ms"] = decodeMaxMs;
    state.counters["got_p50_ms"] = percentile(got, 0.50);
    state.counters["got_p95_ms"] = percentile(got, 0.95);
    state.counters["got_max_ms"] = percentile(got, 1.0);
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["max_ms"] = percentile(ms, 1.0);
  }
}
BENCHMARK(BM_RepairOnStillScreen)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 16,000-byte messages, as the file transfer sends them: 64 MB clean, and on
// the slower networks what the channel takes in 10 s. Each message carries its
// number; every one must arrive, in order and intact.
void BM_DataThroughput(benchmark::State& state) {
  constexpr size_t kMsg = 16000;
  const Condition& cond = kConditions[state.range(0)];
  const bool clean = state.range(0) == 0;
  const size_t maxCount = 4000;
  state.SetLabel(cond.name);
  for (auto _ : state) {
    Network net(cond);
    if (!net.error().empty()) {
      state.SkipWithError(net.error().c_str());
      return;
    }
    testing::Pair pair;
    auto connecting = Clock::now();
    if (!pair.Connect({"file"}) || !pair.viewer.WaitFor([&] { return !pair.viewer.opened.empty(); })) {
      state.SkipWithError("no connection");
      return;
    }
    state.counters["connect_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - connecting).count();
    std::vector<uint8_t> msg(kMsg);
    for (size_t i = 0; i < kMsg; ++i) msg[i] = static_cast<uint8_t>(i * 7 + 1);
    auto start = Clock::now();
    size_t sent = 0;
    while (sent < maxCount && (clean || Clock::now() - start < 10s)) {
      // Keep a few MB queued; wait when the channel says it is full.
      std::memcpy(msg.data(), &sent, sizeof sent);
      if (pair.viewer.s->BufferedAmount("file") > (4u << 20) || !pair.viewer.s->SendData("file", msg)) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++sent;
    }
    bool all = pair.host.WaitFor([&] { return pair.host.data.size() >= sent; }, 120s);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    size_t inOrder = 0;
    {
      std::lock_guard lock(pair.host.mu);
      for (size_t i = 0; i < pair.host.data.size(); ++i) {
        auto& d = pair.host.data[i].second;
        size_t n = 0;
        if (d.size() != kMsg) break;
        std::memcpy(&n, d.data(), sizeof n);
        if (n != i || !std::equal(d.begin() + sizeof n, d.end(), msg.begin() + sizeof n)) break;
        ++inOrder;
      }
    }
    if (!all || inOrder != sent) state.SkipWithError("messages lost, out of order or damaged");
    state.counters["MB_per_s"] = kMsg * inOrder / s / 1e6;
    state.counters["messages"] = static_cast<double>(inOrder);
  }
}
BENCHMARK(BM_DataThroughput)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvo::rtc

// Five runs of each unless --benchmark_repetitions says otherwise.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string five = "--benchmark_repetitions=5";
  bool given = false;
  for (char* a : args) given = given || std::string(a).starts_with("--benchmark_repetitions");
  if (!given) args.insert(args.begin() + 1, five.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
