#include "proxy/vless/xudp/xudp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/buf/test_util.h"
#include "common/crypto/primitives/blake3.h"
#include "common/session/session.h"

namespace quarl::xudp {
namespace {

using buf::testing::RecordWriter;
using buf::testing::RunCo;
using buf::testing::TextReader;
using testutil::TextOfHex;

class XudpTest : public testutil::LeakCheck {};

const GlobalID kId = {1, 2, 3, 4, 5, 6, 7, 8};
std::string IdText() { return std::string(reinterpret_cast<const char*>(kId.data()), 8); }

udp::Packet Packet(size_t n, const net::Destination& to) {
  udp::Packet p;
  p.payload = buf::Buffer::NewForMinWritable(int32_t(n));
  std::memset(p.payload.Extend(int32_t(n)).data(), 'd', n);
  p.target = to;
  return p;
}

TEST_F(XudpTest, WrittenFrames) {
  const auto dns = net::UDPDestination(net::ParseAddress("1.2.3.4"), net::Port(53));
  const std::string d30(30, 'd');
  {
    auto rec = std::make_shared<RecordWriter>();
    PacketWriter w(rec, dns, kId);
    ASSERT_FALSE(RunCo(w.WritePacket(Packet(30, dns))));
    ASSERT_FALSE(RunCo(w.WritePacket(Packet(30, dns))));
    ASSERT_EQ(rec->writes.size(), 2u);
    EXPECT_EQ(rec->writes[0], TextOfHex("00 14 00 00 01 01 02 00 35 01 01 02 03 04") + IdText() +
                                  TextOfHex("00 1E") + d30);
    EXPECT_EQ(rec->writes[1], TextOfHex("00 0C 00 00 02 01 02 00 35 01 01 02 03 04 00 1E") + d30);
  }
  {
    // The buffer form names the session's destination and carries no id.
    auto rec = std::make_shared<RecordWriter>();
    PacketWriter w(rec, dns, kId);
    buf::MultiBuffer mb;
    mb.PushBack(testutil::BufferOf(d30));
    mb.PushBack(buf::Buffer::New());  // empty: skipped
    mb.PushBack(testutil::BufferOf("xy"));
    ASSERT_FALSE(RunCo(w.WriteMultiBuffer(std::move(mb))));
    ASSERT_EQ(rec->writes.size(), 1u);
    EXPECT_EQ(rec->writes[0], TextOfHex("00 0C 00 00 01 01 02 00 35 01 01 02 03 04 00 1E") + d30 +
                                  TextOfHex("00 0C 00 00 02 01 02 00 35 01 01 02 03 04 00 02") +
                                  "xy");
  }
  {
    // 7467 bytes are dropped without an error; 7466 go out; empty ones are dropped.
    auto rec = std::make_shared<RecordWriter>();
    PacketWriter w(rec, dns, kId);
    EXPECT_FALSE(RunCo(w.WritePacket(Packet(7467, dns))));
    EXPECT_FALSE(RunCo(w.WritePacket(Packet(0, dns))));
    EXPECT_TRUE(rec->writes.empty());
    EXPECT_FALSE(RunCo(w.WritePacket(Packet(7466, dns))));
    ASSERT_EQ(rec->writes.size(), 1u);
    EXPECT_EQ(rec->writes[0].size(), 22u + 2 + 7466);
  }
}

TEST_F(XudpTest, ReadFrames) {
  const std::string keep_a = TextOfHex("00 0C 00 00 02 01 02 00 35 01 01 02 03 04 00 03") + "abc";
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;    // payload, empty when the read fails
    std::string err;     // ReadPacket's failure
    bool mb_ok = false;  // ReadMultiBuffer succeeds where ReadPacket does not
  };
  const std::vector<Case> cases = {
      {"keep with address", keep_a, "abc", ""},
      {"keep-alive with data is skipped",
       TextOfHex("00 04 00 00 04 01 00 0A") + std::string(10, 'z') + keep_a, "abc", ""},
      {"keep without data is skipped", TextOfHex("00 04 00 00 02 00") + keep_a, "abc", ""},
      {"metadata length 2 ends", TextOfHex("00 02 00 00"), "", "EOF"},
      {"new ends", TextOfHex("00 0C 00 00 01 01 02 00 35 01 01 02 03 04 00 01 41"), "", "EOF"},
      {"end ends", TextOfHex("00 04 00 00 03 00"), "", "EOF"},
      {"keep without address", TextOfHex("00 04 00 00 02 01 00 02") + "hi", "", "addr is nil",
       true},
      {"cut data", TextOfHex("00 0C 00 00 02 01 02 00 35 01 01 02 03 04 00 09") + "abc", "",
       "unexpected EOF"},
      {"bad address", TextOfHex("00 0C 00 00 02 01 02 00 35 07 01 02 03 04 00 03") + "abc", "",
       "*"},
  };
  for (const auto& c : cases) {
    PacketReader r(std::make_shared<TextReader>(c.bytes, 5));
    auto p = RunCo(r.ReadPacket());
    if (c.err.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
      EXPECT_EQ(testutil::Text(p->payload), c.want) << c.name;
      EXPECT_EQ(p->source, net::UDPDestination(net::ParseAddress("1.2.3.4"), net::Port(53)))
          << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      if (c.err != "*") {
        EXPECT_EQ(p.error().Message(), c.err) << c.name;
      }
    }
    PacketReader r2(std::make_shared<TextReader>(c.bytes, 5));
    auto mb = RunCo(r2.ReadMultiBuffer());
    EXPECT_EQ(bool(mb), c.err.empty() || c.mb_ok) << c.name;
    if (c.mb_ok && mb) {
      EXPECT_EQ(testutil::Text(*mb), "hi");
    }
  }
}

TEST_F(XudpTest, GlobalIds) {
  EXPECT_EQ(GetGlobalID(context::Background()), GlobalID{});
  // A configured key gives every process the same id for the same source.
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
  // Unpadded base64url of bytes 0..31.
  ASSERT_FALSE(SetBaseKeyFromSetting("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"));
  auto info = std::make_shared<session::Info>();
  info->source = net::TCPDestination(net::ParseAddress("192.168.1.2"), net::Port(5353));
  Context ctx = session::ContextWithInfo(context::Background(), info);
  auto h = crypto::Blake3::Keyed(key);
  h.Update("192.168.1.2:5353");
  GlobalID want{};
  h.Finalize(want);
  EXPECT_EQ(GetGlobalID(ctx), want);
  EXPECT_EQ(GetGlobalID(ctx), GetGlobalID(ctx));

  // Refused values name the setting and the length, never the value, and keep the key.
  struct Case {
    std::string value;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"c2hvcnQ", "reru.xudp.basekey: invalid value (BaseKey must be 32 bytes), got 5 bytes"},
           {"not base64!",
            "reru.xudp.basekey: invalid value (BaseKey must be 32 bytes), got 0 bytes"},
       }) {
    Error e = SetBaseKeyFromSetting(c.value);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.err);
    EXPECT_EQ(GetGlobalID(ctx), want);
  }
  EXPECT_FALSE(SetBaseKeyFromSetting(""));
}

TEST_F(XudpTest, SettingNames) {
  ::unsetenv("reru.xudp.basekey");
  ::setenv("RERU_XUDP_BASEKEY", "normalised", 1);
  EXPECT_EQ(ReadBaseKeySetting(), "normalised");
  ::setenv("reru.xudp.basekey", "as written", 1);
  EXPECT_EQ(ReadBaseKeySetting(), "as written");
  ::unsetenv("reru.xudp.basekey");
  ::unsetenv("RERU_XUDP_BASEKEY");
  EXPECT_EQ(ReadBaseKeySetting(), "");
}

}  // namespace
}  // namespace quarl::xudp
