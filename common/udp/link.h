#pragma once

// Packet links: the two ends of a pair of crossed packet pipes, the way a datagram session is
// handed between two parts of the core. What one end writes the other reads. Every operation is
// safe from any thread; waiters are woken on their own executors.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/sync/wait_queue.h"
#include "common/udp/packet.h"

namespace quarl::udp {

// What reads of an ended packet pipe fail with once it is empty (text "closed").
const Error& ErrClosed();

// A bounded queue of packets. Its storage grows with use up to the capacity, so an idle pipe holds
// no packet slots.
class PacketPipe {
 public:
  // A capacity below 1 counts as 1.
  explicit PacketPipe(int32_t capacity);
  PacketPipe(const PacketPipe&) = delete;
  PacketPipe& operator=(const PacketPipe&) = delete;

  // The next packet; waits while the pipe is empty and open. Once closed: what is queued, then
  // ErrClosed(). buf::ErrTimeout() at the read deadline.
  boost::asio::awaitable<Result<Packet>> ReadPacket();
  // Waits while the pipe is full. Once closed: the payload is released and the write fails with
  // pipe::ErrClosedPipe(). buf::ErrTimeout() at the write deadline.
  boost::asio::awaitable<Error> WritePacket(Packet p);
  void Close();
  void SetReadDeadline(clock::TimePoint t);
  void SetWriteDeadline(clock::TimePoint t);
  size_t Len() const;

 private:
  void PushLocked(Packet p);
  Packet PopLocked();

  mutable sync::WaitQueue queue_;  // its lock guards everything below
  std::vector<Packet> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  const size_t capacity_;
  bool closed_ = false;
  clock::TimePoint read_deadline_{};
  clock::TimePoint write_deadline_{};
};

class PacketLink final : public DdlPacketReaderWriter {
 public:
  // `in` is the pipe this end reads, `out` the one it writes; both must outlive the link.
  PacketLink(PacketPipe* in, PacketPipe* out) noexcept : in_(in), out_(out) {}

  boost::asio::awaitable<Result<Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(Packet p) override;
  Error SetReadDeadline(clock::TimePoint t) override;
  Error SetWriteDeadline(clock::TimePoint t) override;
  // Closes both pipes, so that both ends see it: writes fail at once, reads drain what is queued
  // and then fail with ErrClosed().
  Error Close();

 private:
  PacketPipe* in_;
  PacketPipe* out_;
};

// Two ends joined crosswise over two packet pipes of `capacity` packets each. Each end keeps both
// pipes alive; the four objects share one allocation. Dropping the last reference to an end closes
// it (see Close).
std::pair<std::shared_ptr<PacketLink>, std::shared_ptr<PacketLink>> NewLink(int32_t capacity);

// A datagram socket's view of a packet link: ReadFrom gives a packet's payload and its source,
// WriteTo sends bytes to an address as a packet from `local_destination`.
class LinkToNetPacketConn {
 public:
  LinkToNetPacketConn(std::shared_ptr<PacketLink> link, net::Destination local)
      : packet_link(std::move(link)), local_destination(std::move(local)) {}

  // Copies the next packet's payload into `dst` (bytes beyond its room are dropped) and returns
  // the count and the packet's source.
  boost::asio::awaitable<Result<std::pair<size_t, net::Destination>>> ReadFrom(
      std::span<std::byte> dst);
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> src,
                                                 net::Destination addr);
  Error Close() { return packet_link->Close(); }
  const net::Destination& LocalAddr() const noexcept { return local_destination; }
  Error SetDeadline(clock::TimePoint t) { return packet_link->SetDeadline(t); }
  Error SetReadDeadline(clock::TimePoint t) { return packet_link->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) { return packet_link->SetWriteDeadline(t); }

  std::shared_ptr<PacketLink> packet_link;
  net::Destination local_destination;
};

}  // namespace quarl::udp
