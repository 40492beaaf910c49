#pragma once

// The Shadowsocks wire format: the address header, the TCP request and response streams, UDP
// datagrams, and the socket ends that carry datagrams for a UDP session.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/buf/reader.h"
#include "common/errors/errors.h"
#include "common/protocol/headers.h"
#include "common/udp/packet.h"
#include "proxy/shadowsocks/config.h"

namespace quarl::shadowsocks {

// The address header: type 1 (4 bytes IPv4), 3 (length byte and domain) or 4 (16 bytes IPv6),
// then the port, big-endian (the SOCKS form of common/protocol/address.h). Appended to `b`.
Error WriteAddressHeader(buf::Buffer& b, const net::Address& address, net::Port port);
// Reads an address header from the front of `data`; returns it and the bytes it took.
struct ParsedAddress {
  net::Address address;
  net::Port port;
  size_t size = 0;
};
Result<ParsedAddress> ParseAddressHeader(std::span<const std::byte> data);

// A fresh salt for a connection of `account` (printable at the front with reduced entropy),
// entered into the account's replay filter so that a server answering with it is refused; empty
// for a cipher without salt. "failed to mark outgoing iv" when the filter has seen it.
Result<std::vector<std::byte>> NewRequestSalt(const MemoryAccount& account);

// Writes the salt and the sealed address header of the request to `writer` and returns the
// encrypting stream for the payload. The request's account must be a MemoryAccount. Without a
// salt a new one is made (NewRequestSalt).
boost::asio::awaitable<Result<std::shared_ptr<buf::Writer>>> WriteTCPRequest(
    const protocol::RequestHeader& request, std::shared_ptr<buf::Writer> writer);
boost::asio::awaitable<Result<std::shared_ptr<buf::Writer>>> WriteTCPRequest(
    const protocol::RequestHeader& request, std::shared_ptr<buf::Writer> writer,
    std::vector<std::byte> salt);

// Reads the server's salt from `reader` and returns the decrypting stream of the response. A
// server salt equal to `own_salt` (the salt this connection sent) fails the check whether or not
// the account keeps a replay filter: an on-path echo of the request is not the server.
boost::asio::awaitable<Result<std::shared_ptr<buf::Reader>>> ReadTCPResponse(
    std::shared_ptr<const MemoryAccount> account, std::shared_ptr<buf::BufferedReader> reader,
    std::vector<std::byte> own_salt = {});

// How many bytes to read and discard from a connection that failed a check, so that the moment
// it is closed does not tell the peer which check failed. The size is fixed per key.
class Drainer {
 public:
  // `seed` fixes the base size; a random part is added on top for each connection.
  explicit Drainer(uint32_t seed);
  int64_t DrainSize() const noexcept { return drain_size_; }
  // Counts bytes already read from the connection.
  void AcknowledgeReceive(int64_t n) noexcept { received_ += n; }
  int64_t Left() const noexcept { return drain_size_ > received_ ? drain_size_ - received_ : 0; }
  // Reads and discards what is left: "drained connection", or "unable to drain connection %w"
  // when the connection ends or fails first.
  boost::asio::awaitable<Error> Drain(buf::ByteReader& reader);

 private:
  int64_t drain_size_;
  int64_t received_ = 0;
};

// The drainer's seed for a master key.
uint32_t DrainerSeed(Key key);

// The whole datagram for the request's target: salt, then the sealed address header and payload.
Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request,
                                    std::span<const std::byte> payload);
// Opens a datagram in place: returns the request of its sender and narrows `b` to the payload.
Result<protocol::RequestHeader> DecodeUDPPacket(const std::shared_ptr<const MemoryAccount>& account,
                                                buf::Buffer& b);

// Sends one encoded datagram per write through a connected socket.
class UDPWriter final : public udp::PacketWriter, public buf::ByteWriter {
 public:
  UDPWriter(std::shared_ptr<buf::ByteWriter> writer, protocol::RequestHeader request)
      : writer_(std::move(writer)), request_(std::move(request)) {}

  // To the packet's target; the packet's payload is released.
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  // To the request's target; returns src.size().
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;

 private:
  boost::asio::awaitable<Error> Send(const net::Address& address, net::Port port,
                                     std::span<const std::byte> payload);

  std::shared_ptr<buf::ByteWriter> writer_;
  protocol::RequestHeader request_;
};

// Reads one datagram per read from a connected socket.
class UDPReader final : public udp::PacketReader, public buf::Reader {
 public:
  UDPReader(std::shared_ptr<buf::ByteReader> reader, std::shared_ptr<const MemoryAccount> user)
      : reader_(std::move(reader)), user_(std::move(user)) {}

  // The payload with the address in the datagram as its source, network UDP.
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  // The payload alone, as one buffer.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::ByteReader> reader_;
  std::shared_ptr<const MemoryAccount> user_;
};

// A UDP session's socket: packets out through the writer, in through the reader.
class PacketRW final : public udp::UdpConn {
 public:
  PacketRW(std::shared_ptr<UDPWriter> writer, std::shared_ptr<UDPReader> reader,
           std::shared_ptr<buf::Conn> conn)
      : writer_(std::move(writer)), reader_(std::move(reader)), conn_(std::move(conn)) {}

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    return reader_->ReadPacket();
  }
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return writer_->WritePacket(std::move(p));
  }
  Error Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<UDPWriter> writer_;
  std::shared_ptr<UDPReader> reader_;
  std::shared_ptr<buf::Conn> conn_;
};

}  // namespace quarl::shadowsocks
