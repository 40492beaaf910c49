// The client's encoder and readers against a small codec written in this file straight from the
// protocol document's byte layout: AEADs from OpenSSL's EVP, key derivation through the
// vector-checked BLAKE3, nothing from the code under test.

#include "proxy/shadowsocks2022/protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/test_util.h"
#include "common/clock/clock.h"
#include "common/crypto/primitives/blake3.h"
#include "common/crypto/xchacha.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "proxy/shadowsocks2022/client.h"

namespace quarl::shadowsocks2022 {
namespace {

using Bytes = std::vector<uint8_t>;
using testutil::RunCo;

// ---- the document's codec ----

struct Doc {
  std::string method;
  size_t key_len;
  bool chacha;
};

const Doc kDocs[] = {
    {"2022-blake3-aes-128-gcm", 16, false},
    {"2022-blake3-aes-256-gcm", 32, false},
    {"2022-blake3-chacha20-poly1305", 32, true},
};

Bytes Seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

Bytes Derive(const Bytes& psk, const Bytes& salt) {
  Bytes material = psk;
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes out(psk.size());
  crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", material, out);
  return out;
}

const EVP_CIPHER* AeadOf(const Doc& d, size_t key_len) {
  if (d.chacha) return EVP_chacha20_poly1305();
  return key_len == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

Bytes Nonce(uint64_t counter) {
  Bytes n(12);
  for (int i = 0; i < 8; ++i) n[i] = uint8_t(counter >> (8 * i));
  return n;
}

Bytes DocSeal(const Doc& d, const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, AeadOf(d, key.size()), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  Bytes out(plain.size() + 16);
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, plain.data(), int(plain.size()));
  int f = 0;
  EVP_EncryptFinal_ex(c, out.data() + n, &f);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

std::optional<Bytes> DocOpen(const Doc& d, const Bytes& key, const Bytes& nonce,
                             const uint8_t* sealed, size_t len) {
  if (len < 16) return std::nullopt;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, AeadOf(d, key.size()), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr);
  EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  Bytes out(len - 16);
  int n = 0;
  EVP_DecryptUpdate(c, out.data(), &n, sealed, int(len - 16));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed + len - 16));
  int f = 0;
  bool ok = EVP_DecryptFinal_ex(c, out.data() + n, &f) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

void Ecb(const Bytes& key, uint8_t* block, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                    key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  uint8_t out[16];
  int n = 0;
  EVP_CipherUpdate(c, out, &n, block, 16);
  EVP_CIPHER_CTX_free(c);
  std::memcpy(block, out, 16);
}

uint64_t U64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
void PutU64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutU16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

Method MethodOf(const Doc& d, const Bytes& psk) {
  auto m = NewMethod(d.method, EncodeBase64(psk));
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- the key rule ----

std::string Blake3Prefix(std::string_view text, size_t n) {
  uint8_t hash[64];
  crypto::Blake3Hash(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), hash);
  return EncodeBase64(std::span(hash, n));
}

TEST(KeyRule, EdgeCases) {
  const std::string b64_32 = EncodeBase64(Seq(32, 0));
  const std::string b64_16_of_32 = EncodeBase64(Seq(16, 0));
  const std::string b64_8 = EncodeBase64(Seq(8, 0));
  const std::string b64_64 = EncodeBase64(Seq(64, 100));
  std::string unpadded = b64_32;
  while (unpadded.back() == '=') unpadded.pop_back();
  struct Case {
    std::string name, method, key, want_psk, want_error;
  };
  const std::vector<Case> cases = {
      {"16 of 32 Base64 bytes", "2022-blake3-aes-128-gcm", b64_32, b64_16_of_32, ""},
      {"32 of 32", "2022-blake3-aes-256-gcm", b64_32, b64_32, ""},
      {"32 of 64", "2022-blake3-chacha20-poly1305", b64_64, EncodeBase64(Seq(32, 100)), ""},
      {"not Base64 gives the BLAKE3 prefix", "2022-blake3-aes-128-gcm", "not base64!",
       Blake3Prefix("not base64!", 16), ""},
      {"short Base64 gives the BLAKE3 prefix", "2022-blake3-aes-128-gcm", b64_8,
       Blake3Prefix(b64_8, 16), ""},
      {"32-byte BLAKE3 prefix", "2022-blake3-aes-256-gcm", "password", Blake3Prefix("password", 32),
       ""},
      {"Base64 without padding is not standard", "2022-blake3-aes-256-gcm", unpadded,
       Blake3Prefix(unpadded, 32), ""},
      {"spaces trimmed", "2022-blake3-aes-256-gcm", "  \t" + b64_32 + " \n", b64_32, ""},
      {"spaces trimmed before hashing", "2022-blake3-aes-128-gcm", " pw ", Blake3Prefix("pw", 16),
       ""},
      {"only spaces", "2022-blake3-aes-128-gcm", "   ", "", "missing psk"},
      {"empty", "2022-blake3-aes-128-gcm", "", "", "missing psk"},
      {"older method", "aes-256-gcm", b64_32, "", "unknown method aes-256-gcm"},
      {"no method", "", b64_32, "", "unknown method "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundSettings s;
    s.method = c.method;
    s.key = c.key;
    auto client = NewClient(s);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(EncodeBase64((*client)->GetMethod().psk), c.want_psk);
  }
}

TEST(KeyRule, MethodRefusesPskOfWrongLength) {
  auto m = NewMethod("2022-blake3-aes-256-gcm", EncodeBase64(Seq(16, 0)));
  ASSERT_FALSE(m);
}

// ---- TCP request ----

class Tcp : public testutil::LeakCheck, public ::testing::WithParamInterface<Doc> {};

// Decodes a request stream as a server would: salt, fixed header, variable header, then pairs.
struct DocRequest {
  uint8_t type = 0xFF;
  uint64_t timestamp = 0;
  Bytes address_port;
  size_t padding = 0;
  Bytes payload;  // initial payload and every later chunk, joined
  bool ok = false;
};

DocRequest DecodeRequest(const Doc& d, const Bytes& psk, const Bytes& wire, size_t addr_len) {
  DocRequest r;
  const size_t n = d.key_len;
  if (wire.size() < n + 11 + 16) return r;
  Bytes salt(wire.begin(), wire.begin() + long(n));
  Bytes key = Derive(psk, salt);
  uint64_t counter = 0;
  size_t at = n;
  auto fixed = DocOpen(d, key, Nonce(counter++), wire.data() + at, 11 + 16);
  if (!fixed) return r;
  at += 11 + 16;
  r.type = (*fixed)[0];
  r.timestamp = U64(fixed->data() + 1);
  size_t len = size_t((*fixed)[9]) << 8 | (*fixed)[10];
  auto var = DocOpen(d, key, Nonce(counter++), wire.data() + at, len + 16);
  if (!var) return r;
  at += len + 16;
  r.address_port.assign(var->begin(), var->begin() + long(addr_len));
  r.padding = size_t((*var)[addr_len]) << 8 | (*var)[addr_len + 1];
  r.payload.assign(var->begin() + long(addr_len + 2 + r.padding), var->end());
  while (at < wire.size()) {
    auto l = DocOpen(d, key, Nonce(counter++), wire.data() + at, 2 + 16);
    if (!l) return r;
    at += 18;
    size_t pl = size_t((*l)[0]) << 8 | (*l)[1];
    auto p = DocOpen(d, key, Nonce(counter++), wire.data() + at, pl + 16);
    if (!p) return r;
    at += pl + 16;
    r.payload.insert(r.payload.end(), p->begin(), p->end());
  }
  r.ok = true;
  return r;
}

TEST_P(Tcp, FirstSegmentCarriesSaltBothHeadersAndFirstPayloadInOneWrite) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 7);
  const Bytes salt = Seq(d.key_len, 200);
  auto conn = std::make_shared<buf::testing::TextWriter>();
  RequestWriter w(conn, MethodOf(d, psk), net::Address::Domain("example.com"), 443, salt);
  const int64_t now = clock::UnixSeconds();
  ASSERT_FALSE(
      RunCo(w.WriteMultiBuffer(testutil::MbOf({"GET / HTTP/1.1\r\n", "Host: x\r\n\r\n"}))));
  EXPECT_EQ(conn->writes, 1u);
  Bytes wire = BytesOf(conn->text);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + long(d.key_len)), salt);
  // 03, length 11, "example.com", port 443
  const size_t addr_len = 1 + 1 + 11 + 2;
  DocRequest r = DecodeRequest(d, psk, wire, addr_len);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.type, 0);
  EXPECT_LE(std::abs(int64_t(r.timestamp) - now), 1);
  Bytes want_addr = {3, 11};
  for (char c : std::string("example.com")) want_addr.push_back(uint8_t(c));
  want_addr.push_back(0x01);
  want_addr.push_back(0xBB);
  EXPECT_EQ(r.address_port, want_addr);
  EXPECT_EQ(r.padding, 0u);
  EXPECT_EQ(Str(r.payload), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");

  // Later writes are length and payload chunks under the following nonces.
  ASSERT_FALSE(RunCo(w.WriteMultiBuffer(testutil::MbOf({"more"}))));
  EXPECT_EQ(conn->writes, 2u);
  r = DecodeRequest(d, psk, BytesOf(conn->text), addr_len);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Str(r.payload), "GET / HTTP/1.1\r\nHost: x\r\n\r\nmore");
}

