#include "proxy/vmess/encoding.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/crypto/chunk_stream.h"
#include "common/crypto/cipher.h"
#include "common/crypto/cryption.h"
#include "common/crypto/primitives/checksum.h"
#include "common/crypto/primitives/shake128.h"
#include "common/crypto/stream_io.h"
#include "common/protocol/address.h"
#include "common/rand/rand.h"
#include "proxy/vmess/account.h"

namespace quarl::vmess {

namespace asio = boost::asio;
using kivo::proxy::vmess::SecurityType_AES128_GCM;
using kivo::proxy::vmess::SecurityType_CHACHA20_POLY1305;
using kivo::proxy::vmess::SecurityType_LEGACY;
using kivo::proxy::vmess::SecurityType_NONE;

namespace {

std::span<const std::byte> AsStd(std::span<const uint8_t> s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
std::span<const uint8_t> AsU8(std::span<const std::byte> s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t BE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, md, nullptr) != 1 || n < N) {
    throw std::bad_alloc();  // only an allocation failure makes a one-shot digest fail
  }
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), d.data(), N);
  return out;
}

Key16 Md5(std::span<const uint8_t> data) { return Digest<16>(EVP_md5(), data); }
Key16 Sha256Prefix(std::span<const uint8_t> data) { return Digest<16>(EVP_sha256(), data); }

const MemoryAccount* AccountOf(const protocol::RequestHeader& r) {
  return dynamic_cast<const MemoryAccount*>(r.account.get());
}

Result<std::shared_ptr<crypto::StreamCipher>> Cfb(bool encrypt, const Key16& key, const Key16& iv) {
  if (encrypt) return crypto::NewAesEncryptionStream(AsStd(key), AsStd(iv));
  return crypto::NewAesDecryptionStream(AsStd(key), AsStd(iv));
}

// A byte reader over bytes already opened.
class BytesReader final : public buf::ByteReader {
 public:
  explicit BytesReader(std::vector<uint8_t> b) : b_(std::move(b)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (pos_ >= b_.size()) co_return Err(errors::Eof());
    const size_t n = std::min(dst.size(), b_.size() - pos_);
    std::memcpy(dst.data(), b_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

// What a body stream is made of in one direction.
enum class BodyKind { kAuth, kLegacyAuth, kLegacyRaw, kChunk, kRaw };
struct BodyParts {
  BodyKind kind = BodyKind::kRaw;
  std::shared_ptr<crypto::Authenticator> auth;
  std::shared_ptr<crypto::ChunkSizeEncoder> size_encoder;
  std::shared_ptr<crypto::ChunkSizeDecoder> size_decoder;
  std::shared_ptr<crypto::PaddingLengthGenerator> padding;
  protocol::TransferType transfer = protocol::TransferType::kStream;
};

Result<std::shared_ptr<crypto::AEAD>> BodyAead(protocol::SecurityType s, const Key16& key) {
  if (s == SecurityType_AES128_GCM) return crypto::NewAesGcm(AsStd(key));
  const auto k = GenerateChacha20Poly1305Key(key);
  return crypto::NewChacha20Poly1305(AsStd(k));
}

// The choice both directions make; `key`/`iv` are the direction's, the authenticated length
// always takes the request's.
Result<BodyParts> ChooseBody(const protocol::RequestHeader& r, const Key16& key, const Key16& iv,
                             const Key16& request_key, const Key16& request_iv) {
  BodyParts p;
  p.transfer = protocol::TransferTypeOf(r.command);
  std::shared_ptr<ShakeSizeParser> shake;
  if (r.option.Has(kOptionChunkMasking)) {
    shake = std::make_shared<ShakeSizeParser>(iv);
    p.size_encoder = shake;
    p.size_decoder = shake;
  } else {
    auto plain = std::make_shared<crypto::PlainChunkSizeParser>();
    p.size_encoder = plain;
    p.size_decoder = plain;
  }
  if (r.option.Has(kOptionGlobalPadding)) {
    if (!shake) return Err(errors::New("invalid option: RequestOptionGlobalPadding"));
    p.padding = shake;
  }
  const bool chunked = r.option.Has(kOptionChunkStream);
  switch (r.security) {
    case SecurityType_LEGACY:
      p.kind = chunked ? BodyKind::kLegacyAuth : BodyKind::kLegacyRaw;
      p.auth = std::make_shared<FnvAuthenticator>();
      return p;
    case SecurityType_AES128_GCM:
    case SecurityType_CHACHA20_POLY1305: {
      auto aead = BodyAead(r.security, key);
      if (!aead) return Err(aead.error());
      p.kind = BodyKind::kAuth;
      p.auth =
          std::make_shared<crypto::AEADAuthenticator>(std::move(*aead), GenerateChunkNonce(iv, 12));
      if (r.option.Has(kOptionAuthenticatedLength)) {
        const Key16 len_key = KDF16(request_key, {crypto::AsBytes("auth_len")});
        auto len_aead = BodyAead(r.security, len_key);
        if (!len_aead) return Err(len_aead.error());
        auto parser = std::make_shared<crypto::AEADChunkSizeParser>(
            std::make_shared<crypto::AEADAuthenticator>(std::move(*len_aead),
                                                        GenerateChunkNonce(request_iv, 12)));
        p.size_encoder = parser;
        p.size_decoder = parser;
      }
      return p;
    }
    case SecurityType_NONE:
      if (!chunked) {
        p.kind = BodyKind::kRaw;
      } else if (r.command == protocol::RequestCommand::UDP) {
        p.kind = BodyKind::kAuth;
        p.auth = std::make_shared<NoOpAuthenticator>();
        p.transfer = protocol::TransferType::kPacket;
      } else {
        p.kind = BodyKind::kChunk;
      }
      return p;
    default:
      return Err(errors::New("invalid option: Security"));
  }
}

void WriteFnv(std::vector<uint8_t>& b) {
  const uint32_t h = Authenticate(b);
  b.resize(b.size() + 4);
  PutBE32(b.data() + b.size() - 4, h);
}

}  // namespace

uint32_t Authenticate(std::span<const uint8_t> b) noexcept { return crypto::Fnv1a32(b); }

Key16 HashTimestamp(int64_t timestamp) {
  uint8_t t[32];
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 8; ++i) {
      t[k * 8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(timestamp) >> (56 - 8 * i));
    }
  }
  return Md5(t);
}

