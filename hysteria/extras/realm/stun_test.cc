/*
 * Checks that STUN binding messages are read back as the right address and transaction id, or
 * refused with the right error. Published responses test the reader by itself, while the other
 * tests feed it what the builders produce, in places after changing bytes at fixed offsets. Those
 * offsets count from the message start: a 20-byte header, then the first attribute's type at 20,
 * its length at 22 and its value at 24.
 */
#include "hysteria/extras/realm/stun.h"

#include <gtest/gtest.h>

#include "hysteria/extras/realm/testdata/rfc5769.h"

namespace quarl::realm {
namespace {

std::span<const uint8_t> Span(const uint8_t* p, size_t n) { return {p, n}; }

TEST(StunTest, PublishedResponsesGiveTheirMappedAddress) {
  struct Case {
    std::span<const uint8_t> message;
    const char* addr;
  };
  const Case cases[] = {
      {Span(testdata::kRfc5769Ipv4Response, sizeof testdata::kRfc5769Ipv4Response),
       "192.0.2.1:32853"},
      {Span(testdata::kRfc5769Ipv6Response, sizeof testdata::kRfc5769Ipv6Response),
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  // Both published responses carry this id. The IPv6 address can only be unmasked with it, as its
  // XOR key is the cookie followed by the id.
  const StunTxID id = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_TRUE(LooksLikeStun(c.message));
    auto r = ParseBindingReply(c.message);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(AddrText(r->addr), c.addr);
    EXPECT_EQ(r->message.transaction_id, id);
    EXPECT_EQ(r->message.type, kStunBindingSuccess);
  }
}

TEST(StunTest, BindingRequestIsAHeaderOnly) {
  StunTxID id = *NewStunTxID();
  auto req = BuildBindingRequest(id);
  auto m = DecodeStunMessage(req);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, kStunBindingRequest);
  EXPECT_EQ(m->transaction_id, id);
  EXPECT_FALSE(m->xor_mapped || m->mapped);
  // Bytes 2 and 3 hold the length of what follows the header, so zero means no attributes.
  EXPECT_EQ(req[2], 0);
  EXPECT_EQ(req[3], 0);
  // A request is STUN but not a reply.
  auto r = ParseBindingReply(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not a STUN binding success response");
}

TEST(StunTest, XorAndPlainMappedAddressesRoundTrip) {
  StunTxID id = *NewStunTxID();
  // Ports 1 and 65535 are the ends of the accepted range, since port 0 is refused.
  for (const char* addr : {"203.0.113.9:40001", "[2001:db8::7]:1", "198.51.100.1:65535"}) {
    for (bool x : {true, false}) {
      SCOPED_TRACE(std::string(addr) + (x ? " xor" : " plain"));
      auto msg = BuildBindingSuccess(id, *ParseAddrText(addr), x);
      auto r = ParseBindingReply(msg);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(AddrText(r->addr), addr);
      EXPECT_EQ(r->message.transaction_id, id);
    }
  }
}

// Edits of a valid reply, each with the error that must come out.
TEST(StunTest, RefusesBrokenReplies) {
  StunTxID id{};
  const auto good = BuildBindingSuccess(id, *ParseAddrText("192.0.2.1:5000"), true);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"error response class", [](auto& m) { m[1] = 0x11; }, "not a STUN binding success response"},
      {"short header", [](auto& m) { m.resize(19); }, "not a STUN binding success response"},
      {"length not matching", [](auto& m) { m[3] += 4; }, "not a STUN binding success response"},
      {"attribute past the end", [](auto& m) { m[23] = 40; },
       "not a STUN binding success response"},
      {"bad cookie", [](auto& m) { m[4] = 0; }, "not a STUN binding success response"},
      {"no mapped address", [](auto& m) { m[21] = 0x99; }, "STUN mapped address not found"},
      {"port zero",
       [](auto& m) {
         // The port is stored XORed with the cookie's upper half, 0x2112, so these bytes decode to
         // 0x2112 ^ 0x2112 = 0.
         m[26] = 0x21;
         m[27] = 0x12;
       },
       "invalid STUN mapped port"},
      {"address of 8 bytes",
       [](auto& m) {
         // Both lengths grow with the four added bytes, 12 to 16 for the message and 8 to 12 for
         // the attribute, so the framing still holds and the address size is what fails.
         m[3] = 16;
         m[23] = 12;
         m.insert(m.end(), 4, 0);
       },
       "invalid STUN mapped IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one edit from leaking into the next.
    auto m = good;
    c.edit(m);
    auto r = ParseBindingReply(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(StunTest, MappedIPv4InIPv6FormIsIPv4) {
  auto msg = BuildBindingSuccess({}, *ParseAddrText("[::ffff:192.0.2.4]:9"), false);
  auto r = ParseBindingReply(msg);
  ASSERT_TRUE(r);
  EXPECT_EQ(AddrText(r->addr), "192.0.2.4:9");
}

TEST(StunTest, XorMappedWinsOverMapped) {
  auto a = BuildBindingSuccess({}, *ParseAddrText("192.0.2.1:1"), false);
  auto b = BuildBindingSuccess({}, *ParseAddrText("192.0.2.2:2"), true);
  // One message with MAPPED-ADDRESS first and XOR-MAPPED-ADDRESS after it.
  std::vector<uint8_t> m = a;
  m.insert(m.end(), b.begin() + kStunHeaderLen, b.end());
  // The joined message has 44 bytes, so the length becomes 24; left at 12, it would be refused as
  // a mismatch. The value fits one byte, so m[2] stays 0.
  m[3] = static_cast<uint8_t>(m.size() - kStunHeaderLen);
  auto r = ParseBindingReply(m);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(AddrText(r->addr), "192.0.2.2:2");
}

}  // namespace
}  // namespace quarl::realm
