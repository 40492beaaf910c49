#pragma once

// A byte reader over fixed bytes that hands out at most `step` bytes a read and then the end of the
// stream, so that fuzzers and tests cut a stream at every place a reader must cope with.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/buf/io.h"
#include "common/errors/errors.h"

namespace quarl::testutil {

class SteppedReader : public buf::ByteReader {
 public:
  // The bytes must outlive the reader.
  SteppedReader(const uint8_t* data, size_t size, size_t step)
      : data_(data), size_(size), step_(step == 0 ? 1 : step) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (pos_ == size_) co_return Err(errors::Eof());
    const size_t n = std::min({dst.size(), step_, size_ - pos_});
    std::memcpy(dst.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }
  // How many bytes the reader has handed out.
  size_t Pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace quarl::testutil
