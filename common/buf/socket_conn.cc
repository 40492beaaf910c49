#include "common/buf/socket_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>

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
  armed = true;
  timer.expires_at(at);
  timer.async_wait(asio::bind_executor(ex, [self = std::weak_ptr<OpDeadline>(shared_from_this()),
                                            g = gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = self.lock();
    if (!s || !s->pending || s->gen != g) return;
    // The deadline may have moved after this wait was queued.
    if (!IsSet(s->at) || clock::Now() < s->at) return;
    s->fired = true;
    s->signal.emit(asio::cancellation_type::terminal);
  }));
}

void OpDeadline::Set(clock::TimePoint t) {
  at = t;
  if (!pending) return;
  if (armed) {
    timer.cancel();
    armed = false;
  }
  if (IsSet(at)) Arm();
}

}  // namespace detail

template <class Socket>
SocketConn<Socket>::SocketConn(Socket socket)
    : socket_(std::move(socket)),
      rd_(std::make_shared<detail::OpDeadline>(socket_.get_executor())),
      wd_(std::make_shared<detail::OpDeadline>(socket_.get_executor())) {
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    // Like the platform's own TCP connections: small writes go out at once, so a relay does not
    // wait for delayed acknowledgements.
    boost::system::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  non_blocking_ = !ec;
}

template <class Socket>
SocketConn<Socket>::~SocketConn() = default;

template <class Socket>
Error SocketConn<Socket>::ErrorOf(const boost::system::error_code& ec,
                                  const detail::OpDeadline& d) const {
  if (ec == asio::error::eof) return errors::Eof();
  if (d.fired) return ErrTimeout();
  if (closed_) return ErrNetClosing();
  return errors::New(ec.message());
}

