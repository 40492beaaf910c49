#pragma once

// The user id of VMess and VLESS with the keys derived from it. The command key and the
// alternative ids follow the published VMess derivations (MD5 over the id and fixed GUID texts),
// so peers of other makes derive the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/uuid/uuid.h"

namespace quarl::protocol {

// A keyed hash in progress: feed it, read the digest so far, start over with the same key.
class KeyedHash {
 public:
  virtual ~KeyedHash() = default;
  virtual void Update(std::span<const uint8_t> data) = 0;
  // The digest of everything fed since the start or the last Reset; feeding may go on after it.
  virtual std::vector<uint8_t> Sum() const = 0;
  virtual void Reset() = 0;
  virtual size_t Size() const = 0;
};

// Makes a keyed hash from key bytes.
using IDHash = std::function<std::unique_ptr<KeyedHash>(std::span<const uint8_t> key)>;

// HMAC-MD5 keyed with `key`.
std::unique_ptr<KeyedHash> DefaultIDHash(std::span<const uint8_t> key);

class ID {
 public:
  using Key = std::array<uint8_t, 16>;

  ID(const uuid::UUID& u, const Key& cmd_key) : uuid_(u), cmd_key_(cmd_key) {}

  // Same user: the UUIDs are compared, not the keys derived from them.
  bool Equals(const ID& other) const noexcept { return uuid_ == other.uuid_; }
  const std::array<uint8_t, 16>& Bytes() const noexcept { return uuid_.Bytes(); }
  const uuid::UUID& UUID() const noexcept { return uuid_; }
  std::string String() const { return uuid_.String(); }
  const Key& CmdKey() const noexcept { return cmd_key_; }

 private:
  uuid::UUID uuid_;
  Key cmd_key_;
};

// The id of `u` with its command key: MD5 of the 16 UUID bytes and the VMess GUID text.
ID NewID(const uuid::UUID& u);

// `count` alternative ids derived from `primary` by MD5 chaining; the primary is not among them.
std::vector<ID> NewAlterIDs(const ID& primary, uint16_t count);

// Whole seconds since the Unix epoch, from the core's clock (the timestamp of VMess requests).
int64_t NowTime() noexcept;

}  // namespace quarl::protocol
