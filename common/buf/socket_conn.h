#pragma once

// Stream sockets (TCP and Unix) as the core's streams: one object is both a byte connection (Conn)
// and a buffer reader-writer with a read deadline (DdlReaderWriter). A buffer read takes up to
// kMaxReadBuffers pooled buffers in one vectored read (after a read of small data, one buffer
// first) and, when that read fills them all, the rest of kMaxReadBatch in one more; buffer writes
// are gathered into one vectored write; deadlines run on clock::Timer.
//
// The socket is non-blocking: every read and write is first tried at once, and only a socket that
// is not ready is awaited (readiness, then the attempt again). Data that is already there thus
// costs no queued completion and no hand-over to another I/O thread, and a connection waiting for
// data holds no buffer.
//
// One SocketConn is driven from one strand: its reads, writes and deadline changes must not run at
// the same time on different threads (a read and a write may be pending together). It must outlive
// its pending operations.

#include "common/clock/timer.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "common/buf/io.h"

namespace quarl::buf {

namespace detail {
// The deadline of one direction, made when a deadline is first set; shared with timer handlers so
// that a late handler never touches a destroyed connection. Its timer is made when first armed.
struct OpDeadline : std::enable_shared_from_this<OpDeadline> {
  OpDeadline(const boost::asio::any_io_executor& io_ex, std::function<void()> cancel)
      : io_ex(io_ex), cancel_waits(std::move(cancel)) {}
  clock::TimePoint at{};
  std::unique_ptr<clock::Timer> timer;
  boost::asio::any_io_executor io_ex;  // the socket's, for the timer
  boost::asio::any_io_executor ex;     // the executor of the pending operation's coroutine
  std::function<void()> cancel_waits;  // wakes every wait on the socket
  uint64_t gen = 0;                    // bumped per operation, so stale timer handlers do nothing
  bool pending = false;
  bool fired = false;
  bool armed = false;

  void Arm();
  void Disarm();
  // Sets the deadline; re-arms the timer of a pending operation.
  void Set(clock::TimePoint t);
};

// One direction of a connection: whether a wait is pending, and its deadline if one was ever set.
struct Direction {
  std::shared_ptr<OpDeadline> deadline;
  boost::asio::any_io_executor waiter;  // the executor of the pending operation's coroutine
  bool pending = false;
  unsigned ready_streak = 0;  // attempts in a row that found the socket ready
  bool Fired() const { return deadline && deadline->fired; }
};
}  // namespace detail

template <class Socket>
class SocketConn : public Conn, public DdlReaderWriter, public KernelSocket {
 public:
  explicit SocketConn(Socket socket);
  // What the code that made the socket knows of it already, so that the connection asks the
  // kernel for none of it again: set by a listener from what accept returned and the address it is
  // bound to, by a dialler from how it opened the socket.
  struct Known {
    // TCP_NODELAY is on: inherited from a listener that has it (Linux hands a listening socket's
    // options down to the sockets it accepts).
    bool no_delay = false;
    bool non_blocking = false;  // the descriptor was opened or accepted non-blocking
    // No other descriptor refers to the socket (it was accepted or opened, not duplicated or
    // handed in), so closing it takes it out of the loop's epoll without a call of its own.
    bool sole = false;
    std::optional<net::Destination> local;
    std::optional<net::Destination> remote;
  };
  SocketConn(Socket socket, Known known);
  ~SocketConn() override;

  // Conn
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  Error Close() override;
  Error SetWriteDeadline(clock::TimePoint t) override;

  // DdlReaderWriter
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;

  // Both: a half close (shutdown of the sending side), and the read deadline.
  boost::asio::awaitable<Error> CloseWrite() override;
  Error SetReadDeadline(clock::TimePoint t) override;

  // The ends, each asked of the kernel once (a closed socket's are empty and not kept).
  net::Destination LocalAddr() const override;
  net::Destination RemoteAddr() const override;
  // Its client is its peer, known without a read (a class made from this one that reads the
  // client from the stream answers again).
  std::optional<net::Destination> KnownClientAddr() override { return RemoteAddr(); }
  // The connection is its own kernel socket, for readers, writers and connections alike.
  KernelSocket* Kernel() override { return this; }
  // And its own buffer stream; a socket reads with deadlines, not with time-outs of its own (a
  // class made from this one that adds such a read answers again).
  Reader* AsReader() override { return this; }
  Writer* AsWriter() override { return this; }
  ReaderWriter* AsReaderWriter() override { return this; }
  TimeoutReader* AsTimeoutReader() override { return nullptr; }
  Closer* AsCloser() override { return this; }

