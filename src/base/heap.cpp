#include "base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <mutex>

#include "base/clock.h"

namespace talvo::base {

#if defined(__GLIBC__)
namespace {

struct pendingRelease {
  std::mutex mu;
  Timer timer;  // the trim not yet made
};

pendingRelease& pending() {
  static pendingRelease* p = new pendingRelease;  // its timer may fire until the process ends
  return *p;
}

}  // namespace

void ReleaseFreeHeapSoon() {
  // glibc shrinks a heap only from its top, and only by more than the trim
  // threshold (which the window raises for its frames), so the heaps of
  // threads that came and went keep what they freed; the trim gives back
  // every free page of every heap.
  Timer next = SystemClock().AfterFunc(kHeapReleaseDelay, [] { malloc_trim(0); });
  pendingRelease& p = pending();
  std::lock_guard lock(p.mu);
  p.timer = std::move(next);  // stops the earlier one unless it already runs
}
#else
void ReleaseFreeHeapSoon() {}
#endif

}  // namespace talvo::base
