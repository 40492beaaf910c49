/*
 * Seals and opens the client's side of the protocol: keys, the TCP request and response streams,
 * and UDP packets. ToBase64PSK yields the text that NewMethod takes, and the PSK with a salt then
 * gives a subkey through SessionSubkey, one for each TCP direction and, with AES, one for each UDP
 * session. RequestWriter and ResponseReader step a CounterNonce once per chunk, so chunks must be
 * sealed and opened in wire order. The two also share the request salt, which the response has to
 * repeat. UdpSession numbers its packets instead and checks the server's numbers in a
 * ReplayWindow.
 */
#include "proxy/shadowsocks2022/protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/buf/writer.h"
#include "common/crypto/primitives/blake3.h"
#include "common/crypto/xchacha.h"
#include "common/protocol/address.h"
#include "common/rand/rand.h"

namespace quarl::shadowsocks2022 {

namespace asio = boost::asio;

namespace {

// Type, timestamp, and the length of the variable header that follows.
constexpr size_t kFixedRequestHeader = 1 + 8 + 2;
// Session ID and packet ID, 8 bytes each. With AES they form a block ahead of the body; with
// ChaCha20 they are the first bytes inside it.
constexpr size_t kSeparateHeader = 16;

// Integers go on the wire high byte first: 443 becomes 01 BB.
void PutU16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
void PutU64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (56 - 8 * i));
}
uint16_t GetU16(const std::byte* p) { return uint16_t((uint16_t(p[0]) << 8) | uint16_t(p[1])); }
uint64_t GetU64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | uint64_t(p[i]);
  return v;
}

// Takes a peer clock that is ahead or behind alike, the limit itself included.
bool TimestampOk(uint64_t ts) {
  int64_t diff = clock::UnixSeconds() - int64_t(ts);
  return diff <= kMaxTimeDifferenceSeconds && diff >= -kMaxTimeDifferenceSeconds;
}

std::span<const uint8_t> U8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// Returns the 6-bit value of a character of the standard alphabet, or -1 for anything else, '='
// among them; DecodeBase64 deals with padding itself.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// The static is built on the first call and shared after that, so callers can test for this very
// error with errors::Is. The two functions below work the same way.
const Error& ErrBadHeaderType() {
  static const Error e = errors::New("shadowsocks 2022: bad header type in response");
  return e;
}
const Error& ErrBadTimestamp() {
  static const Error e =
      errors::New("shadowsocks 2022: response timestamp more than 30 seconds off");
  return e;
}
const Error& ErrBadRequestSalt() {
  static const Error e = errors::New("shadowsocks 2022: response names another request salt");
  return e;
}

// Matches the whole name exactly, case included.
Result<Cipher> ParseMethod(std::string_view name) {
  if (name == kMethodAes128Gcm) return Cipher::kAes128Gcm;
  if (name == kMethodAes256Gcm) return Cipher::kAes256Gcm;
  if (name == kMethodChacha20Poly1305) return Cipher::kChacha20Poly1305;
  return Err(errors::New("unknown method " + std::string(name)));
}

// The same number is the length of the PSK, of the subkey and of the TCP salts.
size_t KeySize(Cipher cipher) { return cipher == Cipher::kAes128Gcm ? 16 : 32; }

// Strict decoding: the length must be a multiple of 4, and spaces, line breaks and missing padding
// are refused. Empty text gives an empty vector, not nullopt, so callers must check the size.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding is allowed only in the last two places of the last group. "TWE=" sets pad to 1 and
      // yields two bytes, 4D 61.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = Base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, taken out below as up to three bytes. "TWF=" gives 4D 61 40;
    // its low byte is not zero, so it is refused although the two whole bytes match those of
    // "TWE=".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
    // Bits below the last whole byte must be zero in canonical Base64.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
  }
  return out;
}

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    // A missing second or third byte becomes '=', so the output length is a multiple of 4 and
    // DecodeBase64 accepts it.
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// Accepts either a Base64 key or a free-form password and returns Base64 of exactly KeySize bytes,
// the form NewMethod requires.
Result<std::string> ToBase64PSK(Cipher cipher, std::string_view key) {
  while (!key.empty() && IsSpace(key.front())) key.remove_prefix(1);
  while (!key.empty() && IsSpace(key.back())) key.remove_suffix(1);
  if (key.empty()) return Err(errors::New("missing psk"));
  const size_t n = KeySize(cipher);
  auto decoded = DecodeBase64(key);
  // A longer key is cut to its first n bytes. For a 16-byte cipher, text that decodes to 32 bytes
  // keeps the first 16, while text that decodes to 12 is treated as a password and hashed below.
  if (decoded && decoded->size() >= n) {
    return EncodeBase64(std::span(decoded->data(), n));
  }
  std::array<uint8_t, 64> hash{};
  // The hash covers the trimmed text as typed, not any decoded bytes; its first n bytes become the
  // key.
  crypto::Blake3Hash(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()), hash);
  return EncodeBase64(std::span(hash.data(), n));
}

