/*
 * Each read or write is a lambda yielding an error code and a count, which one helper races
 * against the deadline copied when the operation began. Both read forms draw from the same batch,
 * held in `pending_` and `next_`, and refill it only when every datagram in it has been handed
 * out. Nothing locks that state, so one read has to finish before the next starts.
 */
#include "transport/socket_conns.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/socket_conn.h"
#include "common/clock/timer.h"
#include "common/net/endpoint.h"
#include "common/udp/rw.h"

namespace quarl::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Asio gives operation_aborted to a wait cut short by a close, and bad_descriptor to an operation
// begun on a closed socket. Both become one error, so callers test for a single "closed" value.
Error FromCode(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return buf::ErrNetClosing();
  }
  return errors::New(ec.message());
}

// Runs `op` (an awaitable of tuple<error_code, size_t>) against the deadline `at`.
template <class Op>
asio::awaitable<Result<size_t>> WithDeadline(clock::TimePoint at, Op op) {
  // A default time point means no deadline, so no timer is created.
  if (at == clock::TimePoint{}) {
    auto [ec, n] = co_await op();
    if (ec) co_return Err(FromCode(ec));
    co_return n;
  }
  // A deadline already past fails before `op` starts, so even a datagram waiting in the batch is
  // left there for a later read.
  if (clock::Now() >= at) co_return Err(buf::ErrTimeout());
  clock::Timer timer(co_await asio::this_coro::executor, at);
  // The || operator cancels the loser and waits for it to end, so the references `op` holds into
  // its caller's frame do not outlive this wait. Index 0 is `op`, index 1 the timer.
  auto r = co_await (op() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return Err(buf::ErrTimeout());
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return Err(FromCode(ec));
  co_return n;
}

}  // namespace

asio::awaitable<std::pair<boost::system::error_code, buf::Buffer>> UdpSocketConn::NextDatagram() {
  // Clearing and resetting go together: `next_` must never exceed the size of `pending_`.
  if (next_ == pending_.size()) {
    pending_.clear();
    next_ = 0;
    // A reply that answered the only request in flight leaves the queue empty: reading again at
    // once would only come back with EAGAIN before the wait.
    if (auto ec = co_await udp::ReceiveDatagrams(socket_, pending_, drained_)) {
      co_return std::pair{ec, buf::Buffer()};
    }
    // A full batch may have left more in the kernel, so only a shorter one counts as having
    // emptied it.
    drained_ = pending_.size() < udp::kMaxBatch;
  }
  co_return std::pair{boost::system::error_code(), std::move(pending_[next_++].payload)};
}

asio::awaitable<Result<size_t>> UdpSocketConn::Read(std::span<std::byte> dst) {
  auto op = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, size_t>> {
    auto [ec, b] = co_await NextDatagram();
    if (ec) co_return std::tuple{ec, size_t(0)};
    // As a plain receive does: what does not fit the caller's room is cut.
    auto bytes = b.Bytes();
    // With 5 bytes received and room for 3, n is 3 and the other 2 are lost, as the datagram has
    // already left the batch.
    const size_t n = std::min(bytes.size(), dst.size());
    std::copy_n(bytes.data(), n, dst.data());
    co_return std::tuple{boost::system::error_code(), n};
  };
  co_return co_await WithDeadline(read_deadline_, op);
}

asio::awaitable<Result<buf::MultiBuffer>> UdpSocketConn::ReadMultiBuffer() {
  // WithDeadline passes back only a count, so the buffer itself leaves the lambda through this
  // captured variable.
  buf::Buffer got;
  auto op = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, size_t>> {
    auto [ec, b] = co_await NextDatagram();
    got = std::move(b);
    co_return std::tuple{ec, got.IsNull() ? 0 : size_t(1)};
  };
  auto r = co_await WithDeadline(read_deadline_, op);
  if (!r) {
    got.Release();
    co_return Err(r.error());
  }
  co_return buf::MultiBuffer(std::move(got));
}

asio::awaitable<Result<size_t>> UdpSocketConn::Write(std::span<const std::byte> src) {
  auto op = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, size_t>> {
    auto [ec, n] = co_await socket_.async_send(asio::buffer(src.data(), src.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::message_size) {
      // Cutting it would hand the peer a different datagram; failing would end the whole flow.
      udp::CountOversizeDropped();
      // Reports the full length so that the caller sees no short write: 65508 bytes, one over the
      // IPv4 limit of 65507, returns 65508.
      co_return std::tuple{boost::system::error_code(), src.size()};
    }
    co_return std::tuple{ec, n};
  };
  co_return co_await WithDeadline(write_deadline_, op);
}

net::Destination UdpSocketConn::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? net::Destination{} : net::DestinationFromEndpoint(ep);
}

net::Destination UdpSocketConn::RemoteAddr() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? net::Destination{} : net::DestinationFromEndpoint(ep);
}

Error UdpSocketConn::Close() {
  boost::system::error_code ec;
  // Asio would report success for closing a closed socket; this check makes a second Close return
  // the same error a read on the closed socket gets.
  if (!socket_.is_open()) return buf::ErrNetClosing();
  socket_.close(ec);
  return ec ? errors::New(ec.message()) : Error();
}

Error PacketSocketConn::Close() {
  boost::system::error_code ec;
  if (!socket_.is_open()) return buf::ErrNetClosing();
  socket_.close(ec);
  return ec ? errors::New(ec.message()) : Error();
}

}  // namespace quarl::transport
