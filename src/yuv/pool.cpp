/*
 * Recycles byte buffers across threads: Take leases one out and put returns it, with the free list
 * guarded by a mutex.
 */
#include "yuv/pool.h"

namespace talvo::yuv {

bytePool sharpenPool;
bytePool argbPool;

bytePool::Lease bytePool::Take(size_t n) {
  list l;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      l = std::move(free_.back());
      free_.pop_back();
    }
  }
  // Reused buffers may be larger than n and keep old contents.
  if (l.capacity < n) {
    l.bytes = std::make_unique_for_overwrite<uint8_t[]>(n);
    l.capacity = n;
  }
  return Lease(this, std::move(l));
}

size_t bytePool::Idle() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

void bytePool::put(list l) {
  if (!l.bytes) return;
  std::lock_guard lock(mu_);
  free_.push_back(std::move(l));
}

}  // namespace talvo::yuv
