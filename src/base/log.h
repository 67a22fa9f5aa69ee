// The process-wide logger: "YYYY/MM/DD HH:MM:SS text" lines, local time.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace talvo::base {

// Writes one line (a line break is added when the text has none).
void LogLine(std::string_view text);

template <class... A>
void Logf(std::string_view fmt, const A&... args) {
  LogLine(Sprintf(fmt, args...));
}

// Logs the line, hands it to the fatal notice when one is set, and ends the
// process with exit code 1.
[[noreturn]] void FatalLine(std::string_view text);

// What tells the user about a fatal line before the process ends (a message
// box where there is no console); set once at start.
void SetFatalNotice(std::function<void(std::string_view)> notice);

template <class... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... args) {
  FatalLine(Sprintf(fmt, args...));
}

// Sends the log to `f` (standard error by default). The file stays the caller's.
// A console there shows the lines' characters whatever its code page.
void SetLogFile(std::FILE* f);

// Sends every complete line (with its time prefix and line break) to `sink`
// instead of a file; an empty function returns to the file.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace talvo::base
