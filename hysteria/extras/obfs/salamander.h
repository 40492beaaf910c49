#pragma once

// Salamander: every datagram under QUIC is XORed with a key that changes per datagram, so that
// observers who recognise QUIC see noise. A datagram on the wire is an 8-byte salt followed by the
// plain datagram XORed with BLAKE2b-256(password || salt), repeated.
//
// The wrapper owns the socket it wraps. A datagram that does not deobfuscate (8 bytes or fewer,
// or larger than the reader's buffer) is dropped and reading goes on; errors of the socket pass
// through unchanged. Salts come from a generator seeded from the system's random source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <gcrypt.h>

#include "common/errors/errors.h"
#include "transport/quic/endpoint/driver.h"

namespace quarl::obfs {

inline constexpr size_t kSalamanderSaltLen = 8;
inline constexpr size_t kSalamanderMinPSKLen = 4;
inline constexpr size_t kBlake2b256Len = 32;
// The largest plain datagram the wrapper carries (a UDP payload's limit).
inline constexpr size_t kMaxPlainDatagram = 65535;

// Unkeyed BLAKE2b with a 32-byte digest; an error only when libgcrypt cannot be used.
Result<std::array<uint8_t, kBlake2b256Len>> Blake2b256(std::span<const uint8_t> data);

class SalamanderObfuscator {
 public:
  // "PSK must be at least 4 bytes" for a shorter password.
  static Result<std::unique_ptr<SalamanderObfuscator>> New(std::span<const uint8_t> psk);
  ~SalamanderObfuscator();
  SalamanderObfuscator(const SalamanderObfuscator&) = delete;
  SalamanderObfuscator& operator=(const SalamanderObfuscator&) = delete;

  // Bytes written to `out` (in.size() + 8), or 0 when `out` is too short.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out);
  // Bytes written to `out` (in.size() - 8), or 0 when `in` has 8 bytes or fewer or `out` is too
  // short.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  SalamanderObfuscator() = default;
  void Key(const uint8_t* salt, std::array<uint8_t, kBlake2b256Len>& key);

  // Guards the key input and the hash handle: the hash only, never the XOR or a socket call.
  std::mutex mu_;
  std::vector<uint8_t> key_input_;  // password, then room for one salt
  gcry_md_hd_t md_ = nullptr;
};

// Wraps `conn`; fails, with nothing wrapped, on a password shorter than 4 bytes.
Result<std::shared_ptr<quic::endpoint::PacketConn>> WrapPacketConnSalamander(
    std::shared_ptr<quic::endpoint::PacketConn> conn, std::span<const uint8_t> password);

}  // namespace quarl::obfs
