/*
 * Reads and sets the process's DPI awareness through Windows functions looked up by name at run
 * time, since older systems lack some of them. The setter asks the reader first and stops at 2;
 * otherwise it goes from the newest call to the oldest until one succeeds.
 */
#include <windows.h>

#include <shellscalingapi.h>

#include "app/dpi.h"
#include "base/path.h"

namespace talvo::app {
namespace {

// DPI_AWARENESS_CONTEXT values; per-monitor v2 is the one the manifest asks for.
const intptr_t kContextPerMonitorV2 = -4;
const intptr_t kContextPerMonitor = -3;

DPI_AWARENESS_CONTEXT context(intptr_t v) { return reinterpret_cast<DPI_AWARENESS_CONTEXT>(v); }

}  // namespace

int processDpiAwareness() {
  static const auto getThread = base::SystemProc<decltype(&::GetThreadDpiAwarenessContext)>(
      "user32.dll", "GetThreadDpiAwarenessContext");
  static const auto awareness = base::SystemProc<decltype(&::GetAwarenessFromDpiAwarenessContext)>(
      "user32.dll", "GetAwarenessFromDpiAwarenessContext");
  // Both are needed: one gives the calling thread's context, the other turns it into a number.
  if (getThread && awareness) return static_cast<int>(awareness(getThread()));
  static const auto getProcess =
      base::SystemProc<decltype(&::GetProcessDpiAwareness)>("shcore.dll", "GetProcessDpiAwareness");
  PROCESS_DPI_AWARENESS a{};
  // A null handle means the current process; this enum numbers its levels 0, 1, 2 as well, so the
  // cast needs no mapping.
  if (getProcess && getProcess(nullptr, &a) == S_OK) return static_cast<int>(a);
  return -1;
}

void declareDpiAwareness() {
  if (processDpiAwareness() == 2) return;  // the manifest did it
  static const auto setContext = base::SystemProc<decltype(&::SetProcessDpiAwarenessContext)>(
      "user32.dll", "SetProcessDpiAwarenessContext");
  // A system can have this call and still refuse v2, so plain per-monitor gets its own try.
  if (setContext && (setContext(context(kContextPerMonitorV2)) || setContext(context(kContextPerMonitor)))) return;
  static const auto setAwareness =
      base::SystemProc<decltype(&::SetProcessDpiAwareness)>("shcore.dll", "SetProcessDpiAwareness");
  if (setAwareness && setAwareness(PROCESS_PER_MONITOR_DPI_AWARE) == S_OK) return;
  static const auto setAware = base::SystemProc<decltype(&::SetProcessDPIAware)>("user32.dll", "SetProcessDPIAware");
  if (setAware) setAware();
}

}  // namespace talvo::app