TEST_P(Tcp, HeaderWithoutPayloadCarriesPadding) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 1);
  for (int i = 0; i < 20; ++i) {
    auto conn = std::make_shared<buf::testing::TextWriter>();
    RequestWriter w(conn, MethodOf(d, psk), net::Address::IPv4({1, 2, 3, 4}), 53,
                    Seq(d.key_len, uint8_t(i)));
    ASSERT_FALSE(RunCo(w.WriteHeader(buf::MultiBuffer())));
    EXPECT_EQ(conn->writes, 1u);
    DocRequest r = DecodeRequest(d, psk, BytesOf(conn->text), 7);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.address_port, (Bytes{1, 1, 2, 3, 4, 0, 53}));
    EXPECT_GE(r.padding, 1u);
    EXPECT_LE(r.padding, 900u);
    EXPECT_TRUE(r.payload.empty());
  }
}

TEST_P(Tcp, LargeFirstPayloadStillGoesInOneWrite) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 3);
  auto conn = std::make_shared<buf::testing::TextWriter>();
  RequestWriter w(conn, MethodOf(d, psk), net::Address::IPv4({10, 0, 0, 1}), 80, Seq(d.key_len, 9));
  std::string big(150000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  ASSERT_FALSE(RunCo(w.WriteMultiBuffer(testutil::FromText(big))));
  EXPECT_EQ(conn->writes, 1u);
  DocRequest r = DecodeRequest(d, psk, BytesOf(conn->text), 7);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.payload.size(), big.size());
  EXPECT_TRUE(Str(r.payload) == big);
}

