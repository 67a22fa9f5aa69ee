// The process's resident memory, for tests that bound what a hostile input
// can make it hold (Linux; elsewhere nothing is measured).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace talvo::testsupport {

// The "VmRSS" (now) or "VmHWM" (peak) line of /proc/self/status in bytes.
inline std::optional<int64_t> procStatusBytes(const std::string& key) {
#ifdef __linux__
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key + ":")) continue;
    return std::stoll(line.substr(key.size() + 1)) * 1024;  // "…:   1234 kB"
  }
#else
  (void)key;
#endif
  return std::nullopt;
}

// Resident memory now and its peak since the last ResetPeak.
inline std::optional<int64_t> ResidentBytes() { return procStatusBytes("VmRSS"); }
inline std::optional<int64_t> PeakResidentBytes() { return procStatusBytes("VmHWM"); }

// Starts the peak afresh from the current resident size; false where the
// system cannot.
inline bool ResetPeak() {
#ifdef __linux__
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
#else
  return false;
#endif
}

// Measures how far `run` takes the resident memory above where it was
// before: nullopt where that cannot be measured.
template <class F>
std::optional<int64_t> PeakGrowth(F&& run) {
  if (!ResetPeak()) {
    run();
    return std::nullopt;
  }
  auto rest = ResidentBytes();
  run();
  auto peak = PeakResidentBytes();
  if (!rest || !peak) return std::nullopt;
  return *peak - *rest;
}

}  // namespace talvo::testsupport
