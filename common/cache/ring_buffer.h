#pragma once

// A ring of fixed capacity that keeps the newest items, overwriting the oldest when full.

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

namespace quarl::cache {

template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : items_(capacity) {}
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Stores the item; when the ring is full the oldest item is overwritten. A ring of capacity 0
  // keeps nothing.
  void Add(T item) {
    std::unique_lock lock(mu_);
    if (items_.empty()) return;
    items_[write_] = std::move(item);
    write_ = (write_ + 1) % items_.size();
    if (count_ == items_.size()) {
      read_ = (read_ + 1) % items_.size();
    } else {
      ++count_;
    }
  }

  // Moves up to dst.size() of the oldest items, in order, into dst; returns how many (0 when
  // empty).
  size_t Read(std::span<T> dst) {
    std::unique_lock lock(mu_);
    size_t n = std::min(dst.size(), count_);
    for (size_t i = 0; i < n; ++i) {
      dst[i] = std::exchange(items_[read_], T{});
      read_ = (read_ + 1) % items_.size();
    }
    count_ -= n;
    return n;
  }

  // Drops every item.
  void Clear() {
    std::unique_lock lock(mu_);
    for (auto& it : items_) it = T{};
    read_ = write_ = count_ = 0;
  }

  size_t Len() const {
    std::shared_lock lock(mu_);
    return count_;
  }
  size_t Capacity() const noexcept { return items_.size(); }

 private:
  mutable std::shared_mutex mu_;
  std::vector<T> items_;
  size_t read_ = 0;
  size_t write_ = 0;
  size_t count_ = 0;
};

}  // namespace quarl::cache
