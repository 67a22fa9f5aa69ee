// Scratch byte lists shared by all tasks, so that the per-picture copies of
// the conversions and of the sharpening filter are not allocated each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace talvo::yuv {

// A pool of byte lists; each list is handed to one caller at a time.
class bytePool {
 public:
  struct list {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
  };

  // A list taken from the pool, given back when the lease ends (also on early
  // exit).
  class Lease {
   public:
    Lease(bytePool* pool, list l) : pool_(pool), list_(std::move(l)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_->put(std::move(list_)); }

    uint8_t* data() const { return list_.bytes.get(); }
    size_t capacity() const { return list_.capacity; }

   private:
    bytePool* pool_;
    list list_;
  };

  // A list with room for n bytes: a pooled one, replaced by a new one of n
  // bytes when it is too small (an empty pool gives an empty list). The
  // contents are whatever the list last held.
  Lease Take(size_t n);

  // Lists waiting in the pool.
  size_t Idle() const;

 private:
  void put(list l);

  mutable std::mutex mu_;
  std::vector<list> free_;
};

// Copies of pictures for the sharpening filter.
extern bytePool sharpenPool;
// B,G,R,A intermediates of the 4:4:4 conversions.
extern bytePool argbPool;

}  // namespace talvo::yuv
