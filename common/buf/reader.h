#pragma once

// Readers: byte streams read into buffers, buffers read as bytes, and the layers protocol code
// puts in front of a stream to parse headers without losing the bytes that follow.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

#include "common/buf/io.h"

namespace quarl::buf {

// Reads `r` to its end into pooled buffers of up to kWritable bytes. The end of the stream, also
// an unexpected one, is success; on another error it returns what it read together with the error.
boost::asio::awaitable<std::pair<MultiBuffer, Error>> ReadFrom(ByteReader& r);

// A MultiBuffer read as a byte stream: Read moves bytes from the front of the buffers (SplitBytes)
// and gives errors::Eof() once no buffer holds a byte; Close releases what is left.
class MultiBufferContainer : public ByteReader {
 public:
  MultiBufferContainer() = default;
  explicit MultiBufferContainer(MultiBuffer mb) : mb_(std::move(mb)) {}
  // The same without suspending.
  Result<size_t> ReadNow(std::span<std::byte> dst);
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    co_return ReadNow(dst);
  }
  size_t ReadHeld(std::span<std::byte> dst) override {
    if (dst.empty() || mb_.IsEmpty()) return 0;
    return *ReadNow(dst);
  }
  void Close() noexcept { mb_.Release(); }
  MultiBuffer& Mb() noexcept { return mb_; }

 private:
  MultiBuffer mb_;
};

// A buffer reader over a byte reader that fills one pooled buffer per read.
class SingleReader : public Reader {
 public:
  explicit SingleReader(std::shared_ptr<ByteReader> r) : r_(std::move(r)) {}
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<ByteReader> r_;
};

// A buffer reader over `r`: `r` itself when it already reads buffers, else a SingleReader.
std::shared_ptr<Reader> NewReader(std::shared_ptr<ByteReader> r);

// A byte and buffer reader over a buffer reader. What it holds (bytes read ahead, or left behind
// a parsed header) is handed out first, then the inner reader is read.
class BufferedReader : public Reader, public ByteReader, public UnwrapReader, public Closer {
 public:
  explicit BufferedReader(std::shared_ptr<Reader> r, MultiBuffer held = {})
      : r_(std::move(r)), held_(std::move(held)) {}

  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  size_t ReadHeld(std::span<std::byte> dst) override;
  // At most n bytes; the rest stays held.
  boost::asio::awaitable<Result<MultiBuffer>> ReadAtMost(int32_t n);
  // Exactly dst.size() bytes, or an error ("unexpected EOF" when the stream ends part-way).
  boost::asio::awaitable<Error> ReadFull(std::span<std::byte> dst);

  int32_t BufferedBytes() const noexcept { return held_.Len(); }
  Reader* AsReader() override { return this; }
  UnwrapReader* AsUnwrapReader() override { return this; }
  Unwrap OkayToUnwrapReader() override { return held_.IsEmpty() ? Unwrap::kNow : Unwrap::kNotYet; }
  Reader* InnerReader() override { return r_.get(); }
  // Drops what is held and closes the inner reader when it can be closed.
  Error Close() override;

 private:
  std::shared_ptr<Reader> r_;
  MultiBuffer held_;
};

// A byte reader that records every byte it returns until StopMemorize. It also reads buffers:
// once it stops recording, those reads go straight to the wrapped reader when that reads buffers
// itself (a socket then reads many buffers per call, and only once data is there), and a relay may
// unwrap it down to that reader.
class MemoryReader : public ByteReader, public Reader, public UnwrapReader {
 public:
  explicit MemoryReader(std::shared_ptr<ByteReader> r)
      : r_(std::move(r)), inner_(r_ ? r_->AsReader() : nullptr) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  // What the wrapped reader holds, recorded as a Read's bytes are.
  size_t ReadHeld(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;
  Reader* AsReader() override { return this; }
  // Not while recording: the record would miss what passes beneath.
  UnwrapReader* AsUnwrapReader() override { return this; }
  Unwrap OkayToUnwrapReader() override {
    if (memorize_) return Unwrap::kNotYet;
    return inner_ ? Unwrap::kNow : Unwrap::kNever;
  }
  Reader* InnerReader() override { return inner_; }
  // What was read so far while recording.
  const MultiBuffer& Record() const noexcept { return record_; }
  MultiBuffer TakeRecord() noexcept { return std::move(record_); }
  // Stops recording and releases the record.
  void StopMemorize() noexcept {
    memorize_ = false;
    record_.Release();
  }

 private:
  // A byte read while recording; a buffer read through one byte read of a fresh buffer.
  boost::asio::awaitable<Result<size_t>> ReadRecorded(std::span<std::byte> dst);
  boost::asio::awaitable<Result<MultiBuffer>> ReadIntoBuffer();

  std::shared_ptr<ByteReader> r_;
  Reader* inner_;  // r_ as a buffer reader, or null
  MultiBuffer record_;
  bool memorize_ = true;
};

// A buffer reader of a sized part of a BufferedReader: at most `size` bytes, then the end of the
// stream. Made with -1 it first reads a 2-byte big-endian length and takes that.
class SizedReader : public Reader {
 public:
  SizedReader(std::shared_ptr<BufferedReader> r, int64_t size) : r_(std::move(r)), left_(size) {}
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<BufferedReader> r_;
  int64_t left_;
};

// A buffer reader of length-prefixed packets: each read takes a 2-byte big-endian length n and then
// n bytes, returned as one buffer.
class LengthPacketReader : public Reader {
 public:
  explicit LengthPacketReader(std::shared_ptr<ByteReader> r) : r_(std::move(r)) {}
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<ByteReader> r_;
};

// Reads exactly dst.size() bytes from `r` ("unexpected EOF" when it ends part-way).
boost::asio::awaitable<Error> ReadFull(ByteReader& r, std::span<std::byte> dst);

}  // namespace quarl::buf
