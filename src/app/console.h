// The console window that shows the log.
#pragma once

#include "base/error.h"

namespace talvo::app {

// Opens a console, or attaches to the parent's when the process has one, and
// sends standard output, standard error and the log to it.
base::Status attachConsole();

// At process start: releases a console whose window was created for this
// process alone (a start from the desktop); a console shared with a command
// prompt is kept.
void releaseOwnConsole();

}  // namespace talvo::app
