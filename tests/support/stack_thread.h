// The WebRTC stack's signalling thread in miniature: tasks run one after
// another on a thread of their own, and RunAndWait waits for one as the
// stack's blocking call does, up to a limit past which the wait counts as a
// deadlock. Hold keeps the thread busy, as a long callback would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace talvo::testsupport {

class StackThread {
 public:
  StackThread() : t_([this](std::stop_token st) { loop(st); }) {}
  ~StackThread() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
      t_.request_stop();  // under the lock: the loop cannot miss it
    }
    doneCv_.notify_all();
    cv_.notify_all();
  }
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;

  // False when fn had not run within the limit.
  bool RunAndWait(std::function<void()> fn, std::chrono::milliseconds limit) {
    auto done = std::make_shared<bool>(false);
    post([fn = std::move(fn), done, this] {
      fn();
      std::lock_guard l(mu_);
      *done = true;
      doneCv_.notify_all();
    });
    std::unique_lock lock(mu_);
    return doneCv_.wait_for(lock, limit, [&] { return *done; });
  }
  bool IsCurrent() const { return std::this_thread::get_id() == t_.get_id(); }

  // Keeps the thread busy until Free, or for `limit` at most.
  void Hold(std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(mu_);
      held_ = true;
    }
    post([this, limit] {
      std::unique_lock lock(mu_);
      holding_ = true;
      doneCv_.notify_all();
      doneCv_.wait_for(lock, limit, [&] { return !held_; });
      holding_ = false;
    });
    std::unique_lock lock(mu_);
    doneCv_.wait(lock, [&] { return holding_; });
  }
  void Free() {
    std::lock_guard lock(mu_);
    held_ = false;
    doneCv_.notify_all();
  }

 private:
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (tasks_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::deque<std::function<void()>> tasks_;
  bool held_ = false, holding_ = false;
  std::jthread t_;
};

}  // namespace talvo::testsupport
