// The heap's release never holds up the timers of the real clock. A trim of
// glibc's heaps holds each heap's lock for as long as it takes to walk it
// (hundreds of milliseconds for a large one), and every allocation from that
// heap waits meanwhile. Here the C library's allocation calls of the whole
// process wait while the trim runs, and the trim lasts a second: a timer
// whose call needs the allocator to be handed out is late by that much. A
// process of its own, since it stands in for the process's allocator.
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/heap.h"

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {

std::atomic<bool> g_trimming{false};
thread_local bool t_trimmer = false;
constexpr auto kTrim = std::chrono::seconds(1);

// Waits, as an allocation from a heap being trimmed does.
void waitForTheTrim() {
  while (g_trimming.load() && !t_trimmer) {
    timespec ts{0, 1'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  waitForTheTrim();
  return __libc_malloc(n);
}
void free(void* p) {
  waitForTheTrim();
  __libc_free(p);
}
void* calloc(size_t n, size_t size) {
  waitForTheTrim();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  waitForTheTrim();
  return __libc_realloc(p, n);
}
// The trim: the heaps held for kTrim, then the C library's own trim.
int malloc_trim(size_t pad) {
  t_trimmer = true;
  g_trimming = true;
  std::this_thread::sleep_for(kTrim);
  g_trimming = false;
  t_trimmer = false;
  using Fn = int (*)(size_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "malloc_trim"));
  return real ? real(pad) : 0;
}
}
#endif

namespace talvo::base {
namespace {

using namespace std::chrono_literals;

TEST(HeapRelease, TimersFireOnTimeWhileTheHeapIsTrimmed) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "glibc's heaps only";
#else
  // A timer every 20 ms for three seconds, the trim coming in the middle.
  // The calls neither allocate nor free: they only note when they ran.
  constexpr int kTimers = 150;
  constexpr auto kStep = 20ms;
  std::array<std::atomic<int64_t>, kTimers> ran{};
  std::vector<Timer> timers;
  timers.reserve(kTimers);
  const auto start = std::chrono::steady_clock::now();
  ReleaseFreeHeapSoon();
  for (int i = 0; i < kTimers; i++)
    timers.push_back(SystemClock().AfterFunc(kStep * (i + 1), [&ran, i] {
      ran[i] = std::chrono::steady_clock::now().time_since_epoch().count();
    }));
  std::this_thread::sleep_for(kStep * kTimers + kTrim + 500ms);

  int late = 0;
  std::chrono::nanoseconds worst{0};
  for (int i = 0; i < kTimers; i++) {
    ASSERT_NE(ran[i].load(), 0) << "timer " << i << " never ran";
    const auto due = start + kStep * (i + 1);
    const auto lateBy = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ran[i].load())) - due;
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(lateBy));
    late += lateBy > 400ms;  // a loaded machine's own lateness stays under half of it
  }
  EXPECT_EQ(late, 0) << "worst " << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
#endif
}

}  // namespace
}  // namespace talvo::base
