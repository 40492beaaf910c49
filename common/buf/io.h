#pragma once

// The stream interfaces of the core. Buffer streams (Reader, Writer, ReaderWriter and the deadline
// variant) move MultiBuffers; byte streams (ByteReader, ByteWriter, Conn) move bytes and exist for
// protocol code that parses headers and for the platform's connections. Optional abilities
// (deadlines, time-out reads, closing, unwrapping) are separate interfaces that callers probe with
// dynamic_cast, so one object can offer any mix of them.
//
// All operations run as coroutines; one object is driven from one strand at a time. Layers that
// wrap a stream own it through std::shared_ptr (one object often fills several roles: reader,
// writer and deadline setter of one connection); the copy helpers only borrow theirs.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>

#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"

namespace quarl::buf {

// ---- buffer streams ----

class Reader {
 public:
  virtual ~Reader() = default;
  // The next buffers of the stream; errors::Eof() once the stream has ended.
  virtual boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes ownership of `mb` and releases every buffer, also on failure.
  virtual boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) = 0;
  // Ends the writing side (a half close); writers without one do nothing.
  virtual boost::asio::awaitable<Error> CloseWrite() { co_return Error(); }
};

class ReaderWriter : public Reader, public Writer {
 public:
  boost::asio::awaitable<Error> CloseWrite() override = 0;
};

// A read deadline: a read blocked past it fails with ErrTimeout(); TimePoint{} clears it.
class ReadDeadliner {
 public:
  virtual ~ReadDeadliner() = default;
  virtual Error SetReadDeadline(clock::TimePoint t) = 0;
};

// A ReaderWriter that takes a read deadline (the same interface as i::DeadlineRW and buf::RWD).
class DdlReaderWriter : public ReaderWriter, public virtual ReadDeadliner {};

// A reader that can read once with a time-out of its own.
class TimeoutReader {
 public:
  virtual ~TimeoutReader() = default;
  virtual boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBufferTimeout(
      clock::Duration timeout) = 0;
};

// Something that can be closed (a reader, writer or connection).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// Layers that buffer data in front of an inner reader or writer and can hand it out once they no
// longer hold anything of their own. A caller that unwraps reads or writes the inner one directly
// from then on.
enum class Unwrap {
  kNow,     // nothing of its own is held: use the inner one now
  kNotYet,  // buffered data remains; ask again after it has been read or written
  kNever,   // the layer must stay in the path
};
class UnwrapReader {
 public:
  virtual ~UnwrapReader() = default;
  virtual Unwrap OkayToUnwrapReader() = 0;
  virtual Reader* InnerReader() = 0;
};
class UnwrapWriter {
 public:
  virtual ~UnwrapWriter() = default;
  virtual Unwrap OkayToUnwrapWriter() = 0;
  virtual Writer* InnerWriter() = 0;
};

// A layer that only watches what passes through it (counting bytes, noting activity). A relay that
// unwraps it reads and writes the stream beneath and tells it what its own reads and writes would
// have seen: each read's result, each chunk before it is written, the half close before it is
// made, and the bytes a kernel copy moved past it (read: on its reading side).
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void WatchRead(const Result<MultiBuffer>& r) = 0;
  virtual void WatchWrite(const MultiBuffer& mb) = 0;
  virtual void WatchCloseWrite() = 0;
  virtual void WatchPulled(int64_t n, bool read) = 0;
};

// Called by the copy helper with each chunk it moves, before the chunk is written.
class DataHandler {
 public:
  virtual ~DataHandler() = default;
  virtual void HandleData(const MultiBuffer& mb) = 0;
};

// ---- byte streams ----

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `dst` (unless it is empty) and returns the count; errors::Eof()
  // once the stream has ended.
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `src` (or fails) and returns the count.
  virtual boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) = 0;
};

// A byte stream connection.
class Conn : public ByteReader, public ByteWriter, public virtual ReadDeadliner, public Closer {
 public:
  // Ends the writing side; the peer reads the end of the stream.
  virtual boost::asio::awaitable<Error> CloseWrite() = 0;
  virtual Error SetWriteDeadline(clock::TimePoint t) = 0;
  Error SetDeadline(clock::TimePoint t) {
    Error e = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return e ? e : w;
  }
};

// The platform's deadline error, text "i/o timeout".
const Error& ErrTimeout();
// Whether `err` is or wraps a deadline time-out.
bool IsTimeout(const Error& err);

}  // namespace quarl::buf
