#pragma once

// Buffer: the unit of storage every byte inside the core moves in. A Buffer is a move-only handle
// to a block (normally a pooled 8192-byte block) with a read start and an end inside it. A fresh
// buffer starts with start = end = kHeadroom so that protocol headers can be put in front of the
// payload without copying it. Whoever holds a Buffer last releases it (the destructor does too);
// releasing twice does nothing.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/errors/errors.h"

namespace quarl::buf {

class ByteReader;

inline constexpr int32_t kSize = 8192;
inline constexpr int32_t kHeadroom = 60;
// Room behind the end of a fresh pooled buffer.
inline constexpr int32_t kWritable = kSize - kHeadroom;

class Buffer {
 public:
  // The null buffer (holds no block; Len() is 0; Release does nothing).
  Buffer() noexcept = default;
  // Inline, as is the null check of Release: buffers are moved and dropped several times over
  // for every datagram, mostly as null handles.
  Buffer(Buffer&& o) noexcept
      : data_(o.data_),
        on_release_(o.on_release_),
        start_(o.start_),
        end_(o.end_),
        cap_(o.cap_),
        kind_(o.kind_) {
    o.data_ = nullptr;
    o.on_release_ = nullptr;
    o.start_ = o.end_ = o.cap_ = 0;
    o.kind_ = Kind::kNull;
  }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // A pooled 8192-byte buffer with start = end = kHeadroom.
  static Buffer New();
  // A buffer with at least n writable bytes behind its end: a pooled buffer when n <= kWritable,
  // else a byte-pool block of n + kHeadroom bytes; start = end = kHeadroom either way.
  static Buffer NewForMinWritable(int32_t n);
  // A buffer laid over bytes it does not own (start 0, end at their length). Releasing it gives
  // nothing to any pool; `on_release`, when given, runs once at release.
  static Buffer FromBytes(std::span<std::byte> bytes, std::function<void()> on_release = {});

  explicit operator bool() const noexcept { return data_ != nullptr; }
  bool IsNull() const noexcept { return data_ == nullptr; }

  // Gives the block back to where it came from, once; the handle becomes null.
  void Release() noexcept {
    if (data_ != nullptr) ReleaseBlock();
  }
  // A new pooled buffer holding a copy of the unread bytes behind fresh headroom.
  Buffer Clone() const;

  // The unread bytes, between start and end.
  std::span<std::byte> Bytes() noexcept { return {data_ + start_, size_t(end_ - start_)}; }
  std::span<const std::byte> Bytes() const noexcept {
    return {data_ + start_, size_t(end_ - start_)};
  }
  // The whole block, headroom included.
  std::span<std::byte> Block() noexcept { return {data_, size_t(cap_)}; }
  // The free room behind the end.
  std::span<std::byte> Writable() noexcept { return {data_ + end_, size_t(cap_ - end_)}; }

  int32_t Start() const noexcept { return start_; }
  int32_t End() const noexcept { return end_; }
  int32_t Cap() const noexcept { return cap_; }
  int32_t Len() const noexcept { return end_ - start_; }
  int32_t Available() const noexcept { return cap_ - end_; }
  bool IsEmpty() const noexcept { return end_ == start_; }
  bool IsFull() const noexcept { return end_ == cap_; }
  // Whether the block belongs to a pool (false for null and borrowed buffers).
  bool IsPooled() const noexcept { return kind_ == Kind::kPool || kind_ == Kind::kBytesPool; }

  // Grows the end by n and returns the new bytes for the caller to fill. n beyond Available() is a
  // programming error (std::out_of_range).
  std::span<std::byte> Extend(int32_t n);
  // Drops n leading bytes (n beyond Len() is a programming error).
  void Advance(int32_t n);
  // Keeps only the first n unread bytes (n beyond Len() is a programming error).
  void Truncate(int32_t n);
  // Moves the start back by n bytes and returns them, for a header put in front of the payload.
  // When the headroom is smaller than n the bytes move to a larger byte-pool block.
  std::span<std::byte> RetreatStart(int32_t n);
  // Empties the buffer: start = end = kHeadroom (0 for a borrowed buffer).
  void Clear() noexcept;

  // Appends as many of `src` as fit and returns the count.
  size_t Write(std::span<const std::byte> src) noexcept;
  // Copies unread bytes into `dst` and consumes them; an emptied buffer is cleared. Returns the
  // count.
  size_t Read(std::span<std::byte> dst) noexcept;
  // Reads exactly n bytes from `r` behind the end: "out of bound: %d" when they do not fit; a short
  // read returns the reader's error (an end of stream after some bytes becomes "unexpected EOF").
  boost::asio::awaitable<Result<int32_t>> ReadFullFrom(ByteReader& r, int32_t n);

 private:
  enum class Kind : uint8_t { kNull, kPool, kBytesPool, kBorrowed };
  Buffer(std::byte* data, int32_t cap, int32_t start, Kind kind) noexcept;
  void ReleaseBlock() noexcept;

  std::byte* data_ = nullptr;
  std::function<void()>* on_release_ = nullptr;  // borrowed buffers only
  int32_t start_ = 0;
  int32_t end_ = 0;
  int32_t cap_ = 0;
  Kind kind_ = Kind::kNull;
};

// Buffers handed out and not yet released (every kind), for tests that check nothing leaks.
int64_t LiveCount() noexcept;

// The error of a stream that ended in the middle of a unit ("unexpected EOF").
const Error& ErrUnexpectedEof();

}  // namespace quarl::buf