Result<Method> NewMethod(std::string_view name, std::string_view base64_psk) {
  auto cipher = ParseMethod(name);
  if (!cipher) return Err(cipher.error());
  auto psk = DecodeBase64(base64_psk);
  if (!psk) return Err(errors::New("decode psk: not standard Base64"));
  // Unlike ToBase64PSK this neither cuts nor hashes: a key of any other length is an error.
  if (psk->size() != KeySize(*cipher)) {
    return Err(errors::New(
        fmt::format("bad psk length {} for {}, want {}", psk->size(), name, KeySize(*cipher))));
  }
  return Method{*cipher, std::move(*psk)};
}

// The key material is the PSK followed directly by the salt, in that order, and the subkey is as
// long as the PSK. Both ends must build it the same way or nothing opens.
std::vector<uint8_t> SessionSubkey(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  std::vector<uint8_t> material(psk.begin(), psk.end());
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<uint8_t> out(psk.size());
  crypto::Blake3DeriveKey(kSubkeyContext, material, out);
  std::fill(material.begin(), material.end(), 0);
  return out;
}

// The cipher has to be used with nonces that never repeat under one salt: the TCP classes count
// chunks, and UDP puts the packet ID in the nonce.
Result<std::shared_ptr<crypto::AEAD>> NewSessionAead(const Method& m,
                                                     std::span<const uint8_t> salt) {
  std::vector<uint8_t> subkey = SessionSubkey(m.psk, salt);
  auto key = std::as_bytes(std::span(subkey));
  Result<std::shared_ptr<crypto::AEAD>> aead = m.cipher == Cipher::kChacha20Poly1305
                                                   ? crypto::NewChacha20Poly1305(key)
                                                   : crypto::NewAesGcm(key);
  std::fill(subkey.begin(), subkey.end(), 0);
  return aead;
}

// Returns the starting value on the first call and one more on each later call, counting from the
// lowest-index byte: FF 00 becomes 00 01. The span points at now_, so it holds only until the next
// call.
std::span<const std::byte> CounterNonce::Next() {
  if (started_) {
    for (auto& b : now_) {
      b = std::byte(uint8_t(b) + 1);
      // A byte that wrapped to zero carries into the next one; any other value ends the addition.
      if (b != std::byte{0}) break;
    }
  }
  started_ = true;
  return now_;
}

// ---- TCP request ----

RequestWriter::RequestWriter(std::shared_ptr<buf::ByteWriter> conn, Method method,
                             net::Address address, net::Port port, std::vector<uint8_t> salt)
    : conn_(std::move(conn)),
      writer_(buf::NewWriter(conn_)),
      method_(std::move(method)),
      address_(std::move(address)),
      port_(port),
      salt_(std::move(salt)) {
  // A constructor cannot return an error, so a failure is kept in aead_error_ and reported by the
  // first write.
  auto aead = NewSessionAead(method_, salt_);
  if (aead) {
    aead_ = std::move(*aead);
  } else {
    aead_error_ = aead.error();
  }
}

// The salt must be new for each connection, since it alone makes the subkey differ under the same
// PSK. The same bytes go to ResponseReader, which looks for them in the response.
Result<std::vector<uint8_t>> RequestWriter::NewSalt(const Method& m) {
  std::vector<uint8_t> salt(m.KeySize());
  if (Error e = rand::CryptoFill(salt)) return Err(e);
  return salt;
}

// Grows `out` by the sealed size and seals straight into the new tail, using up one nonce. `plain`
// must not point into `out`, because the resize can move its storage.
Error RequestWriter::AppendSealed(std::vector<std::byte>& out, std::span<const std::byte> plain) {
  if (!aead_) return aead_error_ ? aead_error_ : errors::New("shadowsocks 2022: no cipher");
  const size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  auto sealed = aead_->Seal(std::span(out).subspan(at), nonce_.Next(), plain, {});
  if (!sealed) return sealed.error();
  return Error();
}

// Writes each payload piece as two sealed chunks, its 2-byte length and then the data. With
// 16-byte tags, 100 bytes become 18 + 116 = 134. An empty payload adds nothing and uses no nonce.
Error RequestWriter::AppendChunks(std::vector<std::byte>& out, std::span<const std::byte> payload) {
  while (!payload.empty()) {
    const size_t n = std::min(payload.size(), kMaxPayloadChunk);
    std::array<std::byte, 2> len{};
    PutU16(len.data(), uint16_t(n));
    if (Error e = AppendSealed(out, len)) return e;
    if (Error e = AppendSealed(out, payload.first(n))) return e;
    payload = payload.subspan(n);
  }
  return Error();
}

