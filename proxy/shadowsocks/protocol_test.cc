/*
 * Runs the wire functions over in-memory streams: a capturing writer takes what a request sends,
 * and prepared bytes stand behind a buffered reader for responses. Expected bytes are either
 * spelled out or sealed with the helpers of the testing namespace, which are given the password,
 * the salt and the nonce number. Most tests loop over the AEAD cipher types, and separate ones
 * cover the cipher that sends in the clear, damaged input and repeated salts. The fixture also
 * compares the number of live buffers before and after each test, so a buffer leaked on an error
 * path fails the test.
 */
#include "proxy/shadowsocks/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/user/user.h"
#include "common/buf/reader.h"
#include "common/buf/test_util.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "proxy/shadowsocks/testing.h"

namespace quarl::shadowsocks {
namespace {

namespace asio = boost::asio;
using testing::Bytes;
using testutil::RunCo;

std::span<const std::byte> Span(const Bytes& b) { return std::as_bytes(std::span(b)); }

Bytes Header(std::initializer_list<uint8_t> b) { return Bytes(b); }

// Keeps every byte written, and how many writes there were.
class Capture final : public buf::Writer {
 public:
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (const buf::Buffer& b : mb) {
      auto s = b.Bytes();
      bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(s.data()),
                   reinterpret_cast<const uint8_t*>(s.data()) + s.size());
    }
    ++writes;
    // The bytes have been copied out by now; releasing the buffers lets the fixture's live count
    // return to its start.
    mb.Release();
    co_return Error();
  }
  Bytes bytes;
  int writes = 0;
};

// A reader that has nothing (the bytes are held by the BufferedReader in front of it).
class Ended final : public buf::Reader {
 public:
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return Err(errors::Eof());
  }
};

// All the bytes sit in the buffered reader from the start, and the source behind it reports the
// end of the stream. A test can therefore cut a stream at an exact byte just by shortening the
// vector.
std::shared_ptr<buf::BufferedReader> ReaderOf(const Bytes& b) {
  return std::make_shared<buf::BufferedReader>(std::make_shared<Ended>(),
                                               buf::MergeBytes(buf::MultiBuffer(), Span(b)));
}

// The password is the same for all accounts here, so a test can derive the matching master key
// from the literal "golden password" and the key size.
std::shared_ptr<MemoryAccount> Account(int32_t type, bool iv_check = false) {
  auto a =
      NewMemoryAccount(std::make_shared<user::User>("u", "golden password"), type, false, iv_check);
  EXPECT_TRUE(a);
  return *a;
}

protocol::RequestHeader Request(std::shared_ptr<MemoryAccount> account, net::Address address,
                                uint16_t port) {
  protocol::RequestHeader r;
  r.version = 1;
  r.command = protocol::RequestCommand::TCP;
  r.address = std::move(address);
  r.port = net::Port(port);
  r.account = account;
  return r;
}

class ProtocolTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, so buffers still held by readers, writers or
  // results of the test do not count as leaks.
  void TearDown() override { EXPECT_EQ(buf::LiveCount(), live_); }
  // Taken when the fixture is constructed, before the test body creates a buffer. Comparing
  // against it, and not against zero, tolerates buffers that were already alive.
  int64_t live_ = buf::LiveCount();
};

// The tests also use key_size as the salt length, which holds for the types listed in kAead.
struct CipherCase {
  int32_t type;
  int key_size;
};
const std::vector<CipherCase> kAead = {{0, 16}, {1, 32}, {2, 32}};

