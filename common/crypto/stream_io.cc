/*
 * Implements read-ahead over a byte stream, a read-until-full loop, and the conversion to a
 * buffered reader. The unread bytes of the read-ahead block lie between `start_` and `end_`, and
 * the inner reader is asked for more only when that range is empty.
 */
#include "common/crypto/stream_io.h"

#include <algorithm>
#include <cstring>

#include "common/bytespool/bytespool.h"

namespace quarl::crypto {

ByteBufferedReader::ByteBufferedReader(std::shared_ptr<buf::ByteReader> r, size_t size)
    : r_(std::move(r)), block_(bytespool::Alloc(size)), size_(size) {}

ByteBufferedReader::~ByteBufferedReader() { bytespool::Free(block_); }

boost::asio::awaitable<Result<size_t>> ByteBufferedReader::Read(std::span<std::byte> dst) {
  if (dst.empty()) co_return size_t(0);
  if (start_ == end_) {
    start_ = end_ = 0;
    // A read that would fill the whole buffer gains nothing from it.
    if (dst.size() >= size_) co_return co_await r_->Read(dst);
    // Limited to `size_` because the pool's block may be longer. If 100 bytes arrive and the
    // caller wants 18, 82 stay held for later calls.
    auto res = co_await r_->Read(block_.first(size_));
    if (!res) co_return res;
    end_ = std::min(*res, size_);
    if (end_ == 0) co_return size_t(0);
  }
  const size_t n = std::min(dst.size(), end_ - start_);
  std::memcpy(dst.data(), block_.data() + start_, n);
  start_ += n;
  co_return n;
}

Error ByteBufferedReader::Close() {
  if (auto* c = dynamic_cast<buf::Closer*>(r_.get())) return c->Close();
  return Error();
}

boost::asio::awaitable<std::pair<size_t, Error>> ReadFullCount(buf::ByteReader& r,
                                                               std::span<std::byte> dst) {
  size_t got = 0;
  while (got < dst.size()) {
    auto res = co_await r.Read(dst.subspan(got));
    if (!res) {
      // An end of stream before the first byte stays a plain EOF, so callers can tell a clean end
      // from a truncated read.
      if (got > 0 && res.error() == errors::Eof())
        co_return std::pair{got, buf::ErrUnexpectedEof()};
      co_return std::pair{got, res.error()};
    }
    got += *res;
  }
  co_return std::pair{got, Error()};
}

std::shared_ptr<buf::BufferedReader> AnyReader::Buffered() && {
  // Reusing the existing object keeps whatever it has already buffered in the stream.
  if (auto b = std::dynamic_pointer_cast<buf::BufferedReader>(r_)) return b;
  return std::make_shared<buf::BufferedReader>(std::move(r_));
}

}  // namespace quarl::crypto
