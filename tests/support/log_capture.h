// The program's log lines, caught for a test while the capture lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace talvo::testsupport {

// Takes the log's sink for its lifetime (one capture at a time) and keeps
// every line written meanwhile, from any task. A line is read without its
// date and time ("YYYY/MM/DD HH:MM:SS ") and its final line end.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& l : lines_) out.push_back(bare(l));
    return out;
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> Take() {
    std::vector<std::string> out = Lines();
    Clear();
    return out;
  }
  // How many lines contain `part`.
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return bare(l).find(part) != std::string::npos;
    }));
  }
  // Whether one line is exactly `line`.
  bool Has(std::string_view line) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return bare(l) == line; });
  }
  // Everything written so far, as the log has it: dates, times and line ends.
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static std::string bare(std::string_view line) {
    constexpr size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
    line.remove_prefix(std::min(kStamp, line.size()));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return std::string(line);
  }

  std::mutex mu_;
  std::vector<std::string> lines_;  // as written
};

}  // namespace talvo::testsupport
