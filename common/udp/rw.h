#pragma once

// Adapters between packet sessions, buffer streams and datagram sockets.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <memory>

#include "common/buf/io.h"
#include "common/udp/packet.h"

namespace quarl::udp {

// A packet reader and a packet writer joined into one session, with an optional close action.
class PacketRW final : public UdpConn {
 public:
  PacketRW(std::shared_ptr<PacketReader> reader, std::shared_ptr<PacketWriter> writer,
           std::function<Error()> on_close = {})
      : reader_(std::move(reader)), writer_(std::move(writer)), on_close_(std::move(on_close)) {}

  boost::asio::awaitable<Result<Packet>> ReadPacket() override { return reader_->ReadPacket(); }
  boost::asio::awaitable<Error> WritePacket(Packet p) override {
    return writer_->WritePacket(std::move(p));
  }
  // Runs the close action once and returns its error; without one it does nothing.
  Error Close() override;

 private:
  std::shared_ptr<PacketReader> reader_;
  std::shared_ptr<PacketWriter> writer_;
  std::function<Error()> on_close_;
};

// A packet view of a buffer stream that carries the datagrams of one destination: each read gives
// the next buffer as a packet to `dest`; each write sends the payload as a one-buffer MultiBuffer.
class BufReaderWriterToPacketReaderWriter final : public PacketReaderWriter {
 public:
  BufReaderWriterToPacketReaderWriter(buf::ReaderWriter& rw, net::Destination dest)
      : rw_(rw), dest_(std::move(dest)) {}

  boost::asio::awaitable<Result<Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(Packet p) override;

 private:
  buf::ReaderWriter& rw_;
  net::Destination dest_;
  buf::MultiBuffer pending_;  // buffers read but not yet handed out
};

// Reads one datagram per ReadPacket from a UDP socket into a fresh pooled buffer (headroom kept
// for headers; bytes beyond its room are cut off, as a socket does with a short buffer). The
// packet's source is the sender. "failed to read from PacketConn, <error>" on failure.
class ReaderFromerToPacketReader final : public PacketReader {
 public:
  explicit ReaderFromerToPacketReader(boost::asio::ip::udp::socket& socket) : socket_(socket) {}
  boost::asio::awaitable<Result<Packet>> ReadPacket() override;

 private:
  boost::asio::ip::udp::socket& socket_;
};

// Sends each packet's payload to the packet's target through a UDP socket and releases the payload
// in every case. "failed to write to PacketConn, <error>" on failure (a domain target that is not
// "localhost" has no socket address and fails too).
class WriteToerToPacketWriter final : public PacketWriter {
 public:
  explicit WriteToerToPacketWriter(boost::asio::ip::udp::socket& socket) : socket_(socket) {}
  boost::asio::awaitable<Error> WritePacket(Packet p) override;

 private:
  boost::asio::ip::udp::socket& socket_;
};

}  // namespace quarl::udp