// ---- TCP response ----

struct DocResponse {
  uint8_t type = 1;
  int64_t time_offset = 0;
  bool wrong_salt = false;
};

Bytes EncodeResponse(const Doc& d, const Bytes& psk, const Bytes& request_salt,
                     const std::vector<std::string>& chunks, DocResponse opt) {
  Bytes salt = Seq(d.key_len, 77);
  Bytes key = Derive(psk, salt);
  uint64_t counter = 0;
  Bytes wire = salt;
  Bytes fixed = {opt.type};
  PutU64(fixed, uint64_t(clock::UnixSeconds() + opt.time_offset));
  Bytes rs = request_salt;
  if (opt.wrong_salt) rs[0] ^= 1;
  fixed.insert(fixed.end(), rs.begin(), rs.end());
  PutU16(fixed, uint16_t(chunks[0].size()));
  auto append = [&](const Bytes& plain) {
    Bytes s = DocSeal(d, key, Nonce(counter++), plain);
    wire.insert(wire.end(), s.begin(), s.end());
  };
  append(fixed);
  append(BytesOf(chunks[0]));
  for (size_t i = 1; i < chunks.size(); ++i) {
    Bytes len;
    PutU16(len, uint16_t(chunks[i].size()));
    append(len);
    append(BytesOf(chunks[i]));
  }
  return wire;
}

// Reads the whole response; the text read, or the error that ended it.
std::pair<std::string, Error> ReadAll(ResponseReader& r) {
  return RunCo([&]() -> boost::asio::awaitable<std::pair<std::string, Error>> {
    std::string got;
    for (;;) {
      auto mb = co_await r.ReadMultiBuffer();
      if (!mb) co_return std::pair<std::string, Error>(got, mb.error());
      got += testutil::Text(*mb);
      mb->Release();
    }
  });
}

