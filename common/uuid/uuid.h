#pragma once

// 16-byte UUIDs: parsing, canonical text, random (version 4) and name-based (version 5) ones.

#include "common/errors/errors.h"

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarl::uuid {

class UUID {
 public:
  constexpr UUID() = default;
  constexpr explicit UUID(const std::array<uint8_t, 16>& bytes) : b_(bytes) {}

  const std::array<uint8_t, 16>& Bytes() const noexcept { return b_; }
  // Canonical lower-case 8-4-4-4-12 text.
  std::string String() const;
  bool IsZero() const noexcept;

  friend constexpr bool operator==(const UUID&, const UUID&) = default;
  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// The RFC 4122 name space of URLs, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr UUID kNamespaceURL(std::array<uint8_t, 16>{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad,
                                                            0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                                            0x4f, 0xd4, 0x30, 0xc8});

// A UUID from its hex text: 32 hex digits, each of the five groups (8-4-4-4-12) optionally
// preceded by one "-". Text shorter than 32 characters is "invalid UUID: <text>"; a bad digit is
// the hex decoder's error ("encoding/hex: invalid byte: U+0067 'g'"); text that ends inside a
// group is "invalid UUID: <text>". Characters after the last group are ignored.
Result<UUID> ParseString(std::string_view text);

// The UUID the text spells, else the version 5 UUID of the text in kNamespaceURL. Never fails.
UUID StringToUUID(std::string_view text);

// The name-based (version 5, SHA-1) UUID of `name` in `name_space`.
UUID NewV5(const UUID& name_space, std::string_view name);

// A random (version 4) UUID from the cryptographic source.
UUID New();

}  // namespace quarl::uuid

template <>
struct fmt::formatter<quarl::uuid::UUID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarl::uuid::UUID& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
