/*
 * Sums stage times, sizes and quantisers of frames in atomics and turns them into one log line of
 * per-frame averages. report takes a sum with exchange(0), which reads and clears it in one step,
 * so what another task adds to it meanwhile stays for the next period. The rates are only loaded,
 * so they last until the next setRates.
 */
#include "share/perf_stats.h"

#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/log.h"

namespace talvo::share {

bool PerfEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("TALVO_PERF");
    return v && *v;
  }();
  return on;
}

void perfStats::add(ns capture, ns scale, ns yuv, ns encode, ns send, int q, int64_t bytes) {
  capNs_ += capture.count();
  scaleNs_ += scale.count();
  yuvNs_ += yuv.count();
  encNs_ += encode.count();
  sendNs_ += send.count();
  frames_ += 1;
  bytes_ += bytes;
  // The frame already counts for times and size; qN_ counts apart, so quantisers -1, 0 and 9
  // average 9 / 2 = 4.
  if (q < 0) return;
  qSum_ += q;
  qN_ += 1;
  int64_t max = qMax_.load();
  // A failed exchange reloads max, so the loop also ends once another task has stored a q as high.
  while (q > max && !qMax_.compare_exchange_weak(max, q)) {
  }
}

void perfStats::setRates(int64_t estKbps, int64_t sentKbps) {
  estKbps_ = estKbps;
  sentKbps_ = sentKbps;
}

void perfStats::report(std::string_view label) {
  const int64_t n = frames_.exchange(0);
  // n divides the sums below, so zero has to leave here.
  if (n == 0) return;
  const auto avgMs = [n](std::atomic<int64_t>& sum) {
    return static_cast<double>(sum.exchange(0)) / static_cast<double>(n) / 1e6;
  };
  const double cap = avgMs(capNs_), scale = avgMs(scaleNs_), yuv = avgMs(yuvNs_), enc = avgMs(encNs_),
               send = avgMs(sendNs_);
  const std::string stages = base::Sprintf(
      "captura %.2f ms, escala %.2f ms, yuv %.2f ms, encode %.2f ms, envío %.2f ms", cap, scale, yuv, enc, send);
  const int64_t kb = bytes_.exchange(0) / n / 1024;
  std::string quant;
  if (const int64_t qn = qN_.exchange(0); qn > 0) {
    const int64_t sum = qSum_.exchange(0), max = qMax_.exchange(0);
    quant = base::Sprintf(", q medio %d (máx %d)", sum / qn, max);
  }
  std::string rates;
  if (const int64_t est = estKbps_.load(); est > 0)
    rates = base::Sprintf(", est %d kbps, enviado %d kbps", est, sentKbps_.load());
  base::Logf("perf emisor %s: %d frames, %s, %d KB/frame%s%s", label, n, stages, kb, quant, rates);
}

}  // namespace talvo::share
