// The server side of VMess for the test-only fast peer: the primitives (on libcrypto, the AEADs on
// libgcrypt), the opening of the sealed request header, the sealed response header and the body
// streams in both directions. Written from the protocol's description; it shares no code with the
// client, which is what it tests. It serves the sealed header form, the TCP command and the bodies
// AES128_GCM, CHACHA20_POLY1305, NONE and LEGACY with every option the description defines; the
// Python peer (vmess_server.py) remains the one for the legacy header, UDP, Mux.Cool and
// switch-account.
#pragma once

#include <openssl/evp.h>

struct gcry_cipher_handle;
struct gcry_md_handle;

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmess_peer {

using Bytes = std::vector<uint8_t>;
using Key16 = std::array<uint8_t, 16>;

// A read-only view of bytes.
struct View {
  const uint8_t* data = nullptr;
  size_t size = 0;
  View() = default;
  View(const uint8_t* d, size_t n) : data(d), size(n) {}
  View(const Bytes& b) : data(b.data()), size(b.size()) {}  // NOLINT: views convert freely
  template <size_t N>
  View(const std::array<uint8_t, N>& a) : data(a.data()), size(N) {}  // NOLINT
  View(std::string_view s)                                            // NOLINT
      : data(reinterpret_cast<const uint8_t*>(s.data())), size(s.size()) {}
};

// Security types as they travel in the request header.
enum Security : uint8_t {
  kLegacy = 1,
  kAes128Gcm = 3,
  kChacha20Poly1305 = 4,
  kNone = 5,
};

// Option bits of the request header.
inline constexpr uint8_t kOptChunkStream = 0x01;
inline constexpr uint8_t kOptChunkMasking = 0x04;
inline constexpr uint8_t kOptGlobalPadding = 0x08;
inline constexpr uint8_t kOptAuthLength = 0x10;

// Chunks this peer writes fit the client's pooled buffers; chunks it reads may be larger.
inline constexpr size_t kMaxWrittenChunk = 8132;
inline constexpr size_t kMaxPadding = 64;
inline constexpr size_t kPlainChunkPiece = 8192;
inline constexpr size_t kTagSize = 16;

// ---- primitives

// The nested-HMAC key derivation: level 0 is HMAC-SHA256 keyed with "VMess AEAD KDF", each path
// element keys an HMAC over the level below, the outermost level hashes the key.
std::array<uint8_t, 32> Kdf(View key, std::initializer_list<View> path);
Key16 Kdf16(View key, std::initializer_list<View> path);

uint32_t Fnv1a32(View data);
uint32_t Crc32(View data);  // IEEE, as zlib computes it
Key16 Md5(View data);
std::array<uint8_t, 32> Sha256(View data);
// MD5 of the UUID followed by the protocol's fixed GUID text.
Key16 CommandKey(const Key16& uuid);
// MD5(k) followed by MD5(MD5(k)).
std::array<uint8_t, 32> ChachaKey(View key16);
// A UUID in its canonical text form (hyphens optional); nullopt when it is not one.
std::optional<Key16> ParseUuid(std::string_view text);
std::string Hex(View data);

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// One AES-128 block, no chaining (the authentication id).
Key16 AesBlock(const Key16& key, const Key16& block, bool encrypt);

// AES-128-GCM or ChaCha20-Poly1305 with a 12-byte nonce and a 16-byte tag; one libgcrypt handle
// per instance (its one-pass AEADs are the quicker here), keyed once and given a fresh nonce per
// message. In-place use (out == in) is fine.
class Aead {
 public:
  enum Kind { kAesGcm, kChachaPoly };
  Aead(Kind kind, View key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // Writes n + 16 bytes to out.
  void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, View aad = {});
  // `n` includes the tag; writes n - 16 bytes to out. False when the tag does not match.
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, View aad = {});

 private:
  gcry_cipher_handle* h_ = nullptr;
};

// AES-128-CFB with 128-bit feedback, one direction, keeping its place across calls.
class Cfb {
 public:
  Cfb(const Key16& key, const Key16& iv, bool encrypt);
  ~Cfb();
  Cfb(const Cfb&) = delete;
  Cfb& operator=(const Cfb&) = delete;
  void Apply(uint8_t* data, size_t n);

 private:
  EVP_CIPHER_CTX* ctx_;
};

// SHAKE128 of a body IV read as 16-bit big-endian masks, one after the other. The output is
// squeezed on (libgcrypt's XOF keeps its place) a few of its 168-byte blocks at a time, so a long
// body costs neither more than its masks nor more memory.
class ShakeMasks {
 public:
  explicit ShakeMasks(const Key16& iv);
  ~ShakeMasks();
  ShakeMasks(const ShakeMasks&) = delete;
  ShakeMasks& operator=(const ShakeMasks&) = delete;
  uint16_t Next() {
    if (pos_ == sizeof out_) Squeeze();
    uint16_t v = Be16(out_ + pos_);
    pos_ += 2;
    return v;
  }

 private:
  static constexpr size_t kRate = 168;
  void Squeeze();
  gcry_md_handle* h_ = nullptr;
  uint8_t out_[8 * kRate];  // an even size: no mask straddles two squeezes
  size_t pos_ = sizeof out_;
};

