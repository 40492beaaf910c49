#pragma once

// The stream interfaces of the core. Buffer streams (Reader, Writer, ReaderWriter and the deadline
// variant) move MultiBuffers; byte streams (ByteReader, ByteWriter, Conn) move bytes and exist for
// protocol code that parses headers and for the platform's connections. Optional abilities
// (deadlines, time-out reads, closing, unwrapping) are separate interfaces that callers probe with
// dynamic_cast, so one object can offer any mix of them; the streams made for every flow answer the
// questions asked of every flow (a connection's buffer side, a reader's abilities) through
// accessors whose defaults make the cast. What every stream may stand on, a kernel
// socket, and what every connection has, the addresses of its ends, are asked directly instead, and
// so are the abilities a relay asks of every layer of every flow (unwrapping, watching): a sideways
// cast across these hierarchies walks the whole type graph each time.
//
// All operations run as coroutines; one object is driven from one strand at a time. Layers that
// wrap a stream own it through std::shared_ptr (one object often fills several roles: reader,
// writer and deadline setter of one connection); the copy helpers only borrow theirs.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::security {
class SecureConn;
}  // namespace quarl::security

namespace quarl::buf {

// ---- the kernel socket underneath ----

enum class SocketKind : uint8_t { kTcp, kUnix, kUdp };

// A kernel socket that a stream reads and writes directly, for the work only the kernel can do
// with it: splice(2) between two sockets, the original destination of a redirected connection.
// It belongs to the stream that hands it out and lives as long as that stream.
class KernelSocket {
 public:
  virtual int NativeHandle() = 0;
  virtual SocketKind Kind() const = 0;
  // Waits until the socket is readable (writable); the wait's failure, none when ready.
  virtual boost::asio::awaitable<Error> WaitReadable() = 0;
  virtual boost::asio::awaitable<Error> WaitWritable() = 0;

 protected:
  ~KernelSocket() = default;
};

class UnwrapReader;
class UnwrapWriter;
class Watcher;
class ReadDeadliner;
class TimeoutReader;
class Closer;

// ---- buffer streams ----

class Reader {
 public:
  virtual ~Reader() = default;
  // The next buffers of the stream; errors::Eof() once the stream has ended.
  virtual boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() = 0;
  // The kernel socket this reader reads directly, with nothing of its own in between; none for
  // every other reader (a layer that decrypts, parses or replays keeps itself in the path).
  virtual KernelSocket* Kernel() { return nullptr; }
  // This reader as a layer that can be unwrapped, or that watches; none unless it is one. A class
  // that implements UnwrapReader or Watcher must answer with itself: both declare the same
  // accessor pure, so a class that forgets it cannot be made.
  virtual UnwrapReader* AsUnwrapReader() { return nullptr; }
  virtual Watcher* AsWatcher() { return nullptr; }
  // The optional abilities of this reader, none for one it lacks. The defaults ask the type
  // graph (defined below); a stream made for every flow answers directly, for itself and for
  // every class that may derive from it.
  virtual ReadDeadliner* AsReadDeadliner();
  virtual TimeoutReader* AsTimeoutReader();
  virtual Closer* AsCloser();
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes ownership of `mb` and releases every buffer, also on failure.
  virtual boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) = 0;
  // Ends the writing side (a half close); writers without one do nothing.
  virtual boost::asio::awaitable<Error> CloseWrite() { co_return Error(); }
  // The kernel socket this writer writes directly; none for every other writer.
  virtual KernelSocket* Kernel() { return nullptr; }
  // As Reader's: this writer as a layer that can be unwrapped, or that watches.
  virtual UnwrapWriter* AsUnwrapWriter() { return nullptr; }
  virtual Watcher* AsWatcher() { return nullptr; }
  // As Reader's: this writer as something that can be closed.
  virtual Closer* AsCloser();
};

class ReaderWriter : public Reader, public Writer {
 public:
  boost::asio::awaitable<Error> CloseWrite() override = 0;
  // One answer for both sides.
  Closer* AsCloser() override;
};

// A read deadline: a read blocked past it fails with ErrTimeout(); TimePoint{} clears it.
class ReadDeadliner {
 public:
  virtual ~ReadDeadliner() = default;
  virtual Error SetReadDeadline(clock::TimePoint t) = 0;
};

// A ReaderWriter that takes a read deadline (the same interface as i::DeadlineRW and buf::RWD).
class DdlReaderWriter : public ReaderWriter, public virtual ReadDeadliner {
 public:
  ReadDeadliner* AsReadDeadliner() override { return this; }
};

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

inline ReadDeadliner* Reader::AsReadDeadliner() { return dynamic_cast<ReadDeadliner*>(this); }
inline TimeoutReader* Reader::AsTimeoutReader() { return dynamic_cast<TimeoutReader*>(this); }
inline Closer* Reader::AsCloser() { return dynamic_cast<Closer*>(this); }
inline Closer* Writer::AsCloser() { return dynamic_cast<Closer*>(this); }
inline Closer* ReaderWriter::AsCloser() { return dynamic_cast<Closer*>(this); }

