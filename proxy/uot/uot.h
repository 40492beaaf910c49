#pragma once

// UDP over TCP (version 2): a UDP session carried inside one stream flow to the reserved domain.
// The first bytes towards the server are a request header (a connect flag and the session's
// destination); after it, connect mode sends each datagram as a 2-byte length and the payload,
// packet mode as an address, a 2-byte length and the payload. Addresses are a type byte (0 IPv4,
// 1 IPv6, 2 domain), the address and a 2-byte port, all big-endian.
//
// The client streams are each driven by the two tasks of a relay: one only reads (and sends the
// header), the other only writes (and keeps the bytes of a datagram not yet complete), so they
// take no lock.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/buf/reader.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/udp/packet.h"
#include "i/carrier.h"
#include "i/handler.h"

namespace quarl::uot {

inline constexpr std::string_view kReservedDomain = i::kUdpOverTcpDomain;

// The length of an address as written: 7 for IPv4, 19 for IPv6, the domain's length plus 4 for a
// domain; "super long domain is not supported: %s" for a domain of 256 bytes or more.
Result<int32_t> AddressLength(const net::Address& address);
// Writes the address and port into `dst`, which holds AddressLength bytes.
void PutAddress(std::span<std::byte> dst, const net::Address& address, net::Port port);
// Reads an address and port from the stream.
boost::asio::awaitable<Result<net::AddressPort>> ReadAddress(buf::ByteReader& r);
// The request header: the connect flag and the destination.
Result<buf::Buffer> RequestHeader(bool is_connect, const net::Destination& target);

// The server side: reads the request header from the flow and hands the session to `handler` as
// a UDP flow (connect mode) or a UDP packet session (packet mode). Returns the handler's result.
boost::asio::awaitable<Error> Serve(Context ctx, std::shared_ptr<buf::ReaderWriter> flow,
                                    std::shared_ptr<i::Handler> handler);

// Packet-mode datagrams read from the server side's stream.
class UotReader final : public udp::PacketReader {
 public:
  explicit UotReader(std::shared_ptr<buf::ByteReader> r) : r_(std::move(r)) {}
  // The payload and the datagram's target, network UDP.
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;

 private:
  std::shared_ptr<buf::ByteReader> r_;
};

// Packet-mode datagrams written to the server side's stream, each framed with its source.
class UotWriter final : public udp::PacketWriter {
 public:
  explicit UotWriter(std::shared_ptr<buf::Writer> w) : w_(std::move(w)) {}
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;

 private:
  std::shared_ptr<buf::Writer> w_;
};

// The connect-mode client stream over a UDP flow whose buffers are datagrams.
class UotReaderWriter final : public buf::ReaderWriter {
 public:
  UotReaderWriter(std::shared_ptr<buf::ReaderWriter> rw, net::Destination target);

  // Datagrams of the flow, each behind its length; the request header goes first.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // Bytes from the server; whole datagrams are written to the flow, one buffer each.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { return rw_->CloseWrite(); }

 private:
  std::shared_ptr<buf::ReaderWriter> rw_;
  net::Destination target_;
  bool header_done_ = false;
  Error pending_;  // a read error held back while the header went out alone
  std::optional<uint16_t> packet_len_;
  buf::MultiBuffer left_;
};

// The packet-mode client stream over a UDP packet session.
class UotPacketReaderWriter final : public buf::ReaderWriter {
 public:
  UotPacketReaderWriter(std::shared_ptr<udp::PacketReaderWriter> rw, net::Destination target);

  // One packet of the session framed with its target; the request header goes first.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // Bytes from the server; each whole datagram goes to the session as a packet from its source.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // The session stays open for its owner.
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }

 private:
  static constexpr uint8_t kNoType = 8;

  std::shared_ptr<udp::PacketReaderWriter> rw_;
  buf::MultiBuffer left_;
  bool header_sent_ = false;
  net::Destination target_;
  uint8_t addr_type_ = kNoType;
  std::optional<net::Address> address_;
  std::optional<net::Port> port_;
  std::optional<uint16_t> packet_len_;
};

// Serve as the dispatcher's server of flows to the reserved domain.
class Server final : public i::UotServer {
 public:
  boost::asio::awaitable<Error> Serve(Context ctx, i::StreamPtr rw,
                                      std::shared_ptr<i::Handler> handler) override {
    return uot::Serve(std::move(ctx), std::move(rw), std::move(handler));
  }
};

// The framing the proxy handler puts around UDP sessions of nodes with UDP over TCP.
class Framing final : public i::UotFraming {
 public:
  i::StreamPtr WrapFlow(i::StreamPtr rw, net::Destination target) override;
  i::StreamPtr WrapPacketConn(i::PacketStreamPtr conn, net::Destination target) override;
};

}  // namespace quarl::uot

namespace quarl::singbridge {

// A socket address of the Shadowsocks 2022 library: an IP address or a domain name, and a port.
struct Socksaddr {
  net::Address addr;  // an IP address, or empty
  std::string fqdn;   // a domain name, or empty
  uint16_t port = 0;
};

// Whether `name` is a syntactically valid host name (labels of letters, digits, hyphens and
// underscores of at most 63 characters, at most 253 in all, not digits and dots alone).
bool IsDomainName(std::string_view name);
// The domain when the address names a valid one; else the IP address (without its zone); else a
// destination without address. The port is kept.
net::Destination ToDestination(const Socksaddr& addr, net::Network network);
Socksaddr ToSocksaddr(const net::Destination& dst);

}  // namespace quarl::singbridge