TEST_P(Tcp, ResponseReadInSmallPieces) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 5);
  const Bytes req_salt = Seq(d.key_len, 50);
  std::string big(kMaxPayloadChunk, 'q');  // the largest payload chunk
  Bytes wire = EncodeResponse(d, psk, req_salt, {"HTTP/1.1 200 OK\r\n", "", "body", big}, {});
  for (size_t piece : {size_t(1), size_t(7), size_t(65536)}) {
    SCOPED_TRACE(piece);
    ResponseReader r(std::make_shared<buf::testing::TextReader>(Str(wire), piece), MethodOf(d, psk),
                     req_salt);
    auto [got, err] = ReadAll(r);
    EXPECT_EQ(got.size(), 21 + big.size());
    EXPECT_TRUE(got == "HTTP/1.1 200 OK\r\nbody" + big);
    EXPECT_EQ(err, errors::Eof());
  }
}

TEST_P(Tcp, ResponseChecksFailTheFlow) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 5);
  const Bytes req_salt = Seq(d.key_len, 50);
  struct Case {
    std::string name;
    DocResponse opt;
    clock::Duration advance;
    Error want;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"good", {}, {}, Error()},
      {"request type", {.type = 0}, {}, ErrBadHeaderType()},
      {"stale by 31 s", {.time_offset = -31}, {}, ErrBadTimestamp()},
      {"ahead by 31 s", {.time_offset = 31}, {}, ErrBadTimestamp()},
      {"29 s off is fine", {.time_offset = -29}, {}, Error()},
      {"clock moved 31 s on before the answer", {}, std::chrono::seconds(31), ErrBadTimestamp()},
      {"another request's salt", {.wrong_salt = true}, {}, ErrBadRequestSalt()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualTime manual;
    Bytes wire = EncodeResponse(d, psk, req_salt, {"hello"}, c.opt);
    manual.Advance(c.advance);
    ResponseReader r(std::make_shared<buf::testing::TextReader>(Str(wire)), MethodOf(d, psk),
                     req_salt);
    auto [got, err] = ReadAll(r);
    if (!c.want) {
      EXPECT_EQ(got, "hello");
      EXPECT_EQ(err, errors::Eof());
    } else {
      EXPECT_EQ(got, "");
      EXPECT_TRUE(errors::Is(err, c.want)) << err.Message();
    }
  }
}

TEST_P(Tcp, TamperedOrCutResponseFails) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 5);
  const Bytes req_salt = Seq(d.key_len, 50);
  Bytes wire = EncodeResponse(d, psk, req_salt, {"hello", "world"}, {});
  Bytes flipped = wire;
  flipped[wire.size() - 3] ^= 0x40;
  ResponseReader r1(std::make_shared<buf::testing::TextReader>(Str(flipped)), MethodOf(d, psk),
                    req_salt);
  auto [got1, err1] = ReadAll(r1);
  EXPECT_EQ(got1, "hello");
  EXPECT_TRUE(errors::Is(err1, crypto::ErrOpen())) << err1.Message();
  Bytes cut(wire.begin(), wire.end() - 4);
  ResponseReader r2(std::make_shared<buf::testing::TextReader>(Str(cut)), MethodOf(d, psk),
                    req_salt);
  auto [got2, err2] = ReadAll(r2);
  EXPECT_EQ(got2, "hello");
  EXPECT_EQ(err2, buf::ErrUnexpectedEof());
}

INSTANTIATE_TEST_SUITE_P(Methods, Tcp, ::testing::ValuesIn(kDocs),
                         [](const auto& info) { return std::to_string(info.index); });

// ---- UDP ----

TEST(ReplayWindow, SlidesAndRefusesRepeats) {
  struct Step {
    uint64_t id;
    bool ok;
  };
  const uint64_t w = kReplayWindowSize;
  const std::vector<Step> steps = {
      {0, true},      {0, false},        {2, true},          {1, true},          {1, false},
      {2, false},     {w + 5, true},     {5, false},  // too old now
      {6, true},      {6, false},        {w + 4, true},      {w + 5, false},     {3 * w, true},
      {2 * w, false}, {2 * w + 1, true}, {UINT64_MAX, true}, {UINT64_MAX, false}};
  ReplayWindow win;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(win.Check(s.id), s.ok);
    if (win.Check(s.id)) win.Accept(s.id);
  }
}

