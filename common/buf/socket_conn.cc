#include "common/buf/socket_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <type_traits>
#include <utility>

#include "common/buf/asio_private.h"
#include "common/net/endpoint.h"

namespace quarl::buf {

namespace asio = boost::asio;

const Error& ErrNetClosing() {
  static const Error e = errors::New("use of closed network connection");
  return e;
}

namespace detail {

namespace {
bool IsSet(clock::TimePoint t) { return t != clock::TimePoint{}; }
}  // namespace

void OpDeadline::Arm() {
  if (!timer) timer = std::make_unique<clock::Timer>(io_ex);
  armed = true;
  timer->expires_at(at);
  timer->async_wait(asio::bind_executor(ex, [self = std::weak_ptr<OpDeadline>(shared_from_this()),
                                             g = gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = self.lock();
    if (!s || !s->pending || s->gen != g) return;
    // The deadline may have moved after this wait was queued.
    if (!IsSet(s->at) || clock::Now() < s->at) return;
    s->fired = true;
    s->armed = false;
    // Wakes the other direction's wait too, which finds its own deadline not passed and waits
    // again: the socket has no way to stop one wait alone.
    s->cancel_waits();
  }));
}

void OpDeadline::Disarm() {
  if (!armed) return;
  timer->cancel();
  armed = false;
}

void OpDeadline::Set(clock::TimePoint t) {
  at = t;
  if (!pending) return;
  Disarm();
  if (IsSet(at)) Arm();
}

}  // namespace detail

template <class Socket>
SocketConn<Socket>::SocketConn(Socket socket) : socket_(std::move(socket)) {
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    // Like the platform's own TCP connections: small writes go out at once, so a relay does not
    // wait for delayed acknowledgements.
    boost::system::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }
  // A dialled socket is switched before its connect; switching it again would be a system call
  // for nothing.
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  non_blocking_ = !ec;
}

namespace {

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
}  // namespace

// Asio offers no way to say that a descriptor it takes over is non-blocking already, or is the only
// one of its socket: its state flags are reached as asio_private.h says.
namespace asio_private {
struct TcpSocketImpl {
  using type = SocketImplOf<asio::ip::tcp> asio::basic_socket<asio::ip::tcp>::*;
  friend type Get(TcpSocketImpl);
};
template struct Expose<TcpSocketImpl, &asio::basic_socket<asio::ip::tcp>::impl_>;

struct UnixSocketImpl {
  using type = SocketImplOf<asio::local::stream_protocol>
      asio::basic_socket<asio::local::stream_protocol>::*;
  friend type Get(UnixSocketImpl);
};
template struct Expose<UnixSocketImpl, &asio::basic_socket<asio::local::stream_protocol>::impl_>;
}  // namespace asio_private

namespace {

// Marks the socket as Asio would after non_blocking(true), and, for a sole descriptor, drops the
// flag Asio sets on every descriptor it is handed (accepted or assigned), which makes its close
// remove the descriptor from epoll by a call of its own: closing the only descriptor does that.
template <class Socket>
void TakeKnownState(Socket& socket, bool non_blocking, bool sole) {
  using Tag = std::conditional_t<std::is_same_v<Socket, asio::ip::tcp::socket>,
                                 asio_private::TcpSocketImpl, asio_private::UnixSocketImpl>;
  auto& impl = (socket.*Get(Tag{})).get_implementation();
  if (non_blocking) impl.state_ |= asio::detail::socket_ops::user_set_non_blocking;
  if (sole) impl.state_ &= ~asio::detail::socket_ops::possible_dup;
}
#else
template <class Socket>
void TakeKnownState(Socket& socket, bool non_blocking, bool) {
  boost::system::error_code ec;
  if (non_blocking) socket.non_blocking(true, ec);
}
#endif

}  // namespace

template <class Socket>
SocketConn<Socket>::SocketConn(Socket socket, Known known) : socket_(std::move(socket)) {
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    if (!known.no_delay) {
      boost::system::error_code ec;
      socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    }
  }
  if (socket_.is_open()) TakeKnownState(socket_, known.non_blocking, known.sole);
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  non_blocking_ = !ec;
  local_ = std::move(known.local);
  remote_ = std::move(known.remote);
}

template <class Socket>
SocketConn<Socket>::~SocketConn() {
  // A timer handler that still holds a deadline must not reach the socket.
  for (detail::Direction* dir : {&rd_, &wd_}) {
    if (dir->deadline) {
      dir->deadline->pending = false;
      dir->deadline->cancel_waits = nullptr;
      dir->deadline->Disarm();
    }
  }
}