TEST_F(ProtocolTest, FirstChunkIsTheAddressHeaderSealedAsOpenSslSeals) {
  for (const CipherCase& c : kAead) {
    auto account = Account(c.type);
    auto sink = std::make_shared<Capture>();
    auto w =
        RunCo(WriteTCPRequest(Request(account, net::Address::Domain("example.com"), 443), sink));
    ASSERT_TRUE(w) << w.error().Message();
    // A domain header: type 3, length 11, the eleven letters of the name, then port 443 as 0x01
    // 0xBB, 15 bytes in all.
    const Bytes header = {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xBB};
    const size_t salt_len = size_t(c.key_size);
    // The 18 is the sealed length, two bytes and a 16-byte tag; the last 16 is the payload's tag.
    // For type 0 the sum is 16 + 18 + 15 + 16 = 65 bytes.
    ASSERT_EQ(sink->bytes.size(), salt_len + 18 + header.size() + 16) << c.type;
    // With the salt the client chose, the whole first chunk is computed apart and compared.
    const Bytes salt(sink->bytes.begin(), sink->bytes.begin() + long(salt_len));
    const Bytes master = testing::MasterKey("golden password", c.key_size);
    const Bytes sub = testing::Subkey(master, salt);
    Bytes want = salt;
    // Length and body are sealed separately with consecutive nonces, 0 and 1. The length is
    // big-endian, here 0 and 15.
    const Bytes len = testing::Seal(c.type, sub, 0, {0, uint8_t(header.size())});
    const Bytes body = testing::Seal(c.type, sub, 1, header);
    want.insert(want.end(), len.begin(), len.end());
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(sink->bytes, want) << c.type;
  }
}

// Our own cut: chunks of whole buffers (sealed where they lie) as large as the format lets a chunk
// be (0x3FFF payload bytes), also when that is larger than one pooled buffer. The data comes in
// full pooled buffers of 8132 bytes, two of which make one chunk.
TEST_F(ProtocolTest, LongWritesAreCutIntoFullChunks) {
  struct Case {
    int32_t size;
    std::vector<size_t> chunks;
  };
  for (const CipherCase& cc : kAead) {
    // Cuts fall between pooled buffers, not inside them. Two buffers give 16264 bytes and a third
    // full one would pass 16383, so 40000 becomes twice 16264 and 7472. The size 0x3FFF is two
    // buffers and 119 bytes, which just fits one chunk; with a single byte more, the third buffer
    // of 120 bytes has to go into a chunk of its own.
    for (const Case& c : std::vector<Case>{{40000, {16264, 16264, 7472}},
                                           {20000, {16264, 3736}},
                                           {0x3FFF, {0x3FFF}},
                                           {0x4000, {16264, 120}},
                                           {8098, {8098}},
                                           {1, {1}}}) {
      auto account = Account(cc.type);
      auto sink = std::make_shared<Capture>();
      auto w = RunCo(WriteTCPRequest(Request(account, net::Address::IPv4({1, 2, 3, 4}), 80), sink));
      ASSERT_TRUE(w);
      Bytes data(size_t(c.size));
      // The value changes from byte to byte and repeats only after 256, so swapped or shifted
      // pieces show up in the comparison of the joined data.
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31);
      Error e = RunCo((*w)->WriteMultiBuffer(buf::MergeBytes(buf::MultiBuffer(), Span(data))));
      ASSERT_FALSE(e);
      bool ok = false;
      auto chunks = testing::OpenChunks(cc.type, testing::MasterKey("golden password", cc.key_size),
                                        sink->bytes, ok);
      ASSERT_TRUE(ok);
      // One more than the payload chunks, as the address header comes first in a chunk of its own.
      ASSERT_EQ(chunks.size(), c.chunks.size() + 1) << c.size;
      EXPECT_EQ(chunks[0], Header({1, 1, 2, 3, 4, 0, 80}));
      Bytes joined;
      for (size_t i = 0; i < c.chunks.size(); ++i) {
        EXPECT_EQ(chunks[i + 1].size(), c.chunks[i]) << c.size << " chunk " << i;
        joined.insert(joined.end(), chunks[i + 1].begin(), chunks[i + 1].end());
      }
      EXPECT_EQ(joined, data);
    }
  }
}

// The byte form of the encrypting stream: the same wire, chunks up to the format's limit too.
TEST_F(ProtocolTest, ByteWriterSealsFullChunks) {
  for (const CipherCase& cc : kAead) {
    auto account = Account(cc.type);
    const Bytes salt(size_t(cc.key_size), 0x5A);
    auto sink = std::make_shared<buf::testing::TextWriter>();
    // This form is given the salt but does not write it to the sink, which is why the test puts it
    // in front of the wire bytes before opening them.
    auto w = account->GetCipher().NewEncryptionWriterIO(account->KeyBytes(), Span(salt), sink);
    ASSERT_TRUE(w) << w.error().Message();
    Bytes data(40000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    auto n = RunCo((*w)->Write(Span(data)));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, data.size());
    Bytes wire = salt;
    wire.insert(wire.end(), sink->text.begin(), sink->text.end());
    bool ok = false;
    auto chunks =
        testing::OpenChunks(cc.type, testing::MasterKey("golden password", cc.key_size), wire, ok);
    ASSERT_TRUE(ok) << cc.type;
    std::vector<size_t> lengths;
    Bytes joined;
    for (const Bytes& c : chunks) {
      lengths.push_back(c.size());
      joined.insert(joined.end(), c.begin(), c.end());
    }
    // A contiguous span can be cut at any byte, so the chunks reach the full limit: 2 * 16383 +
    // 7234 = 40000. The buffer-based writer above stops at 16264 for the same amount of data.
    EXPECT_EQ(lengths, (std::vector<size_t>{0x3FFF, 0x3FFF, 7234})) << cc.type;
    EXPECT_EQ(joined, data) << cc.type;
  }
}

