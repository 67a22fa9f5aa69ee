// Timing statistics of a host pipeline (on with TALVO_PERF): summed stage
// times, quantisers and sizes of the frames since the last report, logged as
// per-frame averages. Only atomic operations, so it may be fed and read from
// different tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace talvo::share {

// True when TALVO_PERF was set to a non-empty value at the first call.
bool PerfEnabled();

class perfStats {
 public:
  using ns = std::chrono::nanoseconds;

  // Adds one frame: its stage times, the encoder's quantiser (-1 when it
  // reports none) and its encoded size in bytes.
  void add(ns capture, ns scale, ns yuv, ns encode, ns send, int q, int64_t bytes);
  // The adaptation's last bandwidth estimate and measured send rate, in kbit/s;
  // kept across reports.
  void setRates(int64_t estKbps, int64_t sentKbps);
  // Logs "perf emisor <label>: ..." with the averages since the last report and
  // starts a new period; logs nothing when no frame was added.
  void report(std::string_view label);

 private:
  std::atomic<int64_t> capNs_{0}, scaleNs_{0}, yuvNs_{0}, encNs_{0}, sendNs_{0};
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> qSum_{0}, qN_{0}, qMax_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> estKbps_{0}, sentKbps_{0};
};

}  // namespace talvo::share
