/*
 * Derives the keys, opens the request header, seals the response header, and codes the body
 * streams for the server's side of one VMess connection. A user's keys open the authentication id,
 * that id and the connection nonce key the sealed length and then the sealed header, and the
 * parsed header yields the session keys from which one codec per direction is built. A codec is
 * stateful: its size masks, nonces and CFB stream advance chunk by chunk, so bytes must pass
 * through it once and in stream order. Codecs hold no lock, and the server gives each of its two
 * relay threads its own. Failed libcrypto and libgcrypt calls mostly throw, while input that does
 * not open or parse comes back as an empty optional or an error string.
 */
#include "tests/peers/vmess_fast/vmess_peer.h"

#include <arpa/inet.h>
#include <gcrypt.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vmess_peer {
namespace {

constexpr std::string_view kKdfSalt = "VMess AEAD KDF";
constexpr std::string_view kVmessGuid = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
// SHA-256's block size. Every level is built on SHA-256, so all of them pad their keys to this
// length.
constexpr size_t kHmacBlock = 64;

EVP_CIPHER_CTX* NewCtx() {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  return c;
}

// Success is exactly 1, as libcrypto reports it. libgcrypt reports success as 0, so its callers
// pass the result of a comparison with 0 instead.
void Check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

// Level i of the nested HMAC over msg: level 0 is HMAC-SHA256 keyed with the salt, level i an
// RFC 2104 HMAC keyed with path[i - 1] whose hash function is level i - 1.
Bytes Level(const View* path, size_t i, View msg) {
  // The salt-keyed HMAC is the only real hash call, and each level above runs the one below twice.
  // A path of three short keys therefore ends in 2 * 2 * 2 = 8 calls here.
  if (i == 0) {
    Bytes out(32);
    unsigned len = 0;
    HMAC(EVP_sha256(), kKdfSalt.data(), static_cast<int>(kKdfSalt.size()), msg.data, msg.size,
         out.data(), &len);
    return out;
  }
  View k = path[i - 1];
  Bytes key(k.data, k.data + k.size);
  // A key longer than a block is first shortened with this level's own hash, which is level i - 1
  // and not plain SHA-256. Shorter keys are filled up with zeros.
  if (key.size() > kHmacBlock) key = Level(path, i - 1, key);
  key.resize(kHmacBlock, 0);
  Bytes inner(kHmacBlock + msg.size);
  for (size_t j = 0; j < kHmacBlock; ++j) inner[j] = key[j] ^ 0x36;
  if (msg.size) std::memcpy(inner.data() + kHmacBlock, msg.data, msg.size);
  Bytes inner_hash = Level(path, i - 1, inner);
  Bytes outer(kHmacBlock + inner_hash.size());
  for (size_t j = 0; j < kHmacBlock; ++j) outer[j] = key[j] ^ 0x5c;
  std::memcpy(outer.data() + kHmacBlock, inner_hash.data(), inner_hash.size());
  return Level(path, i - 1, outer);
}

// Folds one byte value through eight shifts of the reflected CRC-32 polynomial; for example, entry
// 1 is 0x77073096.
uint32_t CrcTableEntry(uint32_t n) {
  uint32_t c = n;
  for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}

void RandomBytes(uint8_t* p, size_t n) {
  if (n && RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
}

// Random bytes handed out from a page filled at once: one call of the random source per page,
// not per chunk's padding.
class RandomPool {
 public:
  // A request may straddle pages: with pos_ at 4000, 200 bytes take the last 96 of this page and
  // 104 of a fresh one. There is no lock, so a pool belongs to one thread at a time.
  void Fill(uint8_t* p, size_t n) {
    while (n) {
      if (pos_ == sizeof page_) {
        RandomBytes(page_, sizeof page_);
        pos_ = 0;
      }
      size_t k = std::min(n, sizeof page_ - pos_);
      std::memcpy(p, page_ + pos_, k);
      pos_ += k;
      p += k;
      n -= k;
    }
  }

 private:
  uint8_t page_[4096];
  // Starts at the end of the page, so the first Fill draws random bytes before handing any out.
  size_t pos_ = sizeof page_;
};

// The pool is held by shared_ptr because a std::function must be copyable; copies then go on from
// the same position instead of repeating bytes.
PaddingSource PooledRandom() {
  auto pool = std::make_shared<RandomPool>();
  return [pool](uint8_t* p, size_t n) { pool->Fill(p, n); };
}

// libgcrypt is set up once, before its first handle.
void InitGcrypt() {
  // A function-local static is initialized by one thread while others wait, so connections
  // starting together are fine. If the lambda throws, the next call tries again.
  static const bool done = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) throw std::runtime_error("libgcrypt too old");
    // Has to come before INITIALIZATION_FINISHED, which closes the library's setup phase.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)done;
}

}  // namespace

