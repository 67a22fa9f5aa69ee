// VP9 encoding of 1920x1080 screen content, through our Encoder and directly
// through libvpx with the same configuration, for two workloads: typing (a
// few glyphs and the cursor change per frame) and scrolling (the text page
// moves up 8 pixels per frame). Each iteration encodes one frame; pictures
// are drawn outside the timed part. Time is wall time per frame, CPU the
// whole process's (libvpx's worker threads included). Compare medians of
//   vp9_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "codecs/factory.h"
#include "tests/vp9/screen_content.h"
#include "vp9/vp9.h"

namespace {

using talvo::testing::ScreenContent;
using talvo::testing::ScreenState;

// With the encoder's timebase of 1/1000, kDurMs is 33 ms per picture, close to 1000 / 30 for kFps.
constexpr int kW = 1920, kH = 1080, kKbps = 8000, kFps = 30, kCpuUsed = 6, kDurMs = 33;
// A fixed iteration count gives both encoders the same pictures, 5 to 244. With the warm-up that
// is 245 pictures, below kf_max_dist (300), so the distance limit forces no second key frame
// within a run.
constexpr int kFrames = 240;
// Untimed pictures at the start, which take in the costly first key frame and the encoder's first
// allocations.
constexpr int kWarmup = 5;

enum class Workload { kTyping, kScrolling };

// Maps a frame number to a picture, so runs are repeatable. Typing starts with 30 rows' worth of
// glyphs and adds 2 per frame: frame 5 has 30 * Columns() + 10. Scrolling at frame 5 is 40 pixels
// down.
ScreenState StateAt(Workload w, const ScreenContent& s, int frame) {
  if (w == Workload::kTyping) return {.typed = 30L * s.Columns() + 2L * frame, .block = -1};
  return {.scroll = 8 * frame, .block = -1};
}

// libvpx on its own, configured as vp9::NewEncoder configures it.
class DirectVpx {
 public:
  DirectVpx() {
    // Also decides the tile columns below, so both settings follow the CPUs this process may use,
    // between 1 and 8.
    const int threads = std::clamp(talvo::base::UsableCPUs(), 1, 8);
    vpx_codec_enc_cfg_t c;
    vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &c, 0);
    c.g_w = kW;
    c.g_h = kH;
    c.g_threads = threads;
    // Timestamps and durations passed to vpx_codec_encode are therefore in milliseconds.
    c.g_timebase = {1, 1000};
    c.g_error_resilient = 0;
    // Without lookahead the packet of a picture comes out of the same Encode call, so its time and
    // bytes belong to that picture.
    c.g_lag_in_frames = 0;
    c.rc_end_usage = VPX_CBR;
    c.rc_target_bitrate = kKbps;
    // No picture may be dropped to hold the bitrate; a dropped one would cost little time and
    // count as 0 bytes.
    c.rc_dropframe_thresh = 0;
    c.rc_min_quantizer = 4;
    c.rc_max_quantizer = talvo::vp9::internal::adaptiveMaxQ(kW, kH, kKbps, kFps);
    // The three buffer sizes are in milliseconds of the target bitrate: 500 ms at 8000 kbit/s is
    // 4000 kbit.
    c.rc_buf_initial_sz = 500;
    c.rc_buf_optimal_sz = 800;
    c.rc_buf_sz = 1500;
    c.kf_mode = VPX_KF_AUTO;
    c.kf_max_dist = 300;
    ok_ = vpx_codec_enc_init(&ctx_, vpx_codec_vp9_cx(), &c, 0) == VPX_CODEC_OK;
    if (!ok_) return;
    // Controls need an initialised context, so they come after the check of ok_.
    vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, talvo::vp9::internal::chooseSpeed(kCpuUsed, kW, kH));
    vpx_codec_control(&ctx_, VP9E_SET_TILE_COLUMNS, talvo::vp9::internal::tileColumnsLog2(threads, kW));
    vpx_codec_control(&ctx_, VP9E_SET_ROW_MT, 1u);
    vpx_codec_control(&ctx_, VP9E_SET_FRAME_PARALLEL_DECODING, 0u);
    vpx_codec_control(&ctx_, VP9E_SET_AQ_MODE, 3u);
    vpx_codec_control(&ctx_, VP9E_SET_TUNE_CONTENT, 1);
    vpx_codec_control(&ctx_, VP9E_SET_COLOR_RANGE, 1);
    vpx_codec_control(&ctx_, VP8E_SET_STATIC_THRESHOLD, 1u);
    // Caps a key frame at 900 % of the average frame: 8000 / 30 is about 267 kbit, so about 2400
    // kbit.
    vpx_codec_control(&ctx_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 900u);
  }
  ~DirectVpx() {
    if (ok_) vpx_codec_destroy(&ctx_);
  }
  bool ok() const { return ok_; }

  // Bytes of the frame packets for one picture, -1 on an error.
  long Encode(uint8_t* yuv) {
    vpx_image_t img;
    // Wraps the caller's planes without copying. Alignment 1 means rows without padding, so yuv
    // must hold 1920 * 1080 * 3 / 2 = 3110400 bytes.
    if (!vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1, yuv)) return -1;
    img.range = VPX_CR_FULL_RANGE;
    if (vpx_codec_encode(&ctx_, &img, pts_, kDurMs, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) return -1;
    // Timestamps must rise from picture to picture; this one moves on after a successful encode.
    pts_ += kDurMs;
    // Keeps the capacity, so later frames seldom allocate inside the timed part.
    out_.clear();
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx_, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const uint8_t*>(pkt->data.frame.buf);
      // The packet's memory belongs to libvpx and lasts until the next call on the context, hence
      // the copy, which is part of the measured time.
      out_.insert(out_.end(), b, b + pkt->data.frame.sz);
    }
    return static_cast<long>(out_.size());
  }

 private:
  vpx_codec_ctx_t ctx_{};
  bool ok_ = false;
  int64_t pts_ = 0;
  std::vector<uint8_t> out_;
};

