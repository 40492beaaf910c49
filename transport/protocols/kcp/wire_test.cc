// The bytes on the wire: segments, packet headers, authenticators and datagrams, and the sizes
// derived from the configuration, each against values worked out by hand from the protocol
// description.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/crypto/primitives/checksum.h"
#include "common/serial/serial.h"
#include "common/testutil/buffers.h"
#include "kivo/transport/headers/http/http.pb.h"
#include "kivo/transport/headers/noop/noop.pb.h"
#include "kivo/transport/headers/srtp/srtp.pb.h"
#include "kivo/transport/headers/utp/utp.pb.h"
#include "kivo/transport/headers/wechat/wechat.pb.h"
#include "kivo/transport/headers/wireguard/wireguard.pb.h"
#include "transport/headers/factory.h"
#include "transport/headers/srtp/srtp.h"
#include "transport/headers/utp/utp.h"
#include "transport/headers/wechat/wechat.h"
#include "transport/headers/wireguard/wireguard.h"
#include "transport/protocols/kcp/config.h"
#include "transport/protocols/kcp/packet.h"
#include "transport/protocols/kcp/segment.h"

namespace quarl::kcp {
namespace {

using testutil::TextOfHex;

std::string Hex(std::span<const std::byte> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[uint8_t(b[i]) >> 4];
    out += kDigits[uint8_t(b[i]) & 15];
  }
  return out;
}
std::string Hex(std::string_view s) { return Hex(std::as_bytes(std::span(s.data(), s.size()))); }

std::span<const std::byte> Bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}
std::span<std::byte> MutableBytes(std::string& s) {
  return std::as_writable_bytes(std::span(s.data(), s.size()));
}

template <class S>
std::string SerializeText(const S& s) {
  std::string out(size_t(s.ByteSize()), '\0');
  Serialize(s, MutableBytes(out));
  return out;
}

std::string Sealed(Authenticator& a, std::string plain) {
  std::string out(plain.size() + size_t(a.Overhead()), '\0');
  auto n = a.Seal(MutableBytes(out), {}, Bytes(plain));
  EXPECT_TRUE(n);
  return out.substr(0, n ? *n : 0);
}

std::string HeaderBytes(headers::PacketHeader& h) {
  std::string out(size_t(h.Size()), '\0');
  h.Serialize(MutableBytes(out));
  return out;
}

// Collects what a packet writer sends.
class Sink final : public ByteSink {
 public:
  Error WriteDatagram(buf::Buffer d) override {
    sent.push_back(testutil::Text(d));
    return {};
  }
  std::vector<std::string> sent;
};

class WireTest : public testutil::LeakCheck {};

// ---- one table of fixed bytes ----

struct Golden {
  const char* name;
  std::function<std::string()> make;
  const char* hex;
};

