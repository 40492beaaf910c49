#include "proxy/socks/handshake_bytes.h"

#include <algorithm>

#include "common/buf/reader.h"

namespace quarl::socks {

std::span<std::byte> HandshakeBytes::ReadInto(std::span<std::byte> room,
                                              size_t missing) const noexcept {
  if (ahead_ == ReadAhead::kNone) return room.first(std::min(room.size(), missing));
  return room;
}

boost::asio::awaitable<Error> HandshakeBytes::Fill(size_t n, size_t from) {
  if (b_.IsNull()) b_ = buf::Buffer::New();
  while (!Has(n)) {
    const size_t missing = n - Ready().size();
    std::span<std::byte> room = b_.Writable();
    if (room.size() < missing) co_return errors::New("handshake too long");
    auto r = co_await in_.Read(ReadInto(room, missing));
    if (!r) {
      if (r.error() == errors::Eof() && Ready().size() > from) co_return buf::ErrUnexpectedEof();
      co_return r.error();
    }
    b_.Extend(int32_t(*r));
  }
  co_return Error();
}

boost::asio::awaitable<Result<size_t>> HandshakeBytes::Read(std::span<std::byte> dst) {
  if (dst.empty()) co_return size_t(0);
  if (Ready().empty()) {
    if (b_.IsNull()) b_ = buf::Buffer::New();
    std::span<std::byte> room = b_.Writable();
    if (room.empty()) {
      auto r = co_await in_.Read(dst);
      if (r && *r > 0) beyond_ = buf::MergeBytes(std::move(beyond_), dst.first(*r));
      co_return r;
    }
    auto r = co_await in_.Read(ReadInto(room, dst.size()));
    if (!r) co_return Err(r.error());
    b_.Extend(int32_t(*r));
  }
  co_return ReadHeld(dst);
}

size_t HandshakeBytes::ReadHeld(std::span<std::byte> dst) {
  std::span<const std::byte> ready = Ready();
  const size_t n = std::min(ready.size(), dst.size());
  std::copy_n(ready.begin(), n, dst.begin());
  Consume(n);
  return n;
}

buf::MultiBuffer HandshakeBytes::TakeRecord() {
  buf::MultiBuffer out;
  if (!b_.IsEmpty()) out.PushBack(std::move(b_));
  b_.Release();
  pos_ = 0;
  for (buf::Buffer& b : beyond_.Buffers()) out.PushBack(std::move(b));
  beyond_ = buf::MultiBuffer();
  return out;
}

buf::MultiBuffer HandshakeBytes::TakeRest() {
  if (!Has(1)) {
    b_.Release();
    pos_ = 0;
    return {};
  }
  b_.Advance(int32_t(pos_));
  pos_ = 0;
  return buf::MultiBuffer(std::move(b_));
}

}  // namespace quarl::socks