// Type 3 has no salt, no length field and no tag, so the output is the seven header bytes followed
// directly by the payload, for the stream and for the datagram alike.
TEST_F(ProtocolTest, NoneSendsTheAddressHeaderInTheClear) {
  auto account = Account(3);
  auto sink = std::make_shared<Capture>();
  auto w = RunCo(WriteTCPRequest(Request(account, net::Address::IPv4({10, 0, 0, 1}), 53), sink));
  ASSERT_TRUE(w);
  ASSERT_FALSE(RunCo((*w)->WriteMultiBuffer(testutil::MbOf({"hi"}))));
  EXPECT_EQ(sink->bytes, Header({1, 10, 0, 0, 1, 0, 53, 'h', 'i'}));

  auto packet = EncodeUDPPacket(Request(account, net::Address::IPv4({10, 0, 0, 1}), 53),
                                std::as_bytes(std::span("ab", 2)));
  ASSERT_TRUE(packet);
  // The length of 9 is passed because the text contains zero bytes. The literal is split because
  // the letters a and b are hex digits and would otherwise be read as part of the \x35 escape.
  EXPECT_EQ(testutil::Text(*packet), std::string("\x01\x0a\x00\x00\x01\x00\x35"
                                                 "ab",
                                                 9));
}

Bytes ServerStream(int32_t type, int key_size, const Bytes& salt,
                   const std::vector<Bytes>& payloads) {
  return testing::SealStream(type, testing::MasterKey("golden password", key_size), salt, payloads);
}

TEST_F(ProtocolTest, ResponseOpensChunksOfAnyLegalSize) {
  for (const CipherCase& c : kAead) {
    const Bytes salt(size_t(c.key_size), 0x42);
    // The server may send chunks larger than ours (up to 0x3FFF bytes).
    std::vector<Bytes> payloads = {Bytes(5, 'a'), Bytes(0x3FFF, 'b'), Bytes(9000, 'c')};
    // No own salt is passed, so the echo comparison cannot match and the decrypting stream is
    // returned once the salt has been read.
    auto r = RunCo(ReadTCPResponse(Account(c.type),
                                   ReaderOf(ServerStream(c.type, c.key_size, salt, payloads))));
    ASSERT_TRUE(r) << r.error().Message();
    Bytes got;
    // Reads until the end and compares the joined bytes, so the test does not depend on how the
    // reader divides chunks among its results. A stream that stops between chunks must end with a
    // plain Eof, not with an unexpected one.
    for (;;) {
      auto mb = RunCo((*r)->ReadMultiBuffer());
      if (!mb) {
        EXPECT_TRUE(errors::Is(mb.error(), errors::Eof())) << mb.error().Message();
        break;
      }
      for (const buf::Buffer& b : *mb) {
        auto s = b.Bytes();
        got.insert(got.end(), reinterpret_cast<const uint8_t*>(s.data()),
                   reinterpret_cast<const uint8_t*>(s.data()) + s.size());
      }
    }
    Bytes want;
    for (const Bytes& p : payloads) want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(got, want) << c.type;
  }
}