uint64_t BehaviorSeed(const uuid::UUID& id) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto& b = id.Bytes();
  if (HMAC(EVP_sha256(), kBehaviorSeedLabel.data(), int(kBehaviorSeedLabel.size()), b.data(),
           b.size(), mac, &len) == nullptr) {
    throw std::bad_alloc();
  }
  return crypto::Crc64Iso(std::span<const uint8_t>(mac, len));
}

Drainer::Drainer(uint64_t seed, int64_t foundation, int64_t max_base, int64_t max_random) {
  std::mt19937_64 gen(seed);
  const int64_t base = max_base > 1 ? int64_t(gen() % uint64_t(max_base)) : 0;
  const int64_t bound = max_random > 1 ? int64_t(gen() % uint64_t(max_random)) : 0;
  const int64_t extra = bound > 0 ? rand::Intn(bound + 1) : 0;
  budget_ = foundation + base + extra;
}

asio::awaitable<Error> Drainer::Drain(buf::ByteReader& reader) {
  if (Left() == 0) co_return Error();
  std::array<std::byte, 1024> sink;
  while (Left() > 0) {
    const size_t want = size_t(std::min<int64_t>(Left(), int64_t(sink.size())));
    auto n = co_await reader.Read(std::span(sink.data(), want));
    if (!n) co_return errors::Wrap("unable to drain connection {}", n.error());
    AcknowledgeReceive(int64_t(*n));
  }
  co_return errors::New("drained connection");
}

asio::awaitable<Error> DrainWithError(Drainer& drainer, buf::ByteReader& reader, Error err) {
  Error drained = co_await drainer.Drain(reader);
  if (!drained) co_return err;
  co_return errors::Join(drained, err);
}

