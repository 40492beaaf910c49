#include "transport/protocols/kcp/packet.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/crypto/cipher.h"
#include "common/crypto/primitives/checksum.h"
#include "common/rand/rand.h"
#include "common/serial/serial.h"
#include "transport/headers/factory.h"

namespace quarl::kcp {
namespace {

uint32_t Fnv(std::span<const std::byte> b) {
  return crypto::Fnv1a32({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

}  // namespace

const Error& ErrInvalidAuth() {
  static const Error e = errors::New("invalid auth");
  return e;
}

Result<size_t> SimpleAuthenticator::Seal(std::span<std::byte> dst, std::span<const std::byte>,
                                         std::span<const std::byte> plain) {
  const size_t n = plain.size() + 6;
  if (dst.size() < n || plain.size() > 0xFFFF) return Err(errors::New("block too large"));
  dst[4] = std::byte(plain.size() >> 8);
  dst[5] = std::byte(plain.size());
  std::memmove(dst.data() + 6, plain.data(), plain.size());
  const uint32_t hash = Fnv(dst.subspan(4, n - 4));
  dst[0] = std::byte(hash >> 24);
  dst[1] = std::byte(hash >> 16);
  dst[2] = std::byte(hash >> 8);
  dst[3] = std::byte(hash);
  for (size_t i = 4; i < n; ++i) dst[i] ^= dst[i - 4];
  return n;
}

Result<std::span<std::byte>> SimpleAuthenticator::Open(std::span<std::byte> sealed,
                                                       std::span<const std::byte>) {
  const size_t n = sealed.size();
  if (n < 6) return Err(ErrInvalidAuth());
  for (size_t i = n - 1; i >= 4; --i) sealed[i] ^= sealed[i - 4];
  const uint32_t want = uint32_t(sealed[0]) << 24 | uint32_t(sealed[1]) << 16 |
                        uint32_t(sealed[2]) << 8 | uint32_t(sealed[3]);
  if (Fnv(sealed.subspan(4)) != want) return Err(ErrInvalidAuth());
  const size_t length = size_t(sealed[4]) << 8 | size_t(sealed[5]);
  if (length != n - 6) return Err(ErrInvalidAuth());
  return sealed.subspan(6);
}

Result<size_t> SeedAEAD::Seal(std::span<std::byte> dst, std::span<const std::byte> nonce,
                              std::span<const std::byte> plain) {
  std::lock_guard lock(mu_);
  QUARL_ASSIGN_OR_RETURN(auto sealed, aead_->Seal(dst, nonce, plain, {}));
  return sealed.size();
}

Result<std::span<std::byte>> SeedAEAD::Open(std::span<std::byte> sealed,
                                            std::span<const std::byte> nonce) {
  std::lock_guard lock(mu_);
  return aead_->Open(sealed, nonce, sealed, {});
}

std::shared_ptr<Authenticator> NewAEADAESGCMBasedOnSeed(std::string_view seed) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(seed.data(), seed.size(), digest.data(), &len, EVP_sha256(), nullptr);
  auto aead = crypto::NewAesGcm(std::as_bytes(std::span(digest.data(), 16)));
  // A 16-byte key is always accepted; anything else is a broken crypto library.
  if (!aead) std::abort();
  return std::make_shared<SeedAEAD>(std::move(*aead));
}

std::shared_ptr<Authenticator> GetSecurity(const KcpConfig* config) {
  if (config == nullptr || config->seed().empty()) {
    static const std::shared_ptr<Authenticator> simple = std::make_shared<SimpleAuthenticator>();
    return simple;
  }
  return NewAEADAESGCMBasedOnSeed(config->seed());
}

Result<std::shared_ptr<headers::PacketHeader>> GetPackerHeader(const KcpConfig* config) {
  if (config == nullptr || !config->has_header_config()) {
    return std::shared_ptr<headers::PacketHeader>();
  }
  QUARL_ASSIGN_OR_RETURN(auto msg, serial::GetInstanceOf(config->header_config()));
  return headers::CreatePacketHeader(*msg);
}

int32_t KCPPacketWriter::Overhead() const {
  return (Header ? Header->Size() : 0) + Security->Overhead();
}

Error KCPPacketWriter::Write(std::span<const std::byte> segments) {
  buf::Buffer b = buf::Buffer::New();
  // The whole block, from its first byte.
  b.RetreatStart(buf::kHeadroom);
  b.Truncate(0);
  const int32_t header = Header ? Header->Size() : 0;
  const int32_t nonce = Security->NonceSize();
  const int32_t need = header + nonce + int32_t(segments.size()) + Security->Overhead();
  if (need > b.Available()) return errors::New("datagram too large");
  if (header > 0) Header->Serialize(b.Extend(header));
  std::span<std::byte> nonce_bytes = b.Extend(nonce);
  if (nonce > 0) {
    // Nonces must never repeat under one key: without the secure source there is no datagram.
    if (Error err = rand::CryptoFill(
            {reinterpret_cast<uint8_t*>(nonce_bytes.data()), nonce_bytes.size()})) {
      std::abort();
    }
  }
  auto sealed = Security->Seal(b.Writable(), nonce_bytes, segments);
  if (!sealed) return sealed.error();
  b.Extend(int32_t(*sealed));
  return Writer->WriteDatagram(std::move(b));
}

std::vector<Segment> KCPPacketReader::Read(std::span<std::byte> datagram) {
  std::vector<Segment> out;
  if (Header) {
    const size_t size = size_t(Header->Size());
    if (datagram.size() <= size) return out;
    datagram = datagram.subspan(size);
  }
  const size_t nonce = size_t(Security->NonceSize());
  if (datagram.size() <= nonce + size_t(Security->Overhead())) return out;
  auto opened = Security->Open(datagram.subspan(nonce), datagram.first(nonce));
  if (!opened) return out;
  std::span<const std::byte> rest = *opened;
  while (!rest.empty()) {
    auto seg = ReadSegment(rest);
    if (!seg) break;
    out.push_back(std::move(seg->first));
    rest = seg->second;
  }
  return out;
}

}  // namespace quarl::kcp