// Layers that buffer data in front of an inner reader or writer and can hand it out once they no
// longer hold anything of their own. A caller that unwraps reads or writes the inner one directly
// from then on. The layer's reader (writer) must also return itself from AsUnwrapReader
// (AsUnwrapWriter): the one override serves both declarations.
enum class Unwrap {
  kNow,     // nothing of its own is held: use the inner one now
  kNotYet,  // buffered data remains; ask again after it has been read or written
  kNever,   // the layer must stay in the path
};
class UnwrapReader {
 public:
  virtual ~UnwrapReader() = default;
  virtual UnwrapReader* AsUnwrapReader() = 0;
  virtual Unwrap OkayToUnwrapReader() = 0;
  virtual Reader* InnerReader() = 0;
};
class UnwrapWriter {
 public:
  virtual ~UnwrapWriter() = default;
  virtual UnwrapWriter* AsUnwrapWriter() = 0;
  virtual Unwrap OkayToUnwrapWriter() = 0;
  virtual Writer* InnerWriter() = 0;
};

// The same questions of a reader layer or a writer layer, for walks written once for both sides.
inline UnwrapReader* UnwrapOf(Reader* r) { return r->AsUnwrapReader(); }
inline UnwrapWriter* UnwrapOf(Writer* w) { return w->AsUnwrapWriter(); }
inline Unwrap OkayToUnwrap(UnwrapReader* u) { return u->OkayToUnwrapReader(); }
inline Unwrap OkayToUnwrap(UnwrapWriter* u) { return u->OkayToUnwrapWriter(); }
inline Reader* InnerOf(UnwrapReader* u) { return u->InnerReader(); }
inline Writer* InnerOf(UnwrapWriter* u) { return u->InnerWriter(); }

// A layer that only watches what passes through it (counting bytes, noting activity). A relay that
// unwraps it reads and writes the stream beneath and tells it what its own reads and writes would
// have seen: each read's result, each chunk before it is written, the half close before it is
// made, and the bytes a kernel copy moved past it (read: on its reading side). A watching reader or
// writer returns itself from AsWatcher.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual Watcher* AsWatcher() = 0;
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
  // Takes into `dst` what the reader holds already, with no wait and no read of its source, as a
  // Read of those bytes would; returns the count, 0 when it holds none or does not keep bytes.
  // Lets a reader of small pieces (a protocol header) take them without a coroutine per piece.
  virtual size_t ReadHeld(std::span<std::byte> /*dst*/) { return 0; }
  // The same object as a buffer reader, when it is one too (a socket connection reads either
  // way); none otherwise. The default asks the type graph; a class made for every flow answers
  // directly.
  virtual Reader* AsReader() { return dynamic_cast<Reader*>(this); }
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `src` (or fails) and returns the count.
  virtual boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) = 0;
  // As ByteReader's: the same object as a buffer writer, when it is one too.
  virtual Writer* AsWriter() { return dynamic_cast<Writer*>(this); }
};

// A byte stream connection, with the addresses of its two ends.
//
// A kernel socket learns its addresses once, when first asked (no system call for a caller that
// never asks); a layer over another connection (TLS, a PROXY header, replayed bytes) reports its
// inner connection's unless it knows better; a datagram session of a shared socket reports the
// worker's port and its client. The local address's network says what kind of connection it is:
// TCP for a stream, UDP for a datagram session. Empty when unknown (test doubles, pipes).
class Conn : public ByteReader, public ByteWriter, public virtual ReadDeadliner, public Closer {
 public:
  virtual net::Destination LocalAddr() const { return {}; }
  virtual net::Destination RemoteAddr() const { return {}; }
  // The client the connection serves: its remote end, unless a layer carries the original
  // client's address at the start of the stream (a PROXY header), which this reads first. A bad
  // header gives the socket's own peer; the first read then reports the failure.
  virtual boost::asio::awaitable<net::Destination> ClientAddr();
  // The same client when it is known without reading, so that a caller need not enter a wait;
  // nothing when ClientAddr has to read first, or when the connection does not say (then
  // ClientAddr answers).
  virtual std::optional<net::Destination> KnownClientAddr() { return std::nullopt; }
  // The kernel socket the connection reads and writes directly; none when a layer of its own
  // stands in between (TLS records, a header, replayed bytes), so that splicing past it would
  // lose or garble data.
  virtual KernelSocket* Kernel() { return nullptr; }
  // The connection as a buffer reader-writer, when it is one (as AsReader).
  virtual ReaderWriter* AsReaderWriter() { return dynamic_cast<ReaderWriter*>(this); }
  // The security layer (TLS, REALITY) this connection is, with its handshake and the bytes it
  // holds; none for every other connection. A layer over one does not answer for it: what it
  // holds or adds would be lost to a caller that reads past it.
  virtual security::SecureConn* Secure() { return nullptr; }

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
