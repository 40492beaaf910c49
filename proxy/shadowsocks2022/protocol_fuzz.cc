// Hostile input into the client's readers: the response stream and the UDP packet decoder. None
// may crash, read out of bounds, hang or keep a buffer. Random bytes rarely pass an AEAD, so most
// inputs are sealed under the test key first: the fuzzer then controls the plaintext of every
// header and chunk (types, timestamps, salts, lengths, padding, addresses) and reaches the checks
// behind the tag. The first byte picks the mode and the method, the second the bytes per read. A
// fuzzer cannot guess the time of day or a random session ID, so in half of the sealed inputs the
// harness writes them in: a timestamp within 35 s of now (either side of the 30 s limit) and, for
// packets, the client's session ID; the checks behind them (padding, addresses, lengths) are then
// reached too.

#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/buf/buffer.h"
#include "common/clock/clock.h"
#include "common/crypto/primitives/blake3.h"
#include "common/crypto/xchacha.h"
#include "proxy/shadowsocks2022/protocol.h"

namespace {

using namespace quarl;
using namespace quarl::shadowsocks2022;
using Bytes = std::vector<uint8_t>;

class Source : public buf::ByteReader {
 public:
  Source(Bytes data, size_t step) : data_(std::move(data)), step_(step) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (pos_ == data_.size()) co_return Err(errors::Eof());
    const size_t n = std::min({dst.size(), step_, data_.size() - pos_});
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  Bytes data_;
  size_t step_;
  size_t pos_ = 0;
};

Method TestMethod(uint8_t pick) {
  Method m;
  m.cipher = Cipher(pick % 3);
  m.psk.assign(KeySize(m.cipher), 0x42);
  return m;
}

Bytes Seal(const Method& m, const Bytes& salt, uint64_t counter, const uint8_t* p, size_t n) {
  auto aead = NewSessionAead(m, salt);
  std::array<std::byte, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[size_t(i)] = std::byte(counter >> (8 * i));
  Bytes out(n + kTagSize);
  auto r = (*aead)->Seal(std::as_writable_bytes(std::span(out)), nonce,
                         std::as_bytes(std::span(p, n)), {});
  (void)r;
  return out;
}

// Big-endian Unix seconds near now: `pick` 0..70 maps to now - 35 .. now + 35.
void PutNearNow(uint8_t* at, uint8_t pick) {
  const uint64_t ts = uint64_t(clock::UnixSeconds() - 35 + pick % 71);
  for (int i = 0; i < 8; ++i) at[i] = uint8_t(ts >> (8 * (7 - i)));
}

// A response stream sealed from the input. Plain: the chunks are the input cut at u16 lengths read
// from the input itself. With `fix`, the chunks follow the stream's own layout (the header, then
// the payload of the length it declares, then a length chunk and its payload, and so on), the
// header with a timestamp near now and the request salt the reader expects; the input still gives
// every other byte, the lengths among them.
Bytes SealedStream(const Method& m, const uint8_t* data, size_t size, bool fix) {
  const size_t salt_len = m.KeySize();
  const size_t header_len = 1 + 8 + salt_len + 2;
  Bytes salt(salt_len, 0x11);
  Bytes out = salt;
  uint64_t counter = 0;
  size_t next = header_len;    // fix: the plain size of the next chunk
  bool carries_length = true;  // fix: whether the next chunk ends with a payload length
  while (size > (fix ? 0 : 2)) {
    size_t n = 0;
    if (fix) {
      n = std::min(size, next);
    } else {
      n = std::min(size - 2, size_t(data[0]) << 8 | data[1]);
      data += 2;
      size -= 2;
    }
    Bytes plain(data, data + n);
    if (fix && counter == 0 && n == header_len) {
      PutNearNow(plain.data() + 1, plain[1]);
      std::fill_n(plain.data() + 9, salt_len, uint8_t(0x22));
    }
    if (fix) {
      // The header and every length chunk announce a payload; each payload is followed by a
      // length chunk.
      next = carries_length && n >= 2 ? size_t(plain[n - 2]) << 8 | plain[n - 1] : 2;
      carries_length = !carries_length;
    }
    Bytes chunk = Seal(m, salt, counter++, plain.data(), n);
    out.insert(out.end(), chunk.begin(), chunk.end());
    data += n;
    size -= n;
  }
  return out;
}

void RunResponse(const Method& m, Bytes wire, size_t step) {
  boost::asio::io_context io;
  auto reader = std::make_shared<ResponseReader>(std::make_shared<Source>(std::move(wire), step), m,
                                                 Bytes(m.KeySize(), 0x22));
  boost::asio::co_spawn(
      io,
      [reader]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) {
          auto mb = co_await reader->ReadMultiBuffer();
          if (!mb) break;
          mb->Release();
        }
      },
      boost::asio::detached);
  io.run();
}