// The key argument is the message of the nested HMAC, and the path entries are its HMAC keys, with
// the last entry outermost. Changing the order of the path changes the result.
std::array<uint8_t, 32> Kdf(View key, std::initializer_list<View> path) {
  Bytes r = Level(path.begin(), path.size(), key);
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), r.data(), out.size());
  return out;
}

Key16 Kdf16(View key, std::initializer_list<View> path) {
  auto full = Kdf(key, path);
  Key16 out{};
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

// Starts from the FNV offset basis, so empty data gives 0x811C9DC5 and not 0.
uint32_t Fnv1a32(View data) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < data.size; ++i) {
    h ^= data.data[i];
    h *= 16777619u;
  }
  return h;
}

// The register starts as all ones and is inverted at the end, so empty data gives 0. The table is
// built on the first call.
uint32_t Crc32(View data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) t[n] = CrcTableEntry(n);
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < data.size; ++i) c = table[(c ^ data.data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Key16 Md5(View data) {
  Key16 out{};
  unsigned len = 0;
  Check(EVP_Digest(data.data, data.size, out.data(), &len, EVP_md5(), nullptr), "MD5 failed");
  return out;
}

std::array<uint8_t, 32> Sha256(View data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  Check(EVP_Digest(data.data, data.size, out.data(), &len, EVP_sha256(), nullptr),
        "SHA-256 failed");
  return out;
}

Key16 CommandKey(const Key16& uuid) {
  Bytes in(uuid.begin(), uuid.end());
  in.insert(in.end(), kVmessGuid.begin(), kVmessGuid.end());
  return Md5(in);
}

// Stretches 16 bytes to the 32 that ChaCha20 needs: MD5 of the key, followed by MD5 of that
// digest.
std::array<uint8_t, 32> ChachaKey(View key16) {
  Key16 first = Md5(key16);
  Key16 second = Md5(first);
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), first.data(), 16);
  std::memcpy(out.data() + 16, second.data(), 16);
  return out;
}

// Dashes are dropped wherever they stand, so the plain 32-digit form is accepted too. Any other
// character that is not a hex digit, or another count of digits, gives nullopt.
std::optional<Key16> ParseUuid(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex.push_back(c);
  }
  if (hex.size() != 32) return std::nullopt;
  Key16 out{};
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = hex[2 * i + j];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      // Two digits make a byte, high one first: "aF" gives 10 * 16 + 15 = 175.
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

std::string Hex(View data) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < data.size; ++i) {
    s.push_back(digits[data.data[i] >> 4]);
    s.push_back(digits[data.data[i] & 15]);
  }
  return s;
}

Key16 AesBlock(const Key16& key, const Key16& block, bool encrypt) {
  EVP_CIPHER_CTX* c = NewCtx();
  Key16 out{};
  int len = 0;
  int ok = EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // Without this, decryption would hold back the only block while waiting for padding, and out
  // would stay zero.
  if (ok == 1) ok = EVP_CIPHER_CTX_set_padding(c, 0);
  if (ok == 1) ok = EVP_CipherUpdate(c, out.data(), &len, block.data(), 16);
  // Freed before the check, so that a throw does not leak the context.
  EVP_CIPHER_CTX_free(c);
  Check(ok, "AES block failed");
  return out;
}

// ---- Aead

Aead::Aead(Kind kind, View key) {
  InitGcrypt();
  bool aes = kind == kAesGcm;
  if (gcry_cipher_open(&h_, aes ? GCRY_CIPHER_AES128 : GCRY_CIPHER_CHACHA20,
                       aes ? GCRY_CIPHER_MODE_GCM : GCRY_CIPHER_MODE_POLY1305, 0) != 0)
    throw std::runtime_error("AEAD open");
  // The key length is tested against the cipher first. The handle is closed by hand because a
  // destructor does not run for an object whose constructor threw.
  if (key.size != (aes ? 16u : 32u) || gcry_cipher_setkey(h_, key.data, key.size) != 0) {
    gcry_cipher_close(h_);
    throw std::runtime_error("AEAD key");
  }
}