TEST_F(ProtocolTest, TamperedOrCutResponsePassesNoPlaintext) {
  const CipherCase c = kAead[0];
  const Bytes salt(16, 7);
  struct Case {
    std::string name;
    std::function<void(Bytes&)> edit;
    std::string want;      // part of the error text
    // The default payload fits a single pooled buffer; the cases that set 0x3FFF exercise a chunk
    // that does not.
    size_t payload = 100;  // larger than a pooled buffer: opened into several
  };
  // Offsets follow the layout of salt 16, sealed length 18, then payload from byte 34. So 16 + 17
  // is the last byte of the length's tag, and 16 + 18 + 3 is the fourth payload byte. Removing 20
  // bytes takes the whole tag and four bytes of payload, and keeping 16 + 9 bytes stops halfway
  // through the sealed length. Offset 9000 lies beyond the first 8132 payload bytes, so the damage
  // is not in the part that would be filled first.
  for (const Case& k : std::vector<Case>{
           {"length tag", [](Bytes& b) { b[16 + 17] ^= 1; }, "message authentication failed"},
           {"payload", [](Bytes& b) { b[16 + 18 + 3] ^= 1; }, "message authentication failed"},
           {"payload tag", [](Bytes& b) { b.back() ^= 0x80; }, "message authentication failed"},
           {"cut in payload", [](Bytes& b) { b.resize(b.size() - 20); }, "unexpected EOF"},
           {"cut in length", [](Bytes& b) { b.resize(16 + 9); }, "unexpected EOF"},
           {"large payload", [](Bytes& b) { b[16 + 18 + 9000] ^= 1; },
            "message authentication failed", 0x3FFF},
           {"large payload tag", [](Bytes& b) { b.back() ^= 0x80; },
            "message authentication failed", 0x3FFF},
           {"cut in large payload", [](Bytes& b) { b.resize(b.size() - 20); }, "unexpected EOF",
            0x3FFF},
       }) {
    Bytes bytes = ServerStream(c.type, c.key_size, salt, {Bytes(k.payload, 'x')});
    k.edit(bytes);
    auto r = RunCo(ReadTCPResponse(Account(c.type), ReaderOf(bytes)));
    // Opening the response succeeds in all these cases, since only the salt is read at this point;
    // the damage is found by the first read of the stream.
    ASSERT_TRUE(r) << k.name;
    auto mb = RunCo((*r)->ReadMultiBuffer());
    // The read must return an error in place of data, even when the damage is only in the tag at
    // the end of a large chunk.
    ASSERT_FALSE(mb) << k.name << " passed " << mb->Len() << " bytes";
    EXPECT_NE(mb.error().Message().find(k.want), std::string::npos)
        << k.name << ": " << mb.error().Message();
  }
}

