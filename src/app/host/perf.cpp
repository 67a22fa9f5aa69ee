/*
 * Gathers timings from perfAdd in process-wide atomic counters, which perfReportLine empties into
 * one text line per period. The thread from startPerfReport asks for that line on a 5 s beat and
 * logs it. One switch, first read from the environment, gates both the adding and the start of the
 * thread.
 */
#include "app/host/perf.h"

#include <cstdlib>

#include "base/format.h"
#include "base/log.h"

namespace talvo::app::host {

std::atomic<int64_t> perfDecoded{0}, perfPresented{0}, perfDecodeNs{0}, perfConvertNs{0};

namespace {
std::atomic<bool>& enabled() {
  static std::atomic<bool> on = [] {
    const char* v = std::getenv("TALVO_PERF");
    // Only emptiness counts, so TALVO_PERF=0 switches the report on too.
    return v && *v;
  }();
  return on;
}
}  // namespace

bool perfEnabled() { return enabled().load(); }
void setPerfEnabled(bool on) { enabled().store(on); }

void perfAdd(std::chrono::nanoseconds decode, std::chrono::nanoseconds convert, bool presented) {
  if (!perfEnabled()) return;
  perfDecodeNs.fetch_add(decode.count());
  perfDecoded.fetch_add(1);
  if (!presented) return;
  perfConvertNs.fetch_add(convert.count());
  perfPresented.fetch_add(1);
}

std::optional<std::string> perfReportLine() {
  const int64_t decoded = perfDecoded.exchange(0);
  const int64_t presented = perfPresented.exchange(0);
  const int64_t decNs = perfDecodeNs.exchange(0);
  const int64_t convNs = perfConvertNs.exchange(0);
  if (decoded == 0) return std::nullopt;
  // Averaged over presented pictures alone: 240000000 ns over 120 of them gives 2.00 ms.
  const double convMs = presented > 0 ? static_cast<double>(convNs) / static_cast<double>(presented) / 1e6 : 0.0;
  return base::Sprintf("perf receptor: %d frames/5s (%.1f fps), decode %.2f ms, convertidos %d, conversión %.2f ms",
                       decoded, static_cast<double>(decoded) / 5.0,
                       static_cast<double>(decNs) / static_cast<double>(decoded) / 1e6, presented, convMs);
}

std::jthread startPerfReport(base::Clock& clock) {
  if (!perfEnabled()) return {};
  return std::jthread([&clock](std::stop_token st) {
    using namespace std::chrono_literals;
    // Each deadline follows from the last one, so a wake 0.2 s late leaves 4.8 s to the next. The
    // clock must outlive the thread.
    auto next = clock.Now() + 5s;
    while (!clock.SleepFor(st, next - clock.Now())) {
      next += 5s;
      if (auto line = perfReportLine()) base::LogLine(*line);
    }
  });
}

}  // namespace talvo::app::host
