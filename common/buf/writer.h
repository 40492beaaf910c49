#pragma once

// Writers: buffers written to byte streams, buffering in front of a writer, and small sinks.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <utility>

#include "common/buf/io.h"

namespace quarl::buf {

// Writes all of `src`, looping on short writes; returns the first error.
boost::asio::awaitable<Error> WriteAllBytes(ByteWriter& w, std::span<const std::byte> src);

// Writes each non-empty buffer with one write call and releases it (empty ones are only
// released); stops at the first error and returns the buffers not yet written with it.
boost::asio::awaitable<std::pair<MultiBuffer, Error>> WriteMultiBuffer(ByteWriter& w,
                                                                       MultiBuffer mb);

// A buffer writer that hands each non-empty buffer to the byte stream in a write of its own (so a
// packet stream sends one datagram per buffer).
class SequentialWriter : public Writer {
 public:
  explicit SequentialWriter(std::shared_ptr<ByteWriter> w) : w_(std::move(w)) {}
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;

 private:
  std::shared_ptr<ByteWriter> w_;
};

// A buffer writer over `w`: `w` itself when it already writes buffers, else a SequentialWriter.
std::shared_ptr<Writer> NewWriter(std::shared_ptr<ByteWriter> w);

// A buffer and byte writer over another writer. While buffering (the start state) writes gather in
// one pooled buffer that is written on only when full; SetBuffered(false) writes out what is held
// and passes later writes straight through.
//
// One strand drives it, and one operation at a time: a write, flush or close that started while
// another is suspended in the inner writer would reorder bytes or lose the held buffer, so it holds
// no lock and a debug check (common/errors/check.h) catches such an overlap instead.
class BufferedWriter : public Writer, public ByteWriter, public UnwrapWriter {
 public:
  explicit BufferedWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}

  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  // Writes out what is held (one write) and, with false, turns buffering off; returns that write's
  // error.
  boost::asio::awaitable<Error> SetBuffered(bool buffered);
  boost::asio::awaitable<Error> Flush();
  // Flushes, then ends the inner writer's writing side.
  boost::asio::awaitable<Error> CloseWrite() override;

  bool IsBuffered() const noexcept { return buffered_; }
  Writer* AsWriter() override { return this; }
  UnwrapWriter* AsUnwrapWriter() override { return this; }
  Unwrap OkayToUnwrapWriter() override;
  Writer* InnerWriter() override { return w_.get(); }

 private:
  // Marks the writer in use for one public operation and checks that none was under way.
  class InUse {
   public:
    explicit InUse(std::atomic<bool>& flag) noexcept;
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    std::atomic<bool>* flag_;  // null when another operation owned it
  };

  boost::asio::awaitable<Result<size_t>> WriteBytes(std::span<const std::byte> src);
  boost::asio::awaitable<Error> FlushHeld();

  std::shared_ptr<Writer> w_;
  bool buffered_ = true;
  Buffer held_;
  std::atomic<bool> in_use_{false};
};

// A buffer writer that puts a 2-byte big-endian length in front of every non-empty buffer (in its
// headroom), drops empty ones and writes the rest in one call.
class MultiLengthPacketWriter : public Writer {
 public:
  explicit MultiLengthPacketWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { return w_->CloseWrite(); }

 private:
  std::shared_ptr<Writer> w_;
};

// A writer that releases and drops everything.
class NoOpWriter : public Writer {
 public:
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    mb.Release();
    co_return Error();
  }
  // Reads exactly n bytes from `r` and discards them.
  boost::asio::awaitable<Error> ReadFullFrom(ByteReader& r, int64_t n);
};

}  // namespace quarl::buf
