/*
 * Writes timestamped log lines to a sink if one is set, else to a file or standard error, and ends
 * the process on fatal ones. All settings live in one Logger guarded by its mutex. The setters can
 * be called at any time, and each line uses the settings it finds when it takes the lock.
 */
#include "base/log.h"

#include <ctime>
#include <cstdlib>
#include <mutex>

#include "base/log_internal.h"

namespace talvo::base {
namespace {

struct Logger {
  std::mutex mu;
  std::FILE* file = nullptr;  // nullptr: standard error
  std::function<void(std::string_view)> sink;
  std::function<void(std::string_view)> fatalNotice;
};

Logger& logger() {
  static Logger* l = new Logger;  // lives until the very end, for late log lines
  return *l;
}

std::string prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  // Both variants fill the caller's tm, unlike plain localtime, whose shared buffer other threads
  // could overwrite.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line = prefix();
  line.append(text);
  // Text that already ends in a newline doesn't get a second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Logger& l = logger();
  std::function<void(std::string_view)> sink;
  std::FILE* f;
  {
    std::lock_guard lock(l.mu);
    // The sink is copied under the lock but called after it is released, so a sink that itself
    // logs or changes the settings doesn't deadlock on the non-recursive mutex. A replaced sink
    // may therefore still receive a line already under way.
    sink = l.sink;
    f = l.file ? l.file : stderr;
    if (!sink) {
      // Writing happens under the lock, so lines from different threads don't mix. The plain write
      // is used when WriteToConsole returns false.
      if (!internal::WriteToConsole(f, line)) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fflush(f);
      }
      return;
    }
  }
  sink(line);
}

void FatalLine(std::string_view text) {
  // The line is logged before the notice runs, so it is already delivered if the notice blocks.
  LogLine(text);
  std::function<void(std::string_view)> notice;
  {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    notice = l.fatalNotice;
  }
  if (notice) notice(text);
  std::exit(1);
}

void SetFatalNotice(std::function<void(std::string_view)> notice) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.fatalNotice = std::move(notice);
}

void SetLogFile(std::FILE* f) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  // The previous file isn't closed here, and nullptr switches back to standard error.
  l.file = f;
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  // An empty function removes the sink, and lines go to the file or standard error again.
  l.sink = std::move(sink);
}

}  // namespace talvo::base
