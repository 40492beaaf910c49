// The client's encoder and readers against the document's codec in testing.h.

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
#include "proxy/shadowsocks2022/testing.h"

namespace quarl::shadowsocks2022 {
namespace {

using testutil::RunCo;
using namespace testing;  // the document's codec

// ---- the key rule ----

std::string Blake3Prefix(std::string_view text, size_t n) {
  // BLAKE3 output can be extended, so the first n bytes of this 64-byte output equal an n-byte
  // hash. One buffer therefore serves both key sizes, 16 and 32; n must not exceed 64.
  uint8_t hash[64];
  crypto::Blake3Hash(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), hash);
  return EncodeBase64(std::span(hash, n));
}

// Goes through NewClient rather than ToBase64PSK, so the rule is checked together with the
// settings that feed it, and the error texts are the ones a caller of NewClient receives.
TEST(KeyRule, EdgeCases) {
  const std::string b64_32 = EncodeBase64(Seq(32, 0));
  const std::string b64_16_of_32 = EncodeBase64(Seq(16, 0));
  const std::string b64_8 = EncodeBase64(Seq(8, 0));
  const std::string b64_64 = EncodeBase64(Seq(64, 100));
  // 32 bytes encode to 44 characters ending in one '='. Without it the text still looks like a
  // key, but strict Base64 refuses it, so the rule must fall through to hashing the 43 characters.
  std::string unpadded = b64_32;
  while (unpadded.back() == '=') unpadded.pop_back();
  // Exactly one of want_psk and want_error is set in a row; a non-empty want_error marks a row
  // where no client may be made. want_psk is Base64 of the resulting key bytes.
  struct Case {
    std::string name, method, key, want_psk, want_error;
  };
  // The hashed rows hash the text as given, not decoded bytes: the 8-byte key is valid Base64, yet
  // its Base64 characters go into BLAKE3. The last two rows pass a good key, so the method name
  // alone causes the failure.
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
    // The client holds raw key bytes, so they are encoded again to compare with the table; a
    // mismatch then prints as readable text.
    EXPECT_EQ(EncodeBase64((*client)->GetMethod().psk), c.want_psk);
  }
}

// NewMethod is stricter than ToBase64PSK: a valid Base64 key of 16 bytes for a 32-byte method is
// an error here, and is neither hashed nor stretched.
TEST(KeyRule, MethodRefusesPskOfWrongLength) {
  auto m = NewMethod("2022-blake3-aes-256-gcm", EncodeBase64(Seq(16, 0)));
  ASSERT_FALSE(m);
}

// ---- TCP request ----

class Tcp : public testutil::LeakCheck, public ::testing::WithParamInterface<Doc> {};

// The salt is fixed so that the test can find it at the front of the wire and the decoder can
// derive the same subkey from it.
TEST_P(Tcp, FirstSegmentCarriesSaltBothHeadersAndFirstPayloadInOneWrite) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 7);
  const Bytes salt = Seq(d.key_len, 200);
  auto conn = std::make_shared<buf::testing::TextWriter>();
  RequestWriter w(conn, MethodOf(d, psk), net::Address::Domain("example.com"), 443, salt);
  const int64_t now = clock::UnixSeconds();
  // An Error is true when something failed, so ASSERT_FALSE means success here. A Result works the
  // other way round and is true on success.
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
  // The clock is the real one in this test and may pass a second boundary between reading `now`
  // and building the header, hence the tolerance of one second.
  EXPECT_LE(std::abs(int64_t(r.timestamp) - now), 1);
  Bytes want_addr = {3, 11};
  for (char c : std::string("example.com")) want_addr.push_back(uint8_t(c));
  // Port 443 in big-endian order: 0x01BB = 1 * 256 + 187.
  want_addr.push_back(0x01);
  want_addr.push_back(0xBB);
  EXPECT_EQ(r.address_port, want_addr);
  // A request with first payload carries no padding; HeaderWithoutPayloadCarriesPadding covers the
  // opposite case.
  EXPECT_EQ(r.padding, 0u);
  EXPECT_EQ(Str(r.payload), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");

  // Later writes are length and payload chunks under the following nonces.
  ASSERT_FALSE(RunCo(w.WriteMultiBuffer(testutil::MbOf({"more"}))));
  EXPECT_EQ(conn->writes, 2u);
  // Decoding starts again at the salt because nonces count from the start of the stream. "more"
  // opens only if the writer's counter ran on from the first write instead of starting over.
  r = DecodeRequest(d, psk, BytesOf(conn->text), addr_len);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Str(r.payload), "GET / HTTP/1.1\r\nHost: x\r\n\r\nmore");
}

