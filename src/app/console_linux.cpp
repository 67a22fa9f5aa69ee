// Here the log always goes to standard error: there is no console to open.
#include "app/console.h"

#include <cstdio>

namespace talvo::app {

base::Status attachConsole() { return {}; }

void releaseOwnConsole() {}

std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void showUsage(std::string_view text, bool) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void tellFatal(std::string_view) {}

}  // namespace talvo::app