Result<std::vector<std::byte>> RequestWriter::EncodeHeader(std::span<const std::byte> first) {
  auto addr_size = protocol::kSocksAddressParser.Size(address_);
  if (!addr_size) return Err(addr_size.error());
  // The variable header obeys the chunk limit too, so first data gets only what the address and
  // the 2-byte padding length leave; the rest follows as ordinary chunks.
  const size_t room = kMaxPayloadChunk - *addr_size - 2;
  const size_t in_header = std::min(first.size(), room);
  size_t padding = 0;
  // A header without data carries at least one byte of padding; one with data carries none, though
  // its padding length of 0 is still written.
  if (in_header == 0) padding = 1 + size_t(rand::Intn(int64_t(kRequestPaddingMax)));

  std::vector<std::byte> variable(*addr_size + 2 + padding + in_header);
  auto put = protocol::kSocksAddressParser.Put(variable, address_, port_);
  if (!put) return Err(put.error());
  PutU16(variable.data() + *addr_size, uint16_t(padding));
  if (padding > 0) {
    rand::Fill(std::span(reinterpret_cast<uint8_t*>(variable.data() + *addr_size + 2), padding));
  }
  if (in_header > 0) {
    std::memcpy(variable.data() + *addr_size + 2 + padding, first.data(), in_header);
  }

  std::array<std::byte, kFixedRequestHeader> fixed{};
  fixed[0] = std::byte{kTypeClient};
  PutU64(fixed.data() + 1, uint64_t(clock::UnixSeconds()));
  // The variable header must be complete by now, as its size is sealed into the fixed one. For
  // "example.org" and 18 bytes of data it is 15 + 2 + 18 = 35.
  PutU16(fixed.data() + 9, uint16_t(variable.size()));

  std::vector<std::byte> out;
  out.reserve(salt_.size() + fixed.size() + variable.size() + 2 * kTagSize + first.size());
  auto salt = std::as_bytes(std::span(salt_));
  out.insert(out.end(), salt.begin(), salt.end());
  // The sealing order sets the nonces: fixed header first, variable header second, then the
  // chunks. The salt goes out unsealed because the server needs it to derive the subkey.
  if (Error e = AppendSealed(out, fixed)) return Err(e);
  if (Error e = AppendSealed(out, variable)) return Err(e);
  if (Error e = AppendChunks(out, first.subspan(in_header))) return Err(e);
  return out;
}

asio::awaitable<Error> RequestWriter::WriteHeader(buf::MultiBuffer first) {
  // Set before anything can suspend or fail, so the header is never produced a second time under
  // the same salt and nonces.
  header_sent_ = true;
  std::vector<std::byte> joined(size_t(first.Len()));
  first.Copy(joined);
  first.Release();
  auto bytes = EncodeHeader(joined);
  if (!bytes) co_return bytes.error();
  // `bytes` lives in the coroutine frame, which keeps it valid until the write completes.
  auto n = co_await conn_->Write(*bytes);
  if (!n) co_return n.error();
  co_return Error();
}

asio::awaitable<Error> RequestWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  // The first call sends the header even when `mb` is empty.
  if (!header_sent_) co_return co_await WriteHeader(std::move(mb));
  if (!aead_) {
    mb.Release();
    co_return aead_error_;
  }
  // Each chunk pair is sealed into a pooled buffer of its own; the pairs leave in one gathered
  // write. A chunk takes what fits in one buffer beside its length chunk and two tags.
  constexpr size_t kRoom = size_t(buf::kWritable) - 2 - 2 * kTagSize;
  buf::MultiBuffer out;
  Error err;
  for (const buf::Buffer& b : mb) {
    auto bytes = b.Bytes();
    while (!bytes.empty() && !err) {
      // At most kRoom bytes are taken, so the Extend below stays within one pooled buffer.
      const size_t n = std::min(bytes.size(), kRoom);
      buf::Buffer c = buf::Buffer::New();
      std::span<std::byte> dst = c.Extend(int32_t(2 + n + 2 * kTagSize));
      std::array<std::byte, 2> len{};
      PutU16(len.data(), uint16_t(n));
      // The length must be sealed before the data, since each Next() fixes the nonce the reader
      // will use at that position.
      auto sealed_len = aead_->Seal(dst.first(2 + kTagSize), nonce_.Next(), len, {});
      auto sealed = aead_->Seal(dst.subspan(2 + kTagSize), nonce_.Next(), bytes.first(n), {});
      if (!sealed_len) err = sealed_len.error();
      if (!sealed) err = sealed.error();
      out.PushBack(std::move(c));
      bytes = bytes.subspan(n);
    }
  }
  mb.Release();
  // Nothing has been written at this point, so chunks already sealed are dropped along with the
  // failed one.
  if (err) {
    out.Release();
    co_return err;
  }
  if (out.IsEmpty()) co_return Error();
  co_return co_await writer_->WriteMultiBuffer(std::move(out));
}