Result<protocol::CommandSwitchAccount> UnmarshalSwitchAccount(std::span<const uint8_t> p) {
  const Error short_err = errors::New("Insufficient length.");
  protocol::CommandSwitchAccount c;
  if (p.size() < 1) return Err(short_err);
  const size_t h = p[0];
  if (p.size() < 1 + h) return Err(short_err);
  if (h > 0) {
    c.host = net::ParseAddress(std::string_view(reinterpret_cast<const char*>(p.data() + 1), h));
  }
  size_t at = 1 + h;
  if (p.size() < at + 2) return Err(short_err);
  c.port = net::Port(uint16_t(p[at] << 8 | p[at + 1]));
  at += 2;
  if (p.size() < at + 16) return Err(short_err);
  std::array<uint8_t, 16> id;
  std::memcpy(id.data(), p.data() + at, 16);
  c.id = uuid::UUID(id);
  at += 16;
  if (p.size() < at + 2) return Err(short_err);
  c.alter_ids = uint16_t(p[at] << 8 | p[at + 1]);
  at += 2;
  if (p.size() < at + 1) return Err(short_err);
  c.level = p[at];
  at += 1;
  if (p.size() < at + 1) return Err(short_err);
  c.valid_min = p[at];
  return c;
}

Result<std::shared_ptr<const protocol::ResponseCommand>> UnmarshalCommand(
    uint8_t cmd, std::span<const uint8_t> data) {
  if (data.size() <= 4) return Err(errors::New("Insufficient length."));
  if (BE32(data.data()) != Authenticate(data.subspan(4))) return Err(errors::New("Invalid auth."));
  if (cmd != 1) return Err(errors::New("Unknown command."));
  auto c = UnmarshalSwitchAccount(data.subspan(4));
  if (!c) return Err(c.error());
  return std::make_shared<const protocol::CommandSwitchAccount>(std::move(*c));
}

// ---- body pieces ----

struct ShakeSizeParser::State {
  explicit State(std::span<const uint8_t> iv) : reader(crypto::Shake128Reader::Of(iv)) {}
  crypto::Shake128Reader reader;
};

ShakeSizeParser::ShakeSizeParser(std::span<const uint8_t> iv)
    : state_(std::make_unique<State>(iv)) {}
ShakeSizeParser::~ShakeSizeParser() = default;

uint16_t ShakeSizeParser::Next() {
  uint8_t b[2];
  state_->reader.Read(b);
  return uint16_t(b[0] << 8 | b[1]);
}

Result<std::span<std::byte>> ShakeSizeParser::Encode(uint16_t size, std::span<std::byte> dst) {
  const uint16_t v = size ^ Next();
  dst[0] = std::byte(v >> 8);
  dst[1] = std::byte(v & 0xFF);
  return dst.first(2);
}

Result<uint16_t> ShakeSizeParser::Decode(std::span<std::byte> field) {
  const uint16_t v = uint16_t(uint8_t(field[0]) << 8 | uint8_t(field[1]));
  return uint16_t(v ^ Next());
}

Result<std::span<std::byte>> FnvAuthenticator::Seal(std::span<std::byte> dst,
                                                    std::span<const std::byte> plaintext) {
  if (dst.size() < plaintext.size() + 4) return Err(errors::New("buffer too small"));
  const uint32_t h = Authenticate(AsU8(plaintext));
  std::memmove(dst.data() + 4, plaintext.data(), plaintext.size());
  PutBE32(reinterpret_cast<uint8_t*>(dst.data()), h);
  return dst.first(plaintext.size() + 4);
}

Result<std::span<std::byte>> FnvAuthenticator::Open(std::span<std::byte> dst,
                                                    std::span<const std::byte> sealed) {
  if (sealed.size() < 4) return Err(errors::New("invalid authentication"));
  const auto body = sealed.subspan(4);
  if (BE32(reinterpret_cast<const uint8_t*>(sealed.data())) != Authenticate(AsU8(body))) {
    return Err(errors::New("invalid authentication"));
  }
  if (dst.size() < body.size()) return Err(errors::New("buffer too small"));
  std::memmove(dst.data(), body.data(), body.size());
  return dst.first(body.size());
}

Result<std::span<std::byte>> NoOpAuthenticator::Seal(std::span<std::byte> dst,
                                                     std::span<const std::byte> plaintext) {
  if (dst.size() < plaintext.size()) return Err(errors::New("buffer too small"));
  if (dst.data() != plaintext.data()) std::memmove(dst.data(), plaintext.data(), plaintext.size());
  return dst.first(plaintext.size());
}

