/*
 * Counts the set bits of the process affinity mask, or falls back to the hardware thread count
 * when there is no usable mask.
 */
#include <windows.h>

#include <bit>
#include <thread>

#include "base/cpus.h"

namespace talvo::base {

int UsableCPUs() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return std::popcount(static_cast<unsigned long long>(process));
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace talvo::base