asio::awaitable<Error> RequestWriter::CloseWrite() {
  // A flow that ends without sending data still announces its destination before the write side
  // closes.
  if (!header_sent_) {
    if (Error e = co_await WriteHeader(buf::MultiBuffer())) co_return e;
  }
  // Only a buf::Conn can close one direction; for a plain ByteWriter there is nothing to do and
  // the call succeeds.
  if (auto* conn = dynamic_cast<buf::Conn*>(conn_.get())) co_return co_await conn->CloseWrite();
  co_return Error();
}

// ---- TCP response ----

ResponseReader::ResponseReader(std::shared_ptr<buf::ByteReader> conn, Method method,
                               std::vector<uint8_t> request_salt)
    : conn_(buf::NewReader(std::move(conn))),
      method_(std::move(method)),
      request_salt_(std::move(request_salt)) {}

// Waits until `n` bytes in total are held, not `n` more. An end of stream with nothing held is
// returned as Eof, which can be a proper end; with bytes held it is a cut-off chunk and becomes
// ErrUnexpectedEof.
asio::awaitable<Error> ResponseReader::Fill(size_t n) {
  while (arrived_len_ < n) {
    auto r = co_await conn_->ReadMultiBuffer();
    if (!r) {
      if (r.error() == errors::Eof() && arrived_len_ > 0) co_return buf::ErrUnexpectedEof();
      co_return r.error();
    }
    for (buf::Buffer& b : *r) {
      const int32_t len = b.Len();
      if (len == 0) continue;  // released with the batch
      arrived_len_ += size_t(len);
      // Small reads join the buffer before them, so that a chunk is not spread over many.
      if (arrived_.Size() > 0 && arrived_.Back().Available() >= len) {
        arrived_.Back().Write(b.Bytes());
      } else {
        arrived_.PushBack(std::move(b));
      }
    }
  }
  co_return Error();
}

// Returns views of the first `n` arrived bytes without copying or consuming them. They point into
// arrived_, so they must be used before Drop.
ResponseReader::Fragments ResponseReader::Front(size_t n) const {
  Fragments out;
  for (const buf::Buffer& b : arrived_) {
    if (n == 0) break;
    auto bytes = b.Bytes().first(std::min(n, size_t(b.Len())));
    if (!bytes.empty()) out.push_back(bytes);
    n -= bytes.size();
  }
  return out;
}

void ResponseReader::Drop(size_t n) {
  arrived_len_ -= std::min(n, arrived_len_);
  auto& v = arrived_.Buffers();
  size_t whole = 0;  // buffers dropped entirely
  // With buffers of 10 and 20 bytes, dropping 15 removes the first buffer and advances the second
  // by 5.
  for (; whole < v.size() && n >= size_t(v[whole].Len()); ++whole) n -= size_t(v[whole].Len());
  if (whole < v.size() && n > 0) v[whole].Advance(int32_t(n));
  v.erase(v.begin(), v.begin() + ptrdiff_t(whole));  // releases them
}

// Needs n + kTagSize bytes to have arrived, and consumes them only if they open. The nonce is used
// up either way, so a failure cannot be retried.
Result<std::span<std::byte>> ResponseReader::OpenChunk(size_t n, std::span<std::byte> out) {
  const Fragments sealed = Front(n + kTagSize);
  auto opened = aead_->OpenGathered(out, nonce_.Next(), sealed, {});
  if (!opened) return Err(opened.error());
  Drop(n + kTagSize);
  return opened;
}

Error ResponseReader::OpenPayload(size_t n, buf::MultiBuffer& out) {
  buf::MultiBuffer opened;
  // The plaintext is spread over as many pooled buffers as `n` needs. Each span is taken before
  // Extend, while the space still counts as writable.
  boost::container::small_vector<std::span<std::byte>, 9> dsts;
  for (size_t left = n; left > 0;) {
    buf::Buffer b = buf::Buffer::New();
    const size_t take = std::min(left, b.Writable().size());
    dsts.push_back(b.Writable().first(take));
    b.Extend(int32_t(take));
    opened.PushBack(std::move(b));
    left -= take;
  }
  const Fragments sealed = Front(n + kTagSize);
  auto r = aead_->OpenScattered(dsts, nonce_.Next(), sealed, {});
  // `out` has not been touched yet, so payload from earlier chunks survives this failure.
  if (!r) return r.error();  // `opened` goes, unread
  Drop(n + kTagSize);
  out = buf::MergeMulti(std::move(out), std::move(opened));
  return Error();
}

