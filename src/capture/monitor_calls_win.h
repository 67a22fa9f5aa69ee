// The system calls that the display rectangles rest on, Windows only: tests
// replace them to show what Bounds gives when one of them fails.
#pragma once

#include <windows.h>

namespace talvo::capture::detail {

struct MonitorCalls {
  decltype(&::GetMonitorInfoW) getMonitorInfo = &::GetMonitorInfoW;
  decltype(&::EnumDisplaySettingsW) enumDisplaySettings = &::EnumDisplaySettingsW;
};

// The calls in use. A test sets them while nothing else asks for displays,
// and puts them back after.
MonitorCalls& monitorCalls();

}  // namespace talvo::capture::detail
