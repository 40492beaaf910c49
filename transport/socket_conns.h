#pragma once

// Datagram sockets as the core's connections: a connected UDP socket as a byte connection (one
// datagram per read and per write) that also reads by buffer, one whole datagram per buffer (up to
// udp::kMaxDatagram bytes, where a byte read is cut to the caller's room), and an unconnected one
// as a packet session. Deadlines are taken when an operation starts: one set while a read waits
// applies to the next read. The connected socket takes the datagrams queued on it in one system
// call and hands them out one per read, in order; after a batch that emptied the kernel's queue,
// the next read waits before it reads. A datagram too large for the path is dropped and counted
// (udp::CountOversizeDropped) and the write succeeds: it is neither cut nor the end of the flow.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <utility>
#include <vector>

#include "common/buf/io.h"
#include "common/udp/packet.h"
#include "common/udp/rw.h"

namespace quarl::transport {

class UdpSocketConn final : public buf::Conn, public buf::Reader, public udp::ConnectedSocket {
 public:
  explicit UdpSocketConn(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

  int ConnectedHandle() override { return pending_.size() > next_ ? -1 : socket_.native_handle(); }
  bool ConnectedV6() const override {
    boost::system::error_code ec;
    return socket_.local_endpoint(ec).address().is_v6();
  }

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  Error Close() override;
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint t) override {
    read_deadline_ = t;
    return {};
  }
  Error SetWriteDeadline(clock::TimePoint t) override {
    write_deadline_ = t;
    return {};
  }

  // The socket's ends, asked of the kernel on each call (debug lines only).
  net::Destination LocalAddr() const override;
  net::Destination RemoteAddr() const override;

  boost::asio::ip::udp::socket& socket() noexcept { return socket_; }

 private:
  // The next datagram whole, from the batch read before or from a new one.
  boost::asio::awaitable<std::pair<boost::system::error_code, buf::Buffer>> NextDatagram();

  boost::asio::ip::udp::socket socket_;
  clock::TimePoint read_deadline_{};
  clock::TimePoint write_deadline_{};
  std::vector<udp::Received> pending_;  // read, handed out up to next_
  size_t next_ = 0;
  bool drained_ = false;  // the last batch took what the kernel had
};

class PacketSocketConn final : public udp::UdpConn {
 public:
  explicit PacketSocketConn(boost::asio::ip::udp::socket socket)
      : socket_(std::move(socket)), reader_(socket_), writer_(socket_) {}

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override { return reader_.ReadPacket(); }
  boost::asio::awaitable<Error> ReadPackets(std::vector<udp::Packet>& out) override {
    return reader_.ReadPackets(out);
  }
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return writer_.WritePacket(std::move(p));
  }
  Error Close() override;
  int NativeHandle() override { return socket_.native_handle(); }

  boost::asio::ip::udp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
  udp::ReaderFromerToPacketReader reader_;
  udp::WriteToerToPacketWriter writer_;
};

}  // namespace quarl::transport
