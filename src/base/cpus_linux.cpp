/*
 * Counts the CPUs in the caller's affinity mask, and falls back to the hardware thread count, or
 * 1, when the mask cannot be read.
 */
#include <errno.h>
#include <sched.h>

#include <memory>
#include <thread>

#include "base/cpus.h"

namespace talvo::base {
namespace {

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

}  // namespace

int UsableCPUs() {
  // The set grows until the kernel's mask fits (machines beyond 1024 CPUs).
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(n));
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      int count = CPU_COUNT_S(size, set.get());
      return count > 0 ? count : 1;
    }
    // EINVAL means the set is too small for the kernel's mask; another error would not go away
    // with a larger one.
    if (errno != EINVAL) break;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace talvo::base
