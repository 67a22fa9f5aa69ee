// Waiting in real time for something another task or process brings about.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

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

// `eventually` with the time-out and polling interval that the waits of one
// file share (tasks that answer within milliseconds are asked more often than
// a program's window):
//   constexpr testsupport::Waits Eventually{5s, 2ms};
//   ASSERT_TRUE(Eventually([&] { return done.load(); }));
//   EXPECT_FALSE(Eventually([&] { return gone.load(); }, 300ms));
struct Waits {
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds poll;

  template <class P>
  bool operator()(P pred) const {
    return eventually(std::move(pred), timeout, poll);
  }
  template <class P>
  bool operator()(P pred, std::chrono::milliseconds within) const {
    return eventually(std::move(pred), within, poll);
  }
  template <class P>
  bool operator()(P pred, std::chrono::milliseconds within, std::chrono::milliseconds every) const {
    return eventually(std::move(pred), within, every);
  }
};

}  // namespace talvo::testsupport