Aead::~Aead() { gcry_cipher_close(h_); }

// Writes n bytes of ciphertext and then the tag, so out needs room for n + kTagSize. Setting the
// nonce starts a new message, which lets one handle serve many chunks; the associated data must go
// in before the payload.
void Aead::Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, View aad) {
  Check(gcry_cipher_setiv(h_, nonce, 12) == 0, "AEAD nonce");
  if (aad.size) Check(gcry_cipher_authenticate(h_, aad.data, aad.size) == 0, "AAD");
  if (n) Check(gcry_cipher_encrypt(h_, out, n, in, n) == 0, "AEAD seal");
  Check(gcry_cipher_gettag(h_, out + n, kTagSize) == 0, "AEAD tag");
}

// n counts the tag, and out receives n - kTagSize bytes. Decryption runs before the tag is
// checked, so after a false result out may hold unverified bytes that must not be used. out may be
// the same memory as in.
bool Aead::Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, View aad) {
  if (n < kTagSize) return false;
  size_t m = n - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + m, kTagSize);  // in-place opening overwrites nothing past m, but be safe
  if (gcry_cipher_setiv(h_, nonce, 12) != 0) return false;
  if (aad.size && gcry_cipher_authenticate(h_, aad.data, aad.size) != 0) return false;
  if (m && gcry_cipher_decrypt(h_, out, m, in, m) != 0) return false;
  return gcry_cipher_checktag(h_, tag, kTagSize) == 0;
}

// ---- Cfb

Cfb::Cfb(const Key16& key, const Key16& iv, bool encrypt) : ctx_(NewCtx()) {
  Check(EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(),
                          encrypt ? 1 : 0),
        "CFB key");
}

Cfb::~Cfb() { EVP_CIPHER_CTX_free(ctx_); }

// Works in place and carries the cipher state into the next call, so the split into calls does not
// matter but the order does. A byte passed twice would garble everything from there on.
void Cfb::Apply(uint8_t* data, size_t n) {
  int len = 0;
  if (n) Check(EVP_CipherUpdate(ctx_, data, &len, data, static_cast<int>(n)), "CFB");
}

// ---- ShakeMasks

ShakeMasks::ShakeMasks(const Key16& iv) {
  InitGcrypt();
  if (gcry_md_open(&h_, GCRY_MD_SHAKE128, 0) != 0) throw std::runtime_error("SHAKE128 open");
  gcry_md_write(h_, iv.data(), iv.size());
}

ShakeMasks::~ShakeMasks() { gcry_md_close(h_); }

// Each extract continues the SHAKE128 output where the last one stopped. Nothing more can be
// absorbed once the first one has run.
void ShakeMasks::Squeeze() {
  Check(gcry_md_extract(h_, GCRY_MD_SHAKE128, out_, sizeof out_) == 0 ? 1 : 0, "SHAKE128 failed");
  pos_ = 0;
}

// Overwrites the first two bytes of the IV with the counter and leaves the rest. The pointer is
// into this object, and the next call changes what it points to; the AEADs read 12 bytes of it.
const uint8_t* ChunkNonce::Next() {
  PutBe16(iv_.data(), count_);
  ++count_;
  return iv_.data();
}

// ---- request header

