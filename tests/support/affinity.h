// Test helper: narrows the CPUs the test may run on for one scope.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace talvo::testsupport {

// Limits the calling thread (on Windows the process) to the first `n` of the
// CPUs it may use now; the old mask comes back at the end of the scope.
// ok() is false when fewer than `n` CPUs are available or the system refused.
class ScopedAffinity {
 public:
  explicit ScopedAffinity(int n) {
#ifdef _WIN32
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &old_, &system)) return;
    DWORD_PTR narrowed = 0;
    int taken = 0;
    for (int cpu = 0; cpu < static_cast<int>(8 * sizeof(DWORD_PTR)) && taken < n; cpu++) {
      if (old_ & (DWORD_PTR{1} << cpu)) {
        narrowed |= DWORD_PTR{1} << cpu;
        taken++;
      }
    }
    ok_ = taken == n && SetProcessAffinityMask(GetCurrentProcess(), narrowed);
#else
    CPU_ZERO(&old_);
    if (sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; cpu++) {
      if (CPU_ISSET(cpu, &old_)) {
        CPU_SET(cpu, &narrowed);
        taken++;
      }
    }
    ok_ = taken == n && sched_setaffinity(0, sizeof narrowed, &narrowed) == 0;
#endif
  }
  ScopedAffinity(const ScopedAffinity&) = delete;
  ScopedAffinity& operator=(const ScopedAffinity&) = delete;
  ~ScopedAffinity() {
    if (!ok_) return;
#ifdef _WIN32
    SetProcessAffinityMask(GetCurrentProcess(), old_);
#else
    sched_setaffinity(0, sizeof old_, &old_);
#endif
  }

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
#ifdef _WIN32
  DWORD_PTR old_ = 0;
#else
  cpu_set_t old_;
#endif
};

}  // namespace talvo::testsupport
