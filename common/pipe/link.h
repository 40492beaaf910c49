#pragma once

// Links: the two ends of a pair of crossed pipes, the way two parts of the core (an inbound and an
// outbound, a dispatcher and a handler) hand each other a stream. What one end writes the other
// reads. The two ends are usually driven from different strands.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "common/buf/io.h"
#include "common/net/address.h"
#include "common/pipe/pipe.h"

namespace quarl::pipe {

class Link final : public buf::DdlReaderWriter, public buf::TimeoutReader, public buf::Closer {
 public:
  // `in` is the pipe this end reads, `out` the one it writes; both must outlive the link.
  Link(Pipe* in, Pipe* out) noexcept : in_(in), out_(out) {}

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(
      clock::Duration timeout) override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Closes the pipe this end writes: the other end drains it and then reads the end of the stream.
  boost::asio::awaitable<Error> CloseWrite() override;

  Error SetReadDeadline(clock::TimePoint t) override;
  Error SetWriteDeadline(clock::TimePoint t);

  // Ends both pipes with `err` (ErrClosedPipe() when none): pending and later reads and writes of
  // both ends fail with it.
  void Interrupt(Error err = {});
  // Closes both pipes: the other end reads what remains and then the end of the stream; writes of
  // either end fail from now on.
  Error Close() override;

  Pipe& ReadPipe() noexcept { return *in_; }
  Pipe& WritePipe() noexcept { return *out_; }

 private:
  Pipe* in_;
  Pipe* out_;
};

// Two ends joined crosswise over two pipes of `limit` bytes each (see Pipe for `discard` and
// `wake_reader_in_place`). Each end keeps both pipes alive; the four objects share one allocation.
// Dropping the last reference to an end closes it (see Close).
std::pair<std::shared_ptr<Link>, std::shared_ptr<Link>> NewLinks(int32_t limit, bool discard,
                                                                 bool wake_reader_in_place = false);

// A byte stream connection over a link. With `udp` set every read returns the data of at most one
// buffer that the other end wrote (a datagram; bytes beyond the reader's room are dropped), and
// every write goes out as one buffer.
class LinkConn final : public buf::Conn, public buf::Reader, public buf::Writer {
 public:
  LinkConn(std::shared_ptr<Link> link, net::Destination local_addr, net::Destination remote_addr,
           bool udp)
      : link(std::move(link)),
        local_addr(std::move(local_addr)),
        remote_addr(std::move(remote_addr)),
        udp(udp) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override;
  Error SetReadDeadline(clock::TimePoint t) override;
  Error SetWriteDeadline(clock::TimePoint t) override;
  // Closes the link (see Link::Close); data not yet read is released.
  Error Close() override;

  net::Destination LocalAddr() const override { return local_addr; }
  net::Destination RemoteAddr() const override { return remote_addr; }

  std::shared_ptr<Link> link;
  net::Destination local_addr;
  net::Destination remote_addr;
  bool udp;

 private:
  // Fills `pending_` from the link when it is empty.
  boost::asio::awaitable<Error> Fill();

  buf::MultiBuffer pending_;  // read from the link, not yet handed out
};

}  // namespace quarl::pipe
