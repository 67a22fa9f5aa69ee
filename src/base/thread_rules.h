// The thread rule of src/THREADS.md as code: nothing waits for the WebRTC
// signalling thread from inside a callback of the stack on one of its other
// threads (decoding, encoding, worker, network), nor with one of our checked
// locks held. Our code marks the callbacks it runs in (StackCallbackScope)
// and its locks count themselves (Mutex); the helpers that wait for the
// signalling thread ask CheckMayWait first.
#pragma once

#include <mutex>

namespace talvo::base {

// Marks the current thread as running inside a callback of the stack for
// the scope's lifetime. Nests.
class StackCallbackScope {
 public:
  StackCallbackScope();
  ~StackCallbackScope();
  StackCallbackScope(const StackCallbackScope&) = delete;
  StackCallbackScope& operator=(const StackCallbackScope&) = delete;
};

// True inside a StackCallbackScope on this thread.
bool InStackCallback();

// Checked locks (Mutex) this thread holds now.
int LocksHeld();

// A std::mutex that counts itself among the locks its thread holds. Works
// with lock_guard, unique_lock and condition_variable_any.
class Mutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
};

// Called by a helper right before it waits for the signalling thread, with
// the name of the call that waits. Inside a stack callback or with a checked
// lock held the wait breaks the rule: the line "hilos: ..." is logged (once
// per call name) and, when the environment has TALVO_THREAD_RULES=fatal (every
// test does), the process aborts at once.
void CheckMayWait(const char* call);

}  // namespace talvo::base