  // KernelSocket
  int NativeHandle() override { return socket_.native_handle(); }
  SocketKind Kind() const override;
  boost::asio::awaitable<Error> WaitReadable() override;
  boost::asio::awaitable<Error> WaitWritable() override;

  Socket& socket() noexcept { return socket_; }

  // The pooled buffers the first vectored read of a ReadMultiBuffer fills (about 64 KiB of payload
  // in all), and the most buffers it takes in all (about 256 KiB): a first read that fills all of
  // its buffers leaves more behind as a rule, and the second read takes the rest of the batch at
  // once. A connection whose last read took less than one buffer splits the first read in two:
  // one buffer, and the rest of the round only when that one fills.
  static constexpr int kMaxReadBuffers = 8;
  static constexpr int kMaxReadBatch = 32;
  // What a read puts into each buffer: the room behind the data is kept for what a chunk stream
  // adds around a buffer it seals where it lies. A VMess chunk, the tightest of them, needs 82
  // bytes of it (its 2-byte size, 16-byte tag and up to 64 bytes of padding), so a read buffer is
  // one chunk sealed in place. Filled to the end, every buffer would be cut across two chunks,
  // each copied into a buffer of its own while sealed: the VMess client spent 10-15% more CPU per
  // byte on a bulk upload so. Of the 8050 bytes that leaves, a read takes 15 runs of 512 (7680):
  // libgcrypt's ChaCha20-Poly1305 seals and opens whole 512-byte runs in its fast loop and the
  // rest of a message on slower paths, so a chunk of whole runs cost it about 10% less per byte
  // (3.0 against 3.55 us for 7680 against 8050 bytes). In interleaved runs of a bulk VMess
  // upload the client took 2-6% less CPU per byte with ChaCha20 and the test server 6-7% less;
  // with AES-GCM, whose cost per byte does not depend on the cut, the 5% more chunks cost the
  // client 0-3% more.
  static constexpr int32_t kReadFill = 15 * 512;
  static_assert(kReadFill + 82 <= kWritable);

 private:
  // A wait for readiness is awaited inline by each operation rather than in a coroutine of its
  // own, whose frame an idle connection would hold for as long as it waits: BeginWait before the
  // wait, EndWait with its result after.
  enum class WaitEnd { kReady, kFailed, kWokenByOther };
  Error BeginWait(detail::Direction& dir);
  WaitEnd EndWait(detail::Direction& dir, const boost::system::error_code& ec, Error& err);
  // Closed or past the deadline: the error an operation returns before touching the socket.
  Error Precheck(const detail::Direction& dir);
  // An attempt that ended early gives the I/O thread to other work now and then, so that a flow
  // whose data never runs out does not keep its thread (and its other direction) to itself.
  bool ShouldYield(detail::Direction& dir);
  // One read of what is there into fresh pooled buffers.
  MultiBuffer ReadAvailable(boost::system::error_code& ec);
  // The buffers are the frame's own (a byte read or write hands its one buffer over and returns).
  template <class Buffers>
  boost::asio::awaitable<Result<size_t>> DoRead(Buffers bufs);
  // `R`: Result<size_t> (the count, all of the buffers) or Error. `held` owns the bytes, when the
  // caller hands them over, until they are written.
  template <class R, class Buffers>
  boost::asio::awaitable<R> DoWrite(Buffers bufs, MultiBuffer held = {});
  Error ErrorOf(const boost::system::error_code& ec, const detail::Direction& dir) const;
  Error SetDeadline(detail::Direction& dir, clock::TimePoint t);

  Socket socket_;
  detail::Direction rd_;
  detail::Direction wd_;
  bool closed_ = false;
  bool non_blocking_ = false;  // switched on in the constructor, or before the first operation
  // An error a later round of a read met after data, returned by the next read (0: none).
  int deferred_read_errno_ = 0;
  // The last read that found data took a whole buffer or more: the next starts with a full round.
  bool wide_reads_ = false;
  mutable std::optional<net::Destination> local_;
  mutable std::optional<net::Destination> remote_;
};

using TcpConn = SocketConn<boost::asio::ip::tcp::socket>;
using UnixConn = SocketConn<boost::asio::local::stream_protocol::socket>;

extern template class SocketConn<boost::asio::ip::tcp::socket>;
extern template class SocketConn<boost::asio::local::stream_protocol::socket>;

// The error a read or write of a closed connection returns ("use of closed network connection").
const Error& ErrNetClosing();

}  // namespace quarl::buf
