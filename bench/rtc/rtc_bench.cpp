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
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "tests/rtc/frames.h"
#include "tests/rtc/pair.h"
#include "tests/support/netem.h"
#include "vp9/vp9.h"
#include "yuv/yuv.h"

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

// The host's answer to a keyframe request on a still screen, at one turn of
// the display pipeline.
struct Answer {
  std::span<const uint8_t> data;  // empty: nothing sent this turn
  bool key = false;
  double encodeMs = 0;  // conversion and encode of this turn
};

// Pictures encoded beforehand: a synthetic pattern that changes everywhere,
// from a stand-in libvpx set-up, each keyframe followed by a repeat of its
// picture. A request is answered with the next one, when asked.
class PreEncodedHost {
 public:
  explicit PreEncodedHost(bool followUp) : followUp_(followUp) {}
  Answer Turn(bool requested, int /*targetKbps*/) {
    static const auto still = testing::MakeVP9StillFrames(8, 1920, 1080, 8000);
    if (requested) {
      const size_t k = 2 * (answers_++ % (still.size() / 2));
      repeat_ = followUp_ ? &still[k + 1].data : nullptr;
      return {still[k].data, true};
    }
    if (!repeat_) return {};
    auto* r = repeat_;
    repeat_ = nullptr;
    return {*r, false};
  }

 private:
  bool followUp_;
  size_t answers_ = 0;
  const std::vector<uint8_t>* repeat_ = nullptr;
};

// A still 1080p desktop through our VP9 encoder as the display pipeline
// drives it: opened at 8000 kbit/s and 30 fps, a keyframe at its first turn,
// then the still picture refined (three passes, every other turn, at twice
// the bitrate and at most 3/2 of the estimate) and normal rate control
// restored. A keyframe asked for afterwards is encoded at normal rate control,
// capped at the pipeline's size for it, and refined again, or, when
// `refinedKey`, at the refinement's rate control (then it stays refined).
// Every keyframe on the still picture is followed at the next turn by one
// frame of the same picture when `followUp`. Each encoding turn converts the
// captured picture again, as the pipeline does.
class EncodingHost {
 public:
  static constexpr int kKbps = 8000, kFps = 30, kDurMs = 33;
  static constexpr int kRepairKeyBytes = 40'000;  // the pipeline's cap on a keyframe a viewer asked for

  EncodingHost(bool followUp, bool refinedKey) : followUp_(followUp), refinedKey_(refinedKey) {
    desktop_ = testing::MakeDesktop(1920, 1080);
    auto enc = vp9::NewEncoder(1920, 1080, kKbps, kFps, 6, false);
    if (enc) enc_ = std::move(*enc);
  }
  bool ok() const { return enc_ != nullptr; }

  Answer Turn(bool requested, int targetKbps) {
    const auto now = Clock::now();
    bool forceKey = first_ || requested;
    const bool idle = !first_;
    first_ = false;
    bool refinePass = false;
    if (idle) {
      if (refining_ && refineSent_ >= 3) {
        (void)enc_->SetRefine(false, kKbps);
        refining_ = false;
        refineDone_ = true;
      } else if (!refining_ && !refineDone_ && now - idleSince_ >= 200ms) {
        (void)enc_->SetRefine(true, refineKbps(targetKbps));
        refining_ = true;
        refineSent_ = 0;
        refineTick_ = 0;
      }
      refinePass = refining_ && refineSent_ < 3 && refineTick_ % 2 == 0;
      if (refining_) ++refineTick_;
      if (refinePass && !forceKey) ++refineSent_;
    }
    const bool followUp = followUp_ && pendingFollowUp_ && !forceKey && !refinePass;
    if (!forceKey && !refinePass && !followUp) return {};
    const bool refinedStill = refinedKey_ && (forceKey || followUp) && refineDone_ && !refining_;
    if (refinedStill) (void)enc_->SetRefine(true, refineKbps(targetKbps));
    if (forceKey && !refinedStill && (refining_ || refineDone_)) {
      if (refining_) (void)enc_->SetRefine(false, kKbps);
      refining_ = false;
      refineDone_ = false;
      refineSent_ = 0;
      idleSince_ = now;
    }
    const auto t0 = Clock::now();
    yuv_ = yuv::RGBAToI420FullInto(desktop_.View(), std::move(yuv_));
    if (requested && !refinedStill) enc_->CapNextKeyframe(kRepairKeyBytes);
    auto encoded = enc_->Encode(yuv_, forceKey, kDurMs);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (refinedStill) (void)enc_->SetRefine(false, kKbps);
    pendingFollowUp_ = forceKey && idle;
    if (!encoded || encoded->data.empty()) return {};
    out_ = std::move(encoded->data);
    return {out_, encoded->isKey, took};
  }

