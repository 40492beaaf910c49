#pragma once

// MultiBuffer: an ordered list of Buffers, the unit in which every stream inside the core is read
// and written. It owns its buffers (move-only); destroying it releases them. A MultiBuffer handed
// to a writer belongs to the writer from then on, which releases every buffer, also on failure.

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/buf/buffer.h"

namespace quarl::buf {

class MultiBuffer {
 public:
  using Storage = boost::container::small_vector<Buffer, 4>;
  using iterator = Storage::iterator;
  using const_iterator = Storage::const_iterator;

  MultiBuffer() noexcept = default;
  explicit MultiBuffer(Buffer b) { buffers_.push_back(std::move(b)); }
  // A list of one buffer (most reads and writes) or none moves as that one handle: the
  // container's own move takes a general path (allocator checks, a copy loop, a clearing loop)
  // that costs several times as much. Either way the source is left empty.
  MultiBuffer(MultiBuffer&& o) noexcept {
    if (o.buffers_.size() > 1) {
      buffers_ = std::move(o.buffers_);
    } else if (!o.buffers_.empty()) {
      buffers_.emplace_back(std::move(o.buffers_.front()));
      o.buffers_.pop_back();
    }
  }
  MultiBuffer& operator=(MultiBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      if (o.buffers_.size() > 1) {
        buffers_ = std::move(o.buffers_);
      } else if (!o.buffers_.empty()) {
        buffers_.emplace_back(std::move(o.buffers_.front()));
        o.buffers_.pop_back();
      }
    }
    return *this;
  }
  MultiBuffer(const MultiBuffer&) = delete;
  MultiBuffer& operator=(const MultiBuffer&) = delete;
  ~MultiBuffer() = default;  // the buffers' destructors release them

  // The sum of the buffers' lengths (a null buffer counts 0).
  int32_t Len() const noexcept;
  // Whether no buffer holds a byte.
  bool IsEmpty() const noexcept;
  // The number of buffers (null and empty ones included).
  size_t Size() const noexcept { return buffers_.size(); }

  void PushBack(Buffer b) { buffers_.push_back(std::move(b)); }
  // Takes out the first buffer (null when there is none).
  Buffer PopFront();
  Buffer& Front() { return buffers_.front(); }
  Buffer& Back() { return buffers_.back(); }
  Buffer& operator[](size_t i) { return buffers_[i]; }
  const Buffer& operator[](size_t i) const { return buffers_[i]; }
  iterator begin() noexcept { return buffers_.begin(); }
  iterator end() noexcept { return buffers_.end(); }
  const_iterator begin() const noexcept { return buffers_.begin(); }
  const_iterator end() const noexcept { return buffers_.end(); }
  Storage& Buffers() noexcept { return buffers_; }

  // Releases every buffer; the list becomes empty.
  void Release() noexcept;
  // Copies the bytes, in order, into `dst` up to its length and returns the count; the buffers are
  // left as they were.
  size_t Copy(std::span<std::byte> dst) const noexcept;

 private:
  Storage buffers_;
};

// Releases every buffer of `mb` and leaves it empty.
inline void ReleaseMulti(MultiBuffer& mb) noexcept { mb.Release(); }

// Moves bytes from the front of `mb` into `dst` until it is full or the data ends, releasing each
// buffer it empties; returns the rest and the count.
std::pair<MultiBuffer, size_t> SplitBytes(MultiBuffer mb, std::span<std::byte> dst);

// Splits off a first part of at most n bytes: whole buffers while they fit; when the first buffer
// alone is longer than n, its first n bytes are copied into a new buffer and it is advanced.
// Returns (rest, first part).
std::pair<MultiBuffer, MultiBuffer> SplitSize(MultiBuffer mb, int32_t n);

// Takes the first buffer off: (rest, first buffer or null).
std::pair<MultiBuffer, Buffer> SplitFirst(MultiBuffer mb);

// Appends bytes, filling the last buffer first and then new pooled buffers.
MultiBuffer MergeBytes(MultiBuffer dst, std::span<const std::byte> src);

// Appends the buffers of `src` behind those of `dst`.
MultiBuffer MergeMulti(MultiBuffer dst, MultiBuffer src);

// Merges each buffer into the one before it while their combined length is at most kWritable,
// releasing the merged ones and keeping the order.
MultiBuffer Compact(MultiBuffer mb);

}  // namespace quarl::buf
