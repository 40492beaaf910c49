#pragma once

// The socket under a realm server's QUIC: it diverts STUN replies and punch packets of running
// attempts away from QUIC into two queues, and hands every other datagram to QUIC unchanged.
// Salamander, when configured, goes on top of it, so STUN and punch packets travel in the clear.
//
// Ownership: it owns the wrapped socket. The attempt map is read under a shared lock by the reading
// task and changed under the exclusive lock; neither lock is held across a wait.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/errors/errors.h"
#include "hysteria/extras/realm/candidates.h"
#include "hysteria/extras/realm/event_queue.h"
#include "hysteria/extras/realm/punch_packet.h"
#include "hysteria/extras/realm/stun.h"
#include "transport/quic/endpoint/driver.h"

namespace quarl::realm {

struct PunchPacketEvent {
  std::string attempt_id;
  UdpAddr from;
  PunchPacket packet;
};

struct StunPacketEvent {
  StunMessage message;
  UdpAddr addr;  // the mapped address the reply reports
};

inline constexpr size_t kDefaultEventQueueSize = 16;

class PunchPacketConn final : public quic::endpoint::PacketConn {
 public:
  // No socket: "invalid punch attempt: conn is nil". A queue size of 0 means 16.
  static Result<std::shared_ptr<PunchPacketConn>> New(
      std::shared_ptr<quic::endpoint::PacketConn> conn, size_t queue_size = 0);

  boost::asio::awaitable<Result<size_t>> ReadFrom(quic::wire::MutableBytes buf,
                                                  quic::endpoint::PeerAddress& from) override;
  // The wrapped socket's batches, with what Divert takes left out: one datagram per call would
  // cost QUIC the kernel's batched receive and segmented sends.
  boost::asio::awaitable<Result<size_t>> ReadBatch(
      std::span<const quic::wire::MutableBytes> bufs, std::span<size_t> lens,
      std::span<quic::endpoint::PeerAddress> from) override;
  boost::asio::awaitable<Error> WriteTo(quic::wire::Bytes data,
                                        const quic::endpoint::PeerAddress& to) override;
  boost::asio::awaitable<Error> WriteBatch(std::span<const quic::wire::Bytes> datagrams,
                                           const quic::endpoint::PeerAddress& to) override;
  bool Segmenting() const override { return conn_->Segmenting(); }
  uint64_t SegmentedSends() const override { return conn_->SegmentedSends(); }
  void Close() override;
  quic::endpoint::PeerAddress LocalAddress() const override;

  // Replaces an attempt of the same id. Empty id: "invalid punch attempt: id is required"; bad
  // metadata: its error.
  Error AddPunchAttempt(const std::string& id, std::string_view nonce, std::string_view obfs);
  void RemovePunchAttempt(const std::string& id);

  // The wrapped socket, for reading it directly before anyone else reads this one.
  const std::shared_ptr<quic::endpoint::PacketConn>& Inner() const { return conn_; }

  EventQueue<PunchPacketEvent>& Events() { return punch_events_; }
  EventQueue<StunPacketEvent>& StunEvents() { return stun_events_; }

  // Whether a datagram went to a queue rather than to the caller (for the reading task's tests).
  uint64_t Diverted() const { return diverted_.load(std::memory_order_relaxed); }

 private:
  PunchPacketConn(std::shared_ptr<quic::endpoint::PacketConn> conn, size_t queue_size);
  // True when the datagram was taken by a queue (or dropped there because it was full).
  bool Divert(std::span<const uint8_t> d, const quic::endpoint::PeerAddress& from);

  std::shared_ptr<quic::endpoint::PacketConn> conn_;
  mutable std::shared_mutex mu_;
  std::map<std::string, PunchKey> attempts_;
  EventQueue<PunchPacketEvent> punch_events_;
  EventQueue<StunPacketEvent> stun_events_;
  std::atomic<uint64_t> diverted_{0};
};

}  // namespace quarl::realm
