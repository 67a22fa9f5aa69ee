// Cancellation: a context is a std::stop_source; tasks watch its token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace talvo::base {

// Waits `d`, or less when `st` is stopped first. Returns true when stopped.
template <class Rep, class Per>
bool SleepFor(std::stop_token st, std::chrono::duration<Rep, Per> d) {
  if (st.stop_requested()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, st, d, [] { return false; }), st.stop_requested();
}

// A context of its own that also ends when its parent ends.
class ChildContext {
 public:
  explicit ChildContext(std::stop_token parent)
      : cb_(std::in_place, std::move(parent), Canceller{&src_}) {}
  ChildContext(const ChildContext&) = delete;
  ChildContext& operator=(const ChildContext&) = delete;

  std::stop_token token() const { return src_.get_token(); }
  std::stop_source& source() { return src_; }
  void Cancel() { src_.request_stop(); }
  bool done() const { return src_.stop_requested(); }

 private:
  struct Canceller {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };
  std::stop_source src_;
  std::optional<std::stop_callback<Canceller>> cb_;
};

}  // namespace talvo::base