ParsedRequest ParseInstruction(View plain) {
  ParsedRequest out;
  const uint8_t* p = plain.data;
  size_t n = plain.size;
  // 42 bytes make every fixed offset up to p[41], the length byte of a domain name, readable. They
  // also keep n - 4 - padding from wrapping, since padding is at most 15: 42 - 4 - 15 = 23.
  if (n < 42 || p[0] != 1) {
    out.error = "malformed request header";
    return out;
  }
  // The last four bytes are the FNV-1a hash of everything before them, padding included.
  if (Be32(p + n - 4) != Fnv1a32(View(p, n - 4))) {
    out.error = "request header hash mismatch";
    return out;
  }
  Request r;
  std::memcpy(r.body_iv.data(), p + 1, 16);
  std::memcpy(r.body_key.data(), p + 17, 16);
  r.response_byte = p[33];
  r.option = p[34];
  // One byte carries two values: 0x53 means 5 bytes of padding and security 3.
  size_t padding = p[35] >> 4;
  r.security = p[35] & 0x0F;
  r.command = p[37];
  // Commands are sorted out before the address is looked at, so an unserved one is refused by its
  // own message whatever its address field holds.
  if (r.command == 2) {
    out.error = "UDP (command 2) is not served by this peer; use vmess_server.py";
    return out;
  }
  if (r.command == 3) {
    out.error = "Mux.Cool (command 3) is not served by this peer; use vmess_server.py";
    return out;
  }
  if (r.command != 1) {
    out.error = "unknown command " + std::to_string(r.command);
    return out;
  }
  r.port = Be16(p + 38);
  // With an IPv4 address and 5 bytes of padding the header is 41 + 4 + 5 + 4 = 54 bytes, and end
  // is 54 - 4 - 5 = 45, just where the address stops.
  size_t end = n - 4 - padding;  // where the address must end
  uint8_t atype = p[40];
  char text[INET6_ADDRSTRLEN] = {};
  if (atype == 1 && 41 + 4 <= end) {
    inet_ntop(AF_INET, p + 41, text, sizeof(text));
    r.address = text;
  } else if (atype == 3 && 41 + 16 <= end) {
    inet_ntop(AF_INET6, p + 41, text, sizeof(text));
    // A domain name has its length at p[41] and its text from p[42]; an empty name falls through
    // to the "too short" error.
    r.address = text;
  } else if (atype == 2 && 42 + size_t{p[41]} <= end && p[41] > 0) {
    r.address.assign(reinterpret_cast<const char*>(p + 42), p[41]);
  } else if (atype == 1 || atype == 2 || atype == 3) {
    out.error = "request header too short for its address";
    return out;
  } else {
    out.error = "unknown address type " + std::to_string(atype);
    return out;
  }
  out.request = r;
  return out;
}

// auth_id_key is derived from command_key. Members are initialized in the order of their
// declaration, so command_key must stay declared before it.
User::User(const Key16& id)
    : uuid(id),
      command_key(CommandKey(id)),
      auth_id_key(Kdf16(command_key, {std::string_view("AES Auth ID Encryption")})) {}

std::optional<int64_t> OpenAuthId(const User& user, const Key16& auth_id) {
  Key16 plain = AesBlock(user.auth_id_key, auth_id, false);
  // The checksum over the first 12 bytes tells whether this user's key fits: a wrong key yields
  // noise that matches about once in 2^32. That is how the server finds the user by trying each in
  // turn. The time is the first 8 bytes, big-endian, and its window is checked by the caller.
  if (Be32(plain.data() + 12) != Crc32(View(plain.data(), 12))) return std::nullopt;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
  return static_cast<int64_t>(t);
}

std::optional<uint16_t> OpenHeaderLength(const User& user, const Key16& auth_id,
                                         const uint8_t* sealed_length, const uint8_t* nonce) {
  View n(nonce, kConnectionNonceSize);
  auto key =
      Kdf16(user.command_key, {std::string_view("VMess Header AEAD Key_Length"), auth_id, n});
  // Kdf gives 32 bytes, of which the cipher takes the first 12 as its nonce. The authentication id
  // goes into the derivation and is the associated data as well, so a length sealed for another id
  // does not open.
  auto iv = Kdf(user.command_key, {std::string_view("VMess Header AEAD Nonce_Length"), auth_id, n});
  Aead a(Aead::kAesGcm, key);
  uint8_t out[2];
  if (!a.Open(iv.data(), sealed_length, kSealedLengthSize, out, auth_id)) return std::nullopt;
  return Be16(out);
}

std::optional<Bytes> OpenHeader(const User& user, const Key16& auth_id, const uint8_t* nonce,
                                View sealed) {
  View n(nonce, kConnectionNonceSize);
  auto key = Kdf16(user.command_key, {std::string_view("VMess Header AEAD Key"), auth_id, n});
  auto iv = Kdf(user.command_key, {std::string_view("VMess Header AEAD Nonce"), auth_id, n});
  // Keeps the subtraction below from wrapping for input shorter than a tag.
  if (sealed.size < kTagSize) return std::nullopt;
  Aead a(Aead::kAesGcm, key);
  Bytes out(sealed.size - kTagSize);
  if (!a.Open(iv.data(), sealed.data, sealed.size, out.data(), auth_id)) return std::nullopt;
  return out;
}