// Waits for the socket to become ready for `w` under the deadline `d`.
template <class Socket>
asio::awaitable<Error> SocketConn<Socket>::WaitReady(detail::OpDeadline& d,
                                                     asio::socket_base::wait_type w) {
  if (closed_) co_return ErrNetClosing();
  if (d.at != clock::TimePoint{} && clock::Now() >= d.at) co_return ErrTimeout();
  d.ex = co_await asio::this_coro::executor;
  ++d.gen;
  d.pending = true;
  d.fired = false;
  if (d.at != clock::TimePoint{}) d.Arm();
  // Keep the caller's own cancellation working: forward it to the operation's signal.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot parent = cs.slot();
  if (parent.is_connected()) {
    parent.assign([sig = &d.signal](asio::cancellation_type t) { sig->emit(t); });
  }
  auto [ec] = co_await socket_.async_wait(
      w, asio::bind_cancellation_slot(d.signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (parent.is_connected()) parent.clear();
  d.pending = false;
  ++d.gen;
  if (d.armed) {
    d.timer.cancel();
    d.armed = false;
  }
  if (ec) co_return ErrorOf(ec, d);
  co_return Error();
}

template <class Socket>
Error SocketConn<Socket>::Precheck(const detail::OpDeadline& d) {
  if (closed_) return ErrNetClosing();
  if (d.at != clock::TimePoint{} && clock::Now() >= d.at) return ErrTimeout();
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
asio::awaitable<void> SocketConn<Socket>::MaybeYield() {
  constexpr unsigned kStreak = 16;
  if (++ready_streak_ < kStreak) co_return;
  ready_streak_ = 0;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace {
bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

template <class Socket>
template <class Buffers>
asio::awaitable<Result<size_t>> SocketConn<Socket>::DoRead(const Buffers& bufs) {
  for (;;) {
    if (Error e = Precheck(*rd_)) co_return Err(e);
    boost::system::error_code ec;
    size_t n = socket_.read_some(bufs, ec);
    if (!ec) {
      co_await MaybeYield();
      co_return n;
    }
    if (!WouldBlock(ec)) {
      rd_->fired = false;
      co_return Err(ErrorOf(ec, *rd_));
    }
    ready_streak_ = 0;
    if (Error e = co_await WaitReady(*rd_, asio::socket_base::wait_read)) co_return Err(e);
  }
}

template <class Socket>
template <class Buffers>
asio::awaitable<Result<size_t>> SocketConn<Socket>::DoWrite(const Buffers& bufs) {
  boost::container::small_vector<asio::const_buffer, 16> left(asio::buffer_sequence_begin(bufs),
                                                              asio::buffer_sequence_end(bufs));
  size_t first = 0;  // the first buffer of `left` not yet written in full
  size_t total = 0;
  while (first < left.size()) {
    if (Error e = Precheck(*wd_)) co_return Err(e);
    boost::system::error_code ec;
    size_t n = socket_.write_some(std::span(left).subspan(first), ec);
    if (ec && !WouldBlock(ec)) {
      wd_->fired = false;
      co_return Err(ErrorOf(ec, *wd_));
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
    ready_streak_ = 0;
    if (Error e = co_await WaitReady(*wd_, asio::socket_base::wait_write)) co_return Err(e);
  }
  co_await MaybeYield();
  co_return total;
}

template <class Socket>
asio::awaitable<Result<size_t>> SocketConn<Socket>::Read(std::span<std::byte> dst) {
  if (dst.empty()) co_return size_t(0);
  co_return co_await DoRead(asio::buffer(dst.data(), dst.size()));
}

template <class Socket>
asio::awaitable<Result<size_t>> SocketConn<Socket>::Write(std::span<const std::byte> src) {
  if (src.empty()) co_return size_t(0);
  co_return co_await DoWrite(asio::buffer(src.data(), src.size()));
}

template <class Socket>
asio::awaitable<Result<MultiBuffer>> SocketConn<Socket>::ReadMultiBuffer() {
  for (;;) {
    if (Error e = Precheck(*rd_)) co_return Err(e);
    // The buffers are taken only for the attempt, so that a connection that waits for data holds
    // none of them.
    std::array<Buffer, kMaxReadBuffers> bs;
    std::array<asio::mutable_buffer, kMaxReadBuffers> iov;
    for (int i = 0; i < kMaxReadBuffers; ++i) {
      bs[i] = Buffer::New();
      auto w = bs[i].Writable();
      iov[i] = asio::buffer(w.data(), w.size());
    }
    boost::system::error_code ec;
    size_t n = socket_.read_some(iov, ec);
    if (!ec) {
      MultiBuffer mb;
      for (int i = 0; i < kMaxReadBuffers && n > 0; ++i) {
        size_t take = std::min(n, iov[i].size());
        bs[i].Extend(int32_t(take));
        n -= take;
        mb.PushBack(std::move(bs[i]));
      }
      for (Buffer& b : bs) b.Release();
      co_await MaybeYield();
      co_return mb;
    }
    for (Buffer& b : bs) b.Release();
    if (!WouldBlock(ec)) {
      rd_->fired = false;
      co_return Err(ErrorOf(ec, *rd_));
    }
    ready_streak_ = 0;
    if (Error e = co_await WaitReady(*rd_, asio::socket_base::wait_read)) co_return Err(e);
  }
}

template <class Socket>
asio::awaitable<Error> SocketConn<Socket>::WriteMultiBuffer(MultiBuffer mb) {
  boost::container::small_vector<asio::const_buffer, 16> bufs;
  for (const Buffer& b : mb) {
    if (!b.IsEmpty()) bufs.emplace_back(b.Bytes().data(), b.Bytes().size());
  }
  if (bufs.empty()) co_return Error();
  auto res = co_await DoWrite(bufs);
  co_return res ? Error() : res.error();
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
Result<std::shared_ptr<SocketConn<Socket>>> SocketConn<Socket>::MoveTo(
    const asio::any_io_executor& ex) {
  if (closed_) return Err(ErrNetClosing());
  closed_ = true;
  boost::system::error_code ec;
  auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) {
    socket_.close(ec);
    return Err(errors::New(ec.message()));
  }
  int fd = socket_.release(ec);
  if (ec) {
    socket_.close(ec);
    return Err(errors::New(ec.message()));
  }
  Socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Err(errors::New(ec.message()));
  }
  return std::make_shared<SocketConn>(std::move(moved));
}

template <class Socket>
Error SocketConn<Socket>::SetReadDeadline(clock::TimePoint t) {
  if (closed_) return ErrNetClosing();
  rd_->Set(t);
  return Error();
}

template <class Socket>
Error SocketConn<Socket>::SetWriteDeadline(clock::TimePoint t) {
  if (closed_) return ErrNetClosing();
  wd_->Set(t);
  return Error();
}

template class SocketConn<asio::ip::tcp::socket>;
template class SocketConn<asio::local::stream_protocol::socket>;

}  // namespace quarl::buf