TEST(ReplayWindow, CheckAloneRecordsNothing) {
  ReplayWindow win;
  EXPECT_TRUE(win.Check(9));
  EXPECT_TRUE(win.Check(9));
  win.Accept(9);
  EXPECT_FALSE(win.Check(9));
}

class Udp : public testutil::LeakCheck, public ::testing::WithParamInterface<Doc> {};

struct DocClientPacket {
  uint64_t session = 0, packet = 0;
  uint8_t type = 0xFF;
  uint64_t timestamp = 0;
  size_t padding = 0;
  Bytes rest;  // address, port, payload
  bool ok = false;
};

DocClientPacket DecodeClientPacket(const Doc& d, const Bytes& psk, Bytes p) {
  DocClientPacket r;
  Bytes body;
  if (d.chacha) {
    if (p.size() < 24 + 16) return r;
    auto aead = crypto::NewXChacha20Poly1305(std::as_bytes(std::span(psk)));
    std::vector<std::byte> out(p.size() - 24 - 16);
    auto opened = (*aead)->Open(out, std::as_bytes(std::span(p).first(24)),
                                std::as_bytes(std::span(p).subspan(24)), {});
    if (!opened) return r;
    body.assign(reinterpret_cast<uint8_t*>(out.data()),
                reinterpret_cast<uint8_t*>(out.data()) + out.size());
    r.session = U64(body.data());
    r.packet = U64(body.data() + 8);
    body.erase(body.begin(), body.begin() + 16);
  } else {
    Ecb(psk, p.data(), false);
    r.session = U64(p.data());
    r.packet = U64(p.data() + 8);
    Bytes key = Derive(psk, Bytes(p.begin(), p.begin() + 8));
    auto opened =
        DocOpen(d, key, Bytes(p.begin() + 4, p.begin() + 16), p.data() + 16, p.size() - 16);
    if (!opened) return r;
    body = *opened;
  }
  r.type = body[0];
  r.timestamp = U64(body.data() + 1);
  r.padding = size_t(body[9]) << 8 | body[10];
  r.rest.assign(body.begin() + 11 + long(r.padding), body.end());
  r.ok = true;
  return r;
}

struct DocServerPacket {
  uint64_t server_session = 0x5EC0000000000001;
  uint64_t packet = 0;
  uint8_t type = 1;
  int64_t time_offset = 0;
  uint64_t client_session = 0;
  std::string payload = "answer";
};

Bytes EncodeServerPacket(const Doc& d, const Bytes& psk, const DocServerPacket& s) {
  Bytes header;
  PutU64(header, s.server_session);
  PutU64(header, s.packet);
  Bytes body = {s.type};
  PutU64(body, uint64_t(clock::UnixSeconds() + s.time_offset));
  PutU64(body, s.client_session);
  PutU16(body, 3);
  body.insert(body.end(), {0xAA, 0xBB, 0xCC});      // padding
  body.insert(body.end(), {1, 8, 8, 4, 4, 0, 53});  // 8.8.4.4:53
  body.insert(body.end(), s.payload.begin(), s.payload.end());
  if (d.chacha) {
    Bytes plain = header;
    plain.insert(plain.end(), body.begin(), body.end());
    Bytes nonce = Seq(24, uint8_t(s.packet));
    auto aead = crypto::NewXChacha20Poly1305(std::as_bytes(std::span(psk)));
    std::vector<std::byte> out(plain.size() + 16);
    auto sealed =
        (*aead)->Seal(out, std::as_bytes(std::span(nonce)), std::as_bytes(std::span(plain)), {});
    EXPECT_TRUE(sealed);
    Bytes wire = nonce;
    for (auto b : out) wire.push_back(uint8_t(b));
    return wire;
  }
  Bytes key = Derive(psk, Bytes(header.begin(), header.begin() + 8));
  Bytes sealed = DocSeal(d, key, Bytes(header.begin() + 4, header.end()), body);
  Ecb(psk, header.data(), true);
  header.insert(header.end(), sealed.begin(), sealed.end());
  return header;
}