// The padding length is random, so one request would say little about its range; twenty requests,
// each with its own salt, sample it.
TEST_P(Tcp, HeaderWithoutPayloadCarriesPadding) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 1);
  for (int i = 0; i < 20; ++i) {
    auto conn = std::make_shared<buf::testing::TextWriter>();
    RequestWriter w(conn, MethodOf(d, psk), net::Address::IPv4({1, 2, 3, 4}), 53,
                    Seq(d.key_len, uint8_t(i)));
    ASSERT_FALSE(RunCo(w.WriteHeader(buf::MultiBuffer())));
    EXPECT_EQ(conn->writes, 1u);
    // The address takes 7 bytes: one for the type, four for the IPv4 address and two for the port.
    DocRequest r = DecodeRequest(d, psk, BytesOf(conn->text), 7);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.address_port, (Bytes{1, 1, 2, 3, 4, 0, 53}));
    EXPECT_GE(r.padding, 1u);
    EXPECT_LE(r.padding, 900u);
    EXPECT_TRUE(r.payload.empty());
  }
}

// 150000 bytes need at least three chunks, as one holds at most 65535. The write count of 1 shows
// that all of them are gathered behind the header instead of being sent one by one.
TEST_P(Tcp, LargeFirstPayloadStillGoesInOneWrite) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 3);
  auto conn = std::make_shared<buf::testing::TextWriter>();
  RequestWriter w(conn, MethodOf(d, psk), net::Address::IPv4({10, 0, 0, 1}), 80, Seq(d.key_len, 9));
  std::string big(150000, 'z');
  // The pattern repeats every 26 bytes and 65535 is not a multiple of 26 (it leaves 15), so a full
  // chunk that is lost or repeated shifts the text and breaks the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  ASSERT_FALSE(RunCo(w.WriteMultiBuffer(testutil::FromText(big))));
  EXPECT_EQ(conn->writes, 1u);
  DocRequest r = DecodeRequest(d, psk, BytesOf(conn->text), 7);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.payload.size(), big.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 150000 characters;
  // the size check before it gives the useful number.
  EXPECT_TRUE(Str(r.payload) == big);
  // Later writes of many buffers come out as chunk pairs that decode to the same bytes.
  ASSERT_FALSE(RunCo(w.WriteMultiBuffer(testutil::FromText(big))));
  r = DecodeRequest(d, psk, BytesOf(conn->text), 7);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.payload.size(), 2 * big.size());
  EXPECT_TRUE(Str(r.payload) == big + big);
}

// ---- TCP response ----

// Reads the whole response; the text read, or the error that ended it.
std::pair<std::string, Error> ReadAll(ResponseReader& r) {
  // The loop ends on an error, and a normal end of stream is one too (Eof). Text read before the
  // error is kept, which lets callers check that good chunks were handed out before a later one
  // failed.
  return RunCo([&]() -> boost::asio::awaitable<std::pair<std::string, Error>> {
    std::string got;
    for (;;) {
      auto mb = co_await r.ReadMultiBuffer();
      if (!mb) co_return std::pair<std::string, Error>(got, mb.error());
      got += testutil::Text(*mb);
      // The text was copied out above; the buffers have to be given back on every round.
      mb->Release();
    }
  });
}

