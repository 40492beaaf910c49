#include "common/protocol/quic/quic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytespool/bytespool.h"
#include "common/protocol/protocol.h"
#include "common/protocol/quic/test_packets.h"
#include "common/protocol/tls/tls.h"

namespace quarl::quicsniff {
namespace {

using testing::AsBytes;
using testing::Bytes;
using testing::ClientHello;
using testing::Concat;
using testing::CryptoFrame;
using testing::FromHex;
using testing::PacketOptions;
using testing::SealInitial;

// Every pooled block the sniffer takes must be back when it answers, whatever the answer.
class SniffQUICTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_live_ = bytespool::GetStats().live; }
  void TearDown() override { EXPECT_EQ(bytespool::GetStats().live, pool_live_); }

  // Sniffs and checks that the caller's bytes came through untouched.
  static Result<SniffHeader> Sniff(const Bytes& data) {
    Bytes before = data;
    auto r = SniffQUIC(AsBytes(data));
    EXPECT_EQ(data, before) << "the sniffer changed its input";
    return r;
  }

  static void ExpectDomain(const Result<SniffHeader>& r, const std::string& domain) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Protocol(), "quic");
    EXPECT_EQ(r->Domain(), domain);
  }

  int64_t pool_live_ = 0;
};

TEST(HkdfExpandLabelTest, DerivesTheClientKeysOfRfc9001) {
  // RFC 9001, Appendix A.1.
  testing::Keys k = testing::ClientKeys(testing::kV1, testing::kRfcDcid);
  EXPECT_EQ(k.key, FromHex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(k.iv, FromHex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(k.hp, FromHex("9f50449e04a0e810283a1e9933adedd2"));

  Bytes initial = FromHex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44");
  Bytes client(32);
  ASSERT_FALSE(HkdfExpandLabel(EVP_sha256(), AsBytes(initial), {}, "client in",
                               std::as_writable_bytes(std::span(client))));
  EXPECT_EQ(client, FromHex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
}

TEST_F(SniffQUICTest, ReadsTheNameOfTheRfcInitial) {
  ASSERT_EQ(testing::kRfcInitial.size(), 1200u);
  ExpectDomain(Sniff(testing::kRfcInitial), "example.com");
}

TEST_F(SniffQUICTest, TestEncoderReproducesTheRfcInitial) {
  // Ties the packets the other tests build to the RFC's: same keys, same protection.
  EXPECT_EQ(SealInitial(testing::kRfcCryptoFrame, {.pad_to = 1200}), testing::kRfcInitial);
}

TEST_F(SniffQUICTest, ReadsDraft29) {
  Bytes hello = ClientHello("draft.example", 40);
  ExpectDomain(Sniff(SealInitial(CryptoFrame(0, hello), {.version = testing::kDraft29})),
               "draft.example");
}

TEST_F(SniffQUICTest, ClientHelloSplitOverTwoDatagrams) {
  Bytes hello = ClientHello("split.example.org", 1600);
  std::span<const uint8_t> h(hello);
  Bytes d1 = SealInitial(CryptoFrame(0, h.first(1000)), {.pn = 0, .pad_to = 1200});
  Bytes d2 = SealInitial(CryptoFrame(1000, h.subspan(1000)), {.pn = 1, .pad_to = 1200});

  auto first = Sniff(d1);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), protocol::ErrProtoNeedMoreData());
  ExpectDomain(Sniff(Concat({d1, d2})), "split.example.org");
}

TEST_F(SniffQUICTest, CryptoFramesOutOfOrder) {
  Bytes hello = ClientHello("order.example", 900);
  std::span<const uint8_t> h(hello);
  Bytes a = CryptoFrame(0, h.first(300));
  Bytes b = CryptoFrame(300, h.subspan(300, 300));
  Bytes c = CryptoFrame(600, h.subspan(600));
  struct Case {
    const char* name;
    Bytes datagrams;
  };
  std::vector<Case> cases = {
      {"within one packet", SealInitial(Concat({c, a, b}))},
      {"across packets", Concat({SealInitial(Concat({c, b}), {.pn = 1}), SealInitial(a)})},
      {"across packets, name first",
       Concat({SealInitial(c), SealInitial(a, {.pn = 1}), SealInitial(b, {.pn = 2})})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpectDomain(Sniff(tc.datagrams), "order.example");
  }
}

TEST_F(SniffQUICTest, SkipsAHandshakePacketByItsLength) {
  Bytes hello = ClientHello("after.handshake", 10);
  ExpectDomain(Sniff(Concat({testing::OtherLongPacket(2, 70), SealInitial(CryptoFrame(0, hello))})),
               "after.handshake");
}

TEST_F(SniffQUICTest, AcceptsTheFramesAnInitialMayCarry) {
  Bytes hello = ClientHello("frames.example", 10);
  Bytes frames = Concat({
      {0x01},                                            // PING
      {0x02, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00},        // ACK, one extra range
      {0x03, 0x05, 0x00, 0x00, 0x00, 0x07, 0x08, 0x09},  // ACK with ECN counts
      {0x1c, 0x00, 0x06, 0x03, 'a', 'b', 'c'},           // CONNECTION_CLOSE
      {0x00, 0x00},                                      // PADDING
      {0x40, 0x00},                                      // PADDING, its type in two bytes
      CryptoFrame(0, hello),
  });
  ExpectDomain(Sniff(SealInitial(frames)), "frames.example");
}

TEST_F(SniffQUICTest, Answers) {
  Bytes hello = ClientHello("x.example", 10);
  Bytes good = SealInitial(CryptoFrame(0, hello));
  Bytes tampered = good;
  tampered.back() ^= 0x01;
  Bytes version2 = good;
  version2[1] = 0x6b, version2[2] = 0x33, version2[3] = 0x43, version2[4] = 0xcf;
  Bytes long_length = good;
  // The 2-byte length sits behind first byte, version, DCID (1 + 8) and SCID and token lengths.
  long_length[16] = 0x7f, long_length[17] = 0xff;
  Bytes tiny_length = good;
  tiny_length[16] = 0x40, tiny_length[17] = 0x03;
  Bytes big_token;
  big_token = Concat({Bytes(good.begin(), good.begin() + 15),
                      {0x80, 0x10, 0x00, 0x00},
                      Bytes(good.begin() + 16, good.end())});
  // A 19-byte packet after the header: the sample would end one byte past the packet.
  Bytes short_sample = Concat({Bytes(good.begin(), good.begin() + 16), {0x13}, Bytes(19, 0x00)});

  struct Case {
    const char* name;
    Bytes data;
    Error want;
  };
  std::vector<Case> cases = {
      {"empty", {}, protocol::ErrNoClue()},
      {"short header", {0x40, 0x01, 0x02}, ErrNotInitialPacket()},
      {"no fixed bit", {0x80, 0, 0, 0, 1}, ErrNotInitialPacket()},
      {"version cut short", {0xc0, 0, 0, 0}, ErrNotQuic()},
      {"version 2", version2, ErrNotQuic()},
      {"unknown version", {0xc0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0x44}, ErrNotQuic()},
      {"no DCID length", {0xc0, 0, 0, 0, 1}, ErrNotQuic()},
      {"DCID past the data", {0xc0, 0, 0, 0, 1, 8, 1, 2}, ErrNotQuic()},
      {"no SCID length", {0xc0, 0, 0, 0, 1, 1, 9}, ErrNotQuic()},
      {"SCID past the data", {0xc0, 0, 0, 0, 1, 0, 4, 1}, ErrNotQuic()},
      {"no token length", {0xc0, 0, 0, 0, 1, 0, 0}, ErrNotQuic()},
      {"token past the data", {0xc0, 0, 0, 0, 1, 0, 0, 0x05, 1, 2}, ErrNotQuic()},
      {"token length beyond the packet", big_token, ErrNotQuic()},
      {"no packet length", {0xc0, 0, 0, 0, 1, 0, 0, 0}, ErrNotQuic()},
      {"packet length below 4", tiny_length, ErrNotQuic()},
      {"packet length past the data", long_length, protocol::ErrNoClue()},
      {"other packet past the data", {0xe0, 0, 0, 0, 1, 0, 0, 0x10, 1, 2}, protocol::ErrNoClue()},
      {"packet shorter than the sample", short_sample, ErrNotQuic()},
      {"tampered tag", tampered, ErrDecryption()},
      {"STREAM frame", SealInitial(Concat({{0x08, 0x00, 0x01, 'x'}})), ErrNotInitialPacket()},
      {"ACK and PADDING only", SealInitial({0x02, 0x00, 0x00, 0x00, 0x00}, {.pad_to = 1200}),
       protocol::ErrProtoNeedMoreData()},
      {"CRYPTO length past the payload", SealInitial({0x06, 0x00, 0x40, 0x50, 1, 2, 3}),
       ErrUnexpectedEof()},
      {"CRYPTO offset unreadable", SealInitial({0x00, 0x06, 0x80}), ErrUnexpectedEof()},
      {"ACK cut short", SealInitial({0x02, 0x00, 0x00, 0x05, 0x00, 0x01}), ErrUnexpectedEof()},
      {"CONNECTION_CLOSE reason past the payload", SealInitial({0x1c, 0x00, 0x00, 0x09, 'a'}),
       ErrUnexpectedEof()},
      {"CRYPTO beyond the reassembly area", SealInitial(CryptoFrame(32760, Bytes(9, 1))),
       ErrShortBuffer()},
      {"CRYPTO at a huge offset", SealInitial(CryptoFrame(uint64_t(1) << 61, Bytes(1, 1))),
       ErrShortBuffer()},
      {"good packet then garbage", Concat({SealInitial({0x01}), {0x40, 0x00}}),
       ErrNotInitialPacket()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Sniff(tc.data);
    ASSERT_FALSE(r.has_value()) << r->Domain();
    EXPECT_EQ(r.error(), tc.want) << r.error().Message();
  }
}

TEST_F(SniffQUICTest, CryptoEndingAtTheLastByteOfTheAreaFits) {
  // 32768 is the area's length: data up to it is taken, not refused.
  auto r = Sniff(SealInitial(CryptoFrame(32768 - 8, Bytes(8, 1))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), protocol::ErrProtoNeedMoreData());
}

TEST_F(SniffQUICTest, ClientHelloErrorsMoveOnToTheNextPacket) {
  // The first packet holds a name cut short by missing bytes; the second fills them.
  Bytes hello = ClientHello("gap.example", 20);
  std::span<const uint8_t> h(hello);
  size_t cut = hello.size() - 4;
  Bytes first =
      SealInitial(Concat({CryptoFrame(0, h.first(cut)), CryptoFrame(cut + 2, h.subspan(cut + 2))}));
  Bytes second = SealInitial(CryptoFrame(cut, h.subspan(cut, 2)), {.pn = 3});
  auto r = Sniff(first);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), protocol::ErrProtoNeedMoreData());
  ExpectDomain(Sniff(Concat({first, second})), "gap.example");
}

}  // namespace
}  // namespace quarl::quicsniff
