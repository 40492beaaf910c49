#pragma once

// A ring of at most `capacity` elements, oldest first. Once full, an addition overwrites the
// oldest element in constant time; that is what keeps the connection log and the statistics
// charts at a fixed size however long the core runs. Indexes count from the oldest element (0) to
// the newest (Length() - 1); a read outside that range gives none instead of failing, a write
// there does nothing.

#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::common {

template <class T>
class CircularBuffer {
 public:
  explicit CircularBuffer(size_t capacity, std::vector<T> initial = {}) : slots_(capacity) {
    // A longer list keeps its newest elements, as adding them one by one would.
    for (T& v : initial) Add(std::move(v));
  }

  size_t Capacity() const { return slots_.size(); }
  size_t Length() const { return length_; }
  bool Empty() const { return length_ == 0; }
  bool Full() const { return length_ == slots_.size(); }

  void Add(T value) {
    if (slots_.empty()) return;
    if (length_ < slots_.size()) {
      slots_[length_] = std::move(value);
      ++length_;
      return;
    }
    slots_[start_] = std::move(value);
    start_ = (start_ + 1) % slots_.size();
  }

  // Index 0 is the oldest element.
  const T* At(size_t i) const {
    if (i >= length_) return nullptr;
    return &*slots_[Slot(i)];
  }
  std::optional<T> Get(size_t i) const {
    if (const T* v = At(i)) return *v;
    return std::nullopt;
  }
  void Set(size_t i, T value) {
    if (i >= length_) return;
    slots_[Slot(i)] = std::move(value);
  }
  const T* Last() const { return length_ == 0 ? nullptr : At(length_ - 1); }

  void Clear() {
    start_ = 0;
    length_ = 0;
    for (auto& s : slots_) s.reset();
  }

  // From the newest to the oldest: the first index whose element equals `value`, else -1.
  long IndexOfBackwards(const T& value) const {
    for (size_t k = length_; k-- > 0;) {
      if (*slots_[Slot(k)] == value) return static_cast<long>(k);
    }
    return -1;
  }
  // From the newest to the oldest: the first index whose element passes `test`, else -1.
  long IndexOfBackwardsFunction(const std::function<bool(const T&)>& test) const {
    for (size_t k = length_; k-- > 0;) {
      const auto& slot = slots_[Slot(k)];
      if (slot && test(*slot)) return static_cast<long>(k);
    }
    return -1;
  }

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    Iterator(const CircularBuffer* b, size_t i) : b_(b), i_(i) {}
    reference operator*() const { return *b_->At(i_); }
    pointer operator->() const { return b_->At(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const CircularBuffer* b_;
    size_t i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, length_); }

 private:
  size_t Slot(size_t i) const { return (start_ + i) % slots_.size(); }

  std::vector<std::optional<T>> slots_;
  size_t start_ = 0;
  size_t length_ = 0;
};

}  // namespace corvane::common
