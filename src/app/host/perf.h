// The receiver's performance report: process-wide counters of decoded and
// presented pictures, summed up in one log line every 5 s while TALVO_PERF
// is set and pictures are decoded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"

namespace talvo::app::host {

extern std::atomic<int64_t> perfDecoded, perfPresented, perfDecodeNs, perfConvertNs;

// True when TALVO_PERF was set to a non-empty value at start.
bool perfEnabled();
void setPerfEnabled(bool on);  // for tests

// One decode that produced a picture; `presented` when it was converted and shown.
void perfAdd(std::chrono::nanoseconds decode, std::chrono::nanoseconds convert, bool presented);

// Takes and resets the counters: the report line of the period, or none
// when nothing was decoded in it.
std::optional<std::string> perfReportLine();

// Logs the report every 5 s until the task is stopped; an empty task
// unless perfEnabled.
std::jthread startPerfReport(base::Clock& clock);

}  // namespace talvo::app::host