TEST_F(ProtocolTest, ShortSaltFailsToReadIV) {
  // Type 1 needs a 32-byte salt and the stream ends after 20.
  auto r = RunCo(ReadTCPResponse(Account(1), ReaderOf(Bytes(20, 1))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to read IV", 0), 0u) << r.error().Message();
}

TEST_F(ProtocolTest, ReplayedServerSaltIsRefusedAfterDraining) {
  auto account = Account(0, true);
  const Bytes salt(16, 9);
  const Bytes stream = ServerStream(0, 16, salt, {Bytes(10, 'x')});
  {
    // The first use enters the salt into the account's filter, so the second call with the same
    // account is the one refused.
    auto first = RunCo(ReadTCPResponse(account, ReaderOf(stream)));
    ASSERT_TRUE(first);
  }
  // Enough behind the salt for any drain size.
  Bytes long_stream = stream;
  // The largest drain size is 54 + 3265 + 63 = 3382 bytes, so 4000 more keep the drain from
  // running into the end of the stream.
  long_stream.resize(stream.size() + 4000, 0);
  auto reader = ReaderOf(long_stream);
  auto second = RunCo(ReadTCPResponse(account, reader));
  ASSERT_FALSE(second);
  const std::string text = second.error().Message();
  EXPECT_NE(text.find("drained connection"), std::string::npos) << text;
  EXPECT_NE(text.find("failed iv check"), std::string::npos) << text;
  EXPECT_NE(text.find("IV is not unique"), std::string::npos) << text;
  // The drain read exactly its size: between 54 and 54 + 3265 + 63 bytes in all.
  const int64_t consumed = int64_t(long_stream.size()) - reader->BufferedBytes();
  const Drainer d(DrainerSeed(account->KeyBytes()));
  EXPECT_GE(consumed, 54);
  EXPECT_LE(consumed, 54 + 3265 + 63);
  // This Drainer shares the seed, and so the base, with the one inside ReadTCPResponse, but each
  // draws its own addition of 0 to 63. The two sizes can therefore differ by up to 63 either way.
  EXPECT_GE(consumed, d.DrainSize() - 63);
  EXPECT_LE(consumed, d.DrainSize() + 63);

  // A connection that ends right behind the salt, before any drain size.
  auto third = RunCo(ReadTCPResponse(account, ReaderOf(salt)));
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().Message().find("unable to drain connection"), std::string::npos);
}

TEST_F(ProtocolTest, ServerEchoingOurOwnSaltIsRefused) {
  auto account = Account(2, true);
  auto sink = std::make_shared<Capture>();
  // This overload makes the salt itself and enters it into the account's filter. The response call
  // below is not told the salt, so the refusal rests on that filter.
  auto w = RunCo(WriteTCPRequest(Request(account, net::Address::IPv4({1, 1, 1, 1}), 1), sink));
  ASSERT_TRUE(w);
  // The first 32 bytes of the capture are the salt of type 2; the zeros added after it are there
  // to be drained.
  Bytes echoed(sink->bytes.begin(), sink->bytes.begin() + 32);
  echoed.resize(32 + 4000, 0);
  auto r = RunCo(ReadTCPResponse(account, ReaderOf(echoed)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("failed iv check"), std::string::npos);
}

TEST_F(ProtocolTest, OwnSaltComingBackFailsWithoutTheIvCheckToo) {
  // With the check off, only the comparison with the salt handed to ReadTCPResponse can refuse the
  // echo.
  for (const bool iv_check : {false, true}) {
    SCOPED_TRACE(iv_check ? "iv check on" : "iv check off");
    auto account = Account(0, iv_check);
    auto salt = NewRequestSalt(*account);
    ASSERT_TRUE(salt);
    ASSERT_EQ(salt->size(), 16u);
    auto sink = std::make_shared<Capture>();
    // The salt is made first and passed in, so that the test holds the very bytes to hand to
    // ReadTCPResponse afterwards.
    auto w =
        RunCo(WriteTCPRequest(Request(account, net::Address::IPv4({1, 1, 1, 1}), 1), sink, *salt));
    ASSERT_TRUE(w);
    // The whole request reflected, then enough for any drain size.
    Bytes echoed = sink->bytes;
    ASSERT_TRUE(
        std::equal(salt->begin(), salt->end(), reinterpret_cast<const std::byte*>(echoed.data())));
    echoed.resize(echoed.size() + 4000, 0);
    auto r = RunCo(ReadTCPResponse(account, ReaderOf(echoed), *salt));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("failed iv check"), std::string::npos)
        << r.error().Message();
    // Another connection's salt is no echo.
    auto other = NewRequestSalt(*account);
    ASSERT_TRUE(other);
    const Bytes reply = ServerStream(0, 16, Bytes(16, 7), {Bytes(3, 'x')});
    // The reply's salt of sevens matches neither the salt passed in nor one this account has met
    // before, so it is accepted in both rounds of the loop.
    EXPECT_TRUE(RunCo(ReadTCPResponse(account, ReaderOf(reply), *other)));
  }
}

TEST_F(ProtocolTest, UdpRoundTripAndAddressTypes) {
  struct Case {
    net::Address address;
    uint16_t port;
  };
  for (const CipherCase& c : kAead) {
    for (const Case& k : std::vector<Case>{
             {net::Address::IPv4({127, 0, 0, 1}), 53},
             {net::Address::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
              5353},
             {net::Address::Domain("dns.example"), 853}}) {
      auto account = Account(c.type);
      protocol::RequestHeader req = Request(account, k.address, k.port);
      req.command = protocol::RequestCommand::UDP;
      auto packet = EncodeUDPPacket(req, std::as_bytes(std::span("query", 5)));
      ASSERT_TRUE(packet);
      // Decoding happens in place: afterwards the packet's buffer holds only the payload, which
      // the last comparison relies on.
      auto back = DecodeUDPPacket(account, *packet);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(back->address, k.address);
      EXPECT_EQ(back->port.Value(), k.port);
      EXPECT_EQ(back->command, protocol::RequestCommand::UDP);
      EXPECT_EQ(testutil::Text(*packet), "query");
    }
  }
}

TEST_F(ProtocolTest, UdpDatagramSealedAsOpenSslSeals) {
  for (const CipherCase& c : kAead) {
    auto account = Account(c.type);
    protocol::RequestHeader req = Request(account, net::Address::IPv4({9, 9, 9, 9}), 53);
    auto packet = EncodeUDPPacket(req, std::as_bytes(std::span("xyz", 3)));
    ASSERT_TRUE(packet);
    auto s = packet->Bytes();
    const Bytes wire(reinterpret_cast<const uint8_t*>(s.data()),
                     reinterpret_cast<const uint8_t*>(s.data()) + s.size());
    const Bytes salt(wire.begin(), wire.begin() + c.key_size);
    const Bytes sub = testing::Subkey(testing::MasterKey("golden password", c.key_size), salt);
    Bytes want = salt;
    // A datagram is sealed in one piece with nonce 0 and has no length field, so header and
    // payload appear together in a single plaintext.
    const Bytes body = testing::Seal(c.type, sub, 0, {1, 9, 9, 9, 9, 0, 53, 'x', 'y', 'z'});
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(wire, want) << c.type;
  }
}

TEST_F(ProtocolTest, BadDatagramsAreRefused) {
  auto account = Account(1);
  const Bytes salt(32, 3);
  const Bytes sub = testing::Subkey(testing::MasterKey("golden password", 32), salt);
  // Seals an arbitrary plaintext correctly, so the address cases get past decryption and fail, or
  // succeed, in the parsing of the header.
  auto datagram = [&](const Bytes& plain) {
    Bytes out = salt;
    const Bytes body = testing::Seal(1, sub, 0, plain);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  struct Case {
    std::string name;
    Bytes wire;
    std::string want;  // the start of the error, or empty for success
  };
  Bytes tampered = datagram({1, 1, 2, 3, 4, 0, 53, 'p'});
  // The salt takes bytes 0 to 31 and the eight sealed bytes 32 to 39, so byte 40 is the first of
  // the tag.
  tampered[40] ^= 1;
  // The 40-byte case leaves eight bytes after the salt, less than a 16-byte tag. The cut address
  // says IPv4 but carries two of its four bytes. In the last case the type byte 0x21 is masked
  // with 0x0F to 1 and read as IPv4.
  for (const Case& c : std::vector<Case>{
           {"exactly the salt", Bytes(32, 1), "insufficient data: 32"},
           {"empty", Bytes(), "insufficient data: 0"},
           {"shorter than a tag", Bytes(40, 1), "failed to decrypt UDP payload"},
           {"tampered", tampered, "failed to decrypt UDP payload"},
           {"unknown type", datagram({9, 1, 2, 3, 4, 0, 53}), "failed to parse address"},
           {"cut address", datagram({1, 1, 2}), "failed to parse address"},
           {"flags in the type byte", datagram({0x21, 1, 2, 3, 4, 0, 53, 'p'}), ""},
       }) {
    buf::Buffer b = buf::Buffer::New();
    b.Write(Span(c.wire));
    auto r = DecodeUDPPacket(account, b);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->address, net::Address::IPv4({1, 2, 3, 4})) << c.name;
      EXPECT_EQ(testutil::Text(b), "p") << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Searching backwards from position 0 matches only at the start, so the expected text has to
    // be the outermost part of the error.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Message();
  }
}

TEST_F(ProtocolTest, OversizedDatagramIsRefusedNotCut) {
  auto account = Account(0);
  protocol::RequestHeader req = Request(account, net::Address::IPv4({1, 2, 3, 4}), 53);
  // Salt 16 + header 7 + tag 16: 8093 payload bytes fill the buffer exactly.
  EXPECT_TRUE(EncodeUDPPacket(req, Span(Bytes(8093, 1))));
  // One byte more makes 16 + 7 + 8094 + 16 = 8133, over the 8132 a buffer holds.
  EXPECT_FALSE(EncodeUDPPacket(req, Span(Bytes(8094, 1))));
}

TEST_F(ProtocolTest, DomainLongerThanALengthByteIsRefused) {
  auto account = Account(0);
  auto sink = std::make_shared<Capture>();
  // The length byte of a domain header reaches 255, so a name of 256 letters cannot be written.
  // The address is encoded after the salt has gone out, so this failure comes from the header step
  // and not from the salt.
  auto w = RunCo(
      WriteTCPRequest(Request(account, net::Address::Domain(std::string(256, 'a')), 1), sink));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message().rfind("failed to write address", 0), 0u);
}

}  // namespace
}  // namespace quarl::shadowsocks