TEST_F(WireTest, GoldenBytes) {
  const Golden cases[] = {
      {"simple authenticator seals abc",
       [] {
         SimpleAuthenticator a;
         return Sealed(a, "abc");
       },
       "88 40 88 3c 88 43 e9 5e eb"},
      {"simple authenticator seals nothing",
       [] {
         SimpleAuthenticator a;
         return Sealed(a, "");
       },
       // FNV-1a of 00 00 is 0x117697cd, then chained.
       "11 76 97 cd 11 76"},
      {"data segment",
       [] {
         DataSegment s;
         s.Conv = 0x0102;
         s.Option = SegmentOptionClose;
         s.Timestamp = 0x0A0B0C0D;
         s.Number = 7;
         s.SendingNext = 3;
         s.payload = testutil::BufferOf("xy");
         return SerializeText(s);
       },
       "01 02 01 01 0a 0b 0c 0d 00 00 00 07 00 00 00 03 00 02 78 79"},
      {"ack segment",
       [] {
         AckSegment s;
         s.Conv = 1;
         s.ReceivingWindow = 0x20;
         s.ReceivingNext = 5;
         s.Timestamp = 9;
         s.PutNumber(5);
         s.PutNumber(9);
         return SerializeText(s);
       },
       "00 01 00 00 00 00 00 20 00 00 00 05 00 00 00 09 02 00 00 00 05 00 00 00 09"},
      {"terminate command",
       [] {
         CmdOnlySegment s;
         s.Conv = 1;
         s.Cmd = CommandTerminate;
         s.Option = SegmentOptionClose;
         s.SendingNext = 4;
         s.ReceivingNext = 5;
         s.PeerRTO = 100;
         return SerializeText(s);
       },
       "00 01 02 01 00 00 00 04 00 00 00 05 00 00 00 64"},
      {"srtp: start + 1, then + 2",
       [] {
         headers::srtp::SRTP h(0x1234);
         std::string first = HeaderBytes(h);
         return first + HeaderBytes(h);
       },
       "b5 e8 12 35 b5 e8 12 36"},
      {"srtp wraps after 65535",
       [] {
         headers::srtp::SRTP h(0xFFFE);
         std::string first = HeaderBytes(h);
         return first + HeaderBytes(h);
       },
       "b5 e8 ff ff b5 e8 00 00"},
      {"utp repeats its connection id",
       [] {
         headers::utp::UTP h(0xABCD);
         std::string first = HeaderBytes(h);
         return first + HeaderBytes(h);
       },
       "ab cd 01 00 ab cd 01 00"},
      {"video chat counts from start + 1",
       [] {
         headers::wechat::VideoChat h(5);
         return HeaderBytes(h);
       },
       "a1 08 00 00 00 06 00 10 11 18 30 22 30"},
      {"video chat wraps at 32 bits",
       [] {
         headers::wechat::VideoChat h(0xFFFFFFFF);
         return HeaderBytes(h).substr(2, 4);
       },
       "00 00 00 00"},
      {"wireguard",
       [] {
         headers::wireguard::Wireguard h;
         std::string first = HeaderBytes(h);
         return first + HeaderBytes(h);
       },
       "04 00 00 00 04 00 00 00"},
      {"datagram: wireguard header, simple authenticator, ping",
       [] {
         auto sink = std::make_shared<Sink>();
         KCPPacketWriter w(std::make_shared<headers::wireguard::Wireguard>(),
                           std::make_shared<SimpleAuthenticator>(), sink);
         CmdOnlySegment s;
         s.Conv = 1;
         s.Cmd = CommandPing;
         std::string seg = SerializeText(s);
         EXPECT_FALSE(w.Write(Bytes(seg)));
         SimpleAuthenticator a;
         EXPECT_EQ(sink->sent.at(0), TextOfHex("04 00 00 00") + Sealed(a, seg));
         return sink->sent.at(0).substr(0, 4);
       },
       "04 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.make()), c.hex) << c.name;
  }
}

TEST_F(WireTest, SimpleAuthenticatorOpens) {
  SimpleAuthenticator a;
  std::string sealed = TextOfHex("88 40 88 3c 88 43 e9 5e eb");
  auto plain = a.Open(MutableBytes(sealed), {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain->data()), plain->size()), "abc");
}

// A block whose hash matches but whose length field is one off fails.
TEST_F(WireTest, SimpleAuthenticatorRefusesWrongLength) {
  for (int delta : {-1, +1}) {
    std::string block =
        TextOfHex("00 00 00 00") + std::string(1, '\0') + std::string(1, char(3 + delta)) + "abc";
    const uint32_t h =
        crypto::Fnv1a32({reinterpret_cast<const uint8_t*>(block.data()) + 4, block.size() - 4});
    for (int i = 0; i < 4; ++i) block[size_t(i)] = char(h >> (24 - 8 * i));
    for (size_t i = 4; i < block.size(); ++i) block[i] ^= block[i - 4];
    SimpleAuthenticator a;
    auto plain = a.Open(MutableBytes(block), {});
    ASSERT_FALSE(plain) << delta;
    EXPECT_EQ(plain.error().Message(), "invalid auth");
  }
  std::string damaged = TextOfHex("88 40 88 3c 88 43 e9 5e ea");
  SimpleAuthenticator a;
  EXPECT_FALSE(a.Open(MutableBytes(damaged), {}));
}

