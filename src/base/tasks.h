// A set of tasks of one owner, each joined soon after it ends: Spawn first
// joins those that are done, so an owner that lives as long as the process
// keeps no ended threads (nor their stacks and handles) around.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/thread_rules.h"

namespace talvo::base {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { JoinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts fn() or fn(stop_token) as a task of its own.
  template <class F>
  void Spawn(F&& fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    reapLocked();
    tasks_.push_back({std::jthread([fn = std::forward<F>(fn), done](std::stop_token st) mutable {
                        if constexpr (std::is_invocable_v<F&, std::stop_token>)
                          fn(st);
                        else
                          fn();
                        done->store(true);
                      }),
                      done});
  }

  // Asks every task to stop and waits for each (never from one of them).
  void JoinAll() {
    std::vector<task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();
  }

  // Tasks not yet joined (tests).
  size_t Size() {
    std::lock_guard lock(mu_);
    reapLocked();
    return tasks_.size();
  }

 private:
  struct task {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;  // set as the task's last act
  };
  // Joins the tasks that have ended; `done` is their last act, so this does
  // not wait.
  void reapLocked() {
    std::erase_if(tasks_, [](const task& t) { return t.done->load(); });
  }

  base::Mutex mu_;
  std::vector<task> tasks_;
};

}  // namespace talvo::base