 private:
  static int refineKbps(int est) {
    int k = std::min(2 * kKbps, 30000);
    return est > 0 ? std::min(k, est * 3 / 2) : k;
  }

  bool followUp_, refinedKey_;
  base::RGBAImage desktop_;
  std::unique_ptr<vp9::Encoder> enc_;
  std::vector<uint8_t> yuv_, out_;
  bool first_ = true, pendingFollowUp_ = false;
  bool refining_ = false, refineDone_ = false;
  int refineSent_ = 0, refineTick_ = 0;
  Clock::time_point idleSince_ = Clock::now() - 200ms;
};

// Repair on a still screen: the host has sent a picture and then nothing but
// what the display pipeline sends while the screen does not change; it looks
// for a keyframe request at each of its turns and answers with a 1080p
// keyframe. A turn comes a frame interval after the last one, or, as the
// pipeline's capture wait ends at a request, as soon as the handle's hook
// reports one. The second argument says where the pictures come from: 0
// pre-encoded synthetic pictures (the measure before), 1 a still desktop
// encoded at its turn by our encoder with the keyframe at normal rate
// control, 2 the same with the keyframe at the refinement's rate control. The
// third, 1, has each keyframe followed by one frame of the same picture at
// the next turn (0: keyframes only). The fourth, 0, leaves the hook out: the
// turns come only once per frame interval, as before the pipeline's wait
// could be cut short (1: woken by the hook).
//
// Time from the viewer's RequestKeyframe to that keyframe decoded at the
// viewer (p50_ms ...), and to the keyframe delivered whole to OnVideoFrame
// (got_p50_ms ...), 20 requests a run; and where the time goes, as p50 and
// p95 over the answered requests: from the request to the host's turn that
// saw it (seen_*), the turn's conversion and encode (encode_*), from Send to
// OnVideoFrame (transport_*), and from there to decoded (decode_*, with the
// wait for decodes of earlier frames); key_kB_* the answers' sizes. The
// viewer's decode is our VP9 decoder on the benchmark's thread, fed in order
// as frames arrive; each decode starts when its frame arrived or the decode
// before it ended. A request counts as answered by a keyframe sent after it,
// not by one that a request of the viewer's own (a stall, a loss) brought
// earlier; those are counted (extra_keyframes). Host, encoder, viewer and
// decoder share the cores the benchmark is given.
void BM_RepairOnStillScreen(benchmark::State& state) {
  const Condition& cond = kConditions[state.range(0)];
  const int source = static_cast<int>(state.range(1));
  const bool followUp = state.range(2) != 0;
  const bool wakeOnRequest = state.range(3) != 0;
  static const char* const kSources[] = {"synthetic", "desktop", "desktop-refined-key"};
  state.SetLabel(std::string(cond.name) + "/" + kSources[source] + (followUp ? "/follow-up" : "/keyframe-only") +
                 (wakeOnRequest ? "/woken" : "/per-interval"));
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
    std::optional<PreEncodedHost> preEncoded;
    std::optional<EncodingHost> encoding;
    if (source == 0)
      preEncoded.emplace(followUp);
    else if (encoding.emplace(followUp, source == 2); !encoding->ok()) {
      state.SkipWithError("no encoder");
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
    std::atomic<int> keysSentCount{0};
    // Every keyframe the host sent: its bytes, the turn that decided it, the
    // time it was handed to Send, and its encode time.
    struct SentKey {
      std::vector<uint8_t> data;
      Clock::time_point turn, sent;
      double encodeMs;
    };
    std::mutex sentMu;
    std::vector<SentKey> sentKeys;
    // What the handle's hook signals, shared with the hook: it may still run
    // once after it is cleared.
    struct turnWake {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
      void Wake() {
        {
          std::lock_guard lock(mu);
          woken = true;
        }
        cv.notify_one();
      }
      // Waits until t or a wake, and takes the wake; true when woken.
      bool WaitUntil(Clock::time_point t) {
        std::unique_lock lock(mu);
        cv.wait_until(lock, t, [&] { return woken; });
        return std::exchange(woken, false);
      }
    };
    auto wake = std::make_shared<turnWake>();
    if (wakeOnRequest) out->OnKeyframeRequest([wake] { wake->Wake(); });
    std::jthread host([&] {
      // The pipeline's turns on a still screen: one look per frame interval,
      // or at once when a request ends the wait; the wait after that one is
      // a whole interval again. A woken turn carries a keyframe or nothing.
      auto next = Clock::now();
      while (!stop.load()) {
        bool woken = false;
        if (wakeOnRequest) {
          woken = wake->WaitUntil(next);
        } else {
          std::this_thread::sleep_until(next);
        }
        next = woken ? Clock::now() + 33333us : next + 33333us;
        const auto turn = Clock::now();
        const bool requested = out->KeyframeRequested();
        if (woken && !requested) continue;
        const int target = out->TargetBitrateKbps();
        const Answer a = preEncoded ? preEncoded->Turn(requested, target) : encoding->Turn(requested, target);
        if (a.data.empty()) continue;
        if (a.key) {
          keysSentCount.fetch_add(1);
          std::lock_guard lock(sentMu);
          sentKeys.push_back({{a.data.begin(), a.data.end()}, turn, Clock::now(), a.encodeMs});
        }
        out->Send(a.data, 33);
      }
    });
    // Decodes what arrived since the last call; for each keyframe, when it
    // was ready and which sent keyframe it was (the latest sent before it
    // arrived with the same bytes).
    struct GotKey {
      Clock::time_point got, ready;
      SentKey sent;
    };
    size_t decoded = 0;
    Clock::time_point decoderFree{};
    std::vector<GotKey> keys;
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
        if ((f[0] & 0x0c) != 0) continue;
        GotKey k{at, ready, {}};
        {
          std::lock_guard lock(sentMu);
          for (auto it = sentKeys.rbegin(); it != sentKeys.rend(); ++it)
            if (it->sent <= at && it->data == f) {
              k.sent = *it;
              break;
            }
        }
        keys.push_back(std::move(k));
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
    const int keysAtStart = keysSentCount.load();
    std::vector<double> ms, got, seen, encode, transport, decode, keyKB;
    int missed = 0;
    for (int i = 0; i < 20; ++i) {
      decodeArrived();
      size_t keysBefore = keys.size();
      const auto asked = Clock::now();
      if (!pair.viewer.s->RequestKeyframe()) {
        stop.store(true);
        state.SkipWithError("request refused");
        return;
      }
      const auto deadline = asked + 3s;
      for (;;) {
        while (keysBefore < keys.size() && keys[keysBefore].sent.turn < asked) ++keysBefore;
        if (keysBefore < keys.size() || Clock::now() >= deadline) break;
        size_t seenFrames = decoded;
        pair.viewer.WaitFor([&] { return pair.viewer.frames.size() > seenFrames; }, 10ms);
        decodeArrived();
      }
      if (keysBefore < keys.size()) {
        const GotKey& k = keys[keysBefore];
        auto msSince = [](Clock::time_point a, Clock::time_point b) {
          return std::chrono::duration<double, std::milli>(b - a).count();
        };
        ms.push_back(msSince(asked, k.ready));
        got.push_back(msSince(asked, k.got));
        seen.push_back(msSince(asked, k.sent.turn));
        encode.push_back(k.sent.encodeMs);
        transport.push_back(msSince(k.sent.sent, k.got));
        decode.push_back(msSince(k.got, k.ready));
        keyKB.push_back(static_cast<double>(k.sent.data.size()) / 1000);
      } else {
        ++missed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(400 + (i * 37) % 200));
    }
    stop.store(true);
    state.counters["requests"] = 20;
    state.counters["extra_keyframes"] = keysSentCount.load() - keysAtStart - 20;
    state.counters["missed"] = missed;
    state.counters["decode_errors"] = decodeErrors;
    state.counters["decode_max_ms"] = decodeMaxMs;
    state.counters["got_p50_ms"] = percentile(got, 0.50);
    state.counters["got_p95_ms"] = percentile(got, 0.95);
    state.counters["got_max_ms"] = percentile(got, 1.0);
    for (auto& [name, v] : {std::pair{"seen", &seen}, {"encode", &encode}, {"transport", &transport},
                            {"decode", &decode}}) {
      state.counters[std::string(name) + "_p50_ms"] = percentile(*v, 0.50);
      state.counters[std::string(name) + "_p95_ms"] = percentile(*v, 0.95);
    }
    state.counters["key_kB_p50"] = percentile(keyKB, 0.50);
    state.counters["key_kB_max"] = percentile(keyKB, 1.0);
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["max_ms"] = percentile(ms, 1.0);
  }
}
BENCHMARK(BM_RepairOnStillScreen)
    ->ArgsProduct({{0, 3, 4}, {0, 1, 2}, {1}, {1, 0}})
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
