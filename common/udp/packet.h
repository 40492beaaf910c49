#pragma once

// UDP packets and the interfaces that datagram sessions are handed through.

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "common/buf/buffer.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::udp {

// One datagram. The payload belongs to whoever holds the packet (move-only).
struct Packet {
  buf::Buffer payload;
  net::Destination source;
  net::Destination target;
};

class PacketReader {
 public:
  virtual ~PacketReader() = default;
  virtual boost::asio::awaitable<Result<Packet>> ReadPacket() = 0;
  // Appends at least one packet, waiting for it; a reader that can hand over several queued ones
  // at once (a socket, one system call for many) does. On an error nothing is appended.
  // Inline, so that users of the packet interfaces alone need not link this package.
  virtual boost::asio::awaitable<Error> ReadPackets(std::vector<Packet>& out) {
    auto p = co_await ReadPacket();
    if (!p) co_return p.error();
    out.push_back(std::move(*p));
    co_return Error();
  }
};

class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Takes ownership of the packet; its payload is released also when the write fails.
  virtual boost::asio::awaitable<Error> WritePacket(Packet p) = 0;
};

class PacketReaderWriter : public PacketReader, public PacketWriter {};

// A packet reader-writer with deadlines: a wait past a deadline fails with buf::ErrTimeout();
// TimePoint{} clears it.
class DdlPacketReaderWriter : public PacketReaderWriter {
 public:
  virtual Error SetReadDeadline(clock::TimePoint t) = 0;
  virtual Error SetWriteDeadline(clock::TimePoint t) = 0;
  Error SetDeadline(clock::TimePoint t) {
    Error r = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return r ? r : w;
  }
};

// A packet session that can be closed.
class UdpConn : public PacketReaderWriter {
 public:
  virtual Error Close() = 0;
  // The kernel socket underneath, for socket options; -1 when the session is not one socket.
  virtual int NativeHandle() { return -1; }
};

// A byte connection that is one connected UDP socket underneath, nothing of its own in between,
// for a user that drives the socket in batches itself (a QUIC client's dial). Nothing read yet is
// held outside the kernel once `ConnectedHandle` is asked before the first read.
class ConnectedSocket {
 public:
  virtual int ConnectedHandle() = 0;
  virtual bool ConnectedV6() const = 0;

 protected:
  ~ConnectedSocket() = default;
};

// Reads the held packets first, one per ReadPacket, then reads `inner`; writes and deadlines go to
// `inner`.
class SecondDdlReaderWriter final : public DdlPacketReaderWriter {
 public:
  SecondDdlReaderWriter(DdlPacketReaderWriter& inner, std::vector<Packet> held)
      : inner_(inner), held_(std::move(held)) {}

  boost::asio::awaitable<Result<Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(Packet p) override;
  Error SetReadDeadline(clock::TimePoint t) override { return inner_.SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return inner_.SetWriteDeadline(t); }

 private:
  DdlPacketReaderWriter& inner_;
  std::vector<Packet> held_;
  size_t next_ = 0;
};

}  // namespace quarl::udp
