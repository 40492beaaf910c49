#include "common/buf/buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "common/buf/io.h"
#include "common/bytespool/bytespool.h"
#include "common/bytespool/counters.h"

namespace quarl::buf {

namespace {

void CountNew() { bytespool::detail::Add(bytespool::detail::kBuffersLive, 1); }
void CountRelease() { bytespool::detail::Add(bytespool::detail::kBuffersLive, -1); }

}  // namespace

int64_t LiveCount() noexcept { return bytespool::detail::Sum(bytespool::detail::kBuffersLive); }

const Error& ErrUnexpectedEof() {
  static const Error e = errors::New("unexpected EOF");
  return e;
}

Buffer::Buffer(std::byte* data, int32_t cap, int32_t start, Kind kind) noexcept
    : data_(data), start_(start), end_(start), cap_(cap), kind_(kind) {
  CountNew();
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    Release();
    data_ = o.data_;
    on_release_ = o.on_release_;
    start_ = o.start_;
    end_ = o.end_;
    cap_ = o.cap_;
    kind_ = o.kind_;
    o.data_ = nullptr;
    o.on_release_ = nullptr;
    o.start_ = o.end_ = o.cap_ = 0;
    o.kind_ = Kind::kNull;
  }
  return *this;
}

Buffer Buffer::New() {
  auto block = bytespool::Alloc(kSize);
  return Buffer(block.data(), kSize, kHeadroom, Kind::kPool);
}

Buffer Buffer::NewForMinWritable(int32_t n) {
  if (n <= kWritable) return New();
  auto block = bytespool::Alloc(size_t(n) + kHeadroom);
  // The class may be larger than asked for; the room behind the end is all of it.
  return Buffer(block.data(), int32_t(block.size()), kHeadroom, Kind::kBytesPool);
}

Buffer Buffer::FromBytes(std::span<std::byte> bytes, std::function<void()> on_release) {
  // An empty borrowed buffer still needs a data pointer to be non-null; it has no room.
  static std::byte empty;
  Buffer b(bytes.data() ? bytes.data() : &empty, int32_t(bytes.size()), 0, Kind::kBorrowed);
  b.end_ = int32_t(bytes.size());
  if (on_release) b.on_release_ = new std::function<void()>(std::move(on_release));
  return b;
}

void Buffer::ReleaseBlock() noexcept {
  switch (kind_) {
    case Kind::kPool:
      bytespool::Free({data_, size_t(kSize)});
      break;
    case Kind::kBytesPool:
      bytespool::Free({data_, size_t(cap_)});
      break;
    case Kind::kBorrowed:
      if (on_release_) {
        auto* fn = on_release_;
        on_release_ = nullptr;
        (*fn)();
        delete fn;
      }
      break;
    case Kind::kNull:
      break;
  }
  data_ = nullptr;
  start_ = end_ = cap_ = 0;
  kind_ = Kind::kNull;
  CountRelease();
}

Buffer Buffer::Clone() const {
  if (data_ == nullptr) return Buffer();
  Buffer b = NewForMinWritable(Len());
  std::memcpy(b.data_ + b.end_, data_ + start_, size_t(Len()));
  b.end_ += Len();
  return b;
}

std::span<std::byte> Buffer::Extend(int32_t n) {
  if (n < 0 || n > cap_ - end_) {
    throw std::out_of_range(
        fmt::format("buffer: extend {} beyond {} bytes of room", n, cap_ - end_));
  }
  std::span<std::byte> s(data_ + end_, size_t(n));
  end_ += n;
  return s;
}

void Buffer::Advance(int32_t n) {
  if (n < 0 || n > Len()) {
    throw std::out_of_range(fmt::format("buffer: advance {} beyond {} bytes", n, Len()));
  }
  start_ += n;
}

void Buffer::Truncate(int32_t n) {
  if (n < 0 || n > Len()) {
    throw std::out_of_range(fmt::format("buffer: truncate to {} of {} bytes", n, Len()));
  }
  end_ = start_ + n;
}

std::span<std::byte> Buffer::RetreatStart(int32_t n) {
  if (n < 0) throw std::out_of_range("buffer: negative retreat");
  if (data_ == nullptr) *this = New();
  if (n > start_) {
    // Too little headroom: move the bytes into a larger block with fresh headroom in front.
    const int32_t len = Len();
    const int32_t tail = cap_ - end_;
    auto block = bytespool::Alloc(size_t(kHeadroom) + size_t(n) + size_t(len) + size_t(tail));
    Buffer b(block.data(), int32_t(block.size()), kHeadroom + n, Kind::kBytesPool);
    std::memcpy(b.data_ + b.start_, data_ + start_, size_t(len));
    b.end_ = b.start_ + len;
    *this = std::move(b);
  }
  start_ -= n;
  return {data_ + start_, size_t(n)};
}

void Buffer::Clear() noexcept {
  if (kind_ == Kind::kBorrowed || kind_ == Kind::kNull) {
    start_ = end_ = 0;
  } else {
    start_ = end_ = std::min(kHeadroom, cap_);
  }
}

size_t Buffer::Write(std::span<const std::byte> src) noexcept {
  size_t n = std::min(src.size(), size_t(cap_ - end_));
  if (n) std::memcpy(data_ + end_, src.data(), n);
  end_ += int32_t(n);
  return n;
}

size_t Buffer::Read(std::span<std::byte> dst) noexcept {
  size_t n = std::min(dst.size(), size_t(Len()));
  if (n) std::memcpy(dst.data(), data_ + start_, n);
  start_ += int32_t(n);
  if (start_ == end_) Clear();
  return n;
}

boost::asio::awaitable<Result<int32_t>> Buffer::ReadFullFrom(ByteReader& r, int32_t n) {
  if (n < 0 || n > cap_ - end_) co_return Err(errors::New(fmt::format("out of bound: {}", n)));
  int32_t got = 0;
  while (got < n) {
    auto res = co_await r.Read(std::span<std::byte>(data_ + end_, size_t(n - got)));
    if (!res) {
      Error e = res.error();
      if (got > 0 && e == errors::Eof()) e = ErrUnexpectedEof();
      co_return Err(e);
    }
    end_ += int32_t(*res);
    got += int32_t(*res);
  }
  co_return got;
}

}  // namespace quarl::buf
