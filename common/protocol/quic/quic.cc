#include "common/protocol/quic/quic.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common/bytespool/bytespool.h"
#include "common/protocol/tls/tls.h"
#include "transport/quic/protection/protection.h"

namespace quarl::quicsniff {

const Error& ErrNotInitialPacket() {
  static const Error e = errors::New("not initial packet");
  return e;
}

const Error& ErrNotQuic() {
  static const Error e = errors::New("not quic");
  return e;
}

const Error& ErrShortBuffer() {
  static const Error e = errors::New("short buffer");
  return e;
}

const Error& ErrUnexpectedEof() {
  static const Error e = errors::New("unexpected EOF");
  return e;
}

const Error& ErrDecryption() {
  static const Error e = errors::New("cipher: message authentication failed");
  return e;
}

namespace {

constexpr uint32_t kVersion1 = 0x00000001;
constexpr uint32_t kVersionDraft29 = 0xff00001d;

// The reassembly area: 32767 bytes asked for, the pool's 32768-byte class received; every byte
// of the block may hold CRYPTO data.
constexpr size_t kCryptoAsk = 32767;

std::span<uint8_t> U8(std::span<std::byte> b) {
  return {reinterpret_cast<uint8_t*>(b.data()), b.size()};
}
std::span<const uint8_t> U8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// The Initial keys of the client's packets for one destination connection identifier. The keys'
// contexts are made once per thread and re-keyed for every packet.
Result<quic::protection::PacketKeys*> ClientInitialKeys(std::span<const std::byte> dcid,
                                                        uint32_t version) {
  thread_local quic::protection::PacketKeys keys;
  auto secrets = quic::protection::DeriveInitialSecrets(U8(dcid), version);
  if (!secrets) return Err(secrets.error());
  Error e = keys.Install(quic::protection::Aead::kAes128Gcm, secrets->client);
  OPENSSL_cleanse(secrets->client.data(), secrets->client.size());
  OPENSSL_cleanse(secrets->server.data(), secrets->server.size());
  if (e) return Err(e);
  return &keys;
}

bool ReadVarint(std::span<const std::byte> b, size_t& off, uint64_t& v) {
  if (off >= b.size()) return false;
  size_t len = size_t(1) << (uint8_t(b[off]) >> 6);
  if (b.size() - off < len) return false;
  v = uint8_t(b[off]) & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | uint8_t(b[off + i]);
  off += len;
  return true;
}

// Reads `count` variable-length integers; false when one is missing.
bool SkipVarints(std::span<const std::byte> b, size_t& off, uint64_t count) {
  uint64_t v;
  for (uint64_t i = 0; i < count; ++i) {
    if (!ReadVarint(b, off, v)) return false;
  }
  return true;
}

// Walks the frames of a decrypted Initial, placing CRYPTO data at its offset in `crypto`.
Error ReadFrames(std::span<const std::byte> p, std::span<std::byte> crypto, size_t& crypto_len) {
  size_t off = 0;
  while (off < p.size()) {
    // Clients pad their first datagram to 1200 bytes: skip a run at once, not frame by frame.
    if (p[off] == std::byte{0}) {
      while (off < p.size() && p[off] == std::byte{0}) ++off;
      continue;
    }
    uint64_t type;
    if (!ReadVarint(p, off, type)) return ErrUnexpectedEof();
    switch (type) {
      case 0x00:  // PADDING, in a longer encoding of its type
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK: largest, delay, range count, first range, ranges, ECN counts
        uint64_t ranges;
        if (!SkipVarints(p, off, 2) || !ReadVarint(p, off, ranges) || !SkipVarints(p, off, 1)) {
          return ErrUnexpectedEof();
        }
        // A gap and a length per range; a count beyond the payload fails at its end.
        if (ranges > p.size() || !SkipVarints(p, off, ranges * 2)) return ErrUnexpectedEof();
        if (type == 0x03 && !SkipVarints(p, off, 3)) return ErrUnexpectedEof();
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t at, len;
        if (!ReadVarint(p, off, at) || !ReadVarint(p, off, len) || len > p.size() - off) {
          return ErrUnexpectedEof();
        }
        if (at > crypto.size() || len > crypto.size() - at) return ErrShortBuffer();
        std::memcpy(crypto.data() + at, p.data() + off, len);
        crypto_len = std::max(crypto_len, size_t(at + len));
        off += len;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE: error code, frame type, reason
        uint64_t len;
        if (!SkipVarints(p, off, 2) || !ReadVarint(p, off, len) || len > p.size() - off) {
          return ErrUnexpectedEof();
        }
        off += len;
        break;
      }
      default:
        return ErrNotInitialPacket();
    }
  }
  return {};
}

}  // namespace

