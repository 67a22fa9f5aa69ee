// The program after its first start-up steps: every long-lived object built
// in its fixed order, the handlers joined, the background tasks, the window
// and the tray, the game loop and the shutdown.
#pragma once

#include "app/startup.h"

namespace talvo::app::assembly {

// Runs the program to its end; returns the process's exit code.
int Run(Startup& s);

}  // namespace talvo::app::assembly
