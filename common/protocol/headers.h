#pragma once

// The request and response headers of a proxied connection as the proxy protocols share them, and
// the VMess body security types with the choice of a concrete one for "auto".

#include <cstdint>
#include <memory>

#include "common/net/address.h"
#include "common/protocol/transfer_type.h"
#include "common/uuid/uuid.h"
#include "kivo/proxy/vmess/vmess.pb.h"

namespace quarl::i {
class User;
}  // namespace quarl::i

namespace quarl::protocol {

enum class RequestCommand : uint8_t { TCP = 1, UDP = 2, Mux = 3 };

// Packet for UDP; every other command, the multiplexed one included, carries a stream.
constexpr TransferType TransferTypeOf(RequestCommand c) noexcept {
  return c == RequestCommand::UDP ? TransferType::kPacket : TransferType::kStream;
}

// A set of option bits in one byte; which bit means what is the protocol's business.
class Bitmask {
 public:
  constexpr Bitmask(uint8_t bits = 0) noexcept : bits_(bits) {}  // NOLINT: a byte on the wire
  constexpr uint8_t Value() const noexcept { return bits_; }
  constexpr bool Has(uint8_t bit) const noexcept { return (bits_ & bit) == bit; }
  constexpr void Set(uint8_t bit) noexcept { bits_ |= bit; }
  constexpr void Clear(uint8_t bit) noexcept { bits_ &= static_cast<uint8_t>(~bit); }
  friend constexpr bool operator==(Bitmask, Bitmask) = default;

 private:
  uint8_t bits_;
};

// The one VMess security enum of the schema, so that configurations and headers share numbers.
using SecurityType = kivo::proxy::vmess::SecurityType;

// The security a connection really uses: AUTO and UNKNOWN become AES-128-GCM on a processor with
// hardware AES-GCM and ChaCha20-Poly1305 elsewhere; every other value stands.
SecurityType GetSecurityType(SecurityType s);
// The same with the processor's answer given, for callers (and tests) that know it.
SecurityType GetSecurityType(SecurityType s, bool aes_gcm_hardware) noexcept;

// The credentials of a user as one protocol keeps them.
class Account {
 public:
  virtual ~Account() = default;
  virtual bool Equals(const Account& other) const = 0;
};

struct RequestHeader {
  uint8_t version = 0;
  RequestCommand command = RequestCommand::TCP;
  net::Port port;
  net::Address address;
  Bitmask option;
  SecurityType security = kivo::proxy::vmess::SecurityType_UNKNOWN;
  std::shared_ptr<const i::User> user;
  std::shared_ptr<const protocol::Account> account;

  // UDP for the UDP command, TCP for every other (the multiplexed command runs over TCP).
  net::Destination Destination() const;
};

// What a server may tell its client in a response; the protocol casts it to the kind it knows.
class ResponseCommand {
 public:
  virtual ~ResponseCommand() = default;
};

struct CommandSwitchAccount final : ResponseCommand {
  net::Address host;
  net::Port port;
  uuid::UUID id;
  uint32_t level = 0;
  uint16_t alter_ids = 0;
  uint8_t valid_min = 0;  // minutes
};

struct ResponseHeader {
  Bitmask option;
  std::shared_ptr<const ResponseCommand> command;
};

}  // namespace quarl::protocol
