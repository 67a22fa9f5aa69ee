// Waiting in real time for something another task or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace talvo::testsupport {

// Whether `pred` holds within `timeout`, asked every `poll`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace talvo::testsupport
