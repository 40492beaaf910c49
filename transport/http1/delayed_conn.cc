#include "transport/http1/delayed_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/pipe/pipe.h"

namespace quarl::http1 {

namespace asio = boost::asio;

std::shared_ptr<buf::Conn> DelayedConn::Dialled() const {
  std::lock_guard lock(queue_.Mutex());
  return conn_;
}

asio::awaitable<Result<size_t>> DelayedConn::Read(std::span<std::byte> dst) {
  std::shared_ptr<buf::Conn> conn;
  {
    std::unique_lock lock(queue_.Mutex());
    conn = conn_;
  }
  if (!conn) {
    auto over = [this] { return finished_ || closed_; };
    auto [ec] = co_await queue_.AsyncWait(over, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    conn = Dialled();
  }
  if (!conn) {
    co_return Err(
        errors::New("unable to read delayed dial websocket connection as it do not exist"));
  }
  co_return co_await conn->Read(dst);
}

asio::awaitable<Result<size_t>> DelayedConn::Write(std::span<const std::byte> src) {
  std::shared_ptr<buf::Conn> conn;
  {
    std::lock_guard lock(queue_.Mutex());
    if (closed_ && !conn_) co_return Err(pipe::ErrClosedPipe());
    conn = conn_;
  }
  if (conn) co_return co_await conn->Write(src);
  auto dialled = co_await dial_(src);
  bool closed = false;
  {
    std::lock_guard lock(queue_.Mutex());
    finished_ = true;
    if (dialled && !closed_) conn_ = *dialled;
    closed = closed_;
    queue_.WakeAll();
  }
  if (!dialled) {
    const Error& cause = dialled.error();
    if (texts_.wrap_dial_error) {
      co_return Err(errors::Wrap("Unable to proceed with delayed write: {}", cause));
    }
    co_return Err(errors::Join(errors::New("Unable to proceed with delayed write"), cause));
  }
  if (closed) {
    // Closed while the dial ran: the new connection has no owner left.
    (*dialled)->Close();
    co_return Err(pipe::ErrClosedPipe());
  }
  co_return src.size();
}

asio::awaitable<Error> DelayedConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  mb = buf::Compact(std::move(mb));
  auto [rest, err] =
      co_await buf::WriteMultiBuffer(static_cast<buf::ByteWriter&>(*this), std::move(mb));
  rest.Release();
  co_return err;
}

asio::awaitable<Error> DelayedConn::CloseWrite() {
  auto conn = Dialled();
  if (!conn) co_return Error();
  co_return co_await conn->CloseWrite();
}

Error DelayedConn::Close() {
  std::shared_ptr<buf::Conn> conn;
  {
    std::lock_guard lock(queue_.Mutex());
    conn = conn_;
    if (!conn) {
      // Nothing was dialled: waiting here for a write that may never come would hold the caller
      // for ever, so every waiter is woken and the connection is done.
      closed_ = true;
      queue_.WakeAll();
    }
  }
  if (!conn) {
    return errors::New("unable to close delayed dial websocket connection as it do not exist");
  }
  Error err = conn->Close();
  if (err && texts_.wrap_close_error) return errors::Wrap("failed to close connection: {}", err);
  return err;
}

Error DelayedConn::SetReadDeadline(clock::TimePoint t) {
  auto conn = Dialled();
  if (!conn) {
    log::Warn(texts_.name + " transport is not materialized when SetReadDeadline() is called");
    return {};
  }
  return conn->SetReadDeadline(t);
}

Error DelayedConn::SetWriteDeadline(clock::TimePoint t) {
  auto conn = Dialled();
  if (!conn) {
    log::Warn(texts_.name + " transport is not materialized when SetWriteDeadline() is called");
    return {};
  }
  return conn->SetWriteDeadline(t);
}

net::Destination DelayedConn::LocalAddr() const {
  auto conn = Dialled();
  if (!conn) {
    log::Warn("websocket transport is not materialized when LocalAddr() is called");
    auto placeholder = net::ParseDestination("unix:@placeholder");
    return placeholder ? *placeholder : net::Destination{};
  }
  return conn->LocalAddr();
}

net::Destination DelayedConn::RemoteAddr() const {
  auto conn = Dialled();
  return conn ? conn->RemoteAddr() : net::Destination{};
}

}  // namespace quarl::http1