// Chunk i's nonce: i mod 65536 big-endian over the first two bytes of the IV, 12 bytes.
class ChunkNonce {
 public:
  explicit ChunkNonce(const Key16& iv) : iv_(iv) {}
  const uint8_t* Next();

 private:
  Key16 iv_;
  uint16_t count_ = 0;
};

// ---- request header

// The plaintext request header, checked (version, hash, command, address).
struct Request {
  Key16 body_iv{};
  Key16 body_key{};
  uint8_t response_byte = 0;
  uint8_t option = 0;
  uint8_t security = 0;
  uint8_t command = 0;
  uint16_t port = 0;
  std::string address;  // text form of an IP address, or the domain
};

// Returns the request or the reason it is refused.
struct ParsedRequest {
  std::optional<Request> request;
  std::string error;
};
ParsedRequest ParseInstruction(View plain);

// A user's keys for the sealed header form.
struct User {
  Key16 uuid{};
  Key16 command_key{};
  Key16 auth_id_key{};  // first 16 bytes of KDF(command key, "AES Auth ID Encryption")
  explicit User(const Key16& id);
};

// Decrypts an authentication id with a user's key; the time it carries when its CRC matches.
std::optional<int64_t> OpenAuthId(const User& user, const Key16& auth_id);

// The lengths of the sealed header around the instruction.
inline constexpr size_t kSealedLengthSize = 2 + kTagSize;
inline constexpr size_t kConnectionNonceSize = 8;
// Opens the sealed length (18 bytes) of a header; nullopt when it does not open.
std::optional<uint16_t> OpenHeaderLength(const User& user, const Key16& auth_id,
                                         const uint8_t* sealed_length, const uint8_t* nonce);
// Opens the sealed instruction (length + 16 bytes); nullopt when it does not open.
std::optional<Bytes> OpenHeader(const User& user, const Key16& auth_id, const uint8_t* nonce,
                                View sealed);

// ---- response

struct SessionKeys {
  Key16 request_key, request_iv, response_key, response_iv;
};
// The response body key and IV: the first 16 bytes of SHA-256 of the request's.
SessionKeys KeysFor(const Request& r);
// The sealed response header (sealed length, sealed header) for a header without a command.
Bytes SealResponseHeader(const SessionKeys& k, uint8_t response_byte, uint8_t option);

// ---- body streams

// Fills padding bytes; by default from the system's random source, drawn a page at a time.
using PaddingSource = std::function<void(uint8_t*, size_t)>;

// What one direction of a body uses: its key and IV, and the request's key and IV, which key the
// authenticated length in both directions.
struct BodyParams {
  uint8_t security = 0;
  uint8_t option = 0;
  Key16 key{}, iv{};
  Key16 length_key{}, length_iv{};
};

// The checks that come before any body byte; empty when the request's body forms are served.
std::string CheckBodyOptions(uint8_t security, uint8_t option);

class BodyCodec {
 public:
  explicit BodyCodec(const BodyParams& p, PaddingSource padding = {});
  ~BodyCodec();

  // Writer side: appends the chunks of `n` bytes (never the end marker) to out.
  void Write(const uint8_t* data, size_t n, Bytes& out);
  // Appends the end-of-stream chunk, when the body form has one.
  void WriteEnd(Bytes& out);

  // Reader side: `buf[0, n)` holds the bytes received and not yet consumed (after the stream
  // cipher, when there is one: see Decipher). Opens whole chunks in place and calls `payload` for
  // each; returns the number of bytes consumed, or nullopt with `error` set.
  std::optional<size_t> Read(uint8_t* buf, size_t n,
                             const std::function<void(const uint8_t*, size_t)>& payload,
                             std::string& error);
  // For LEGACY: applies the stream cipher to freshly received bytes (reader side).
  void Decipher(uint8_t* data, size_t n);
  bool ended() const { return ended_; }

 private:
  enum class Mode { kAuth, kChunk, kRaw };
  enum class Size { kPlain, kShake, kAead };
  enum class Auth { kAead, kFnv, kNoOp };

  size_t Overhead() const;
  size_t SizeBytes() const;
  uint16_t NextPadding();
  void EncodeSize(uint32_t s, uint8_t* out);
  bool DecodeSize(const uint8_t* field, uint32_t& s);
  void SealChunk(const uint8_t* data, size_t n, Bytes& out);

  Mode mode_ = Mode::kRaw;
  Size size_ = Size::kPlain;
  Auth auth_ = Auth::kNoOp;
  bool padding_ = false;
  PaddingSource fill_padding_;
  std::optional<ShakeMasks> shake_;
  std::optional<Aead> aead_;
  std::optional<ChunkNonce> nonce_;
  std::optional<Aead> length_aead_;
  std::optional<ChunkNonce> length_nonce_;
  std::optional<Cfb> cfb_;  // LEGACY; encrypts on the writer side, decrypts on the reader side
  Key16 cfb_key_{}, cfb_iv_{};
  bool cfb_decrypting_ = false;
  // Reader: a size field decoded whose chunk has not fully arrived.
  bool pending_ = false;
  uint32_t pending_size_ = 0;
  uint16_t pending_padding_ = 0;
  bool ended_ = false;
};

}  // namespace vmess_peer
