#pragma once

// What turns segments into datagrams and back. A datagram is the optional camouflage header, the
// nonce (AEAD only), and one sealed block holding one or more segments. The sealing is the simple
// authenticator (a checksum and a chaining that only hides and checks) without a seed, or
// AES-128-GCM keyed from the seed.
//
// A packet writer and reader keep nothing between calls apart from the header's counter; the
// authenticators are shared by every connection of a listener and safe from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/buf/buffer.h"
#include "common/errors/errors.h"
#include "kivo/transport/protocols/kcp/kcp.pb.h"
#include "transport/headers/header.h"
#include "transport/protocols/kcp/segment.h"

namespace quarl::crypto {
class AEAD;
}  // namespace quarl::crypto

namespace quarl::kcp {

using KcpConfig = kivo::transport::protocols::kcp::KcpConfig;

// The sealing of a datagram's segments.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual int NonceSize() const = 0;
  virtual int Overhead() const = 0;
  // Seals `plain` into the front of `dst` (room for plain + Overhead()); the sealed length.
  virtual Result<size_t> Seal(std::span<std::byte> dst, std::span<const std::byte> nonce,
                              std::span<const std::byte> plain) = 0;
  // Opens `sealed` in place; the plain text, a part of `sealed`.
  virtual Result<std::span<std::byte>> Open(std::span<std::byte> sealed,
                                            std::span<const std::byte> nonce) = 0;
};

// No key: a 32-bit FNV-1a checksum over a length field and the plain text, chained forward with a
// lag of 4 bytes. 6 bytes of overhead; "invalid auth" when a block does not open.
class SimpleAuthenticator final : public Authenticator {
 public:
  int NonceSize() const override { return 0; }
  int Overhead() const override { return 6; }
  Result<size_t> Seal(std::span<std::byte> dst, std::span<const std::byte> nonce,
                      std::span<const std::byte> plain) override;
  Result<std::span<std::byte>> Open(std::span<std::byte> sealed,
                                    std::span<const std::byte> nonce) override;
};

// AES-128-GCM (12-byte nonce, 16-byte tag) keyed with the first 16 bytes of SHA-256(seed).
class SeedAEAD final : public Authenticator {
 public:
  explicit SeedAEAD(std::shared_ptr<crypto::AEAD> aead) : aead_(std::move(aead)) {}
  int NonceSize() const override { return 12; }
  int Overhead() const override { return 16; }
  Result<size_t> Seal(std::span<std::byte> dst, std::span<const std::byte> nonce,
                      std::span<const std::byte> plain) override;
  Result<std::span<std::byte>> Open(std::span<std::byte> sealed,
                                    std::span<const std::byte> nonce) override;

 private:
  std::mutex mu_;  // one keyed context serves every caller
  std::shared_ptr<crypto::AEAD> aead_;
};

// "invalid auth".
const Error& ErrInvalidAuth();

std::shared_ptr<Authenticator> NewAEADAESGCMBasedOnSeed(std::string_view seed);
// The simple authenticator without a config or seed, else the seed's AEAD.
std::shared_ptr<Authenticator> GetSecurity(const KcpConfig* config);
// No header (null) without a config or header_config; otherwise the registered creator's header,
// with any error of the decoding or the registry unchanged.
Result<std::shared_ptr<headers::PacketHeader>> GetPackerHeader(const KcpConfig* config);

// Where a connection's datagrams go: the dialled UDP socket, or a listener's socket towards one
// peer. Takes one datagram without waiting (sending it, or queueing it for the socket); a sink that
// cannot take it fails, and the datagram is released either way.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Error WriteDatagram(buf::Buffer datagram) = 0;
};

class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Bytes a datagram adds to its segments, the AEAD's nonce not counted.
  virtual int32_t Overhead() const = 0;
  // Sends one datagram around the segment bytes.
  virtual Error Write(std::span<const std::byte> segments) = 0;
};

class PacketReader {
 public:
  virtual ~PacketReader() = default;
  // The segments of one datagram, opened in place; empty when it yields none.
  virtual std::vector<Segment> Read(std::span<std::byte> datagram) = 0;
};

class KCPPacketWriter final : public PacketWriter {
 public:
  KCPPacketWriter(std::shared_ptr<headers::PacketHeader> header,
                  std::shared_ptr<Authenticator> security, std::shared_ptr<ByteSink> writer)
      : Header(std::move(header)), Security(std::move(security)), Writer(std::move(writer)) {}
  int32_t Overhead() const override;
  Error Write(std::span<const std::byte> segments) override;

  const std::shared_ptr<headers::PacketHeader> Header;
  const std::shared_ptr<Authenticator> Security;
  const std::shared_ptr<ByteSink> Writer;
};

class KCPPacketReader final : public PacketReader {
 public:
  KCPPacketReader(std::shared_ptr<headers::PacketHeader> header,
                  std::shared_ptr<Authenticator> security)
      : Header(std::move(header)), Security(std::move(security)) {}
  std::vector<Segment> Read(std::span<std::byte> datagram) override;

  const std::shared_ptr<headers::PacketHeader> Header;
  const std::shared_ptr<Authenticator> Security;
};

}  // namespace quarl::kcp
