#pragma once

// A client connection whose dial waits for the first write, so that the first bytes can travel
// inside the request that opens it. Until the first write has dialled successfully, reads and
// deadline changes have nothing to act on: reads wait for the attempt, a close wakes every waiter
// at once and makes later writes fail with the closed-pipe error rather than dial.
//
// One task reads and one writes, as the core's relay does; Close may come from either.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/buf/io.h"
#include "common/sync/wait_queue.h"

namespace quarl::http1 {

class DelayedConn final : public buf::Conn,
                          public buf::Writer,
                          public std::enable_shared_from_this<DelayedConn> {
 public:
  // Dials with the first write's bytes as early data; the connection it gives carries the rest of
  // the stream (everything of those bytes has been sent once it succeeds).
  using DialFn = std::function<boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>>(
      std::span<const std::byte>)>;

  struct Texts {
    // The transport's name in the warnings of deadline setters before the dial.
    std::string name;
    // A failed first write: "Unable to proceed with delayed write" with the cause put in place
    // (true) or joined on a line of its own (false).
    bool wrap_dial_error = true;
    // A failed close of the dialled connection is wrapped as "failed to close connection: ...";
    // otherwise its error is returned as it is.
    bool wrap_close_error = true;
  };

  DelayedConn(DialFn dial, Texts texts) : dial_(std::move(dial)), texts_(std::move(texts)) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override;
  Error Close() override;
  Error SetReadDeadline(clock::TimePoint t) override;
  Error SetWriteDeadline(clock::TimePoint t) override;
  net::Destination LocalAddr() const override;
  net::Destination RemoteAddr() const override;

  // The dialled connection, none before.
  std::shared_ptr<buf::Conn> Dialled() const;

 private:
  const DialFn dial_;
  const Texts texts_;
  mutable sync::WaitQueue queue_;  // its lock guards the fields below
  std::shared_ptr<buf::Conn> conn_;
  bool finished_ = false;  // an attempt has ended (successful or not)
  bool closed_ = false;
};

}  // namespace quarl::http1