void Report(benchmark::State& state, double bytes) {
  const double frames = static_cast<double>(state.iterations());
  // kIsRate divides the frame count by the elapsed time, which is wall time under UseRealTime.
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = benchmark::Counter(bytes / frames);
}

void BM_Wrapper(benchmark::State& state, Workload w) {
  const ScreenContent screen(kW, kH, talvo::codec::Chroma420);
  std::vector<uint8_t> yuv(screen.layout().Size());
  auto enc = talvo::codecs::NewEncoder("vp9", kW, kH, kKbps, kFps, kCpuUsed, false);
  if (!enc) {
    state.SkipWithError(enc.error().text().c_str());
    return;
  }
  // The count runs on from the warm-up into the timed loop, so the first timed picture follows the
  // last warm-up one without a jump in content.
  int frame = 0;
  for (; frame < kWarmup; ++frame) {
    screen.RenderInto(StateAt(w, screen, frame), yuv.data());
    (void)(*enc)->Encode(yuv, false, kDurMs);
  }
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    screen.RenderInto(StateAt(w, screen, frame++), yuv.data());
    state.ResumeTiming();
    auto out = (*enc)->Encode(yuv, false, kDurMs);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      break;
    }
    bytes += static_cast<double>(out->data.size());
  }
  Report(state, bytes);
}

