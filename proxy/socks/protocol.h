#pragma once

// The SOCKS wire format: SOCKS 4 and 4a requests and replies (server side only), SOCKS 5 method
// selection, username/password sub-negotiation, requests and replies, the UDP datagram header, and
// the two handshakes. Every length read from the wire is checked against what is present before
// it is used; malformed input ends in an error value.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/protocol/headers.h"
#include "common/udp/packet.h"
#include "proxy/socks/handshake_bytes.h"

namespace quarl::socks {

class Server;

inline constexpr uint8_t kSocks5Version = 0x05;
inline constexpr uint8_t kSocks4Version = 0x04;
inline constexpr uint8_t kAuthVersion = 0x01;

inline constexpr uint8_t kAuthNone = 0x00;
inline constexpr uint8_t kAuthPassword = 0x02;
inline constexpr uint8_t kAuthNoAcceptable = 0xFF;

inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdBind = 0x02;
inline constexpr uint8_t kCmdUDPAssociate = 0x03;
inline constexpr uint8_t kCmdTorResolve = 0xF0;
inline constexpr uint8_t kCmdTorResolvePtr = 0xF1;

inline constexpr uint8_t kStatusSuccess = 0x00;
inline constexpr uint8_t kStatusCmdNotSupported = 0x07;

inline constexpr uint8_t kSocks4Granted = 90;
inline constexpr uint8_t kSocks4Rejected = 91;

inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypDomain = 0x03;
inline constexpr uint8_t kAtypIPv6 = 0x04;

// The client's credentials, as the request header carries them to the client handshake.
struct User final : protocol::Account {
  User(std::string name, std::string secret) : Name(std::move(name)), Secret(std::move(secret)) {}
  bool Equals(const protocol::Account& other) const override;
  std::string Name;
  std::string Secret;
};

// ---- the SOCKS address: ATYP, address, port ----

// Reads one address and port from a stream.
boost::asio::awaitable<Result<net::AddressPort>> ReadAddressPort(buf::ByteReader& r);
// Parses one address and port from the front of `bytes`; returns it and the bytes it took.
Result<std::pair<net::AddressPort, size_t>> ParseAddressPort(std::span<const std::byte> bytes);
// Appends an address and port to `b`; fails when it does not fit or the domain is too long.
Error WriteAddressPort(buf::Buffer& b, const net::Address& a, net::Port p);

// ---- handshakes ----

// One server-side handshake.
class ServerSession {
 public:
  ServerSession(Server& server, net::Address local_address, net::Port local_port,
                net::Destination client)
      : server_(server),
        local_address_(std::move(local_address)),
        local_port_(local_port),
        client_(std::move(client)) {}

  // Reads the request, writes every reply itself, and returns the accepted request. Reads only the
  // handshake's bytes from `reader`.
  boost::asio::awaitable<Result<protocol::RequestHeader>> Handshake(buf::ByteReader& reader,
                                                                    buf::ByteWriter& writer);
  // The same from bytes that may have been read ahead: what follows the handshake stays in `in`.
  boost::asio::awaitable<Result<protocol::RequestHeader>> Handshake(HandshakeBytes& in,
                                                                    buf::ByteWriter& writer);

  // The association an accepted UDP ASSOCIATE opened (before its reply was written); null for
  // other requests. Dropping it closes the association.
  std::shared_ptr<void> TakeAssociation() { return std::move(association_); }

 private:
  boost::asio::awaitable<Result<protocol::RequestHeader>> Handshake4(uint8_t cmd,
                                                                     buf::ByteReader& reader,
                                                                     buf::ByteWriter& writer);
  // The username/password exchange, after the method reply.
  boost::asio::awaitable<Result<std::shared_ptr<const i::User>>> AuthPassword(
      buf::ByteReader& reader, buf::ByteWriter& writer);

  Server& server_;
  net::Address local_address_;
  net::Port local_port_;
  net::Destination client_;
  std::shared_ptr<void> association_;
};

// The client side. Returns, for a UDP request, the relay address the server bound; nothing for a
// TCP request.
boost::asio::awaitable<Result<std::optional<net::Destination>>> ClientHandshake(
    const protocol::RequestHeader& request, buf::ByteReader& reader, buf::ByteWriter& writer,
    bool delay_auth_write);

// (user name, password) of a username/password request.
boost::asio::awaitable<Result<std::pair<std::string, std::string>>> ReadUsernamePassword(
    buf::ByteReader& r);
// The bytes up to the next zero byte (consumed, not returned); at most 8191 of them.
boost::asio::awaitable<Result<std::string>> ReadUntilNull(buf::ByteReader& r);

boost::asio::awaitable<Error> WriteSocks5Response(buf::ByteWriter& w, uint8_t rep,
                                                  const net::Address& a, net::Port p);
boost::asio::awaitable<Error> WriteSocks4Response(buf::ByteWriter& w, uint8_t cd,
                                                  const net::Address& a, net::Port p);

// ---- UDP datagrams ----

// Parses the header in place: on success `b` starts at the payload.
Result<protocol::RequestHeader> DecodeUDPPacket(buf::Buffer& b);
// A new Buffer holding the header and the payload: a pooled one when they fit, else one of their
// size. A payload beyond what a datagram can carry is refused rather than cut.
Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& request,
                                    std::span<const std::byte> payload);
Result<buf::Buffer> EncodeUDPPacketFromAddress(const net::Destination& dst,
                                               std::span<const std::byte> payload);

// Datagrams with SOCKS headers over a connected datagram socket (one datagram per read).
class UDPReader : public buf::Reader, public buf::ByteReader, public udp::PacketReader {
 public:
  explicit UDPReader(std::shared_ptr<buf::ByteReader> reader) : reader_(std::move(reader)) {}
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  // One datagram's payload at the start of `dst`; the part that does not fit is dropped, as a
  // datagram socket does with a short buffer.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;

 private:
  boost::asio::awaitable<Result<std::pair<buf::Buffer, protocol::RequestHeader>>> ReadOne();
  std::shared_ptr<buf::ByteReader> reader_;
};

class UDPWriter {
 public:
  UDPWriter(protocol::RequestHeader request, std::shared_ptr<buf::ByteWriter> writer)
      : request_(std::move(request)), writer_(std::move(writer)) {}
  // One datagram to the request's address and port; the payload length.
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> payload);
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> payload,
                                                 const boost::asio::ip::udp::endpoint& to);

 private:
  protocol::RequestHeader request_;
  std::shared_ptr<buf::ByteWriter> writer_;
};

}  // namespace quarl::socks
