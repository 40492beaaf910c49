#pragma once

// XUDP: the datagrams of one UDP session, to any number of targets, as Mux.Cool frames on
// session id 0 inside one VLESS connection. Every frame names its target; the first also carries
// an 8-byte global id of the session's source, so a server can keep the source's mapping.
//
//   ML(2) | 00 00 | status (1 new, 2 keep) | 01 | 02 | port(2) type(1) address
//   | global id(8), first frame of WritePacket only | DL(2) | datagram(DL)

#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
#include <string_view>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/udp/packet.h"

namespace quarl::xudp {

using GlobalID = std::array<uint8_t, 8>;

// The environment setting that fixes the base key (unpadded base64url of 32 bytes).
inline constexpr std::string_view kBaseKeySetting = "reru.xudp.basekey";

// A datagram longer than this is dropped (a frame must fit one Buffer).
inline constexpr int32_t kMaxDatagram = 7466;

// 8 zero bytes without a session record; else the first 8 bytes of the keyed BLAKE3 hash of the
// source's "address:port". The base key is random per process unless the setting gives one; the
// setting is read once, at the first use.
GlobalID GetGlobalID(const Context& ctx);
// The id of one source text under the key in use.
GlobalID GlobalIDOf(std::string_view source);

// Replaces the base key from a setting's value: an empty value changes nothing; a value that does
// not decode to exactly 32 bytes is refused, naming the setting and the decoded length but never
// the value, and the key in use stays.
Error SetBaseKeyFromSetting(std::string_view value);
// The setting's value: the name as written, else its normalised form (upper case, dots as
// underscores); empty when neither is set.
std::string ReadBaseKeySetting();

class PacketWriter final : public buf::Writer, public udp::PacketWriter {
 public:
  PacketWriter(std::shared_ptr<buf::Writer> writer, net::Destination dest, GlobalID global_id)
      : writer_(std::move(writer)), dest_(std::move(dest)), global_id_(global_id) {}
  // One datagram to its own target; an empty or over-long one is dropped without error.
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  // Each buffer one datagram to the session's destination; all frames in one write.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }

 private:
  // The frame head for `target`; the id only when `with_id`.
  buf::Buffer Frame(const net::Destination& target, bool with_id, const buf::Buffer& payload);

  std::shared_ptr<buf::Writer> writer_;
  net::Destination dest_;  // UDP until the first frame is out, then Unknown
  GlobalID global_id_;
};

// Reads frames: keep frames give datagrams, keep-alive frames are skipped, anything else (or a
// metadata length below 4) is the end of the stream.
class PacketReader final : public buf::Reader, public udp::PacketReader {
 public:
  explicit PacketReader(std::shared_ptr<buf::ByteReader> reader) : reader_(std::move(reader)) {}
  // The datagram with its sender; "addr is nil" for a data frame without an address.
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  // The datagram alone.
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  boost::asio::awaitable<Result<udp::Packet>> Next(bool need_addr);

  std::shared_ptr<buf::ByteReader> reader_;
};

}  // namespace quarl::xudp
