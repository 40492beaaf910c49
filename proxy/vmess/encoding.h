#pragma once

// One VMess connection as the client sees it (ClientSession): fresh body keys, the request header
// in its sealed (AEAD) or its legacy form, the response header and its commands, and the body
// streams of each security type in both directions.
//
// A session is made per connection. The request side (EncodeRequestHeader, EncodeRequestBody*)
// runs on one task and the response side (DecodeResponseHeader, DecodeResponseBody*) on another;
// they share only what never changes after construction, so the session needs no lock.
//
// Randomness and time come from the session's Entropy, drawn in a fixed order so that a test
// that fixes them gets fixed bytes: construction takes 33 bytes (request key, request IV, the
// response check byte); EncodeRequestHeader then takes 1 byte for the time jitter (its value
// mod 60, minus 30), 1 byte for the padding length (its low nibble), the padding bytes, then, in
// the AEAD form, the auth id's 4 bytes and the 8-byte nonce.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/io.h"
#include "common/crypto/auth.h"
#include "common/crypto/cipher.h"
#include "common/errors/errors.h"
#include "common/protocol/headers.h"
#include "common/protocol/id.h"
#include "proxy/vmess/aead.h"

namespace quarl {
class Context;
}
namespace quarl::buf {
class BufferedReader;
class BufferedWriter;
}  // namespace quarl::buf

namespace quarl::vmess {

// Option bits of the request header.
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

// FNV-1a 32-bit.
uint32_t Authenticate(std::span<const uint8_t> b) noexcept;

// The timestamp four times, 8 bytes big-endian each, through MD5: the legacy header's IV.
Key16 HashTimestamp(int64_t timestamp);

// The 7-byte label keying the behaviour seed's HMAC.
inline constexpr std::string_view kBehaviorSeedLabel = "quarlBS";
// CRC-64/ISO of HMAC-SHA256(label, the primary id's 16 UUID bytes).
uint64_t BehaviorSeed(const uuid::UUID& id);

// How many bytes a failing AEAD response header reads away before the connection is given up, so
// that the moment of the close tells a prober nothing about which check failed.
class Drainer {
 public:
  // foundation + a base below `max_base` fixed by the seed + a random part up to a bound below
  // `max_random` fixed by the seed.
  Drainer(uint64_t seed, int64_t foundation, int64_t max_base, int64_t max_random);
  int64_t Budget() const noexcept { return budget_; }
  void AcknowledgeReceive(int64_t n) noexcept { received_ += n; }
  int64_t Left() const noexcept { return budget_ > received_ ? budget_ - received_ : 0; }
  // None when nothing is left; else "drained connection", or "unable to drain connection <err>".
  boost::asio::awaitable<Error> Drain(buf::ByteReader& reader);

 private:
  int64_t budget_;
  int64_t received_ = 0;
};

// Drains, then `err` alone when there was nothing to drain, else the drain's report and `err`
// joined.
boost::asio::awaitable<Error> DrainWithError(Drainer& drainer, buf::ByteReader& reader, Error err);

// The command carried by a response header; "Insufficient length.", "Invalid auth.",
// "Unknown command.".
Result<std::shared_ptr<const protocol::ResponseCommand>> UnmarshalCommand(
    uint8_t cmd, std::span<const uint8_t> data);
Result<protocol::CommandSwitchAccount> UnmarshalSwitchAccount(std::span<const uint8_t> payload);

// ---- body pieces ----

// A SHAKE128 stream over a body IV: every Encode, Decode and NextPaddingLen takes the next two
// bytes as a 16-bit big-endian mask.
class ShakeSizeParser final : public crypto::ChunkSizeEncoder,
                              public crypto::ChunkSizeDecoder,
                              public crypto::PaddingLengthGenerator {
 public:
  explicit ShakeSizeParser(std::span<const uint8_t> iv);
  ~ShakeSizeParser() override;
  int32_t SizeBytes() const override { return 2; }
  Result<std::span<std::byte>> Encode(uint16_t size, std::span<std::byte> dst) override;
  Result<uint16_t> Decode(std::span<std::byte> field) override;
  uint16_t MaxPaddingLen() override { return 64; }
  uint16_t NextPaddingLen() override { return Next() % 64; }
  uint16_t Next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Appends nothing but a 4-byte FNV-1a hash in front; "invalid authentication" when it differs.
class FnvAuthenticator final : public crypto::Authenticator {
 public:
  int NonceSize() const override { return 0; }
  int Overhead() const override { return 4; }
  Result<std::span<std::byte>> Open(std::span<std::byte> dst,
                                    std::span<const std::byte> sealed) override;
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst,
                                    std::span<const std::byte> plaintext) override;
};

class NoOpAuthenticator final : public crypto::Authenticator {
 public:
  int NonceSize() const override { return 0; }
  int Overhead() const override { return 0; }
  Result<std::span<std::byte>> Open(std::span<std::byte> dst,
                                    std::span<const std::byte> sealed) override;
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst,
                                    std::span<const std::byte> plaintext) override;
};