Error HkdfExpandLabel(const EVP_MD* hash, std::span<const std::byte> secret,
                      std::span<const std::byte> context, std::string_view label,
                      std::span<std::byte> out) {
  return quic::protection::ExpandLabel(hash, U8(secret), label, U8(context), U8(out));
}

Result<SniffHeader> SniffQUIC(std::span<const std::byte> b) {
  if (b.empty()) return Err(protocol::ErrNoClue());
  // Removing header protection and decrypting change bytes: work on a copy so that the next pass
  // sees the packets as they arrived.
  bytespool::Block copy_block(b.size());
  auto data = copy_block.Bytes().first(b.size());
  std::memcpy(data.data(), b.data(), b.size());
  // Bytes never received must read as zeros: the ClientHello reader takes a name holding a zero
  // for one that is still incomplete.
  bytespool::Block crypto_block(kCryptoAsk);
  auto crypto = crypto_block.Bytes();
  std::memset(crypto.data(), 0, crypto.size());
  size_t crypto_len = 0;

  size_t pos = 0;
  while (pos < data.size()) {
    auto p = data.subspan(pos);
    uint8_t first = uint8_t(p[0]);
    if ((first & 0xc0) != 0xc0) return Err(ErrNotInitialPacket());
    size_t off = 1;
    if (p.size() - off < 4) return Err(ErrNotQuic());
    uint32_t version =
        uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | uint32_t(p[4]);
    off += 4;
    if (version != kVersion1 && version != kVersionDraft29) return Err(ErrNotQuic());
    if (off >= p.size()) return Err(ErrNotQuic());
    size_t dcid_len = uint8_t(p[off++]);
    if (p.size() - off < dcid_len) return Err(ErrNotQuic());
    auto dcid = p.subspan(off, dcid_len);
    off += dcid_len;
    if (off >= p.size()) return Err(ErrNotQuic());
    size_t scid_len = uint8_t(p[off++]);
    if (p.size() - off < scid_len) return Err(ErrNotQuic());
    off += scid_len;

    bool initial = (first & 0x30) == 0;
    if (initial) {
      uint64_t token_len;
      if (!ReadVarint(p, off, token_len) || token_len > p.size() || token_len > p.size() - off) {
        return Err(ErrNotQuic());
      }
      off += token_len;
    }
    uint64_t length;
    if (!ReadVarint(p, off, length) || length < 4) return Err(ErrNotQuic());
    size_t header_len = off;
    if (length > p.size() - header_len) return Err(protocol::ErrNoClue());
    size_t packet_len = header_len + size_t(length);
    pos += packet_len;
    if (!initial) continue;

    auto packet = p.first(packet_len);
    // The sample starts 4 bytes into the packet number field; a packet too short for it cannot
    // be unprotected (RFC 9001 has it discarded), and reading on would leave the packet.
    if (length < 4 + quic::protection::kSampleLen) return Err(ErrNotQuic());
    QUARL_ASSIGN_OR_RETURN(quic::protection::PacketKeys * keys, ClientInitialKeys(dcid, version));
    // No packet number of this space has been seen: the truncated one is the packet number.
    auto opened = quic::protection::UnprotectPacket(*keys, U8(packet), header_len, -1);
    if (!opened) {
      if (opened.error() == quic::protection::ErrAuthentication()) return Err(ErrDecryption());
      return Err(opened.error());
    }
    auto plain = std::as_bytes(opened->payload);
    if (Error e = ReadFrames(plain, crypto, crypto_len)) return Err(e);

    tls::SniffHeader hello;
    if (!tls::ReadClientHello(crypto.first(crypto_len), &hello)) {
      SniffHeader h;
      h.domain = std::move(hello.domain);
      return h;
    }
  }
  return Err(protocol::ErrProtoNeedMoreData());
}

}  // namespace quarl::quicsniff
