#include "proxy/trojan/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/testutil/buffers.h"

namespace quarl::trojan {
namespace {

namespace asio = boost::asio;
using testutil::TextOfHex;

// The hex key of "password", from sha224sum(1).
constexpr char kPasswordKeyHex[] = "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01";

class FixedUser final : public i::User {
 public:
  explicit FixedUser(std::string secret) : secret_(std::move(secret)) {}
  std::string Uid() const override { return {}; }
  std::string Secret() const override { return secret_; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return nullptr; }

 private:
  std::string secret_;
};

std::shared_ptr<const MemoryAccount> PasswordAccount() {
  return NewMemoryAccount(std::make_shared<FixedUser>("password"));
}

// A writer that keeps every write as one text, or fails while `fail` is set.
class RecordingWriter final : public buf::Writer {
 public:
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    std::string text = testutil::Text(mb);
    mb.Release();
    if (fail) co_return errors::New("broken pipe");
    writes.push_back(std::move(text));
    co_return Error();
  }
  std::vector<std::string> writes;
  bool fail = false;
};

net::Destination V4(uint16_t port, net::Network n = net::Network::TCP) {
  return {net::Address::IPv4({192, 0, 2, 1}), net::Port(port), n};
}
net::Destination V6(uint16_t port) {
  return {net::Address::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
          net::Port(port), net::Network::TCP};
}
net::Destination Name(std::string name, uint16_t port, net::Network n = net::Network::TCP) {
  return {net::Address::Domain(std::move(name)), net::Port(port), n};
}

class TrojanProtocolTest : public testutil::LeakCheck {
 protected:
  testutil::IoThread io_;
};

// The wire bytes of the account key, the request header and the UDP packet, one row each.
TEST_F(TrojanProtocolTest, WireVectors) {
  const std::string key = kPasswordKeyHex;
  struct Vector {
    std::string name;
    net::Destination dst;
    bool vision;
    std::string payload;  // empty: the request header; else one packet of this payload
    size_t want_len;
    std::string want_hex;
  };
  const std::vector<Vector> vectors = {
      {"header IPv4", V4(443), false, "", 68, "0d0a 01 01 c0000201 01bb 0d0a"},
      {"header IPv6", V6(80), false, "", 80,
       "0d0a 01 04 20010db8000000000000000000000001 0050 0d0a"},
      {"header name", Name("example.com", 8443), false, "", 65 + 11,
       "0d0a 01 03 0b 6578616d706c652e636f6d 20fb 0d0a"},
      {"header UDP target", V4(53, net::Network::UDP), false, "", 68,
       "0d0a 03 01 c0000201 0035 0d0a"},
      {"header with vision", V4(443), true, "", 68, "0d0a 01 01 c0000201 01bb 0000"},
      {"packet IPv4, 10 bytes", V4(53, net::Network::UDP), false, "0123456789", 21,
       "01 c0000201 0035 000a 0d0a 30313233343536373839"},
      {"packet name", Name("a.b", 7), false, "x", 4 + 3 + 4 + 1, "03 03 612e62 0007 0001 0d0a 78"},
      {"packet IPv6", V6(80), false, "yz", 19 + 4 + 2,
       "04 20010db8000000000000000000000001 0050 0002 0d0a 797a"},
  };
  auto account = PasswordAccount();
  ASSERT_EQ(std::string(account->key.begin(), account->key.end()), key);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    auto rec = std::make_shared<RecordingWriter>();
    auto conn_writer = std::make_shared<ConnWriter>(rec, v.dst, account, v.vision);
    if (v.payload.empty()) {
      ASSERT_FALSE(io_.Run(conn_writer->WriteHeader()));
      ASSERT_EQ(rec->writes.size(), 1u);
      EXPECT_EQ(rec->writes[0].size(), v.want_len);
      EXPECT_EQ(HeaderLen(v.dst), int32_t(v.want_len));
      EXPECT_EQ(rec->writes[0], key + TextOfHex(v.want_hex));
      continue;
    }
    PacketWriter packets(conn_writer);
    udp::Packet p;
    p.payload = testutil::BufferOf(v.payload);
    p.target = v.dst;
    ASSERT_FALSE(io_.Run(packets.WritePacket(std::move(p))));
    ASSERT_EQ(rec->writes.size(), 2u) << "header, then the packet in a write of its own";
    EXPECT_EQ(rec->writes[1].size(), v.want_len);
    EXPECT_EQ(rec->writes[1], TextOfHex(v.want_hex));

    // And the reader takes the same bytes back, the address as the source.
    auto reader =
        PacketReader(std::make_shared<buf::MultiBufferContainer>(testutil::MbOf({rec->writes[1]})));
    auto got = io_.Run(reader.ReadPacket());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(testutil::Text(got->payload), v.payload);
    EXPECT_EQ(got->source, (net::Destination{v.dst.address, v.dst.port, net::Network::UDP}));
  }
}

TEST_F(TrojanProtocolTest, KeyIsAlwaysFiftySixLowerCaseHexCharacters) {
  for (std::string_view password : {"", "password", "ÄÖÜ", "a much longer password than usual"}) {
    auto key = HexSha224(password);
    for (char c : key) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  }
  EXPECT_NE(HexSha224(""), HexSha224("password"));
}