// Nonce i: the counter i mod 65536 big-endian over the IV's first two bytes, the first `size`
// bytes of that.
crypto::BytesGenerator GenerateChunkNonce(std::span<const uint8_t> iv, size_t size);
// MD5(k) followed by MD5(MD5(k)).
std::array<uint8_t, 32> GenerateChacha20Poly1305Key(std::span<const uint8_t> k);

// The keys of one direction's body: `key` and `iv` are the direction's own; the authenticated
// length is keyed from the request's in both directions.
struct BodyKeys {
  Key16 key;
  Key16 iv;
  Key16 request_key;
  Key16 request_iv;
};

// The body stream of one direction of `request`, as the session builds it: a client writes its
// request and reads its response with these, a peer reads the request and writes the response
// with the same calls and the other direction's keys. LEGACY bodies run through AES-128-CFB:
// `legacy` continues a stream already in use (the legacy response header's), else a fresh one
// over `key` and `iv` is made. Errors: "invalid option: Security",
// "invalid option: RequestOptionGlobalPadding".
Result<std::shared_ptr<buf::Writer>> NewBodyWriter(
    const protocol::RequestHeader& request, const BodyKeys& keys,
    std::shared_ptr<buf::BufferedWriter> w, std::shared_ptr<crypto::StreamCipher> legacy = nullptr);
Result<std::shared_ptr<buf::ByteWriter>> NewBodyWriterIO(const protocol::RequestHeader& request,
                                                         const BodyKeys& keys,
                                                         std::shared_ptr<buf::ByteWriter> w);
Result<std::shared_ptr<buf::Reader>> NewBodyReader(
    const Context& ctx, const protocol::RequestHeader& request, const BodyKeys& keys,
    std::shared_ptr<buf::BufferedReader> r, std::shared_ptr<buf::ByteReader> legacy = nullptr);
Result<std::shared_ptr<buf::ByteReader>> NewBodyReaderIO(
    const protocol::RequestHeader& request, const BodyKeys& keys,
    std::shared_ptr<buf::ByteReader> r, std::shared_ptr<buf::ByteReader> legacy = nullptr);

// ---- the session ----

class ClientSession {
 public:
  // `behavior_seed` fixes the drain budget's base (BehaviorSeed). Fails only when the random
  // source does.
  static Result<std::shared_ptr<ClientSession>> New(bool is_aead, protocol::IDHash id_hash,
                                                    uint64_t behavior_seed,
                                                    Entropy entropy = DefaultEntropy());

  // The plaintext header and what goes on the wire, for comparisons (the seam tests use); the
  // writing form below writes exactly `wire`.
  struct EncodedHeader {
    std::vector<uint8_t> plaintext;
    std::vector<uint8_t> wire;
  };
  Result<EncodedHeader> EncodeRequestHeaderBytes(const protocol::RequestHeader& request);
  boost::asio::awaitable<Error> EncodeRequestHeader(const protocol::RequestHeader& request,
                                                    buf::ByteWriter& writer);

  // Reads the response header from `reader`; the body readers read on from where it stopped.
  boost::asio::awaitable<Result<protocol::ResponseHeader>> DecodeResponseHeader(
      std::shared_ptr<buf::ByteReader> reader);

  // The request body over the buffered writer holding the header; "invalid option: Security",
  // "invalid option: RequestOptionGlobalPadding".
  Result<std::shared_ptr<buf::Writer>> EncodeRequestBody(const protocol::RequestHeader& request,
                                                         std::shared_ptr<buf::BufferedWriter> w);
  Result<std::shared_ptr<buf::ByteWriter>> EncodeRequestBodyIO(
      const protocol::RequestHeader& request, std::shared_ptr<buf::ByteWriter> w);
  // The response body, after DecodeResponseHeader, from the reader it read.
  Result<std::shared_ptr<buf::Reader>> DecodeResponseBody(const Context& ctx,
                                                          const protocol::RequestHeader& request,
                                                          std::shared_ptr<buf::BufferedReader> r);
  Result<std::shared_ptr<buf::ByteReader>> DecodeResponseBody1(
      const protocol::RequestHeader& request, std::shared_ptr<buf::ByteReader> r);

  bool IsAEAD() const noexcept { return is_aead_; }
  const Key16& RequestBodyKey() const noexcept { return request_body_key_; }
  const Key16& RequestBodyIV() const noexcept { return request_body_iv_; }
  const Key16& ResponseBodyKey() const noexcept { return response_body_key_; }
  const Key16& ResponseBodyIV() const noexcept { return response_body_iv_; }
  uint8_t ResponseHeaderByte() const noexcept { return response_header_; }
  int64_t DrainBudget() const noexcept { return drainer_.Budget(); }
  BodyKeys RequestKeys() const;
  BodyKeys ResponseKeys() const;

  ClientSession(bool is_aead, protocol::IDHash id_hash, uint64_t behavior_seed, Entropy entropy,
                std::span<const uint8_t, 33> random);

 private:
  bool is_aead_;
  protocol::IDHash id_hash_;
  Entropy entropy_;
  Key16 request_body_key_{};
  Key16 request_body_iv_{};
  Key16 response_body_key_{};
  Key16 response_body_iv_{};
  uint8_t response_header_ = 0;
  std::shared_ptr<buf::ByteReader> response_reader_;
  Drainer drainer_;
};

}  // namespace quarl::vmess
