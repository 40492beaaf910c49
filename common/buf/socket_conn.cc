#include "common/buf/socket_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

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

// Runs one socket operation under the deadline `d`; `start` begins it with a completion token.
template <class Socket>
template <class Start>
asio::awaitable<Result<size_t>> SocketConn<Socket>::Op(detail::OpDeadline& d, Start start) {
  if (closed_) co_return Err(ErrNetClosing());
  if (d.at != clock::TimePoint{} && clock::Now() >= d.at) co_return Err(ErrTimeout());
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
  auto [ec, n] = co_await start(
      asio::bind_cancellation_slot(d.signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (parent.is_connected()) parent.clear();
  d.pending = false;
  ++d.gen;
  if (d.armed) {
    d.timer.cancel();
    d.armed = false;
  }
  if (ec) co_return Err(ErrorOf(ec, d));
  co_return n;
}

template <class Socket>
template <class Buffers>
asio::awaitable<Result<size_t>> SocketConn<Socket>::DoRead(const Buffers& bufs) {
  return Op(*rd_,
            [this, &bufs](auto token) { return socket_.async_read_some(bufs, std::move(token)); });
}

template <class Socket>
template <class Buffers>
asio::awaitable<Result<size_t>> SocketConn<Socket>::DoWrite(const Buffers& bufs) {
  return Op(*wd_, [this, &bufs](auto token) {
    return asio::async_write(socket_, bufs, std::move(token));
  });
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
  Buffer b = Buffer::New();
  auto w = b.Writable();
  auto res = co_await DoRead(asio::buffer(w.data(), w.size()));
  if (!res) co_return Err(res.error());
  b.Extend(int32_t(*res));
  co_return MultiBuffer(std::move(b));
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
