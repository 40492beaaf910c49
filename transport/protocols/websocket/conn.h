#pragma once

// One stream over one WebSocket connection once its opening handshake (Beast's) is done: every
// write is one binary message, reads run across message boundaries. The server side may start with
// early data that came in the handshake, decoded (base64url without padding) by the first read.
//
// The connection frames its data itself, on the core connection underneath: Beast's stream costs
// an operation, a hand-over between handlers and often a system call for every frame, and frames
// are only 4096 bytes. Reads fill a block of kReadAheadBytes and take every frame that is already
// there, up to the reader's room (kMaxReadBytes for a buffer read), without waiting for more once
// they hold data. A write's frames, and those of every buffer of a buffer write, leave together in
// socket writes of about kGatherBytes. A ping is answered with a pong; a close frame is answered
// with a close frame carrying its status, ends the connection, and reads fail with its status
// from then on. Any other frame breaking the protocol fails reads with its error.
//
// Writes are serialised: the close frame of Close, and the answers of the reader, wait for a data
// write in progress (the close within its 5 s write deadline). Close sends the frame (status 1000,
// no reason) and then closes the stream underneath, on a task of its own, so that it never holds
// up its caller.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/sync/wait_queue.h"
#include "transport/protocols/websocket/frames.h"

namespace quarl::websocket {

// The close frame's write deadline, counted from the call of Close.
inline constexpr clock::Duration kCloseTimeout = std::chrono::seconds(5);
// The block reads fill, the most a buffer read takes in one call, and the frame bytes a write holds
// before they go out.
inline constexpr size_t kReadAheadBytes = 64 * 1024;
inline constexpr int32_t kMaxReadBytes = 64 * 1024;
inline constexpr size_t kGatherBytes = 64 * 1024;

class Conn final : public buf::Conn,
                   public buf::Reader,
                   public buf::Writer,
                   public std::enable_shared_from_this<Conn> {
 public:
  // `ex`: where Close sends its frame. `rest`: bytes that followed the handshake, read already.
  // `early_text` (server only): the early-data text of the handshake, decoded by the first read.
  Conn(boost::asio::any_io_executor ex, std::shared_ptr<buf::Conn> under,
       std::vector<std::byte> rest, bool client, net::Destination remote,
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
  // The early data not yet read, into dst; zero once it is all read.
  Result<size_t> ReadEarly(std::span<std::byte> dst);
  // Reads into dst: waits for the first bytes when `wait`, then takes what has arrived. Zero only
  // without `wait`. An error after some bytes is returned by the next read.
  boost::asio::awaitable<Result<size_t>> ReadFrames(std::span<std::byte> dst, bool wait);
  // Reads more of the stream behind what is held.
  boost::asio::awaitable<Error> Fill();
  // A control frame that arrived whole: a ping answered, a close answered and turned into the
  // error of every later read.
  boost::asio::awaitable<Error> OnControl(const FrameHeader& h, std::span<std::byte> payload);
  // Each span as one binary message, sent together; the first failure.
  boost::asio::awaitable<Error> WriteMessages(std::span<const std::span<const std::byte>> msgs);
  // One control frame, after any data write in progress.
  boost::asio::awaitable<Error> WriteControl(uint8_t opcode, std::span<const std::byte> payload);
  static boost::asio::awaitable<void> SendClose(std::shared_ptr<Conn> self);
  // The close frame as this side sends it (masked from a client).
  std::string CloseFrame() const;

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<buf::Conn> under_;
  const bool client_;
  const net::Destination remote_;
  std::optional<std::string> early_text_;
  std::string early_;
  size_t early_off_ = 0;

  // Reading (one read at a time).
  std::unique_ptr<std::byte[]> in_;  // kReadAheadBytes
  size_t in_off_ = 0;
  size_t in_end_ = 0;
  uint64_t remain_ = 0;      // payload bytes of the current data frame not yet read
  bool in_message_ = false;  // a message has begun and its last frame is not read yet
  bool masked_ = false;
  std::array<uint8_t, 4> key_{};
  size_t key_off_ = 0;
  Error read_error_;  // every read's from now on

  // Writing.
  MaskKeys keys_;
  std::unique_ptr<std::byte[]> out_;  // kOutBytes, while a write runs
  sync::WaitQueue write_queue_;       // its lock guards the two below
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace quarl::websocket