Result<bool> ResponseReader::OpenLength(bool wait) {
  // A length opened by an earlier read whose payload had not all arrived. Opening a length chunk
  // again would step the nonce out of line with the stream.
  if (next_payload_) return true;
  if (!wait && arrived_len_ < 2 + kTagSize) return false;
  std::array<std::byte, 2> len{};
  auto opened = OpenChunk(2, len);
  if (!opened) return Err(opened.error());
  next_payload_ = GetU16(len.data());
  return true;
}

asio::awaitable<Error> ResponseReader::ReadHeader() {
  const size_t salt_size = method_.KeySize();
  // Type, timestamp, the repeated request salt and the first payload's length: 27 bytes with a
  // 16-byte salt, 43 with a 32-byte one. With salt and tag the wait is for 59 or 91 bytes.
  const size_t fixed = 1 + 8 + salt_size + 2;
  if (Error e = co_await Fill(salt_size + fixed + kTagSize)) {
    // A server that closes before it answers has refused the request.
    if (e == errors::Eof()) co_return buf::ErrUnexpectedEof();
    co_return e;
  }
  std::vector<uint8_t> salt(salt_size);
  // Copy only reads the salt; the Drop after it consumes it, so that OpenChunk starts at the
  // sealed header.
  arrived_.Copy(std::as_writable_bytes(std::span(salt)));
  Drop(salt_size);
  // The response has a salt, subkey and nonce count of its own, apart from the request's.
  auto aead = NewSessionAead(method_, salt);
  if (!aead) co_return aead.error();
  aead_ = std::move(*aead);
  // Sized for the longest salt; with a 16-byte one only the first 27 bytes are filled.
  std::array<std::byte, 1 + 8 + 32 + 2> plain{};
  auto opened = OpenChunk(fixed, plain);
  if (!opened) co_return opened.error();
  if (uint8_t(plain[0]) != kTypeServer) co_return ErrBadHeaderType();
  if (!TimestampOk(GetU64(plain.data() + 1))) co_return ErrBadTimestamp();
  // Ties the response to this very request: one sealed under the same PSK for another connection
  // is refused.
  if (request_salt_.size() != salt_size ||
      std::memcmp(plain.data() + 9, request_salt_.data(), salt_size) != 0) {
    co_return ErrBadRequestSalt();
  }
  // The header already gives the first payload's length, so that payload has no length chunk
  // before it and OpenLength returns at once.
  next_payload_ = GetU16(plain.data() + 9 + salt_size);
  header_read_ = true;
  co_return Error();
}

asio::awaitable<Result<buf::MultiBuffer>> ResponseReader::ReadMultiBuffer() {
  // A failure is permanent: the nonce count may no longer fit the stream, so later reads repeat
  // the same error.
  if (failed_) co_return Err(failed_);
  if (!header_read_) {
    if (Error e = co_await ReadHeader()) {
      failed_ = e;
      co_return Err(e);
    }
  }
  buf::MultiBuffer out;
  // The first payload chunk is waited for; those that have arrived whole behind it come along.
  for (int chunks = 0; chunks < kMaxChunksPerRead;) {
    const bool wait = out.IsEmpty();
    // At a chunk boundary an end of stream is passed on as plain Eof, the normal end of the
    // response.
    if (wait && !next_payload_) {
      if (Error e = co_await Fill(2 + kTagSize)) {
        failed_ = e;
        co_return Err(e);
      }
    }
    auto have_length = OpenLength(wait);
    if (!have_length) {
      failed_ = have_length.error();
      break;
    }
    if (!*have_length) break;
    const size_t n = *next_payload_;
    if (wait) {
      if (Error e = co_await Fill(n + kTagSize)) {
        // The length has been read, so an end of stream here cuts a chunk short even if not one
        // byte of it arrived.
        if (e == errors::Eof()) e = buf::ErrUnexpectedEof();
        failed_ = e;
        co_return Err(e);
      }
    } else if (arrived_len_ < n + kTagSize) {
      // The payload is still on its way: next_payload_ keeps its length for the next read, and
      // what has been opened is returned now.
      break;
    }
    Error e;
    // A chunk of length zero is still a sealed tag; it must be opened to keep the nonce in step.
    // It adds no data and does not count towards the limit, so the loop goes on.
    if (n == 0) {
      auto opened = OpenChunk(0, {});
      if (!opened) e = opened.error();
    } else {
      e = OpenPayload(n, out);
      ++chunks;
    }
    if (e) {
      failed_ = e;
      break;
    }
    next_payload_.reset();
  }
  // What was opened before a failure is delivered; the failure comes with the next read.
  if (out.IsEmpty()) co_return Err(failed_);
  co_return out;
}

