#pragma once

// A growable ring: pushing into a full one doubles its room, keeping the order; it never shrinks.
// Popping, or reading the front, back or an offset of an empty ring (or an offset past its
// length), is a caller's fault: it aborts rather than read garbage.

#include <cstdlib>
#include <vector>

namespace quarl::bbr {

template <class T>
class RingBuffer {
 public:
  void Init(size_t capacity) {
    ring_.assign(capacity, T{});
    head_ = tail_ = 0;
    full_ = false;
  }
  size_t Len() const {
    if (full_) return ring_.size();
    return tail_ >= head_ ? tail_ - head_ : tail_ + ring_.size() - head_;
  }
  size_t Capacity() const { return ring_.size(); }
  bool Empty() const { return !full_ && head_ == tail_; }
  void PushBack(T value) {
    if (full_ || ring_.empty()) Grow();
    ring_[tail_] = std::move(value);
    tail_ = (tail_ + 1) % ring_.size();
    full_ = tail_ == head_;
  }
  T PopFront() {
    Check(!Empty());
    full_ = false;
    T value = std::move(ring_[head_]);
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    return value;
  }
  T& Front() {
    Check(!Empty());
    return ring_[head_];
  }
  T& Back() {
    Check(!Empty());
    return ring_[(tail_ + ring_.size() - 1) % ring_.size()];
  }
  T& Offset(size_t i) {
    Check(i < Len());
    return ring_[(head_ + i) % ring_.size()];
  }
  const T& Offset(size_t i) const { return const_cast<RingBuffer*>(this)->Offset(i); }
  void Clear() {
    for (T& v : ring_) v = T{};
    head_ = tail_ = 0;
    full_ = false;
  }

 private:
  static void Check(bool ok) {
    if (!ok) std::abort();
  }
  void Grow() {
    size_t old = ring_.size();
    std::vector<T> grown(old == 0 ? 1 : old * 2);
    size_t n = 0;
    for (size_t i = head_; i < old; ++i) grown[n++] = std::move(ring_[i]);
    for (size_t i = 0; i < head_; ++i) grown[n++] = std::move(ring_[i]);
    ring_ = std::move(grown);
    head_ = 0;
    tail_ = old;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool full_ = false;
};

}  // namespace quarl::bbr
