#pragma once

// Stream plumbing the chunk readers and writers share: a byte reader that reads ahead into a
// fixed buffer (so that a reader can tell how much has already arrived), and the argument types
// that accept either a buffer stream or a byte stream.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "common/buf/io.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"

namespace quarl::crypto {

// A byte reader over another one that reads ahead into a buffer of its own (from the byte pool).
class ByteBufferedReader : public buf::ByteReader, public buf::Closer {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit ByteBufferedReader(std::shared_ptr<buf::ByteReader> r, size_t size = kDefaultSize);
  ~ByteBufferedReader() override;
  ByteBufferedReader(const ByteBufferedReader&) = delete;
  ByteBufferedReader& operator=(const ByteBufferedReader&) = delete;

  // Hands out what is held first; a read larger than the buffer with nothing held goes straight
  // to the inner reader.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  // Bytes read ahead and not yet handed out.
  size_t Buffered() const noexcept { return end_ - start_; }
  // The size of the read-ahead buffer.
  size_t Size() const noexcept { return size_; }
  // Closes the inner reader when it can be closed.
  Error Close() override;

 private:
  std::shared_ptr<buf::ByteReader> r_;
  std::span<std::byte> block_;  // as the pool gave it, possibly longer than size_
  size_t size_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads until `dst` is full or the stream fails; returns the count and the error that stopped it
// ("unexpected EOF" for an end of stream after some bytes).
boost::asio::awaitable<std::pair<size_t, Error>> ReadFullCount(buf::ByteReader& r,
                                                               std::span<std::byte> dst);

// A reader argument: a buffer reader as it is, a byte reader through buf::NewReader.
class AnyReader {
 public:
  template <class T>
  AnyReader(std::shared_ptr<T> r) {  // NOLINT: implicit by design
    if constexpr (std::is_base_of_v<buf::Reader, T>) {
      r_ = std::move(r);
    } else {
      static_assert(std::is_base_of_v<buf::ByteReader, T>, "not a reader");
      r_ = buf::NewReader(std::move(r));
    }
  }
  // The reader itself when it is a BufferedReader, else a BufferedReader over it.
  std::shared_ptr<buf::BufferedReader> Buffered() &&;

 private:
  std::shared_ptr<buf::Reader> r_;
};

// A writer argument: a buffer writer as it is, a byte writer through buf::NewWriter.
class AnyWriter {
 public:
  template <class T>
  AnyWriter(std::shared_ptr<T> w) {  // NOLINT: implicit by design
    if constexpr (std::is_base_of_v<buf::Writer, T>) {
      w_ = std::move(w);
    } else {
      static_assert(std::is_base_of_v<buf::ByteWriter, T>, "not a writer");
      w_ = buf::NewWriter(std::move(w));
    }
  }
  std::shared_ptr<buf::Writer> Take() && { return std::move(w_); }

 private:
  std::shared_ptr<buf::Writer> w_;
};

}  // namespace quarl::crypto