// Same steps as BM_Wrapper, with the same pictures and warm-up, so that the two results can be
// compared.
void BM_DirectLibvpx(benchmark::State& state, Workload w) {
  const ScreenContent screen(kW, kH, talvo::codec::Chroma420);
  std::vector<uint8_t> yuv(screen.layout().Size());
  DirectVpx enc;
  if (!enc.ok()) {
    state.SkipWithError("vpx_codec_enc_init");
    return;
  }
  int frame = 0;
  for (; frame < kWarmup; ++frame) {
    screen.RenderInto(StateAt(w, screen, frame), yuv.data());
    enc.Encode(yuv.data());
  }
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    screen.RenderInto(StateAt(w, screen, frame++), yuv.data());
    state.ResumeTiming();
    const long n = enc.Encode(yuv.data());
    // 0 is a valid size; a negative value alone means failure, and leaving the loop keeps it out
    // of the byte sum.
    if (n < 0) {
      state.SkipWithError("vpx_codec_encode");
      break;
    }
    bytes += static_cast<double>(n);
  }
  Report(state, bytes);
}

// Both encoders take the same pictures in turns (alternating which goes
// first), so that a changing load on the machine affects both alike; the
// counters give each one's wall time per frame and the wrapper's overhead.
void BM_Paired(benchmark::State& state, Workload w) {
  using Clock = std::chrono::steady_clock;
  const ScreenContent screen(kW, kH, talvo::codec::Chroma420);
  std::vector<uint8_t> yuv(screen.layout().Size());
  auto enc = talvo::codecs::NewEncoder("vp9", kW, kH, kKbps, kFps, kCpuUsed, false);
  DirectVpx direct;
  if (!enc || !direct.ok()) {
    state.SkipWithError("encoder");
    return;
  }
  int frame = 0;
  // Both encoders see the same warm-up pictures, so they enter the loop with equal histories.
  for (; frame < kWarmup; ++frame) {
    screen.RenderInto(StateAt(w, screen, frame), yuv.data());
    (void)(*enc)->Encode(yuv, false, kDurMs);
    direct.Encode(yuv.data());
  }
  Clock::duration wrapperTime{}, directTime{};
  for (auto _ : state) {
    // Drawn before either clock reading, so it needs no PauseTiming.
    screen.RenderInto(StateAt(w, screen, frame), yuv.data());
    Clock::duration tw{}, td{};
    for (int turn = 0; turn < 2; ++turn) {
      // On even frames the wrapper goes first, on odd ones libvpx. The first timed frame is 5, so
      // libvpx starts; over 240 frames each leads 120 times.
      const bool wrapperTurn = (turn == 0) == (frame % 2 == 0);
      const auto t0 = Clock::now();
      const bool ok = wrapperTurn ? (*enc)->Encode(yuv, false, kDurMs).has_value()
                                  : direct.Encode(yuv.data()) >= 0;
      (wrapperTurn ? tw : td) += Clock::now() - t0;
      if (!ok) state.SkipWithError("encode");
    }
    wrapperTime += tw;
    directTime += td;
    // The time the benchmark itself reports is the sum of both encodes; the split is in the
    // counters.
    state.SetIterationTime(std::chrono::duration<double>(tw + td).count());
    ++frame;
  }
  const double frames = static_cast<double>(state.iterations());
  const double wms = std::chrono::duration<double, std::milli>(wrapperTime).count() / frames;
  const double dms = std::chrono::duration<double, std::milli>(directTime).count() / frames;
  state.counters["wrapper_ms"] = wms;
  state.counters["direct_ms"] = dms;
  // Relative to libvpx alone: 10.5 ms against 10 ms gives 5. Noise can make it negative.
  state.counters["overhead_pct"] = 100.0 * (wms - dms) / dms;
}

BENCHMARK_CAPTURE(BM_Wrapper, typing, Workload::kTyping)
    ->Iterations(kFrames)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirectLibvpx, typing, Workload::kTyping)
    ->Iterations(kFrames)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Wrapper, scrolling, Workload::kScrolling)
    ->Iterations(kFrames)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DirectLibvpx, scrolling, Workload::kScrolling)
    ->Iterations(kFrames)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// UseManualTime makes the benchmark take the values from SetIterationTime, which leaves the
// drawing out.
BENCHMARK_CAPTURE(BM_Paired, typing, Workload::kTyping)
    ->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paired, scrolling, Workload::kScrolling)
    ->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
