#pragma once

// Stream sockets (TCP and Unix) as the core's streams: one object is both a byte connection (Conn)
// and a buffer reader-writer with a read deadline (DdlReaderWriter). Reads fill one pooled buffer
// each; buffer writes are gathered into one vectored write; deadlines run on clock::Timer.
//
// One SocketConn is driven from one strand: its reads, writes and deadline changes must not run at
// the same time on different threads (a read and a write may be pending together). It must outlive
// its pending operations.

#include "common/clock/timer.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>

#include "common/buf/io.h"

namespace quarl::buf {

namespace detail {
// The deadline of one direction; shared with timer handlers so that a late handler never touches
// a destroyed connection.
struct OpDeadline : std::enable_shared_from_this<OpDeadline> {
  explicit OpDeadline(const boost::asio::any_io_executor& ex) : timer(ex) {}
  clock::TimePoint at{};
  clock::Timer timer;
  boost::asio::cancellation_signal signal;
  boost::asio::any_io_executor ex;  // the executor of the pending operation's coroutine
  uint64_t gen = 0;                 // bumped per operation, so stale timer handlers do nothing
  bool pending = false;
  bool fired = false;
  bool armed = false;

  void Arm();
  // Sets the deadline; re-arms the timer of a pending operation.
  void Set(clock::TimePoint t);
};
}  // namespace detail

template <class Socket>
class SocketConn : public Conn, public DdlReaderWriter {
 public:
  explicit SocketConn(Socket socket);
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

  Socket& socket() noexcept { return socket_; }

 private:
  template <class Start>
  boost::asio::awaitable<Result<size_t>> Op(detail::OpDeadline& d, Start start);
  template <class Buffers>
  boost::asio::awaitable<Result<size_t>> DoRead(const Buffers& bufs);
  template <class Buffers>
  boost::asio::awaitable<Result<size_t>> DoWrite(const Buffers& bufs);
  Error ErrorOf(const boost::system::error_code& ec, const detail::OpDeadline& d) const;

  Socket socket_;
  std::shared_ptr<detail::OpDeadline> rd_;
  std::shared_ptr<detail::OpDeadline> wd_;
  bool closed_ = false;
};

using TcpConn = SocketConn<boost::asio::ip::tcp::socket>;
using UnixConn = SocketConn<boost::asio::local::stream_protocol::socket>;

extern template class SocketConn<boost::asio::ip::tcp::socket>;
extern template class SocketConn<boost::asio::local::stream_protocol::socket>;

// The error a read or write of a closed connection returns ("use of closed network connection").
const Error& ErrNetClosing();

}  // namespace quarl::buf
