// A bounded first-in first-out queue shared between tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace talvo::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `v` unless the queue is full or closed; never waits.
  bool TryPush(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when the queue is closed or `st` is stopped first.
  bool Push(T v, std::stop_token st = {}) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, st, [&] { return closed_ || q_.size() < cap_; })) return false;
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  std::optional<T> TryPop() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return v;
  }

  // Waits for an element; nullopt when `st` is stopped, or the queue is closed and empty.
  std::optional<T> Pop(std::stop_token st = {}) {
    std::optional<T> v;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, st, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return v;
  }

  // As Pop, giving up after `d`.
  template <class Rep, class Per>
  std::optional<T> PopFor(std::chrono::duration<Rep, Per> d, std::stop_token st = {}) {
    std::optional<T> v;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, st, d, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return v;
  }

  // Wakes every waiter; later pushes fail, pops drain what is left.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace talvo::base
