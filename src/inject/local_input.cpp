/*
 * Keeps one process-wide time of the last local input, which any thread may write and read without
 * a lock. It is stored as a plain nanosecond count and turned back into a time point for callers.
 */
#include "inject/local_input.h"

#include <atomic>
#include <chrono>

#include "inject/inject.h"

namespace talvo::inject {

namespace internal {
namespace {
std::atomic<int64_t> lastLocalInputNano{0};
}  // namespace

void NoteLocalInput() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  lastLocalInputNano.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                           std::memory_order_relaxed);
}

int64_t LastLocalInputNano() { return lastLocalInputNano.load(std::memory_order_relaxed); }
}  // namespace internal

std::chrono::system_clock::time_point LastLocalInput() {
  int64_t ns = internal::LastLocalInputNano();
  // With nothing noted yet the result is the default time point, which callers can compare
  // against.
  if (ns == 0) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace talvo::inject