// ---- response

SessionKeys KeysFor(const Request& r) {
  SessionKeys k;
  k.request_key = r.body_key;
  k.request_iv = r.body_iv;
  // The response direction uses the first 16 bytes of the SHA-256 of the request's key and IV, so
  // both ends derive it without sending it.
  auto hk = Sha256(r.body_key);
  auto hi = Sha256(r.body_iv);
  std::memcpy(k.response_key.data(), hk.data(), 16);
  std::memcpy(k.response_iv.data(), hi.data(), 16);
  return k;
}

// Two sealed parts follow each other, each under its own key and nonce: the length, then the
// 4-byte header. The length sealed is 4, without the tag. response_byte echoes the request's,
// which ties the answer to it.
Bytes SealResponseHeader(const SessionKeys& k, uint8_t response_byte, uint8_t option) {
  const uint8_t plain[4] = {response_byte, option, 0, 0};
  Bytes out(kSealedLengthSize + sizeof(plain) + kTagSize);
  uint8_t len[2];
  PutBe16(len, sizeof(plain));
  {
    Aead a(Aead::kAesGcm, Kdf16(k.response_key, {std::string_view("AEAD Resp Header Len Key")}));
    a.Seal(Kdf(k.response_iv, {std::string_view("AEAD Resp Header Len IV")}).data(), len, 2,
           out.data());
  }
  Aead a(Aead::kAesGcm, Kdf16(k.response_key, {std::string_view("AEAD Resp Header Key")}));
  a.Seal(Kdf(k.response_iv, {std::string_view("AEAD Resp Header IV")}).data(), plain, sizeof(plain),
         out.data() + kSealedLengthSize);
  return out;
}

// ---- body streams

std::string CheckBodyOptions(uint8_t security, uint8_t option) {
  // Padding lengths are drawn from the masking stream, so padding without masking has no source.
  // An empty result means the options are acceptable.
  if ((option & kOptGlobalPadding) && !(option & kOptChunkMasking)) {
    return "invalid option: RequestOptionGlobalPadding";
  }
  if (security != kLegacy && security != kAes128Gcm && security != kChacha20Poly1305 &&
      security != kNone) {
    return "invalid option: Security";
  }
  return "";
}

BodyCodec::BodyCodec(const BodyParams& p, PaddingSource padding)
    : fill_padding_(padding ? std::move(padding) : PooledRandom()) {
  if (p.option & kOptChunkMasking) {
    // The mask stream is seeded by this direction's IV. It may still be needed for padding lengths
    // when the size field is sealed instead of masked further down.
    shake_.emplace(p.iv);
    size_ = Size::kShake;
  }
  padding_ = (p.option & kOptGlobalPadding) != 0 && shake_.has_value();
  switch (p.security) {
    case kAes128Gcm:
    case kChacha20Poly1305: {
      Aead::Kind kind = p.security == kAes128Gcm ? Aead::kAesGcm : Aead::kChachaPoly;
      if (kind == Aead::kAesGcm) {
        aead_.emplace(kind, p.key);
      } else {
        aead_.emplace(kind, ChachaKey(p.key));
      }
      nonce_.emplace(p.iv);
      if (p.option & kOptAuthLength) {
        // The length key comes from length_key and length_iv, not from this direction's own key.
        // The server passes the request's pair for both directions.
        Key16 lk = Kdf16(p.length_key, {std::string_view("auth_len")});
        if (kind == Aead::kAesGcm) {
          length_aead_.emplace(kind, lk);
        } else {
          length_aead_.emplace(kind, ChachaKey(lk));
        }
        length_nonce_.emplace(p.length_iv);
        size_ = Size::kAead;
      }
      auth_ = Auth::kAead;
      mode_ = Mode::kAuth;
      break;
    }
    case kLegacy:
      // Only stored here: the first Write or Decipher creates the cipher, and that call decides
      // between encrypting and decrypting. One codec therefore serves one direction.
      cfb_key_ = p.key;
      cfb_iv_ = p.iv;
      auth_ = Auth::kFnv;
      mode_ = (p.option & kOptChunkStream) ? Mode::kAuth : Mode::kRaw;
      break;
    case kNone:
      // Over TCP the chunk stream of NONE carries bare chunks, without padding.
      mode_ = (p.option & kOptChunkStream) ? Mode::kChunk : Mode::kRaw;
      padding_ = false;
      break;
    default:
      throw std::invalid_argument("invalid option: Security");
  }
}

