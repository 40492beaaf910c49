/*
 * Packets enter a ring of slots through Emplace, are found by subtracting the first number, and
 * leave through Remove or RemoveUpTo. CleanUp then drops absent slots from the front, so a ring
 * that is not empty starts with a present one. Emplace and LastPacket rely on this: a present
 * count of zero means an empty ring.
 */
#pragma once

// Records indexed by packet number: slot k holds packet FirstPacket() + k. Packets enter in
// ascending order only; the gaps between them are slots marked absent, so every lookup is index
// arithmetic.

#include <functional>
#include <optional>

#include "hysteria/core/bbr/ring_buffer.h"
#include "transport/congestion/controller.h"

namespace quarl::bbr {

using congestion::PacketNumber;

template <class T>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(size_t capacity) { entries_.Init(capacity); }

  bool Emplace(PacketNumber n, const T& entry) {
    if (n == -1) return false;
    if (present_ == 0) {
      entries_.PushBack({true, entry});
      present_ = 1;
      first_ = n;
      return true;
    }
    if (n <= LastPacket()) return false;
    // Each skipped number costs a slot: after 5, entering 10 first pushes four absent ones for 6
    // to 9.
    for (PacketNumber gap = LastPacket() + 1; gap < n; ++gap) entries_.PushBack({});
    entries_.PushBack({true, entry});
    ++present_;
    return true;
  }

  // The pointer aims into the ring's storage, so an Emplace that makes the ring grow invalidates
  // it.
  T* GetEntry(PacketNumber n) {
    if (n == -1 || entries_.Empty() || first_ == -1 || n < first_) return nullptr;
    size_t index = static_cast<size_t>(n - first_);
    if (index >= entries_.Len()) return nullptr;
    Wrapper& w = entries_.Offset(index);
    return w.present ? &w.entry : nullptr;
  }

  bool Remove(PacketNumber n, const std::function<void(const T&)>& f = {}) {
    T* entry = GetEntry(n);
    if (entry == nullptr) return false;
    if (f) f(*entry);
    // A slot emptied behind the front stays as a gap. While other entries remain, LastPacket still
    // counts it and its number cannot enter again.
    entries_.Offset(static_cast<size_t>(n - first_)).present = false;
    --present_;
    if (n == first_) CleanUp();
    return true;
  }

  // Packet n itself is kept.
  void RemoveUpTo(PacketNumber n) {
    while (!entries_.Empty() && first_ != -1 && first_ < n) {
      if (entries_.Front().present) --present_;
      entries_.PopFront();
      ++first_;
    }
    CleanUp();
  }

  bool IsEmpty() const { return present_ == 0; }
  size_t NumberOfPresentEntries() const { return present_; }
  PacketNumber FirstPacket() const { return first_; }
  PacketNumber LastPacket() const {
    if (present_ == 0) return -1;
    return first_ + static_cast<PacketNumber>(entries_.Len()) - 1;
  }
  size_t EntrySlotsUsed() const { return entries_.Len(); }

 private:
  struct Wrapper {
    bool present = false;
    T entry{};
  };

  void CleanUp() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++first_;
    }
    if (entries_.Empty()) first_ = -1;
  }

  RingBuffer<Wrapper> entries_;
  size_t present_ = 0;
  PacketNumber first_ = -1;
};

}  // namespace quarl::bbr