TEST_P(Tcp, ResponseReadInSmallPieces) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 5);
  const Bytes req_salt = Seq(d.key_len, 50);
  std::string big(kMaxPayloadChunk, 'q');  // the largest payload chunk
  // The empty string makes a chunk of length zero in mid-stream, which must neither end the stream
  // nor disturb the nonces of the chunks behind it.
  Bytes wire = EncodeResponse(d, psk, req_salt, {"HTTP/1.1 200 OK\r\n", "", "body", big}, {});
  // With pieces of one byte, every salt, header, length and tag arrives split, so each step of the
  // reader has to wait for more. 65536 lets a read bring as much as the destination takes.
  for (size_t piece : {size_t(1), size_t(7), size_t(65536)}) {
    SCOPED_TRACE(piece);
    ResponseReader r(std::make_shared<buf::testing::TextReader>(Str(wire), piece), MethodOf(d, psk),
                     req_salt);
    auto [got, err] = ReadAll(r);
    // 21 is the 17 bytes of the status line with its line break plus the 4 of "body"; the empty
    // chunk adds nothing.
    EXPECT_EQ(got.size(), 21 + big.size());
    EXPECT_TRUE(got == "HTTP/1.1 200 OK\r\nbody" + big);
    // The stream stops exactly at the end of a chunk, so this is a plain Eof. A stop inside a
    // chunk gives ErrUnexpectedEof, as TamperedOrCutResponseFails shows.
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
  // The limit is 30 s in either direction, so 31 s is refused both behind and ahead while 29 s
  // passes. The row with `advance` gets the same refusal by moving the reader's clock instead of
  // the timestamp.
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
    // Must exist before the response is encoded, so that the timestamp and the later check use the
    // same standing clock and the distances come out exact. Being made anew per case, it carries
    // no advance into the next.
    clock::ManualTime manual;
    Bytes wire = EncodeResponse(d, psk, req_salt, {"hello"}, c.opt);
    // Comes after encoding: the timestamp is already in the wire, so the advance ages the
    // response.
    manual.Advance(c.advance);
    ResponseReader r(std::make_shared<buf::testing::TextReader>(Str(wire)), MethodOf(d, psk),
                     req_salt);
    auto [got, err] = ReadAll(r);
    if (!c.want) {
      EXPECT_EQ(got, "hello");
      EXPECT_EQ(err, errors::Eof());
    } else {
      // The header is checked before any payload is handed out, so a refused response must yield
      // no text at all.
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
  // The third byte from the end lies in the 16-byte tag of the last chunk. One changed bit there
  // makes "world" fail to open, while "hello", sealed separately, is still delivered.
  flipped[wire.size() - 3] ^= 0x40;
  ResponseReader r1(std::make_shared<buf::testing::TextReader>(Str(flipped)), MethodOf(d, psk),
                    req_salt);
  auto [got1, err1] = ReadAll(r1);
  EXPECT_EQ(got1, "hello");
  EXPECT_TRUE(errors::Is(err1, crypto::ErrOpen())) << err1.Message();
  // Leaves 17 of the last chunk's 21 bytes (5 of text, 16 of tag), so the stream ends inside a
  // chunk.
  Bytes cut(wire.begin(), wire.end() - 4);
  ResponseReader r2(std::make_shared<buf::testing::TextReader>(Str(cut)), MethodOf(d, psk),
                    req_salt);
  auto [got2, err2] = ReadAll(r2);
  EXPECT_EQ(got2, "hello");
  EXPECT_EQ(err2, buf::ErrUnexpectedEof());
}

// A connection whose first vectored read brings every byte, in pooled buffers.
class WholeReader final : public buf::ByteReader, public buf::Reader {
 public:
  explicit WholeReader(std::string text) : text_(std::move(text)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
    // Fails on purpose: a ResponseReader that fell back to plain reads instead of using the
    // connection's buf::Reader side would fail these tests.
    co_return Err(errors::New("vectored reads only"));
  }
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (done_) co_return Err(errors::Eof());
    done_ = true;
    co_return buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(text_)));
  }

 private:
  std::string text_;
  bool done_ = false;
};

