#pragma once

// The Trojan wire forms of the client: the account's key, the request header that goes once in
// front of the first payload, and the UDP packets that carry datagrams on a stream whose request
// says UDP.
//
// Ownership: a ConnWriter owns the writer it puts the header in front of; the packet writer owns
// its ConnWriter and the packet reader its byte source. A writer is driven by one task (the
// relay's upward direction) and a reader by another; they share only the connection beneath.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/udp/packet.h"
#include "i/user.h"

namespace quarl::trojan {

// The SHA-224 digest of `password` as 56 lower-case hexadecimal characters.
std::array<char, 56> HexSha224(std::string_view password);

// The client's credentials: the user whose secret is the password, and the key sent in its place.
struct MemoryAccount {
  std::shared_ptr<const i::User> user;
  std::string password;
  std::array<char, 56> key{};
};

std::shared_ptr<const MemoryAccount> NewMemoryAccount(std::shared_ptr<const i::User> user);

// The largest payload a packet's 16-bit length field can carry.
inline constexpr size_t kMaxPacketPayload = 65535;

// The request header's length for `dst` (68 for IPv4, 80 for IPv6, 65 plus the name for a
// domain); 0 when `dst` cannot be written.
int32_t HeaderLen(const net::Destination& dst);

// Encodes the request header for `target` into `b`: the key, CR LF, the command (03 for a UDP
// target, else 01), the address and port, then CR LF, or 00 00 with Vision. "buffer full" when it
// does not fit; address errors of the codec as they are.
Error EncodeHeader(buf::Buffer& b, const MemoryAccount& account, const net::Destination& target,
                   bool use_vision);

// The writer of the stream towards the server: the request header goes out (in a write of its own)
// just before the first data. A header write that fails leaves the header pending, so the next
// write tries it again.
class ConnWriter final : public buf::Writer, public buf::ByteWriter, public buf::UnwrapWriter {
 public:
  ConnWriter(std::shared_ptr<buf::Writer> writer, net::Destination target,
             std::shared_ptr<const MemoryAccount> account, bool use_vision)
      : writer_(std::move(writer)),
        target_(std::move(target)),
        account_(std::move(account)),
        use_vision_(use_vision) {}

  // Fails with "failed to write request header" when the header cannot go out; mb is released.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  // Writes the header unless it has gone out.
  boost::asio::awaitable<Error> WriteHeader();
  boost::asio::awaitable<Error> CloseWrite() override { return writer_->CloseWrite(); }

  bool HeaderSent() const noexcept { return header_sent_; }
  buf::UnwrapWriter* AsUnwrapWriter() override { return this; }
  buf::Unwrap OkayToUnwrapWriter() override {
    return header_sent_ ? buf::Unwrap::kNow : buf::Unwrap::kNotYet;
  }
  buf::Writer* InnerWriter() override { return writer_.get(); }

 private:
  std::shared_ptr<buf::Writer> writer_;
  const net::Destination target_;
  const std::shared_ptr<const MemoryAccount> account_;
  const bool use_vision_;
  bool header_sent_ = false;
};

// Turns datagrams into Trojan UDP packets, one write of the ConnWriter per packet. Stream-form
// writes (WriteMultiBuffer, Write) go to the fixed `dest`.
class PacketWriter final : public buf::Writer, public buf::ByteWriter, public udp::PacketWriter {
 public:
  explicit PacketWriter(std::shared_ptr<ConnWriter> writer, net::Destination dest = {})
      : writer_(std::move(writer)), dest_(std::move(dest)) {}

  // An empty payload sends nothing; the payload is released in every case.
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  // Each buffer holding bytes is one packet to `dest`, in order.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  // Datagrams have no half close.
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }

  // One packet of `payload` to `dst`; the count is payload.size(), 0 on failure. A payload above
  // 65,535 bytes fails with "payload too large for a Trojan packet: <n> bytes".
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> payload,
                                                 const net::Destination& dst);

 private:
  std::shared_ptr<ConnWriter> writer_;
  const net::Destination dest_;
};

// Cuts the server's stream back into datagrams; each packet's address is the datagram's source.
// After a failure the stream is out of step: the caller ends the session.
class PacketReader final : public buf::Reader, public udp::PacketReader {
 public:
  explicit PacketReader(std::shared_ptr<buf::ByteReader> reader) : reader_(std::move(reader)) {}

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  // The payload alone, the address dropped.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::ByteReader> reader_;
};

// A UDP session over one Trojan connection; Close closes the connection.
class PacketRW final : public udp::UdpConn {
 public:
  PacketRW(std::shared_ptr<PacketWriter> writer, std::shared_ptr<PacketReader> reader,
           std::shared_ptr<buf::Closer> conn)
      : writer_(std::move(writer)), reader_(std::move(reader)), conn_(std::move(conn)) {}

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    return reader_->ReadPacket();
  }
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return writer_->WritePacket(std::move(p));
  }
  Error Close() override { return conn_ ? conn_->Close() : Error(); }

 private:
  std::shared_ptr<PacketWriter> writer_;
  std::shared_ptr<PacketReader> reader_;
  std::shared_ptr<buf::Closer> conn_;
};

}  // namespace quarl::trojan
