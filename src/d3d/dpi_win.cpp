// Per-thread DPI awareness, through User32 loaded from the system directory.
#include <windows.h>

#include "base/format.h"
#include "base/path.h"
#include "d3d/duplication.h"

namespace talvo::d3d {
namespace {

template <class Fn>
Fn user32Proc(const char* name) {
  return base::SystemProc<Fn>("user32.dll", name);
}

}  // namespace

bool IsValidDpiAwarenessContext(intptr_t context) {
  // Looked up on the first call and kept for the process, a null result included. The `&::` picks
  // the Windows function, whose name this one shares.
  static const auto fn = user32Proc<decltype(&::IsValidDpiAwarenessContext)>("IsValidDpiAwarenessContext");
  return fn && fn(reinterpret_cast<DPI_AWARENESS_CONTEXT>(context));
}

base::Result<intptr_t> SetThreadDpiAwarenessContext(intptr_t context) {
  static const auto fn = user32Proc<decltype(&::SetThreadDpiAwarenessContext)>("SetThreadDpiAwarenessContext");
  if (!fn) return base::Fail("SetThreadDpiAwarenessContext: not found in user32.dll");
  // Clears any error left by an earlier call, so that the code read after a null result belongs to
  // this one. Null with the code still 0 is reported as an invalid argument.
  SetLastError(0);
  if (DPI_AWARENESS_CONTEXT prev = fn(reinterpret_cast<DPI_AWARENESS_CONTEXT>(context)))
    return reinterpret_cast<intptr_t>(prev);
  const DWORD err = GetLastError();
  if (err == 0) return base::Fail("invalid argument");
  return base::Fail(base::Sprintf("Windows error %d", static_cast<int>(err)));
}

}  // namespace talvo::d3d
