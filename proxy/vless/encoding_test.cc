#include "proxy/vless/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buf/test_util.h"
#include "common/uuid/uuid.h"
#include "proxy/vless/account.h"

namespace quarl::vless {
namespace {

using buf::testing::RecordWriter;
using buf::testing::RunCo;
using buf::testing::TextReader;
using testutil::TextOfHex;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kIdBytes = TextOfHex("b831381d63244d53ad4f8cda48b30811");

std::shared_ptr<const MemoryAccount> Account(std::string flow) {
  return std::make_shared<MemoryAccount>(protocol::NewID(*uuid::ParseString(kUuid)),
                                         std::move(flow), "none");
}

protocol::RequestHeader Header(protocol::RequestCommand cmd, net::Address a, uint16_t port,
                               const std::string& flow) {
  protocol::RequestHeader h;
  h.command = cmd;
  h.address = std::move(a);
  h.port = net::Port(port);
  h.account = Account(flow);
  return h;
}

class EncodingTest : public testutil::LeakCheck {};

TEST_F(EncodingTest, RequestHeaders) {
  struct Case {
    std::string name;
    protocol::RequestHeader header;
    std::string flow;
    std::string want;
  };
  const std::string vision_addons = TextOfHex("12 0A 10") + "xtls-rprx-vision";
  const std::vector<Case> cases = {
      {"vision to 1.2.3.4:443",
       Header(protocol::RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443, kXRV), kXRV,
       TextOfHex("00") + kIdBytes + vision_addons + TextOfHex("01 01 BB 01 01 02 03 04")},
      {"no flow, 7-letter domain, UDP port 53",
       Header(protocol::RequestCommand::UDP, net::Address::Domain("example"), 53, ""), "",
       TextOfHex("00") + kIdBytes + TextOfHex("00 02 00 35 02 07") + "example"},
      {"mux ends after the command",
       Header(protocol::RequestCommand::Mux, net::Address::Domain("v1.mux.cool"), 666, ""), "",
       TextOfHex("00") + kIdBytes + TextOfHex("00 03")},
      {"other flows send no addons",
       Header(protocol::RequestCommand::TCP, net::ParseAddress("::1"), 80, "xtls-rprx-origin"),
       "xtls-rprx-origin",
       TextOfHex("00") + kIdBytes + TextOfHex("00 01 00 50 03") +
           TextOfHex("0000000000000000 0000000000000001")},
  };
  for (const auto& c : cases) {
    RecordWriter w;
    Addons addons;
    addons.set_flow(c.flow);
    ASSERT_FALSE(RunCo(EncodeRequestHeader(w, c.header, addons))) << c.name;
    ASSERT_EQ(w.writes.size(), 1u) << c.name;
    EXPECT_EQ(w.writes[0], c.want) << c.name;
  }
}

TEST_F(EncodingTest, RequestHeaderFailures) {
  RecordWriter w;
  Addons addons;
  auto h =
      Header(protocol::RequestCommand::TCP, net::Address::Domain(std::string(256, 'a')), 1, "");
  Error e = RunCo(EncodeRequestHeader(w, h, addons));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().substr(0, 40), "failed to write request address and port");
  w.fail_at = 0;
  h = Header(protocol::RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 1, "");
  e = RunCo(EncodeRequestHeader(w, h, addons));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "failed to write request header\nwrite failed");
}

TEST_F(EncodingTest, ResponseHeaders) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // empty: accepted
    std::string flow;
  };
  const std::string vision = TextOfHex("12 0A 10") + "xtls-rprx-vision";
  const std::vector<Case> cases = {
      {"plain", TextOfHex("00 00"), "", ""},
      {"with addons", TextOfHex("00") + vision, "", kXRV},
      {"other version", TextOfHex("01 00"),
       "unexpected response version. Expecting 0 but actually 1", ""},
      {"bad addons", TextOfHex("00 03 0A 10 41"),
       "failed to decode response header addons\nfailed to unmarshal addons protobuf value", ""},
      {"nothing", "", "failed to read response version\nEOF", ""},
      {"no addons length", TextOfHex("00"),
       "failed to decode response header addons\nfailed to read addons protobuf length\nEOF", ""},
      {"cut addons", TextOfHex("00 05 0A"),
       "failed to decode response header addons\nfailed to read addons protobuf value\nunexpected "
       "EOF",
       ""},
  };
  for (const auto& c : cases) {
    TextReader r(c.err.empty() ? c.bytes + "rest" : c.bytes, 1);
    auto h = Header(protocol::RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 1, "");
    if (c.bytes.empty()) r = TextReader("");
    auto got = RunCo(DecodeResponseHeader(r, h));
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->flow(), c.flow) << c.name;
      // Nothing past the header was taken.
      std::byte rest[4];
      EXPECT_FALSE(RunCo(buf::ReadFull(r, rest))) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

TEST_F(EncodingTest, LengthPackets) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<int32_t> sizes;  // buffer sizes of the one read
    std::string err;
    bool eof = false;
  };
  const std::vector<Case> cases = {
      {"empty packet", TextOfHex("00 00"), {}, ""},
      {"9000 bytes", TextOfHex("23 28") + std::string(9000, 'p'), {8132, 868}, ""},
      {"cut length", TextOfHex("00"), {}, "failed to read packet length\nunexpected EOF"},
      {"end at a boundary", "", {}, "failed to read packet length\nEOF", true},
      {"cut payload",
       TextOfHex("00 05") + "abc",
       {},
       "failed to read packet payload\nunexpected EOF"},
  };
  for (const auto& c : cases) {
    LengthPacketReader r(std::make_shared<TextReader>(c.bytes, 100));
    auto got = RunCo(r.ReadMultiBuffer());
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name;
      ASSERT_EQ(got->Size(), c.sizes.size()) << c.name;
      for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ((*got)[i].Len(), c.sizes[i]) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      EXPECT_EQ(errors::Is(got.error(), errors::Eof()), c.eof) << c.name;
    }
  }
}

TEST_F(EncodingTest, AccountEquality) {
  auto a = Account(kXRV);
  auto b = Account("");
  auto other = std::make_shared<MemoryAccount>(
      protocol::NewID(*uuid::ParseString("00000000-0000-0000-0000-000000000001")), "", "");
  EXPECT_TRUE(a->Equals(*b));
  EXPECT_FALSE(a->Equals(*other));
}

}  // namespace
}  // namespace quarl::vless
