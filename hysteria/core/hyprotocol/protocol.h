#pragma once

// The bytes a Hysteria 2 connection carries above QUIC: the authentication headers of the HTTP/3
// request that opens it, the request and response that open a relayed TCP stream, the UDP message
// of one datagram with its fragmentation and reassembly, and the padding both sides add.
//
// Addresses travel as "host:port" texts (IPv6 in brackets), exactly as the core writes a
// destination; callers parse them. Every length a peer sends is checked before anything is read
// or allocated for it, so hostile bytes end in a protocol error.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "transport/http3/session.h"

namespace quarl::hyprotocol {

// The varint that opens a TCP request on a new stream (0x44 0x01 on the wire).
inline constexpr uint64_t kFrameTypeTCPRequest = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

inline constexpr int kStatusAuthOK = 233;
inline constexpr std::string_view kAuthority = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
// HTTP/3 carries header names in lower case.
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderUDP = "hysteria-udp";
inline constexpr std::string_view kHeaderCCRX = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";
inline constexpr std::string_view kAutoRx = "auto";

// A padding length lies in [min, max - 1].
struct PaddingRange {
  size_t min;
  size_t max;
};
inline constexpr PaddingRange kAuthRequestPadding{256, 2048};
inline constexpr PaddingRange kAuthResponsePadding{256, 2048};
inline constexpr PaddingRange kTCPRequestPadding{64, 512};
inline constexpr PaddingRange kTCPResponsePadding{128, 1024};

inline constexpr std::string_view kPaddingAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A fresh padding text of the range's length, from the fast random source.
std::string Padding(PaddingRange range);

// "protocol error: <message>"; `errors::As<ProtocolError>` finds the message again.
struct ProtocolError {
  std::string message;
};
Error NewProtocolError(std::string message);

// Varints of RFC 9000 in their shortest form. A value beyond 2^62 - 1 cannot be written: that is
// a programming error, thrown as std::invalid_argument ("0x... doesn't fit into 62 bits").
size_t VarintLen(uint64_t v);
// Writes `v` at `out` (VarintLen(v) bytes of room) and returns the bytes written.
size_t PutVarint(uint8_t* out, uint64_t v);
// Reads one varint from a stream, in any of its four forms.
boost::asio::awaitable<Result<uint64_t>> ReadVarint(buf::ByteReader& r);

// ---- authentication ----

struct AuthRequest {
  std::string auth;
  uint64_t rx = 0;
};
struct AuthResponse {
  bool udp_enabled = false;
  uint64_t rx = 0;
  bool rx_auto = false;
};

// Sets "Hysteria-Auth", "Hysteria-CC-RX" and "Hysteria-Padding", replacing earlier values.
void AuthRequestToHeader(http3::Headers& headers, std::string_view auth, uint64_t rx);
AuthRequest AuthRequestFromHeader(const http3::Headers& headers);
void AuthResponseToHeader(http3::Headers& headers, bool udp_enabled, uint64_t rx, bool rx_auto);
AuthResponse AuthResponseFromHeader(const http3::Headers& headers);

// The header's value (names compare without regard to case), or nothing.
std::optional<std::string_view> HeaderValue(const http3::Headers& headers, std::string_view name);
// "1", "t", "T", "TRUE", "true", "True" are true; everything else is false.
bool ParseBool(std::string_view text);
// An unsigned decimal: not a number gives 0, one beyond 64 bits the largest 64-bit value.
uint64_t ParseRate(std::string_view text);

// ---- TCP request and response ----

// The frame type, the address and the padding, in one buffer of exactly their size.
std::vector<uint8_t> EncodeTCPRequest(std::string_view address);
std::vector<uint8_t> EncodeTCPResponse(bool ok, std::string_view message);

// One write each.
boost::asio::awaitable<Error> WriteTCPRequest(buf::ByteWriter& w, std::string_view address);
boost::asio::awaitable<Error> WriteTCPResponse(buf::ByteWriter& w, bool ok,
                                               std::string_view message);

// The address of a request whose frame type has been consumed already.
boost::asio::awaitable<Result<std::string>> ReadTCPRequest(buf::ByteReader& r);

struct TCPResponse {
  bool ok = false;  // the status byte was 0
  std::string message;
};
boost::asio::awaitable<Result<TCPResponse>> ReadTCPResponse(buf::ByteReader& r);

// ---- UDP messages ----

inline constexpr size_t kUDPFixedHeader = 8;

// Move-only: `data` may refer into `owned`, which a copy would not carry along.
struct UDPMessage {
  UDPMessage() = default;
  UDPMessage(UDPMessage&&) = default;
  UDPMessage& operator=(UDPMessage&&) = default;
  UDPMessage(const UDPMessage&) = delete;
  UDPMessage& operator=(const UDPMessage&) = delete;

  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::string addr;
  // Refers into the parsed datagram, or into `owned` once reassembled.
  std::span<const uint8_t> data;
  std::vector<uint8_t> owned;

  size_t HeaderSize() const;
  size_t Size() const { return HeaderSize() + data.size(); }
  // Writes the message into `out`: its size, or -1 (nothing written) when it does not fit.
  ptrdiff_t Serialize(std::span<uint8_t> out) const;
};

// `Addr` is copied; `data` refers into `datagram`.
Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> datagram);

// The message whole when it fits `max_size`, else its fragments (none when not even one payload
// byte fits beside the header, or when more than 255 fragments would be needed). The fragments'
// `data` refers into the message's.
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, size_t max_size);

// Reassembles the fragments of one packet at a time, for one UDP session.
class Defragger {
 public:
  // The complete message (`FragID` 0, `FragCount` 1, its payload in `owned`), or nothing while
  // fragments are missing. A message that is not a fragment comes back unchanged; one of another
  // packet replaces the packet held.
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t packet_id_ = 0;
  std::vector<std::optional<std::vector<uint8_t>>> frags_;
  size_t count_ = 0;
  size_t size_ = 0;
};

}  // namespace quarl::hyprotocol