BodyCodec::~BodyCodec() = default;

size_t BodyCodec::Overhead() const {
  switch (auth_) {
    case Auth::kAead:
      return kTagSize;
    case Auth::kFnv:
      return 4;
    case Auth::kNoOp:
      return 0;
  }
  return 0;
}

size_t BodyCodec::SizeBytes() const { return size_ == Size::kAead ? 2 + kTagSize : 2; }

// Gives 0 to kMaxPadding - 1. With padding off nothing is drawn, which matters because an extra
// draw would shift every later mask away from the peer's.
uint16_t BodyCodec::NextPadding() {
  return padding_ ? static_cast<uint16_t>(shake_->Next() % kMaxPadding) : 0;
}

void BodyCodec::EncodeSize(uint32_t s, uint8_t* out) {
  switch (size_) {
    case Size::kPlain:
      PutBe16(out, static_cast<uint16_t>(s));
      break;
    case Size::kShake:
      PutBe16(out, static_cast<uint16_t>(s ^ shake_->Next()));
      break;
    case Size::kAead: {
      uint8_t v[2];
      // A sealed size field leaves the chunk's own tag out of its value, and DecodeSize adds it
      // back. s includes the tag even for an empty chunk, so this does not go below zero.
      PutBe16(v, static_cast<uint16_t>(s - kTagSize));
      length_aead_->Seal(length_nonce_->Next(), v, 2, out);
      break;
    }
  }
}

// Moves the mask or the length nonce forward, so it may run only once for each size field.
bool BodyCodec::DecodeSize(const uint8_t* field, uint32_t& s) {
  switch (size_) {
    case Size::kPlain:
      s = Be16(field);
      return true;
    case Size::kShake:
      s = Be16(field) ^ shake_->Next();
      return true;
    case Size::kAead: {
      uint8_t v[2];
      if (!length_aead_->Open(length_nonce_->Next(), field, SizeBytes(), v)) return false;
      s = uint32_t{Be16(v)} + kTagSize;
      return true;
    }
  }
  return false;
}

void BodyCodec::SealChunk(const uint8_t* data, size_t n, Bytes& out) {
  size_t at = out.size();
  if (mode_ == Mode::kChunk) {
    out.resize(at + 2 + n);
    EncodeSize(static_cast<uint32_t>(n), out.data() + at);
    if (n) std::memcpy(out.data() + at + 2, data, n);
    return;
  }
  // Drawn before EncodeSize because padding and size mask come from the same stream; Read draws in
  // the same order.
  uint16_t pad = NextPadding();
  size_t w = SizeBytes(), o = Overhead();
  out.resize(at + w + n + o + pad);
  uint8_t* p = out.data() + at;
  // The size covers payload, authentication and padding: in LEGACY, 100 bytes with 10 of padding
  // give 100 + 4 + 10 = 114. The LEGACY hash stands before the payload, the AEAD tag behind it.
  EncodeSize(static_cast<uint32_t>(n + o + pad), p);
  switch (auth_) {
    case Auth::kAead:
      aead_->Seal(nonce_->Next(), data, n, p + w);
      break;
    case Auth::kFnv:
      PutBe32(p + w, Fnv1a32(View(data, n)));
      if (n) std::memcpy(p + w + 4, data, n);
      break;
    case Auth::kNoOp:
      if (n) std::memcpy(p + w, data, n);
      break;
  }
  fill_padding_(p + w + n + o, pad);
}

