// Lines that arrive from other tasks (log lines, what handlers saw), with
// waiting for them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace talvo::testsupport {

class Record {
 public:
  void Add(std::string s) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  // Waits until `n` items contain `part`.
  bool WaitFor(const std::string& part, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(part) >= n; });
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    return countLocked(part);
  }
  // Every item, one a line.
  std::string All() {
    std::lock_guard lock(mu_);
    std::string s;
    for (auto& i : items_) s += i + "\n";
    return s;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  int countLocked(const std::string& part) {
    return static_cast<int>(
        std::count_if(items_.begin(), items_.end(), [&](const std::string& i) { return i.find(part) != std::string::npos; }));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

}  // namespace talvo::testsupport