// `data` is the plain packet: session ID, packet ID, then the body (type, timestamp, client
// session ID, padding length, ...). With `fix`, the body's timestamp is near now and its client
// session ID the session's.
void RunPacket(const Method& m, const uint8_t* input, size_t size, bool sealed, bool fix) {
  auto session = UdpSession::New(m);
  if (!session) return;
  Bytes plain(input, input + size);
  if (sealed && fix && size >= 16 + 17) {
    PutNearNow(plain.data() + 17, plain[17]);
    const uint64_t id = (*session)->SessionId();
    for (int i = 0; i < 8; ++i) plain[size_t(25 + i)] = uint8_t(id >> (8 * (7 - i)));
  }
  const uint8_t* data = plain.data();
  Bytes packet(data, data + size);
  if (sealed && m.cipher == Cipher::kChacha20Poly1305) {
    auto aead = crypto::NewXChacha20Poly1305(std::as_bytes(std::span(m.psk)));
    Bytes out(24 + size + kTagSize, 0x33);
    auto r = (*aead)->Seal(std::as_writable_bytes(std::span(out)).subspan(24),
                           std::as_bytes(std::span(out).first(24)),
                           std::as_bytes(std::span(data, size)), {});
    (void)r;
    packet = std::move(out);
  } else if (sealed && size >= 16) {
    // The first 16 bytes are the plain separate header; the rest the body.
    Bytes sid(data, data + 8);
    packet.assign(data, data + 16);
    // The body's nonce is header bytes 4..16.
    auto aead = NewSessionAead(m, sid);
    Bytes sealed_body(size - 16 + kTagSize);
    auto r = (*aead)->Seal(std::as_writable_bytes(std::span(sealed_body)),
                           std::as_bytes(std::span(data + 4, 12)),
                           std::as_bytes(std::span(data + 16, size - 16)), {});
    (void)r;
    // One AES block under the PSK over the separate header, as the client will undo it.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, m.psk.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                       m.psk.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    int n = 0;
    uint8_t block[16];
    EVP_EncryptUpdate(c, block, &n, packet.data(), 16);
    EVP_CIPHER_CTX_free(c);
    std::memcpy(packet.data(), block, 16);
    packet.insert(packet.end(), sealed_body.begin(), sealed_body.end());
  }
  auto r = (*session)->DecodeServer(std::as_writable_bytes(std::span(packet)));
  if (r && r->payload_offset + r->payload_size > packet.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t step = data[1] == 0 ? SIZE_MAX : data[1];
  data += 2;
  size -= 2;
  const Method m = TestMethod(mode);
  const bool fix = (mode / 12) % 2 == 1;
  switch ((mode / 3) % 4) {
    case 0:
      RunResponse(m, Bytes(data, data + size), step);
      break;
    case 1:
      RunResponse(m, SealedStream(m, data, size, fix), step);
      break;
    case 2:
      RunPacket(m, data, size, false, false);
      break;
    default:
      RunPacket(m, data, size, true, fix);
      break;
  }
  return 0;
}