// Decodes `wire` with the session; the payload's text, or the error.
Result<std::string> Decode(UdpSession& s, const Bytes& wire) {
  Bytes copy = wire;
  auto p = s.DecodeServer(std::as_writable_bytes(std::span(copy)));
  if (!p) return Err(p.error());
  EXPECT_EQ(p->address, net::Address::IPv4({8, 8, 4, 4}));
  EXPECT_EQ(p->port, 53);
  return std::string(reinterpret_cast<char*>(copy.data()) + p->payload_offset, p->payload_size);
}

TEST_P(Udp, ClientPacketsFollowTheDocument) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 11);
  auto s = UdpSession::New(MethodOf(d, psk));
  ASSERT_TRUE(s);
  for (uint64_t i = 0; i < 3; ++i) {
    buf::Buffer out = buf::Buffer::New();
    ASSERT_FALSE((*s)->EncodeClient(net::Address::Domain("dns.example"), 53,
                                    testutil::BytesOf("query"), out));
    auto bytes = out.Bytes();
    DocClientPacket r =
        DecodeClientPacket(d, psk,
                           Bytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()));
    out.Release();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.session, (*s)->SessionId());
    EXPECT_EQ(r.packet, i);
    EXPECT_EQ(r.type, 0);
    EXPECT_LE(std::abs(int64_t(r.timestamp) - clock::UnixSeconds()), 1);
    EXPECT_EQ(r.padding, kPacketPadding);
    Bytes want = {3, 11};
    for (char c : std::string("dns.example")) want.push_back(uint8_t(c));
    want.insert(want.end(), {0, 53});
    for (char c : std::string("query")) want.push_back(uint8_t(c));
    EXPECT_EQ(r.rest, want);
  }
}

TEST_P(Udp, ServerPacketsAreCheckedAndReplaysRefused) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 11);
  clock::ManualTime manual;
  auto s = UdpSession::New(MethodOf(d, psk));
  ASSERT_TRUE(s);
  const uint64_t me = (*s)->SessionId();
  auto packet = [&](DocServerPacket p) {
    if (p.client_session == 0) p.client_session = me;
    return EncodeServerPacket(d, psk, p);
  };
  struct Case {
    std::string name;
    DocServerPacket p;
    bool ok;
  };
  const uint64_t a = 0x5EC0000000000001, b = 0x5EC0000000000002, c = 0x5EC0000000000003;
  const std::vector<Case> cases = {
      {"first", {.server_session = a, .packet = 0}, true},
      {"replayed", {.server_session = a, .packet = 0}, false},
      {"next", {.server_session = a, .packet = 5}, true},
      {"late but in window", {.server_session = a, .packet = 3}, true},
      {"wrong type", {.server_session = a, .packet = 6, .type = 0}, false},
      {"stale", {.server_session = a, .packet = 7, .time_offset = -31}, false},
      {"other client session", {.server_session = a, .packet = 8, .client_session = me + 1}, false},
      // The failures above recorded nothing: their packet IDs are still free.
      {"6 still free", {.server_session = a, .packet = 6}, true},
      {"restarted server", {.server_session = b, .packet = 0}, true},
      {"old session still heard", {.server_session = a, .packet = 9}, true},
      {"third session refused while the old one is fresh",
       {.server_session = c, .packet = 0},
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = Decode(**s, packet(k.p));
    EXPECT_EQ(bool(got), k.ok) << (got ? *got : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, "answer");
    }
  }
  manual.Advance(kOldServerSessionLife + std::chrono::seconds(1));
  // The old session (a) was last heard over a minute ago: c takes the place, b becomes old.
  auto third = Decode(**s, packet({.server_session = c, .packet = 0}));
  EXPECT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(Decode(**s, packet({.server_session = b, .packet = 1})));
  EXPECT_FALSE(Decode(**s, packet({.server_session = a, .packet = 10})));
}

TEST_P(Udp, GarbageIsRefused) {
  const Doc d = GetParam();
  auto s = UdpSession::New(MethodOf(d, Seq(d.key_len, 11)));
  ASSERT_TRUE(s);
  for (size_t n : {0, 1, 16, 40, 41, 100}) {
    Bytes junk = Seq(n, 3);
    EXPECT_FALSE((*s)->DecodeServer(std::as_writable_bytes(std::span(junk))));
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, Udp, ::testing::ValuesIn(kDocs),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace quarl::shadowsocks2022
