// The process's DPI awareness.
#pragma once

namespace talvo::app {

// At process start, before any window or system metric: makes the process
// per-monitor DPI aware where the executable's manifest has not done so
// already (an older system, or one that ignores the manifest), trying
// per-monitor v2, then per-monitor, then system awareness. Nothing on Linux.
void declareDpiAwareness();

// Windows: the process's awareness as DPI_AWARENESS (0 unaware, 1 system,
// 2 per-monitor); -1 where the system cannot tell. Linux: -1.
int processDpiAwareness();

}  // namespace talvo::app
