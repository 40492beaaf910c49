#pragma once

// One XHTTP connection as the core sees it: the download and the upload travel in different HTTP
// requests, so the reading and writing halves are separate objects joined here.

#include <functional>
#include <memory>
#include <optional>

#include "common/buf/io.h"
#include "common/net/address.h"

namespace quarl::splithttp {

class ClosableReader : public buf::ByteReader, public buf::Closer {};
class ClosableWriter : public buf::ByteWriter, public buf::Closer {};

class SplitConn final : public buf::Conn {
 public:
  SplitConn(std::shared_ptr<ClosableWriter> writer, std::shared_ptr<ClosableReader> reader,
            std::optional<net::Destination> remote, std::optional<net::Destination> local,
            std::function<void()> on_close = {})
      : writer_(std::move(writer)),
        reader_(std::move(reader)),
        remote_(std::move(remote)),
        local_(std::move(local)),
        on_close_(std::move(on_close)) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  // Ends the upload; the download stays readable.
  boost::asio::awaitable<Error> CloseWrite() override;
  // Runs the close hook, then closes the writer and the reader; the writer's failure wins.
  Error Close() override;

  // Never learnt addresses read as TCP 0.0.0.0 port 0.
  net::Destination LocalAddr() const override;
  net::Destination RemoteAddr() const override;
  // The halves live in HTTP requests that have no deadlines of their own.
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }

 private:
  Error CloseWriter();

  const std::shared_ptr<ClosableWriter> writer_;
  const std::shared_ptr<ClosableReader> reader_;
  const std::optional<net::Destination> remote_;
  const std::optional<net::Destination> local_;
  std::function<void()> on_close_;
  bool writer_closed_ = false;
  Error writer_close_error_;
};

}  // namespace quarl::splithttp