template <class Socket>
Error SocketConn<Socket>::ErrorOf(const boost::system::error_code& ec,
                                  const detail::Direction& dir) const {
  if (ec == asio::error::eof) return errors::Eof();
  if (dir.Fired()) return ErrTimeout();
  if (closed_) return ErrNetClosing();
  return errors::New(ec.message());
}

template <class Socket>
Error SocketConn<Socket>::BeginWait(detail::Direction& dir) {
  if (closed_) return ErrNetClosing();
  dir.pending = true;
  if (detail::OpDeadline* d = dir.deadline.get()) {
    if (d->at != clock::TimePoint{} && clock::Now() >= d->at) {
      dir.pending = false;
      return ErrTimeout();
    }
    ++d->gen;
    d->ex = dir.waiter;
    d->pending = true;
    d->fired = false;
    if (d->at != clock::TimePoint{}) d->Arm();
  }
  return Error();
}

template <class Socket>
typename SocketConn<Socket>::WaitEnd SocketConn<Socket>::EndWait(
    detail::Direction& dir, const boost::system::error_code& ec, Error& err) {
  dir.pending = false;
  if (detail::OpDeadline* d = dir.deadline.get()) {
    d->pending = false;
    ++d->gen;
    d->Disarm();
  }
  if (!ec) return WaitEnd::kReady;
  if (ec == asio::error::operation_aborted && !closed_ && !dir.Fired()) {
    return WaitEnd::kWokenByOther;
  }
  err = ErrorOf(ec, dir);
  return WaitEnd::kFailed;
}

template <class Socket>
Error SocketConn<Socket>::Precheck(const detail::Direction& dir) {
  if (closed_) return ErrNetClosing();
  if (dir.deadline && dir.deadline->at != clock::TimePoint{} && clock::Now() >= dir.deadline->at) {
    return ErrTimeout();
  }
  if (!non_blocking_) {
    // A blocking attempt would stall the I/O thread: without the mode there is no operation.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return errors::New(ec.message());
    non_blocking_ = true;
  }
  return Error();
}

template <class Socket>
bool SocketConn<Socket>::ShouldYield(detail::Direction& dir) {
  constexpr unsigned kStreak = 16;
  if (++dir.ready_streak < kStreak) return false;
  dir.ready_streak = 0;
  return true;
}

