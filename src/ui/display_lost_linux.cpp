// The X server's end: Xlib ends the process with exit() from every task whose
// connection finds it gone, and exit handlers run by two tasks at once crash.
#include "ui/game.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/log.h"

// Last: Xlib's macros (Status, Bool) would clash with our names.
#include <X11/Xlib.h>
#include <unistd.h>

namespace talvo::ui {
namespace {

std::atomic<bool> g_ending{false};

// The first task to find the server gone logs it and ends the process, exit
// handlers and all left out: they would run while the other tasks still use
// what they tear down. Any other task that finds it waits for that end.
int onDisplayLost(Display* d) {
  if (!g_ending.exchange(true)) {
    const char* name = d ? DisplayString(d) : nullptr;
    base::Logf("se perdió la conexión con el servidor X %s: el programa termina", name ? name : "");
    std::fflush(nullptr);
    _exit(1);
  }
  for (;;) pause();
}

}  // namespace

void EndProcessWhenTheDisplayGoes() {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler(onDisplayLost); });
}

}  // namespace talvo::ui
