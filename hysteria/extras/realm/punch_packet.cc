#include "hysteria/extras/realm/punch_packet.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "common/rand/rand.h"
#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {
namespace {

constexpr uint8_t kMagic[8] = {'H', 'Y', 'R', 'L', 'M', 'v', '1', 0};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hexadecimal text into exactly `out.size()` bytes.
Error DecodeHexField(std::string_view text, std::span<uint8_t> out, const char* name) {
  bool ok = text.size() % 2 == 0;
  for (size_t i = 0; ok && i < text.size(); ++i) ok = Hex(text[i]) >= 0;
  if (!ok) return KindError(PunchPacketError, fmt::format("invalid {}", name));
  if (text.size() / 2 != out.size()) {
    return KindError(PunchPacketError, fmt::format("invalid {} length", name));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(Hex(text[2 * i]) << 4 | Hex(text[2 * i + 1]));
  }
  return {};
}

std::string ToHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

// XORs `body` with SHA-256(obfs || salt) repeated; the same call undoes it.
void Scramble(std::span<uint8_t> body, const PunchKey& key, const uint8_t* salt) {
  uint8_t input[32 + kPunchSaltLen];
  std::memcpy(input, key.obfs.data(), 32);
  std::memcpy(input + 32, salt, kPunchSaltLen);
  uint8_t digest[32];
  unsigned int n = 0;
  EVP_Digest(input, sizeof input, digest, &n, EVP_sha256(), nullptr);
  for (size_t i = 0; i < body.size(); ++i) body[i] ^= digest[i % 32];
}

}  // namespace

Result<PunchMetadata> NewPunchMetadata() {
  std::array<uint8_t, 16> nonce;
  std::array<uint8_t, 32> obfs;
  if (Error e = rand::CryptoFill(nonce)) return Err(e);
  if (Error e = rand::CryptoFill(obfs)) return Err(e);
  return PunchMetadata{ToHex(nonce), ToHex(obfs)};
}

Result<PunchKey> ParsePunchMetadata(std::string_view nonce, std::string_view obfs) {
  PunchKey k;
  if (Error e = DecodeHexField(nonce, k.nonce, "nonce")) return Err(e);
  if (Error e = DecodeHexField(obfs, k.obfs, "obfs")) return Err(e);
  return k;
}

Result<std::vector<uint8_t>> EncodePunchPacketPadded(uint8_t type, const PunchKey& key,
                                                     size_t padding_length) {
  if (type != kPunchHello && type != kPunchAck) {
    return Err(KindError(PunchPacketError, "unknown packet type"));
  }
  padding_length = std::min(padding_length, kPunchMaxPadding);
  std::vector<uint8_t> d(kPunchHeaderLen + padding_length);
  uint8_t* body = d.data() + kPunchSaltLen;
  std::memcpy(body, kMagic, sizeof kMagic);
  body[8] = type;
  std::memcpy(body + 9, key.nonce.data(), key.nonce.size());
  if (padding_length > 0) {
    if (Error e = rand::CryptoFillBuffered({d.data() + kPunchHeaderLen, padding_length})) {
      return Err(e);
    }
  }
  if (Error e = rand::CryptoFillBuffered({d.data(), kPunchSaltLen})) return Err(e);
  Scramble({body, d.size() - kPunchSaltLen}, key, d.data());
  return d;
}

Result<std::vector<uint8_t>> EncodePunchPacket(uint8_t type, std::string_view nonce,
                                               std::string_view obfs) {
  if (type != kPunchHello && type != kPunchAck) {
    return Err(KindError(PunchPacketError, "unknown packet type"));
  }
  QUARL_ASSIGN_OR_RETURN(PunchKey key, ParsePunchMetadata(nonce, obfs));
  return EncodePunchPacket(type, key);
}

Result<std::vector<uint8_t>> EncodePunchPacket(uint8_t type, const PunchKey& key) {
  if (type != kPunchHello && type != kPunchAck) {
    return Err(KindError(PunchPacketError, "unknown packet type"));
  }
  uint8_t r[2];
  if (Error e = rand::CryptoFillBuffered(r)) return Err(e);
  // Uniform over 0..1024: 1,025 values from 16 bits, redrawn above the largest whole multiple.
  unsigned v = unsigned(r[0]) << 8 | r[1];
  while (v >= 65535u - 65535u % (kPunchMaxPadding + 1)) {
    if (Error e = rand::CryptoFillBuffered(r)) return Err(e);
    v = unsigned(r[0]) << 8 | r[1];
  }
  return EncodePunchPacketPadded(type, key, v % (kPunchMaxPadding + 1));
}

Result<PunchPacket> DecodePunchPacket(std::span<const uint8_t> datagram, const PunchKey& key) {
  if (datagram.size() < kPunchHeaderLen)
    return Err(KindError(PunchPacketError, "packet too short"));
  if (datagram.size() > kPunchMaxLen) return Err(KindError(PunchPacketError, "packet too long"));
  // Only the fixed part needs unscrambling to judge the packet; the padding carries nothing.
  uint8_t head[kPunchHeaderLen - kPunchSaltLen];
  std::memcpy(head, datagram.data() + kPunchSaltLen, sizeof head);
  Scramble(head, key, datagram.data());
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) {
    return Err(KindError(PunchPacketError, "bad magic"));
  }
  uint8_t type = head[8];
  if (type != kPunchHello && type != kPunchAck) {
    return Err(KindError(PunchPacketError, "unknown packet type"));
  }
  if (std::memcmp(head + 9, key.nonce.data(), key.nonce.size()) != 0) {
    return Err(KindError(PunchPacketError, "nonce mismatch"));
  }
  return PunchPacket{type, static_cast<int>(datagram.size() - kPunchHeaderLen)};
}

Result<PunchPacket> DecodePunchPacket(std::span<const uint8_t> datagram, std::string_view nonce,
                                      std::string_view obfs) {
  if (datagram.size() < kPunchHeaderLen)
    return Err(KindError(PunchPacketError, "packet too short"));
  if (datagram.size() > kPunchMaxLen) return Err(KindError(PunchPacketError, "packet too long"));
  QUARL_ASSIGN_OR_RETURN(PunchKey key, ParsePunchMetadata(nonce, obfs));
  return DecodePunchPacket(datagram, key);
}

}  // namespace quarl::realm