// Chunks that have arrived whole behind the first come in the same read (up to the limit), each
// payload in pooled buffers; a chunk that has not arrived whole waits for the next read, and a bad
// chunk behind good ones lets them through before the flow fails.
TEST_P(Tcp, ResponseChunksThatArrivedComeInOneRead) {
  const Doc d = GetParam();
  const Bytes psk = Seq(d.key_len, 5);
  const Bytes req_salt = Seq(d.key_len, 50);
  std::vector<std::string> chunks;
  // Twenty chunks, each filled with its own letter from 'a' to 't', so that a missing or misplaced
  // chunk shows in the text.
  for (int i = 0; i < kMaxChunksPerRead + 4; ++i)
    chunks.push_back(std::string(3000, char('a' + i)));
  // The largest chunk sits among the small ones so that a payload longer than the others also has
  // to be spread over buffers within the kWritable limit checked below.
  chunks[2] = std::string(kMaxPayloadChunk, 'z');
  chunks[3] = "";  // an empty chunk counts for nothing
  Bytes wire = EncodeResponse(d, psk, req_salt, chunks, {});
  ResponseReader r(std::make_shared<WholeReader>(Str(wire)), MethodOf(d, psk), req_salt);
  auto reads = RunCo([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto mb = co_await r.ReadMultiBuffer();
      if (!mb) break;
      for (const buf::Buffer& b : *mb) EXPECT_LE(b.Len(), buf::kWritable);
      out.push_back(testutil::Text(*mb));
      mb->Release();
    }
    co_return out;
  });
  std::string all;
  for (const auto& c : chunks) all += c;
  // Of the 20 chunks one is empty, which leaves 19 with payload: 16 in the first read and 3 in the
  // second. Had the empty one counted towards the limit, four would be left over.
  ASSERT_EQ(reads.size(), 2u);
  // The first read holds kMaxChunksPerRead non-empty chunks: all but the last three.
  EXPECT_EQ(reads[0].size() + reads[1].size(), all.size());
  EXPECT_EQ(reads[1], chunks[chunks.size() - 3] + chunks[chunks.size() - 2] + chunks.back());
  EXPECT_TRUE(reads[0] + reads[1] == all);

  // A chunk cut short is not waited for while others are in hand.
  Bytes cut(wire.begin(), wire.end() - 1);
  // One byte short, the last chunk cannot be opened. The chunks before it must still come out, and
  // the error follows on a later read.
  ResponseReader partial(std::make_shared<WholeReader>(Str(cut)), MethodOf(d, psk), req_salt);
  auto [got, err] = ReadAll(partial);
  EXPECT_TRUE(got == all.substr(0, all.size() - chunks.back().size()));
  EXPECT_EQ(err, buf::ErrUnexpectedEof());

  Bytes flipped = wire;
  flipped[wire.size() - 3] ^= 0x40;
  ResponseReader bad(std::make_shared<WholeReader>(Str(flipped)), MethodOf(d, psk), req_salt);
  auto [got_bad, err_bad] = ReadAll(bad);
  EXPECT_TRUE(got_bad == all.substr(0, all.size() - chunks.back().size()));
  EXPECT_TRUE(errors::Is(err_bad, crypto::ErrOpen())) << err_bad.Message();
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
  // The steps share one window, so their order matters. The edge is exact: after w + 5, ID 5 lies
  // w behind and is refused, while 6 lies w - 1 behind and passes; 2 * w and 2 * w + 1 repeat this
  // after 3 * w. ID 0 must pass once although last_ also starts at 0, and UINT64_MAX tries the
  // largest possible jump.
  const std::vector<Step> steps = {
      {0, true},      {0, false},        {2, true},          {1, true},          {1, false},
      {2, false},     {w + 5, true},     {5, false},  // too old now
      {6, true},      {6, false},        {w + 4, true},      {w + 5, false},     {3 * w, true},
      {2 * w, false}, {2 * w + 1, true}, {UINT64_MAX, true}, {UINT64_MAX, false}};
  ReplayWindow win;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(win.Check(s.id), s.ok);
    // Accept follows a successful Check, as its contract asks; a refused ID leaves the window as
    // it was.
    if (win.Check(s.id)) win.Accept(s.id);
  }
}