TEST_F(TrojanProtocolTest, FailedHeaderWriteIsRetriedByTheNextWrite) {
  auto rec = std::make_shared<RecordingWriter>();
  ConnWriter w(rec, V4(443), PasswordAccount(), false);
  rec->fail = true;
  Error e = io_.Run(w.WriteMultiBuffer(testutil::MbOf({"hello"})));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "failed to write request header");
  EXPECT_FALSE(w.HeaderSent());
  EXPECT_EQ(w.OkayToUnwrapWriter(), buf::Unwrap::kNotYet);
  rec->fail = false;
  ASSERT_FALSE(io_.Run(w.WriteMultiBuffer(testutil::MbOf({"again"}))));
  EXPECT_TRUE(w.HeaderSent());
  ASSERT_EQ(rec->writes.size(), 2u);
  EXPECT_EQ(rec->writes[0].size(), 68u);
  EXPECT_EQ(rec->writes[1], "again");
  // Once out, the header never goes again.
  ASSERT_FALSE(io_.Run(w.WriteHeader()));
  ASSERT_FALSE(io_.Run(w.WriteMultiBuffer(testutil::MbOf({"more"}))));
  EXPECT_EQ(rec->writes.size(), 3u);
}

TEST_F(TrojanProtocolTest, PacketWriterLimits) {
  struct Case {
    std::string name;
    net::Destination dst;
    size_t payload;
    std::string want_error;  // empty: written
    size_t want_len = 0;     // of the packet written
  };
  const std::vector<Case> cases = {
      {"name of 255 bytes", Name(std::string(255, 'a'), 1), 1, "", 1 + 1 + 255 + 2 + 4 + 1},
      {"name of 256 bytes", Name(std::string(256, 'a'), 1), 1,
       "Super long domain is not supported: " + std::string(256, 'a')},
      {"no address", net::Destination{}, 1, "Unknown address type."},
      {"largest payload", V4(9), 65535, "", 7 + 4 + 65535},
      {"one byte too many", V4(9), 65536, "payload too large for a Trojan packet: 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<RecordingWriter>();
    PacketWriter w(std::make_shared<ConnWriter>(rec, V4(1), PasswordAccount(), false));
    const std::vector<std::byte> payload(c.payload, std::byte{'p'});
    auto n = io_.Run(w.WriteTo(payload, c.dst));
    if (c.want_error.empty()) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, c.payload);
      ASSERT_EQ(rec->writes.size(), 2u);
      EXPECT_EQ(rec->writes[1].size(), c.want_len);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), c.want_error);
      EXPECT_TRUE(rec->writes.empty()) << "nothing, not even the header, went out";
    }
  }
}

TEST_F(TrojanProtocolTest, EmptyDatagramsSendNothing) {
  auto rec = std::make_shared<RecordingWriter>();
  PacketWriter w(
      std::make_shared<ConnWriter>(rec, V4(1, net::Network::UDP), PasswordAccount(), false),
      V4(53, net::Network::UDP));
  udp::Packet p;
  p.payload = buf::Buffer::New();
  p.target = V4(53);
  ASSERT_FALSE(io_.Run(w.WritePacket(std::move(p))));
  buf::MultiBuffer mb;
  mb.PushBack(buf::Buffer::New());
  mb.PushBack(testutil::BufferOf("q1"));
  mb.PushBack(buf::Buffer::New());
  mb.PushBack(testutil::BufferOf("q2"));
  ASSERT_FALSE(io_.Run(w.WriteMultiBuffer(std::move(mb))));
  ASSERT_EQ(rec->writes.size(), 3u);
  EXPECT_EQ(rec->writes[1], TextOfHex("01 c0000201 0035 0002 0d0a") + "q1");
  EXPECT_EQ(rec->writes[2], TextOfHex("01 c0000201 0035 0002 0d0a") + "q2");
}

TEST_F(TrojanProtocolTest, ReaderEdgeCases) {
  struct Case {
    std::string name;
    std::string hex;
    std::string want_payload;  // when no error
    std::string want_error;    // first line of the error
  };
  const std::vector<Case> cases = {
      {"empty payload", "01 7f000001 0035 0000 0d0a", "", ""},
      {"any two bytes after the length", "01 7f000001 0035 0001 ffff 41", "A", ""},
      {"name", "03 01 61 0035 0001 0d0a 42", "B", ""},
      {"unknown type", "05 7f000001 0035 0001 0d0a 42", "", "failed to read address and port"},
      {"bad name", "03 02 2f2f 0035 0001 0d0a 42", "", "failed to read address and port"},
      {"cut in address", "01 7f00", "", "failed to read address and port"},
      {"cut in length", "01 7f000001 0035 00", "", "failed to read payload length"},
      {"cut in crlf", "01 7f000001 0035 0001 0d", "", "failed to read crlf"},
      {"cut in payload", "01 7f000001 0035 0004 0d0a 4142", "", "failed to read payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketReader r(std::make_shared<buf::MultiBufferContainer>(testutil::MbOf({TextOfHex(c.hex)})));
    auto mb = io_.Run(r.ReadMultiBuffer());
    if (c.want_error.empty()) {
      ASSERT_TRUE(mb) << mb.error().Message();
      EXPECT_EQ(testutil::Text(*mb), c.want_payload);
      mb->Release();
      continue;
    }
    ASSERT_FALSE(mb);
    const std::string text = mb.error().Message();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.want_error) << text;
    EXPECT_NE(text.find('\n'), std::string::npos) << "the cause is joined: " << text;
  }
}

TEST_F(TrojanProtocolTest, ReaderEndsCleanlyBetweenPackets) {
  PacketReader r(std::make_shared<buf::MultiBufferContainer>(
      testutil::MbOf({TextOfHex("01 7f000001 0035 0001 0d0a 41 01 7f000001 0036 0001 0d0a 42")})));
  auto a = io_.Run(r.ReadPacket());
  auto b = io_.Run(r.ReadPacket());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(testutil::Text(a->payload) + testutil::Text(b->payload), "AB");
  EXPECT_EQ(b->source.port, net::Port(0x36));
  auto end = io_.Run(r.ReadPacket());
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), errors::Eof())) << end.error().Message();
}

}  // namespace
}  // namespace quarl::trojan
