// The console window that shows the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvo::app {

// Opens a console, or attaches to the parent's when the process has one, and
// sends standard output, standard error and the log to it.
base::Status attachConsole();

// At process start: releases a console whose window was created for this
// process alone (a start from the desktop); a console shared with a command
// prompt is kept.
void releaseOwnConsole();

// The program's arguments, its own name first, as UTF-8: on Windows read as
// UTF-16 from the process's command line (the narrow argv is in the ANSI
// code page), elsewhere argv as it is.
std::vector<std::string> commandLine(int argc, char** argv);

// Shows the command line's usage (or its error, with `error`) to whoever
// started the program: on Linux on standard error; on Windows on the
// program's console, on the console of the process that started it when the
// program has none, and in a message box when neither exists.
void showUsage(std::string_view text, bool error);

// Tells the person at the machine that the start failed, with `text`, the
// fatal log line: on Windows, where the program usually has no console, in
// a message box that waits for them; on Linux nothing more than that line on
// standard error.
void tellFatal(std::string_view text);

}  // namespace talvo::app