Result<std::span<std::byte>> NoOpAuthenticator::Open(std::span<std::byte> dst,
                                                     std::span<const std::byte> sealed) {
  return Seal(dst, sealed);
}

crypto::BytesGenerator GenerateChunkNonce(std::span<const uint8_t> iv, size_t size) {
  struct State {
    std::array<std::byte, 16> copy{};
    uint16_t count = 0;
    size_t size = 0;
  };
  auto s = std::make_shared<State>();
  std::memcpy(s->copy.data(), iv.data(), std::min<size_t>(iv.size(), 16));
  s->size = std::min<size_t>(size, 16);
  return [s]() -> std::span<const std::byte> {
    s->copy[0] = std::byte(s->count >> 8);
    s->copy[1] = std::byte(s->count & 0xFF);
    ++s->count;
    return std::span<const std::byte>(s->copy.data(), s->size);
  };
}

std::array<uint8_t, 32> GenerateChacha20Poly1305Key(std::span<const uint8_t> k) {
  std::array<uint8_t, 32> out;
  const Key16 first = Md5(k);
  const Key16 second = Md5(first);
  std::memcpy(out.data(), first.data(), 16);
  std::memcpy(out.data() + 16, second.data(), 16);
  return out;
}

// ---- the session ----

ClientSession::ClientSession(bool is_aead, protocol::IDHash id_hash, uint64_t behavior_seed,
                             Entropy entropy, std::span<const uint8_t, 33> random)
    : is_aead_(is_aead),
      id_hash_(std::move(id_hash)),
      entropy_(std::move(entropy)),
      drainer_(behavior_seed, 18, 3266, 64) {
  std::memcpy(request_body_key_.data(), random.data(), 16);
  std::memcpy(request_body_iv_.data(), random.data() + 16, 16);
  response_header_ = random[32];
  if (is_aead_) {
    response_body_key_ = Sha256Prefix(request_body_key_);
    response_body_iv_ = Sha256Prefix(request_body_iv_);
  } else {
    response_body_key_ = Md5(request_body_key_);
    response_body_iv_ = Md5(request_body_iv_);
  }
}

Result<std::shared_ptr<ClientSession>> ClientSession::New(bool is_aead, protocol::IDHash id_hash,
                                                          uint64_t behavior_seed, Entropy entropy) {
  std::array<uint8_t, 33> random;
  if (Error e = entropy.random(random)) return Err(e);
  return std::make_shared<ClientSession>(is_aead, std::move(id_hash), behavior_seed,
                                         std::move(entropy), random);
}