namespace {
bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

namespace {
// The failure of an attempt in the form its coroutine returns: an error, or a result holding one.
struct Failed {
  Error err;
  operator Error() && { return std::move(err); }
  template <class T>
  operator Result<T>() && {
    return Err(std::move(err));
  }
};
}  // namespace

// The wait of an operation on `dir` for readiness `w`, inline in the operation's coroutine. A wait
// woken by the other direction's deadline (not by its own, nor cancelled from outside) waits again.
#define QUARL_AWAIT_READY(dir, w)                                                     \
  {                                                                                   \
    dir.waiter = co_await asio::this_coro::executor;                                  \
    if (Error e = BeginWait(dir)) co_return Failed{e};                                \
    auto [wec] = co_await socket_.async_wait(w, asio::as_tuple(asio::use_awaitable)); \
    Error werr;                                                                       \
    WaitEnd end = EndWait(dir, wec, werr);                                            \
    if (end == WaitEnd::kFailed) co_return Failed{werr};                              \
    if (end == WaitEnd::kWokenByOther) {                                              \
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;     \
      if (cs.cancelled() != asio::cancellation_type::none) {                          \
        co_return Failed{ErrorOf(wec, dir)};                                          \
      }                                                                               \
    }                                                                                 \
  }

template <class Socket>
template <class Buffers>
asio::awaitable<Result<size_t>> SocketConn<Socket>::DoRead(Buffers bufs) {
  for (;;) {
    if (Error e = Precheck(rd_)) co_return Err(e);
    boost::system::error_code ec;
    size_t n = socket_.read_some(bufs, ec);
    if (!ec) {
      if (ShouldYield(rd_)) co_await asio::post(asio::use_awaitable);
      co_return n;
    }
    if (!WouldBlock(ec)) {
      if (rd_.deadline) rd_.deadline->fired = false;
      co_return Err(ErrorOf(ec, rd_));
    }
    rd_.ready_streak = 0;
    QUARL_AWAIT_READY(rd_, asio::socket_base::wait_read)
  }
}

template <class Socket>
template <class R, class Buffers>
asio::awaitable<R> SocketConn<Socket>::DoWrite(Buffers bufs, MultiBuffer held) {
  boost::container::small_vector<asio::const_buffer, 16> left(asio::buffer_sequence_begin(bufs),
                                                              asio::buffer_sequence_end(bufs));
  size_t first = 0;  // the first buffer of `left` not yet written in full
  size_t total = 0;
  while (first < left.size()) {
    if (Error e = Precheck(wd_)) co_return Failed{e};
    boost::system::error_code ec;
    size_t n = socket_.write_some(std::span(left).subspan(first), ec);
    if (ec && !WouldBlock(ec)) {
      if (wd_.deadline) wd_.deadline->fired = false;
      co_return Failed{ErrorOf(ec, wd_)};
    }
    total += n;
    while (n > 0 && first < left.size()) {
      size_t take = std::min(n, left[first].size());
      left[first] += take;
      n -= take;
      if (left[first].size() == 0) ++first;
    }
    while (first < left.size() && left[first].size() == 0) ++first;
    if (first == left.size()) break;
    wd_.ready_streak = 0;
    QUARL_AWAIT_READY(wd_, asio::socket_base::wait_write)
  }
  if (ShouldYield(wd_)) co_await asio::post(asio::use_awaitable);
  held.Release();  // the bytes it holds are written
  if constexpr (std::is_same_v<R, Error>) {
    co_return Error();
  } else {
    co_return total;
  }
}

namespace {
asio::awaitable<Result<size_t>> NoBytes() { co_return size_t(0); }
}  // namespace

// Plain functions: the attempt's own frame is the one awaited.
template <class Socket>
asio::awaitable<Result<size_t>> SocketConn<Socket>::Read(std::span<std::byte> dst) {
  if (dst.empty()) return NoBytes();
  return DoRead(asio::buffer(dst.data(), dst.size()));
}

template <class Socket>
asio::awaitable<Result<size_t>> SocketConn<Socket>::Write(std::span<const std::byte> src) {
  if (src.empty()) return NoBytes();
  return DoWrite<Result<size_t>>(asio::buffer(src.data(), src.size()));
}

template <class Socket>
MultiBuffer SocketConn<Socket>::ReadAvailable(boost::system::error_code& ec) {
  if (deferred_read_errno_ != 0) {
    ec.assign(std::exchange(deferred_read_errno_, 0), boost::system::system_category());
    return MultiBuffer();
  }
  // Room for the largest round, filled only as far as a round takes: a short read takes one
  // buffer, and the other slots cost no construction and no release.
  boost::container::static_vector<Buffer, kMaxReadBatch - kMaxReadBuffers> bs;
  boost::container::static_vector<asio::mutable_buffer, kMaxReadBatch - kMaxReadBuffers> iov;
  MultiBuffer mb;
  // A round that filled every buffer leaves more behind as a rule: a bulk sender's data then comes
  // in batches as big as its own writes, with fewer wake-ups and system calls on both ends. A
  // connection whose last read took less than one buffer (requests, answers, a handshake) starts
  // with one buffer and goes on to the rest of the first round only when that one fills: taking
  // eight pooled buffers to give seven back was a tenth of the CPU a short flow costs.
  static constexpr std::array<int, 2> kWideRounds{kMaxReadBuffers, kMaxReadBatch - kMaxReadBuffers};
  static constexpr std::array<int, 3> kNarrowRounds{1, kMaxReadBuffers - 1,
                                                    kMaxReadBatch - kMaxReadBuffers};
  const std::span<const int> rounds =
      wide_reads_ ? std::span<const int>(kWideRounds) : std::span<const int>(kNarrowRounds);
  size_t total = 0;
  for (size_t round = 0; round < rounds.size(); ++round) {
    const int count = rounds[round];
    bs.clear();  // what the last round left unfilled goes back to the pool
    iov.clear();
    for (int i = 0; i < count; ++i) {
      bs.emplace_back(Buffer::New());
      iov.emplace_back(bs.back().Writable().data(), size_t(kReadFill));
    }
    boost::system::error_code rec;
    size_t n = socket_.read_some(std::span(iov.data(), iov.size()), rec);
    if (rec) {
      // The buffers go back to the pool. An error after data is reported by the next read: the
      // kernel gives it only once (a reset reads as the end of the stream afterwards).
      if (round == 0) {
        ec = rec;
      } else if (rec.category() == boost::system::system_category() && !WouldBlock(rec)) {
        deferred_read_errno_ = rec.value();
      }
      break;
    }
    total += n;
    const bool full = n == size_t(count) * size_t(kReadFill);
    for (int i = 0; i < count && n > 0; ++i) {
      size_t take = std::min(n, iov[i].size());
      bs[i].Extend(int32_t(take));
      n -= take;
      mb.PushBack(std::move(bs[i]));
    }
    if (!full) break;
  }
  if (total > 0) wide_reads_ = total >= size_t(kReadFill);
  return mb;
}

template <class Socket>
asio::awaitable<Result<MultiBuffer>> SocketConn<Socket>::ReadMultiBuffer() {
  for (;;) {
    if (Error e = Precheck(rd_)) co_return Err(e);
    // The buffers are taken only for the attempt (outside this frame), so that a connection that
    // waits for data holds none of them.
    boost::system::error_code ec;
    MultiBuffer mb = ReadAvailable(ec);
    if (!ec) {
      if (ShouldYield(rd_)) co_await asio::post(asio::use_awaitable);
      co_return mb;
    }
    if (!WouldBlock(ec)) {
      if (rd_.deadline) rd_.deadline->fired = false;
      co_return Err(ErrorOf(ec, rd_));
    }
    rd_.ready_streak = 0;
    QUARL_AWAIT_READY(rd_, asio::socket_base::wait_read)
  }
}

#undef QUARL_AWAIT_READY

namespace {
asio::awaitable<Error> NothingToWrite() { co_return Error(); }
}  // namespace

// A plain function: the write's one frame holds the buffers until their bytes are written.
template <class Socket>
asio::awaitable<Error> SocketConn<Socket>::WriteMultiBuffer(MultiBuffer mb) {
  boost::container::small_vector<asio::const_buffer, 16> bufs;
  for (const Buffer& b : mb) {
    if (!b.IsEmpty()) bufs.emplace_back(b.Bytes().data(), b.Bytes().size());
  }
  if (bufs.empty()) return NothingToWrite();  // the buffers go with `mb`
  return DoWrite<Error>(std::move(bufs), std::move(mb));
}

template <class Socket>
asio::awaitable<Error> SocketConn<Socket>::CloseWrite() {
  if (closed_) co_return ErrNetClosing();
  boost::system::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return errors::New(ec.message());
  co_return Error();
}

template <class Socket>
Error SocketConn<Socket>::Close() {
  if (closed_) return ErrNetClosing();
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  return ec ? errors::New(ec.message()) : Error();
}

template <class Socket>
Error SocketConn<Socket>::SetDeadline(detail::Direction& dir, clock::TimePoint t) {
  if (closed_) return ErrNetClosing();
  if (t == clock::TimePoint{} && !dir.pending) {
    // Cleared between operations (a handshake's deadline, say): the connection keeps no timer
    // for the rest of its life.
    if (dir.deadline) {
      dir.deadline->Disarm();
      dir.deadline.reset();
    }
    return Error();
  }
  if (!dir.deadline) {
    dir.deadline = std::make_shared<detail::OpDeadline>(socket_.get_executor(), [this] {
      boost::system::error_code ec;
      socket_.cancel(ec);
    });
    // A wait already pending (without a deadline until now) comes under this one.
    dir.deadline->pending = dir.pending;
    dir.deadline->ex = dir.waiter;
  }
  dir.deadline->Set(t);
  return Error();
}

template <class Socket>
Error SocketConn<Socket>::SetReadDeadline(clock::TimePoint t) {
  return SetDeadline(rd_, t);
}

template <class Socket>
Error SocketConn<Socket>::SetWriteDeadline(clock::TimePoint t) {
  return SetDeadline(wd_, t);
}

template <class Socket>
net::Destination SocketConn<Socket>::LocalAddr() const {
  if (!local_) {
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) return {};
    local_ = net::DestinationFromEndpoint(ep);
  }
  return *local_;
}

template <class Socket>
net::Destination SocketConn<Socket>::RemoteAddr() const {
  if (!remote_) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (ec) return {};
    remote_ = net::DestinationFromEndpoint(ep);
  }
  return *remote_;
}

template <class Socket>
SocketKind SocketConn<Socket>::Kind() const {
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    return SocketKind::kTcp;
  } else {
    return SocketKind::kUnix;
  }
}

template <class Socket>
asio::awaitable<Error> SocketConn<Socket>::WaitReadable() {
  auto [ec] = co_await socket_.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return errors::New(ec.message());
  co_return Error();
}

template <class Socket>
asio::awaitable<Error> SocketConn<Socket>::WaitWritable() {
  auto [ec] = co_await socket_.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return errors::New(ec.message());
  co_return Error();
}

template class SocketConn<asio::ip::tcp::socket>;
template class SocketConn<asio::local::stream_protocol::socket>;

}  // namespace quarl::buf
