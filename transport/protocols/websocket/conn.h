#pragma once

// One stream over one WebSocket connection (Beast's, over a core connection): every write is one
// binary message, reads run across message boundaries. The server side may start with early data
// that came in the handshake, decoded (base64url without padding) by the first read.
//
// A read waits for the first bytes of the stream and then takes whatever further frames have
// already arrived, up to the reader's room (kMaxReadBytes for a buffer read), so that a stream of
// small frames reaches the next writer in large pieces. The frames of one write, or of every
// buffer of a buffer write, leave in as few socket writes as their size allows.
//
// Writes are serialised: Beast allows one write at a time, so the close frame of Close waits for a
// data write in progress (both within the close's 5 s write deadline). Close sends the frame
// (status 1000, no reason) and then closes the stream underneath, on a task of its own, so that it
// never holds up its caller.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/sync/wait_queue.h"
#include "transport/protocols/websocket/stream.h"

namespace quarl::websocket {

using WsStream = boost::beast::websocket::stream<Stream>;

// The close frame's write deadline, counted from the call of Close.
inline constexpr clock::Duration kCloseTimeout = std::chrono::seconds(5);
// The most a buffer read takes in one call.
inline constexpr int32_t kMaxReadBytes = 64 * 1024;

class Conn final : public buf::Conn,
                   public buf::Reader,
                   public buf::Writer,
                   public std::enable_shared_from_this<Conn> {
 public:
  // `early_text` (server only): the early-data text of the handshake, decoded by the first read.
  Conn(std::unique_ptr<WsStream> ws, bool client, net::Destination remote,
       std::optional<std::string> early_text = std::nullopt);
  ~Conn() override;

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // A WebSocket has no half close: nothing is done, and writes stay open.
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error Close() override;
  Error SetReadDeadline(clock::TimePoint t) override { return under_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return under_->SetWriteDeadline(t); }
  net::Destination LocalAddr() const override { return under_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return remote_; }

 private:
  Error ErrorOf(const boost::system::error_code& ec) const;
  // The early data not yet read, into dst; none once it is all read.
  Result<size_t> ReadEarly(std::span<std::byte> dst);
  // Reads into dst: waits for the first bytes when `wait`, then goes on while the frames that
  // have arrived give more. Zero only without `wait`. An error after some bytes is kept for the
  // next read.
  boost::asio::awaitable<Result<size_t>> ReadFrames(std::span<std::byte> dst, bool wait);
  // Each span as one binary message, sent together; the first failure.
  boost::asio::awaitable<Error> WriteMessages(std::span<const std::span<const std::byte>> msgs);
  static boost::asio::awaitable<void> SendClose(std::shared_ptr<Conn> self);
  // The close frame as this side sends it (masked from a client).
  std::string CloseFrame() const;

  std::unique_ptr<WsStream> ws_;
  const std::shared_ptr<buf::Conn> under_;
  const bool client_;
  const net::Destination remote_;
  std::optional<std::string> early_text_;
  std::string early_;
  size_t early_off_ = 0;
  Error read_error_;  // met behind bytes already returned

  sync::WaitQueue write_queue_;  // its lock guards the two below
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace quarl::websocket
