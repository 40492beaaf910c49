#pragma once

// Adapters between packet sessions, buffer streams and datagram sockets.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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
  boost::asio::awaitable<Error> ReadPackets(std::vector<Packet>& out) override {
    return reader_->ReadPackets(out);
  }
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

// The largest datagram the core carries whole: the most a UDP length field allows.
inline constexpr int32_t kMaxDatagram = 65535;

// One datagram read whole from a UDP socket, its sender (unset for a connected socket that gives
// none) and, on a socket that reports them (ReportArrivals), the local address it arrived at
// (else unspecified).
struct Received {
  buf::Buffer payload;
  boost::asio::ip::udp::endpoint from;
  boost::asio::ip::address to;
};

// Reads the next datagram whole: into a fresh pooled buffer (headroom kept for headers) when it
// fits there, as nearly all do; a larger one, up to kMaxDatagram bytes, into one buffer of its
// size. The error is the socket's (operation_aborted or bad_descriptor once it is closed).
boost::asio::awaitable<std::pair<boost::system::error_code, Received>> ReceiveDatagram(
    boost::asio::ip::udp::socket& socket);

// The most datagrams one ReceiveDatagrams call takes.
inline constexpr size_t kMaxBatch = 16;

// Appends the datagrams queued on the socket now, at least one and at most kMaxBatch, each whole
// as ReceiveDatagram reads it, in one system call where the kernel has several; waits while none
// is queued. On an error nothing is appended. `wait_first`: the caller knows the queue was empty
// a moment ago (its last call took fewer than kMaxBatch, so the kernel ran out): the call waits
// for the socket to be readable before it reads, sparing a read that would most likely find
// nothing. The wait itself sees a datagram queued in the meantime.
boost::asio::awaitable<boost::system::error_code> ReceiveDatagrams(
    boost::asio::ip::udp::socket& socket, std::vector<Received>& out, bool wait_first = false);

// Counts a datagram dropped because it is too large for the path (the send failed with
// EMSGSIZE): it is neither cut nor allowed to end its session.
void CountOversizeDropped();
// Datagrams dropped so, since the process started.
uint64_t OversizeDropped();

// Reads the datagrams of a UDP socket, each whole as ReceiveDatagram reads it: the packet's source
// is the sender; on a socket that reports arrival addresses its target is the address (and the
// socket's port) it arrived at, else empty. "failed to read from PacketConn, <error>" on failure.
// The datagrams queued on the socket are taken in one system call (ReceiveDatagrams) and handed out
// in order, one per ReadPacket or all at once by ReadPackets; after a batch that emptied the queue,
// the next read waits before it reads.
class ReaderFromerToPacketReader final : public PacketReader {
 public:
  explicit ReaderFromerToPacketReader(boost::asio::ip::udp::socket& socket) : socket_(socket) {}
  boost::asio::awaitable<Result<Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> ReadPackets(std::vector<Packet>& out) override;

 private:
  // Reads the next batch into pending_ (empty before).
  boost::asio::awaitable<Error> Refill();

  // The packet of a datagram read.
  Packet ToPacket(Received& r);

  boost::asio::ip::udp::socket& socket_;
  std::vector<Received> pending_;  // read, handed out up to next_
  size_t next_ = 0;
  bool drained_ = false;     // the last batch took what the kernel had
  uint16_t local_port_ = 0;  // learnt at the first datagram with an arrival address
};

// Sends each packet's payload to the packet's target through a UDP socket and releases the payload
// in every case. "failed to write to PacketConn, <error>" on failure (a domain target that is not
// "localhost" has no socket address and fails too); a datagram too large for the path is dropped
// and counted (CountOversizeDropped), and the write succeeds. On a socket that reports arrival
// addresses, a packet whose source holds an IP address goes out from it (an answer from the
// address its peer wrote to); where the host no longer has it, from the kernel's choice.
class WriteToerToPacketWriter final : public PacketWriter {
 public:
  explicit WriteToerToPacketWriter(boost::asio::ip::udp::socket& socket) : socket_(socket) {}
  boost::asio::awaitable<Error> WritePacket(Packet p) override;

 private:
  boost::asio::ip::udp::socket& socket_;
  bool family_known_ = false;
  bool dual_stack_ = false;  // an IPv6 socket, which takes IPv4 targets in their mapped form
  bool arrivals_ = false;    // the socket reports arrival addresses and sends from them
};

}  // namespace quarl::udp