// DecodeServer relies on this: it checks the window before the body is validated, and a packet
// that then fails must not use up its ID.
TEST(ReplayWindow, CheckAloneRecordsNothing) {
  ReplayWindow win;
  EXPECT_TRUE(win.Check(9));
  EXPECT_TRUE(win.Check(9));
  win.Accept(9);
  EXPECT_FALSE(win.Check(9));
}

class Udp : public testutil::LeakCheck, public ::testing::WithParamInterface<Doc> {};

// Decodes `wire` with the session; the payload's text, or the error.
Result<std::string> Decode(UdpSession& s, const Bytes& wire) {
  // DecodeServer decrypts in place, so it works on a copy and the caller's packet stays as it was
  // sent.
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
  // Three packets from one session show that the session ID stays while the packet ID counts up
  // from 0.
  for (uint64_t i = 0; i < 3; ++i) {
    buf::Buffer out = buf::Buffer::New();
    ASSERT_FALSE((*s)->EncodeClient(net::Address::Domain("dns.example"), 53,
                                    testutil::BytesOf("query"), out));
    auto bytes = out.Bytes();
    DocClientPacket r =
        DecodeClientPacket(d, psk,
                           Bytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()));
    // `bytes` points into `out`, so the buffer can be released only now that the decoder has been
    // given its own copy.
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
    // Zero, the value when a row names no client session, stands for this session's own random ID.
    if (p.client_session == 0) p.client_session = me;
    return EncodeServerPacket(d, psk, p);
  };
  struct Case {
    std::string name;
    DocServerPacket p;
    bool ok;
  };
  const uint64_t a = 0x5EC0000000000001, b = 0x5EC0000000000002, c = 0x5EC0000000000003;
  // All rows run against one session, and each builds on the state left by those before. Packet 0
  // of b makes b current and a old; a is then heard again, so c finds both places taken.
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
  // 61 s on a clock that otherwise stands still, just past the 60 s for which an old session keeps
  // its place. The packets below are encoded after the advance, so their timestamps are current.
  manual.Advance(kOldServerSessionLife + std::chrono::seconds(1));
  // The old session (a) was last heard over a minute ago: c takes the place, b becomes old.
  auto third = Decode(**s, packet({.server_session = c, .packet = 0}));
  EXPECT_TRUE(third) << third.error().Message();
  // This packet also marks b as just heard, which keeps its place as the old session for the next
  // check.
  EXPECT_TRUE(Decode(**s, packet({.server_session = b, .packet = 1})));
  // ID 10 is above everything a has sent, so its replay window would let it pass; the refusal
  // comes from a having lost its place to newer sessions.
  EXPECT_FALSE(Decode(**s, packet({.server_session = a, .packet = 10})));
}

TEST_P(Udp, GarbageIsRefused) {
  const Doc d = GetParam();
  auto s = UdpSession::New(MethodOf(d, Seq(d.key_len, 11)));
  ASSERT_TRUE(s);
  // The sizes sit around the smallest layouts: 16 is an AES separate header with no body, 40 a
  // 24-byte nonce and a tag around nothing, 41 one byte more. The short ones must be refused
  // without reading past the end, the longer ones by the tag.
  for (size_t n : {0, 1, 16, 40, 41, 100}) {
    Bytes junk = Seq(n, 3);
    EXPECT_FALSE((*s)->DecodeServer(std::as_writable_bytes(std::span(junk))));
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, Udp, ::testing::ValuesIn(kDocs),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace quarl::shadowsocks2022