// ---- UDP ----

bool ReplayWindow::Check(uint64_t id) const {
  if (!started_ || id > last_) return true;
  if (last_ - id >= kReplayWindowSize) return false;
  const uint64_t bit = id % kRingBits;
  return ((ring_[bit / 64] >> (bit % 64)) & 1) == 0;
}

void ReplayWindow::Accept(uint64_t id) {
  if (!Check(id)) return;
  if (!started_ || id > last_) {
    // Ring words entered for the first time still hold bits of much older IDs and must be cleared.
    // Going from 130 to 200 leaves word 2 for word 3, so only word 3 is cleared; going from 130 to
    // 140 stays in word 2 and clears nothing.
    const uint64_t from = started_ ? last_ / 64 + 1 : id / 64;
    const uint64_t to = id / 64;
    const uint64_t words = ring_.size();
    // A first ID, or a jump over the whole ring, clears everything.
    if (to - from + 1 >= words || !started_) {
      ring_.fill(0);
    } else {
      for (uint64_t w = from; w <= to; ++w) ring_[w % words] = 0;
    }
    last_ = id;
    started_ = true;
  }
  const uint64_t bit = id % kRingBits;
  ring_[bit / 64] |= uint64_t(1) << (bit % 64);
}

// One AES block each way under the PSK.
struct UdpSession::Ecb {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ecb() {
    // Freeing a null context does nothing, so a half-built Ecb is destroyed correctly too.
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  static std::unique_ptr<Ecb> New(std::span<const uint8_t> key) {
    auto e = std::make_unique<Ecb>();
    const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    e->enc = EVP_CIPHER_CTX_new();
    e->dec = EVP_CIPHER_CTX_new();
    if (!e->enc || !e->dec || EVP_EncryptInit_ex(e->enc, c, nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(e->dec, c, nullptr, key.data(), nullptr) != 1) {
      return nullptr;
    }
    // With padding on, decryption would hold back the block and Block would see n as 0.
    EVP_CIPHER_CTX_set_padding(e->enc, 0);
    EVP_CIPHER_CTX_set_padding(e->dec, 0);
    return e;
  }
  // Runs in the direction `ctx` was set up for and replaces the 16 bytes only on success.
  bool Block(EVP_CIPHER_CTX* ctx, std::byte* in_out) {
    unsigned char out[16];
    int n = 0;
    if (EVP_CipherUpdate(ctx, out, &n, reinterpret_cast<unsigned char*>(in_out), 16) != 1 ||
        n != 16) {
      return false;
    }
    std::memcpy(in_out, out, 16);
    return true;
  }
};

UdpSession::UdpSession(Method m, uint64_t session_id)
    : method_(std::move(m)), session_id_(session_id) {}
// Defined here, where Ecb is a complete type and its pointer can be destroyed.
UdpSession::~UdpSession() = default;

Result<std::unique_ptr<UdpSession>> UdpSession::New(const Method& m) {
  auto id = rand::CryptoUint64();
  if (!id) return Err(id.error());
  auto s = std::make_unique<UdpSession>(m, *id);
  // XChaCha20 uses the PSK itself with a random nonce for each packet. AES derives a key from the
  // PSK and the 8-byte session ID, and needs the block cipher as well to encrypt the separate
  // header; ecb_ stays null for ChaCha20.
  if (m.cipher == Cipher::kChacha20Poly1305) {
    auto aead = crypto::NewXChacha20Poly1305(std::as_bytes(std::span(m.psk)));
    if (!aead) return Err(aead.error());
    s->aead_ = std::move(*aead);
  } else {
    std::array<std::byte, 8> sid{};
    PutU64(sid.data(), *id);
    auto aead = NewSessionAead(m, U8(sid));
    if (!aead) return Err(aead.error());
    s->aead_ = std::move(*aead);
    s->ecb_ = Ecb::New(m.psk);
    if (!s->ecb_) return Err(errors::New("shadowsocks 2022: cannot set up AES block cipher"));
  }
  return s;
}

Error UdpSession::EncodeClient(const net::Address& address, net::Port port,
                               std::span<const std::byte> payload, buf::Buffer& out) {
  auto addr_size = protocol::kSocksAddressParser.Size(address);
  if (!addr_size) return addr_size.error();
  const bool chacha = method_.cipher == Cipher::kChacha20Poly1305;
  const size_t prefix = chacha ? crypto::kXChachaNonceSize : kSeparateHeader;
  const size_t ids = chacha ? kSeparateHeader : 0;
  // If kPacketPadding is 0, 5 bytes to an IPv4 target give 11 + 7 + 5 = 23, or 39 with the IDs
  // inside. The whole packet is then 16 + 23 + 16 = 55 bytes with AES and 24 + 39 + 16 = 79 with
  // ChaCha20.
  const size_t body = ids + 1 + 8 + 2 + kPacketPadding + *addr_size + payload.size();
  const size_t total = prefix + body + kTagSize;
  out.Clear();
  if (size_t(out.Available()) < total) {
    return errors::New(fmt::format("shadowsocks 2022: packet of {} bytes too large", total));
  }
  std::span<std::byte> p = out.Extend(int32_t(total));
  // Taken after the size check, so a packet refused as too large uses no number.
  const uint64_t packet_id = packet_id_++;
  std::byte* b = p.data() + prefix;
  if (chacha) {
    PutU64(b, session_id_);
    PutU64(b + 8, packet_id);
  }
  std::byte* h = b + ids;
  h[0] = std::byte{kTypeClient};
  PutU64(h + 1, uint64_t(clock::UnixSeconds()));
  PutU16(h + 9, kPacketPadding);
  auto put = protocol::kSocksAddressParser.Put(std::span(h + 11 + kPacketPadding, *addr_size),
                                               address, port);
  if (!put) return put.error();
  if (!payload.empty()) {
    std::memcpy(h + 11 + kPacketPadding + *addr_size, payload.data(), payload.size());
  }
  auto plain = std::span(b, body);
  if (chacha) {
    if (Error e = rand::CryptoFill(std::span(reinterpret_cast<uint8_t*>(p.data()), prefix))) {
      return e;
    }
    auto sealed = aead_->Seal(std::span(b, body + kTagSize), p.first(prefix), plain, {});
    if (!sealed) return sealed.error();
    return Error();
  }
  PutU64(p.data(), session_id_);
  PutU64(p.data() + 8, packet_id);
  // The nonce is bytes 4 to 15 of the separate header: the low half of the session ID and the
  // packet ID. Sealing must come before the header is encrypted in place, as both ends use the
  // plain bytes for the nonce.
  auto sealed = aead_->Seal(std::span(b, body + kTagSize), p.subspan(4, 12), plain, {});
  if (!sealed) return sealed.error();
  if (!ecb_->Block(ecb_->enc, p.data())) return errors::New("shadowsocks 2022: AES failed");
  return Error();
}

// Finds a server session or, if `create` is set, makes room for a new one. At most two are kept: a
// new session moves current_ to old_, and is refused while both exist and old_ was seen within
// kOldServerSessionLife. The pointer refers to storage inside this object, so a later creating
// call can change what it points to.
UdpSession::ServerSession* UdpSession::Server(uint64_t id, bool create) {
  if (current_ && current_->id == id) return &*current_;
  if (old_ && old_->id == id) return &*old_;
  if (!create) return nullptr;
  if (current_ && old_ && clock::Now() - old_->last_seen < kOldServerSessionLife) return nullptr;
  if (current_) old_ = std::move(current_);
  current_.emplace();
  current_->id = id;
  if (method_.cipher != Cipher::kChacha20Poly1305) {
    std::array<std::byte, 8> sid{};
    PutU64(sid.data(), id);
    auto aead = NewSessionAead(method_, U8(sid));
    if (aead) current_->aead = std::move(*aead);
  }
  return &*current_;
}

// Checks the opened body and marks the packet ID as seen in `s` only after every check has passed.
// `base` is where the body starts in the whole packet, so payload_offset counts from the packet's
// first byte. With AES, no padding and an IPv4 address, that is 16 + 19 + 7 = 42.
Result<ServerPacket> UdpSession::ParseServerBody(std::span<std::byte> body, size_t base,
                                                 ServerSession& s, uint64_t packet_id) {
  // type, timestamp, client session ID, padding length
  if (body.size() < 1 + 8 + 8 + 2) return Err(errors::New("shadowsocks 2022: packet too short"));
  const std::byte* h = body.data();
  if (uint8_t(h[0]) != kTypeServer) {
    return Err(errors::New("shadowsocks 2022: bad packet type from server"));
  }
  if (!TimestampOk(GetU64(h + 1))) {
    return Err(errors::New("shadowsocks 2022: packet timestamp more than 30 seconds off"));
  }
  if (GetU64(h + 9) != session_id_) {
    return Err(errors::New("shadowsocks 2022: packet for another client session"));
  }
  const size_t padding = GetU16(h + 17);
  size_t at = 19 + padding;
  if (at > body.size()) return Err(errors::New("shadowsocks 2022: bad packet padding"));
  auto addr = protocol::kSocksAddressParser.ParseAddressPort(body.subspan(at));
  if (!addr) return Err(errors::Base("shadowsocks 2022: bad packet address", addr.error()));
  at += addr->second;
  s.window.Accept(packet_id);
  s.last_seen = clock::Now();
  ServerPacket p;
  p.address = std::move(addr->first.address);
  p.port = addr->first.port;
  p.payload_offset = base + at;
  p.payload_size = body.size() - at;
  p.server_session_id = s.id;
  return p;
}

Result<ServerPacket> UdpSession::DecodeServer(std::span<std::byte> packet) {
  const bool chacha = method_.cipher == Cipher::kChacha20Poly1305;
  const size_t prefix = chacha ? crypto::kXChachaNonceSize : kSeparateHeader;
  // The least that can be opened: 16 + 16 = 32 bytes with AES, 24 + 16 + 16 = 56 with ChaCha20. It
  // also makes the ID reads below stay in bounds.
  if (packet.size() < prefix + kTagSize + (chacha ? kSeparateHeader : 0)) {
    return Err(errors::New("shadowsocks 2022: packet too short"));
  }
  if (chacha) {
    auto sealed = packet.subspan(prefix);
    // Opened in place, over the sealed bytes, so offsets into the body remain offsets into the
    // caller's packet.
    auto opened = aead_->Open(sealed, packet.first(prefix), sealed, {});
    if (!opened) return Err(opened.error());
    const uint64_t id = GetU64(opened->data());
    const uint64_t packet_id = GetU64(opened->data() + 8);
    return Accept(opened->subspan(kSeparateHeader), prefix + kSeparateHeader, id, packet_id,
                  nullptr);
  }
  std::array<std::byte, kSeparateHeader> header{};
  // The header is decrypted in a copy, which leaves the packet's own first 16 bytes as they
  // arrived.
  std::memcpy(header.data(), packet.data(), kSeparateHeader);
  if (!ecb_->Block(ecb_->dec, header.data()))
    return Err(errors::New("shadowsocks 2022: AES failed"));
  const uint64_t id = GetU64(header.data());
  const uint64_t packet_id = GetU64(header.data() + 8);
  ServerSession* known = Server(id, false);
  // An early refusal that spares opening the body. Nothing is marked here, since the IDs are not
  // yet authenticated.
  if (known && !known->window.Check(packet_id)) {
    return Err(errors::New("shadowsocks 2022: replayed packet"));
  }
  std::shared_ptr<crypto::AEAD> aead;
  if (known) {
    aead = known->aead;
  } else {
    // An unknown session gets a temporary key; it is stored only if Accept admits the session.
    auto made = NewSessionAead(method_, U8(std::span(header).first(8)));
    if (!made) return Err(made.error());
    aead = std::move(*made);
  }
  auto sealed = packet.subspan(prefix);
  auto opened = aead->Open(sealed, std::span(header).subspan(4, 12), sealed, {});
  if (!opened) return Err(opened.error());
  return Accept(*opened, prefix, id, packet_id, aead);
}

Result<ServerPacket> UdpSession::Accept(std::span<std::byte> body, size_t base, uint64_t id,
                                        uint64_t packet_id, std::shared_ptr<crypto::AEAD> aead) {
  ServerSession* known = Server(id, false);
  // For ChaCha20 this is the first replay check, because its IDs are readable only after opening.
  if (known && !known->window.Check(packet_id)) {
    return Err(errors::New("shadowsocks 2022: replayed packet"));
  }
  if (known) return ParseServerBody(body, base, *known, packet_id);
  // Validated on a scratch session first, so that a bad packet cannot take a session's place.
  ServerSession probe;
  probe.id = id;
  auto checked = ParseServerBody(body, base, probe, packet_id);
  if (!checked) return checked;
  // May evict the old session, which is why it comes after the body has been checked.
  ServerSession* s = Server(id, true);
  if (!s) return Err(errors::New("shadowsocks 2022: too many server sessions"));
  if (aead) s->aead = std::move(aead);
  // The checks above marked the ID only in the scratch session's window, so it is marked again in
  // the real one; otherwise the same packet would be accepted twice.
  s->window.Accept(packet_id);
  s->last_seen = clock::Now();
  return checked;
}

}  // namespace quarl::shadowsocks2022
