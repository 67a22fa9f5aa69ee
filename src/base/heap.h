// The process's heap as a whole.
#pragma once

#include <chrono>

namespace talvo::base {

// How long after the last ReleaseFreeHeapSoon the heap is trimmed.
inline constexpr std::chrono::seconds kHeapReleaseDelay{1};

// Hands the free memory of every heap of the C library (the main one and
// those of threads that came and went) back to the system, on a timer task
// kHeapReleaseDelay after the last call, so that a burst of calls trims once.
// The trim may take half a second on large heaps and holds each heap while
// it walks it; the other timers' calls go on meanwhile. Returns at once,
// from any thread. Call it where a large piece of work has just freed what
// it held. Does nothing where the C library keeps no such memory for us to
// release.
void ReleaseFreeHeapSoon();

}  // namespace talvo::base