Result<ClientSession::EncodedHeader> ClientSession::EncodeRequestHeaderBytes(
    const protocol::RequestHeader& r) {
  const MemoryAccount* account = AccountOf(r);
  if (account == nullptr) return Err(errors::New("vmess: request without a VMess account"));
  uint8_t draw[2];
  if (Error e = entropy_.random(draw)) return Err(e);
  const int64_t timestamp = entropy_.now() + int64_t(draw[0] % 60) - 30;
  const uint8_t padding_len = draw[1] & 0x0F;

  EncodedHeader out;
  if (!is_aead_) {
    auto h = id_hash_(account->AnyValidID().Bytes());
    uint8_t t[8];
    for (int i = 0; i < 8; ++i) t[i] = uint8_t(static_cast<uint64_t>(timestamp) >> (56 - 8 * i));
    h->Update(t);
    auto sum = h->Sum();
    out.wire.insert(out.wire.end(), sum.begin(), sum.end());
  }

  auto& b = out.plaintext;
  b.reserve(64 + protocol::AddressParser::kMaxSize);
  b.push_back(r.version);
  b.insert(b.end(), request_body_iv_.begin(), request_body_iv_.end());
  b.insert(b.end(), request_body_key_.begin(), request_body_key_.end());
  b.push_back(response_header_);
  b.push_back(r.option.Value());
  b.push_back(uint8_t(padding_len << 4 | (uint8_t(r.security) & 0x0F)));
  b.push_back(0);
  b.push_back(uint8_t(r.command));
  if (r.command != protocol::RequestCommand::Mux) {
    std::array<std::byte, protocol::AddressParser::kMaxSize> addr;
    auto n = protocol::kPortFirstAddressParser.Put(addr, r.address, r.port);
    if (!n) return Err(errors::Wrap("failed to writer address and port{}", n.error()));
    auto bytes = AsU8(std::span(addr.data(), *n));
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
  if (padding_len > 0) {
    const size_t at = b.size();
    b.resize(at + padding_len);
    if (Error e = entropy_.random(std::span(b.data() + at, padding_len))) return Err(e);
  }
  WriteFnv(b);

  const Key16& cmd_key = account->ID().CmdKey();
  if (is_aead_) {
    auto sealed = SealVMessAEADHeader(cmd_key, b, entropy_);
    if (!sealed) return Err(sealed.error());
    out.wire = std::move(*sealed);
  } else {
    auto cfb = Cfb(true, cmd_key, HashTimestamp(timestamp));
    if (!cfb) return Err(cfb.error());
    const size_t at = out.wire.size();
    out.wire.insert(out.wire.end(), b.begin(), b.end());
    auto region = std::as_writable_bytes(std::span(out.wire).subspan(at));
    (*cfb)->XORKeyStream(region, region);
  }
  return out;
}

asio::awaitable<Error> ClientSession::EncodeRequestHeader(const protocol::RequestHeader& r,
                                                          buf::ByteWriter& writer) {
  auto encoded = EncodeRequestHeaderBytes(r);
  if (!encoded) co_return encoded.error();
  co_return co_await buf::WriteAllBytes(writer, AsStd(encoded->wire));
}

asio::awaitable<Result<protocol::ResponseHeader>> ClientSession::DecodeResponseHeader(
    std::shared_ptr<buf::ByteReader> reader) {
  std::vector<uint8_t> plain;
  if (is_aead_) {
    std::array<uint8_t, 18> sealed_len;
    auto [n, err] =
        co_await crypto::ReadFullCount(*reader, std::as_writable_bytes(std::span(sealed_len)));
    drainer_.AcknowledgeReceive(int64_t(n));
    if (err) {
      co_return Err(co_await DrainWithError(drainer_, *reader,
                                            errors::Wrap("Unable to Read Header Len{}", err)));
    }
    auto len =
        GcmOpen(KDF16(response_body_key_, {crypto::AsBytes("AEAD Resp Header Len Key")}),
                KDF12(response_body_iv_, {crypto::AsBytes("AEAD Resp Header Len IV")}), sealed_len);
    if (!len) {
      co_return Err(co_await DrainWithError(
          drainer_, *reader, errors::Wrap("Failed To Decrypt Length{}", len.error())));
    }
    const size_t l = size_t((*len)[0]) << 8 | (*len)[1];
    std::vector<uint8_t> sealed(l + 16);
    auto [m, err2] =
        co_await crypto::ReadFullCount(*reader, std::as_writable_bytes(std::span(sealed)));
    drainer_.AcknowledgeReceive(int64_t(m));
    if (err2) {
      co_return Err(co_await DrainWithError(drainer_, *reader,
                                            errors::Wrap("Unable to Read Header Data{}", err2)));
    }
    auto opened =
        GcmOpen(KDF16(response_body_key_, {crypto::AsBytes("AEAD Resp Header Key")}),
                KDF12(response_body_iv_, {crypto::AsBytes("AEAD Resp Header IV")}), sealed);
    if (!opened) {
      co_return Err(co_await DrainWithError(
          drainer_, *reader, errors::Wrap("Failed To Decrypt Payload{}", opened.error())));
    }
    response_reader_ = std::make_shared<BytesReader>(std::move(*opened));
  } else {
    auto cfb = Cfb(false, response_body_key_, response_body_iv_);
    if (!cfb) co_return Err(cfb.error());
    response_reader_ = crypto::NewCryptionReader(std::move(*cfb), reader);
  }

  std::array<uint8_t, 4> head;
  if (Error e =
          co_await buf::ReadFull(*response_reader_, std::as_writable_bytes(std::span(head)))) {
    co_return Err(errors::Wrap("failed to read response header{}", e));
  }
  if (head[0] != response_header_) {
    co_return Err(
        errors::New(fmt::format("unexpected response header. Expecting {} but actually {}",
                                int(response_header_), int(head[0]))));
  }
  protocol::ResponseHeader header;
  header.option = protocol::Bitmask(head[1]);
  if (head[2] != 0) {
    std::vector<uint8_t> data(head[3]);
    if (Error e =
            co_await buf::ReadFull(*response_reader_, std::as_writable_bytes(std::span(data)))) {
      co_return Err(errors::Wrap("failed to read response command{}", e));
    }
    auto command = UnmarshalCommand(head[2], data);
    if (command) header.command = std::move(*command);
  }
  if (is_aead_) {
    auto cfb = Cfb(false, response_body_key_, response_body_iv_);
    if (!cfb) co_return Err(cfb.error());
    response_reader_ = crypto::NewCryptionReader(std::move(*cfb), std::move(reader));
  }
  co_return header;
}

Result<std::shared_ptr<buf::Writer>> NewBodyWriter(const protocol::RequestHeader& r,
                                                   const BodyKeys& k,
                                                   std::shared_ptr<buf::BufferedWriter> w,
                                                   std::shared_ptr<crypto::StreamCipher> legacy) {
  auto p = ChooseBody(r, k.key, k.iv, k.request_key, k.request_iv);
  if (!p) return Err(p.error());
  switch (p->kind) {
    case BodyKind::kAuth:
      return crypto::NewAuthenticationWriter(p->auth, p->size_encoder, std::move(w), p->transfer,
                                             p->padding);
    case BodyKind::kLegacyAuth:
    case BodyKind::kLegacyRaw: {
      if (!legacy) {
        auto cfb = Cfb(true, k.key, k.iv);
        if (!cfb) return Err(cfb.error());
        legacy = std::move(*cfb);
      }
      auto cryption = crypto::NewCryptionWriter(std::move(legacy), std::move(w));
      if (p->kind == BodyKind::kLegacyRaw) return std::shared_ptr<buf::Writer>(cryption);
      return crypto::NewAuthenticationWriter(p->auth, p->size_encoder,
                                             std::shared_ptr<buf::Writer>(cryption), p->transfer,
                                             p->padding);
    }
    case BodyKind::kChunk:
      return crypto::NewChunkStreamWriter(p->size_encoder, std::move(w));
    case BodyKind::kRaw:
      return std::shared_ptr<buf::Writer>(std::move(w));
  }
  return Err(errors::New("invalid option: Security"));
}

Result<std::shared_ptr<buf::ByteWriter>> NewBodyWriterIO(const protocol::RequestHeader& r,
                                                         const BodyKeys& k,
                                                         std::shared_ptr<buf::ByteWriter> w) {
  auto p = ChooseBody(r, k.key, k.iv, k.request_key, k.request_iv);
  if (!p) return Err(p.error());
  switch (p->kind) {
    case BodyKind::kAuth:
      return crypto::NewAuthenticationWriterIO(p->auth, p->size_encoder, std::move(w), p->transfer,
                                               p->padding);
    case BodyKind::kLegacyAuth:
    case BodyKind::kLegacyRaw: {
      auto cfb = Cfb(true, k.key, k.iv);
      if (!cfb) return Err(cfb.error());
      auto cryption = crypto::NewCryptionWriter(std::move(*cfb), std::move(w));
      if (p->kind == BodyKind::kLegacyRaw) return std::shared_ptr<buf::ByteWriter>(cryption);
      return crypto::NewAuthenticationWriterIO(p->auth, p->size_encoder,
                                               std::shared_ptr<buf::ByteWriter>(cryption),
                                               p->transfer, p->padding);
    }
    case BodyKind::kChunk:
      return crypto::NewChunkStreamWriterIO(p->size_encoder, std::move(w));
    case BodyKind::kRaw:
      return w;
  }
  return Err(errors::New("invalid option: Security"));
}

Result<std::shared_ptr<buf::Reader>> NewBodyReader(const Context& ctx,
                                                   const protocol::RequestHeader& r,
                                                   const BodyKeys& k,
                                                   std::shared_ptr<buf::BufferedReader> rd,
                                                   std::shared_ptr<buf::ByteReader> legacy) {
  auto p = ChooseBody(r, k.key, k.iv, k.request_key, k.request_iv);
  if (!p) return Err(p.error());
  if (p->kind == BodyKind::kLegacyAuth || p->kind == BodyKind::kLegacyRaw) {
    if (!legacy) {
      auto cfb = Cfb(false, k.key, k.iv);
      if (!cfb) return Err(cfb.error());
      legacy = crypto::NewCryptionReader(std::move(*cfb), rd);
    }
  }
  switch (p->kind) {
    case BodyKind::kAuth:
      return crypto::NewAuthenticationReader(ctx, p->auth, p->size_decoder, std::move(rd),
                                             p->transfer, p->padding);
    case BodyKind::kLegacyAuth:
      return crypto::NewAuthenticationReader(ctx, p->auth, p->size_decoder, std::move(legacy),
                                             p->transfer, p->padding);
    case BodyKind::kLegacyRaw:
      return buf::NewReader(std::move(legacy));
    case BodyKind::kChunk:
      return crypto::NewChunkStreamReader(p->size_decoder, std::move(rd));
    case BodyKind::kRaw:
      return std::shared_ptr<buf::Reader>(std::move(rd));
  }
  return Err(errors::New("invalid option: Security"));
}

Result<std::shared_ptr<buf::ByteReader>> NewBodyReaderIO(const protocol::RequestHeader& r,
                                                         const BodyKeys& k,
                                                         std::shared_ptr<buf::ByteReader> rd,
                                                         std::shared_ptr<buf::ByteReader> legacy) {
  auto p = ChooseBody(r, k.key, k.iv, k.request_key, k.request_iv);
  if (!p) return Err(p.error());
  if (p->kind == BodyKind::kLegacyAuth || p->kind == BodyKind::kLegacyRaw) {
    if (!legacy) {
      auto cfb = Cfb(false, k.key, k.iv);
      if (!cfb) return Err(cfb.error());
      legacy = crypto::NewCryptionReader(std::move(*cfb), rd);
    }
  }
  switch (p->kind) {
    case BodyKind::kAuth:
      return crypto::NewAuthenticationReaderIO(p->auth, p->size_decoder, std::move(rd), p->transfer,
                                               p->padding);
    case BodyKind::kLegacyAuth:
      return crypto::NewAuthenticationReaderIO(p->auth, p->size_decoder, std::move(legacy),
                                               p->transfer, p->padding);
    case BodyKind::kLegacyRaw:
      return legacy;
    case BodyKind::kChunk:
      return std::shared_ptr<buf::ByteReader>(
          std::make_shared<crypto::ChunkStreamReaderIO>(p->size_decoder, std::move(rd)));
    case BodyKind::kRaw:
      return rd;
  }
  return Err(errors::New("invalid option: Security"));
}

BodyKeys ClientSession::RequestKeys() const {
  return {request_body_key_, request_body_iv_, request_body_key_, request_body_iv_};
}
BodyKeys ClientSession::ResponseKeys() const {
  return {response_body_key_, response_body_iv_, request_body_key_, request_body_iv_};
}

Result<std::shared_ptr<buf::Writer>> ClientSession::EncodeRequestBody(
    const protocol::RequestHeader& r, std::shared_ptr<buf::BufferedWriter> w) {
  return NewBodyWriter(r, RequestKeys(), std::move(w));
}

Result<std::shared_ptr<buf::ByteWriter>> ClientSession::EncodeRequestBodyIO(
    const protocol::RequestHeader& r, std::shared_ptr<buf::ByteWriter> w) {
  return NewBodyWriterIO(r, RequestKeys(), std::move(w));
}

Result<std::shared_ptr<buf::Reader>> ClientSession::DecodeResponseBody(
    const Context& ctx, const protocol::RequestHeader& r, std::shared_ptr<buf::BufferedReader> rd) {
  if (!response_reader_) return Err(errors::New("response header not read"));
  return NewBodyReader(ctx, r, ResponseKeys(), std::move(rd), response_reader_);
}

Result<std::shared_ptr<buf::ByteReader>> ClientSession::DecodeResponseBody1(
    const protocol::RequestHeader& r, std::shared_ptr<buf::ByteReader> rd) {
  if (!response_reader_) return Err(errors::New("response header not read"));
  return NewBodyReaderIO(r, ResponseKeys(), std::move(rd), response_reader_);
}

}  // namespace quarl::vmess
