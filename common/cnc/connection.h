#pragma once

// A stream connection made of buffer readers and writers: what a transport that carries a flow
// inside something else (an HTTP/2 request, a gRPC call) hands on as the flow's connection.
//
// Ownership: the connection owns its reader, writer and on-close closer (shared, since one object
// often fills several roles). Close releases nothing early; it ends them in a fixed order.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "common/buf/io.h"
#include "common/buf/reader.h"
#include "common/done/done.h"
#include "common/udp/packet.h"

namespace quarl::cnc {

class Connection;
using ConnectionOption = std::function<void(Connection&)>;

// Writes go to a byte writer (made a buffer writer by buf::NewWriter).
ConnectionOption ConnectionInput(std::shared_ptr<buf::ByteWriter> w);
// Reads come from a byte reader (made a buffer reader, held in a BufferedReader).
ConnectionOption ConnectionOutput(std::shared_ptr<buf::ByteReader> r);
// Writes go to a buffer writer, used as it is.
ConnectionOption ConnectionInputMulti(std::shared_ptr<buf::Writer> w);
// Reads come from a buffer reader, held in a BufferedReader.
ConnectionOption ConnectionOutputMulti(std::shared_ptr<buf::Reader> r);
// Run last by Close; its result is Close's.
ConnectionOption ConnectionOnClose(std::shared_ptr<buf::Closer> c);
ConnectionOption ConnectionLocalAddr(net::Destination addr);
ConnectionOption ConnectionRemoteAddr(net::Destination addr);
// The connection's deadlines are handed to these (the reader's and writer's own waits).
using DeadlineFunc = std::function<Error(clock::TimePoint)>;
ConnectionOption ConnectionDeadlines(DeadlineFunc read, DeadlineFunc write);

// Reads pass through the BufferedReader; byte writes are cut into pooled buffers for the writer and
// report the full length with the writer's error. After Close writes fail with the closed-pipe
// error (their buffers released). Deadline setters do nothing and succeed unless deadline functions
// were given (ConnectionDeadlines). A connection without a
// reader reads the end of the stream at once; one without a writer fails writes with the
// closed-pipe error.
class Connection final : public buf::Conn, public buf::Reader, public buf::Writer {
 public:
  Connection();
  ~Connection() override;

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override;
  Error SetReadDeadline(clock::TimePoint t) override {
    return read_deadline_ ? read_deadline_(t) : Error();
  }
  Error SetWriteDeadline(clock::TimePoint t) override {
    return write_deadline_ ? write_deadline_(t) : Error();
  }
  // Fires the signal, closes the reader (the BufferedReader closes its inner one when it can be
  // closed, which interrupts a pending read) and the writer when it can be closed, then runs the
  // on-close closer and returns its result. Later calls do nothing and succeed.
  Error Close() override;
  net::Destination LocalAddr() const override { return local_; }
  net::Destination RemoteAddr() const override { return remote_; }

  // Set once Close ran.
  done::Instance& Done() { return done_; }

 private:
  friend ConnectionOption ConnectionInput(std::shared_ptr<buf::ByteWriter>);
  friend ConnectionOption ConnectionOutput(std::shared_ptr<buf::ByteReader>);
  friend ConnectionOption ConnectionInputMulti(std::shared_ptr<buf::Writer>);
  friend ConnectionOption ConnectionOutputMulti(std::shared_ptr<buf::Reader>);
  friend ConnectionOption ConnectionOnClose(std::shared_ptr<buf::Closer>);
  friend ConnectionOption ConnectionLocalAddr(net::Destination);
  friend ConnectionOption ConnectionRemoteAddr(net::Destination);
  friend ConnectionOption ConnectionDeadlines(DeadlineFunc, DeadlineFunc);

  done::Instance done_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::shared_ptr<buf::Writer> writer_;
  std::shared_ptr<buf::Closer> on_close_;
  net::Destination local_;
  net::Destination remote_;
  DeadlineFunc read_deadline_, write_deadline_;
  std::atomic<bool> closed_ = false;
};

// A new connection with empty TCP addresses, then each option applied in order.
std::shared_ptr<Connection> NewConnection(std::vector<ConnectionOption> options);

// Closes each member in order and returns their errors joined.
class ChainedClosable final : public buf::Closer {
 public:
  explicit ChainedClosable(std::vector<std::shared_ptr<buf::Closer>> members)
      : members_(std::move(members)) {}
  Error Close() override;

 private:
  std::vector<std::shared_ptr<buf::Closer>> members_;
};

// A closer that runs a function (once).
class FuncCloser final : public buf::Closer {
 public:
  explicit FuncCloser(std::function<Error()> fn) : fn_(std::move(fn)) {}
  Error Close() override;

 private:
  std::function<Error()> fn_;
  std::atomic<bool> done_ = false;
};

// A connected datagram socket as a packet connection: each read is one datagram from the socket's
// remote address, each written packet's payload one datagram to it (its target is not looked at).
class PacketConnOverConn final : public udp::UdpConn {
 public:
  explicit PacketConnOverConn(std::shared_ptr<buf::Conn> conn) : conn_(std::move(conn)) {}
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  Error Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<buf::Conn> conn_;
};

std::shared_ptr<udp::UdpConn> NetConnToPacketConn(std::shared_ptr<buf::Conn> conn);

}  // namespace quarl::cnc