TEST_F(WireTest, SeedAeadRoundTripAndWrongSeed) {
  auto sink = std::make_shared<Sink>();
  auto seed = NewAEADAESGCMBasedOnSeed("secret seed");
  EXPECT_EQ(seed->NonceSize(), 12);
  EXPECT_EQ(seed->Overhead(), 16);
  KCPPacketWriter w(nullptr, seed, sink);
  CmdOnlySegment s;
  s.Conv = 9;
  s.PeerRTO = 77;
  std::string seg = SerializeText(s);
  ASSERT_FALSE(w.Write(Bytes(seg)));
  ASSERT_FALSE(w.Write(Bytes(seg)));
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_EQ(sink->sent[0].size(), 12 + seg.size() + 16);
  EXPECT_NE(sink->sent[0], sink->sent[1]) << "each datagram has a fresh nonce";

  std::string copy = sink->sent[0];
  KCPPacketReader right(nullptr, NewAEADAESGCMBasedOnSeed("secret seed"));
  auto got = right.Read(MutableBytes(copy));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<CmdOnlySegment>(got[0]).PeerRTO, 77u);

  copy = sink->sent[1];
  KCPPacketReader wrong(nullptr, NewAEADAESGCMBasedOnSeed("other seed"));
  EXPECT_TRUE(wrong.Read(MutableBytes(copy)).empty());
  copy = sink->sent[1];
  KCPPacketReader simple(nullptr, std::make_shared<SimpleAuthenticator>());
  EXPECT_TRUE(simple.Read(MutableBytes(copy)).empty());
}

// ---- segment parsing ----

struct ParseCase {
  const char* name;
  std::string bytes;
  bool ok;
  Command command;
  size_t rest;
};

TEST_F(WireTest, ReadSegmentCases) {
  const std::string data_head = TextOfHex("00 01 01 00 00000000 00000000 00000000");
  const ParseCase cases[] = {
      {"three bytes", TextOfHex("00 01 03"), false, 0, 0},
      {"data with an empty payload is 18 bytes and does not parse alone",
       data_head + TextOfHex("00 00"), false, 0, 0},
      {"data with one byte", data_head + TextOfHex("00 01 41"), true, CommandData, 0},
      {"data shorter than its length", data_head + TextOfHex("00 05 41 42"), false, 0, 0},
      {"data and two bytes more", data_head + TextOfHex("00 01 41 ee ee"), true, CommandData, 2},
      {"ack without numbers", TextOfHex("00 01 00 00 00000020 00000000 00000000 00"), true,
       CommandAck, 0},
      {"ack of 16 bytes", TextOfHex("00 01 00 00 00000020 00000000 00000000"), false, 0, 0},
      {"ack missing a number", TextOfHex("00 01 00 00 00000020 00000000 00000000 02 00000001"),
       false, 0, 0},
      {"ack with 3 stray bytes", TextOfHex("00 01 00 00 00000020 00000000 00000000 00 aa bb cc"),
       true, CommandAck, 3},
      {"command 7 reads as a command-only segment",
       TextOfHex("00 01 07 00 00000001 00000002 00000003"), true, 7, 0},
      {"command-only of 15 bytes", TextOfHex("00 01 03 00 00000001 00000002 000000"), false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ReadSegment(Bytes(c.bytes));
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) continue;
    EXPECT_EQ(CommandOf(r->first), c.command) << c.name;
    EXPECT_EQ(r->second.size(), c.rest) << c.name;
  }
  auto odd = ReadSegment(Bytes(TextOfHex("00 01 07 00 00000001 00000002 00000003")));
  ASSERT_TRUE(odd);
  EXPECT_EQ(ByteSizeOf(odd->first), 16);
  const auto& cmd = std::get<CmdOnlySegment>(odd->first);
  EXPECT_EQ(cmd.SendingNext, 1u);
  EXPECT_EQ(cmd.ReceivingNext, 2u);
  EXPECT_EQ(cmd.PeerRTO, 3u);
}

TEST_F(WireTest, ReaderStopsAtTheFirstBadSegment) {
  SimpleAuthenticator a;
  const std::string ack = TextOfHex("00 01 00 00 00000020 00000000 00000000 00");
  std::string datagram = Sealed(a, ack + TextOfHex("aa bb cc"));
  KCPPacketReader r(nullptr, std::make_shared<SimpleAuthenticator>());
  auto got = r.Read(MutableBytes(datagram));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<AckSegment>(got[0]));

  // An empty sealed block (6 bytes) is dropped before it is opened.
  std::string empty = Sealed(a, "");
  EXPECT_TRUE(r.Read(MutableBytes(empty)).empty());
  // A datagram no longer than its header yields nothing.
  KCPPacketReader with_header(std::make_shared<headers::wireguard::Wireguard>(),
                              std::make_shared<SimpleAuthenticator>());
  std::string four = TextOfHex("04 00 00 00");
  EXPECT_TRUE(with_header.Read(MutableBytes(four)).empty());
}