void BodyCodec::Write(const uint8_t* data, size_t n, Bytes& out) {
  size_t start = out.size();
  if (mode_ == Mode::kRaw) {
    out.insert(out.end(), data, data + n);
  } else {
    // Leaves room for the size field, the authentication and the largest padding, so that a whole
    // chunk stays within kMaxWrittenChunk.
    size_t piece = mode_ == Mode::kChunk
                       ? kPlainChunkPiece
                       : kMaxWrittenChunk - Overhead() - SizeBytes() - (padding_ ? kMaxPadding : 0);
    // Empty data writes no chunk, as an empty one would be read as the end marker.
    for (size_t off = 0; off < n; off += piece)
      SealChunk(data + off, std::min(piece, n - off), out);
  }
  if (auth_ == Auth::kFnv) {
    if (!cfb_) cfb_.emplace(cfb_key_, cfb_iv_, true);
    // Only the bytes appended by this call are enciphered. The cipher runs over size fields,
    // hashes and padding too, as one stream across calls.
    cfb_->Apply(out.data() + start, out.size() - start);
  }
}

void BodyCodec::WriteEnd(Bytes& out) {
  // A raw stream has no marker; its end is the end of the connection.
  if (mode_ == Mode::kRaw) return;
  size_t start = out.size();
  SealChunk(nullptr, 0, out);
  if (auth_ == Auth::kFnv) {
    if (!cfb_) cfb_.emplace(cfb_key_, cfb_iv_, true);
    cfb_->Apply(out.data() + start, out.size() - start);
  }
}

// Must see each received byte once, before Read does. Read may leave an incomplete chunk in the
// buffer, so the server passes only the bytes that are new since its last call.
void BodyCodec::Decipher(uint8_t* data, size_t n) {
  if (auth_ != Auth::kFnv) return;
  if (!cfb_) cfb_.emplace(cfb_key_, cfb_iv_, false);
  cfb_->Apply(data, n);
}

// Returns how many bytes are finished with; the caller presents the rest again with more behind
// it. Payload is opened in place and handed out as pointers into buf, so the server writes it to
// the target before it consumes or refills the buffer. nullopt means the stream is broken and
// error says why.
std::optional<size_t> BodyCodec::Read(uint8_t* buf, size_t n,
                                      const std::function<void(const uint8_t*, size_t)>& payload,
                                      std::string& error) {
  if (ended_) return 0;
  if (mode_ == Mode::kRaw) {
    if (n) payload(buf, n);
    return n;
  }
  size_t used = 0;
  const size_t w = SizeBytes(), o = Overhead();
  while (true) {
    // A decoded size is kept in pending_ across calls. Decoding it again when more bytes arrive
    // would use up another mask or nonce and lose step with the writer.
    if (!pending_) {
      if (n - used < w) return used;
      // The padding length is drawn before the size field is decoded, as the writer did.
      pending_padding_ = mode_ == Mode::kChunk ? 0 : NextPadding();
      if (!DecodeSize(buf + used, pending_size_)) {
        error = "failed to read size: the chunk length does not open";
        return std::nullopt;
      }
      used += w;
      pending_ = true;
    }
    uint32_t s = pending_size_;
    uint16_t pad = pending_padding_;
    if (mode_ == Mode::kChunk) {
      if (s == 0) {
        ended_ = true;
        pending_ = false;
        return used;
      }
    } else if (s == uint32_t{pad} + o) {
      // Nothing but authentication and padding marks the end. In LEGACY with 10 bytes of padding,
      // size 14 ends the stream, 13 is an error and 114 carries 100 bytes.
      ended_ = true;
      pending_ = false;
      return used;
    } else if (s < uint32_t{pad} + o) {
      error = "invalid chunk size " + std::to_string(s);
      return std::nullopt;
    }
    // The size field already counts as used: with that 114-byte chunk and only 50 bytes of it
    // here, the next call must start at the chunk's first byte.
    if (n - used < s) return used;
    uint8_t* c = buf + used;
    pending_ = false;
    used += s;
    if (mode_ == Mode::kChunk) {
      payload(c, s);
      continue;
    }
    size_t sealed = s - pad;
    switch (auth_) {
      case Auth::kAead:
        if (!aead_->Open(nonce_->Next(), c, sealed, c)) {
          error = "a chunk does not open";
          return std::nullopt;
        }
        payload(c, sealed - o);
        break;
      case Auth::kFnv:
        if (sealed < 4 || Be32(c) != Fnv1a32(View(c + 4, sealed - 4))) {
          error = "invalid authentication";
          return std::nullopt;
        }
        payload(c + 4, sealed - 4);
        break;
      case Auth::kNoOp:
        payload(c, sealed);
        break;
    }
  }
}

}  // namespace vmess_peer