// ---- headers from their configuration messages ----

TEST_F(WireTest, PacketHeadersFromConfig) {
  struct Case {
    google::protobuf::Any any;
    int32_t size;
    std::string error;
  };
  Case cases[] = {
      {serial::PackAny(kivo::transport::headers::srtp::Config()), 4, ""},
      {serial::PackAny(kivo::transport::headers::utp::Config()), 4, ""},
      {serial::PackAny(kivo::transport::headers::wechat::VideoConfig()), 13, ""},
      {serial::PackAny(kivo::transport::headers::wireguard::WireguardConfig()), 4, ""},
      {serial::PackAny(kivo::transport::headers::noop::Config()), 0,
       "kivo.transport.headers.noop.Config is not registered"},
  };
  for (auto& c : cases) {
    KcpConfig config;
    *config.mutable_header_config() = c.any;
    auto h = GetPackerHeader(&config);
    if (!c.error.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_NE(*h, nullptr);
    EXPECT_EQ((*h)->Size(), c.size);
  }
  auto none = GetPackerHeader(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto camouflage = headers::CreatePacketHeader(kivo::transport::headers::http::Config());
  ASSERT_FALSE(camouflage);
  EXPECT_EQ(camouflage.error().Message(), "not a packet header");
}

// ---- sizes derived from the configuration ----

TEST_F(WireTest, DerivedSizes) {
  KcpConfig defaults;
  EXPECT_EQ(GetSendingInFlightSize(defaults), 194u);
  EXPECT_EQ(GetReceivingInFlightSize(defaults), 776u);
  EXPECT_EQ(GetSendingBufferSize(defaults), 1553u);
  KcpConfig tiny;
  tiny.set_uplink_capacity(1);
  tiny.set_mtu(8000);
  tiny.set_tti(100);
  EXPECT_EQ(GetSendingInFlightSize(tiny), 13u);  // 1048576 / 8000 / (1000 / 100)
  tiny.set_tti(1);
  EXPECT_EQ(GetSendingInFlightSize(tiny), 8u);  // at least 8

  struct Mss {
    std::shared_ptr<headers::PacketHeader> header;
    std::shared_ptr<Authenticator> security;
    int32_t mss;
  };
  const Mss sizes[] = {
      {nullptr, std::make_shared<SimpleAuthenticator>(), 1326},
      {nullptr, NewAEADAESGCMBasedOnSeed("s"), 1316},
      {headers::wechat::NewVideoChat(), std::make_shared<SimpleAuthenticator>(), 1313},
  };
  for (const auto& s : sizes) {
    KCPPacketWriter w(s.header, s.security, nullptr);
    EXPECT_EQ(int32_t(kDefaultMTU) - w.Overhead() - kDataSegmentOverhead, s.mss);
  }
}

TEST_F(WireTest, ValidateRefusesTtiAndMtuOutOfRange) {
  struct Case {
    uint32_t tti, mtu;
    const char* field;  // empty: accepted
  };
  const Case cases[] = {
      {0, 0, ""},      {1, 0, ""},   {1000, 0, ""},  {1001, 0, "tti"},
      {50, 24, "mtu"}, {50, 25, ""}, {50, 8138, ""}, {50, 8139, "mtu"},
  };
  for (const auto& c : cases) {
    KcpConfig config;
    config.set_tti(c.tti);
    config.set_mtu(c.mtu);
    Error err = Validate(config, 6);
    if (*c.field == 0) {
      EXPECT_FALSE(err) << c.tti << " " << c.mtu << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.tti << " " << c.mtu;
      EXPECT_NE(err.Message().find(c.field), std::string::npos) << err.Message();
    }
  }
}

}  // namespace
}  // namespace quarl::kcp
