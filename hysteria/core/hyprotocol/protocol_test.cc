#include "hysteria/core/hyprotocol/protocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/test_util.h"
#include "common/testutil/testutil.h"

namespace quarl::hyprotocol {
namespace {

using buf::testing::TextReader;
using buf::testing::TextWriter;

std::string Varint(uint64_t v) {
  uint8_t b[8];
  size_t n = PutVarint(b, v);
  return std::string(reinterpret_cast<const char*>(b), n);
}

std::string WithLength(std::string_view text) { return Varint(text.size()) + std::string(text); }

std::string ProtocolMessage(const Error& err) {
  auto* p = errors::As<ProtocolError>(err);
  return p ? p->message : "";
}

std::vector<uint8_t> Octets(std::string_view s) { return {s.begin(), s.end()}; }

TEST(VarintTest, ShortestFormAndItsLimit) {
  struct Case {
    uint64_t v;
    std::string wire;
  };
  const Case cases[] = {
      {0, std::string("\x00", 1)},
      {63, "\x3f"},
      {64, "\x40\x40"},
      {0x401, "\x44\x01"},
      {16383, "\x7f\xff"},
      {16384, std::string("\x80\x00\x40\x00", 4)},
      {(uint64_t{1} << 62) - 1, "\xff\xff\xff\xff\xff\xff\xff\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Varint(c.v), c.wire) << c.v;
    TextReader r(c.wire, 1);
    auto back = testutil::RunCo(ReadVarint(r));
    ASSERT_TRUE(back) << c.v;
    EXPECT_EQ(*back, c.v);
  }
  try {
    VarintLen(uint64_t{1} << 62);
    ADD_FAILURE() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "0x4000000000000000 doesn't fit into 62 bits");
  }
}

TEST(VarintTest, NonShortestFormsAreRead) {
  TextReader r(std::string("\x40\x05\x80\x00\x00\x06", 6));
  EXPECT_EQ(*testutil::RunCo(ReadVarint(r)), 5u);
  EXPECT_EQ(*testutil::RunCo(ReadVarint(r)), 6u);
}

TEST(PaddingTest, LengthsStayInRangeAndUseTheAlphabet) {
  for (PaddingRange range :
       {kAuthRequestPadding, kAuthResponsePadding, kTCPRequestPadding, kTCPResponsePadding}) {
    size_t lo = SIZE_MAX, hi = 0;
    for (int i = 0; i < 2000; ++i) {
      std::string p = Padding(range);
      lo = std::min(lo, p.size());
      hi = std::max(hi, p.size());
      ASSERT_EQ(p.find_first_not_of(kPaddingAlphabet), std::string::npos) << p;
    }
    EXPECT_GE(lo, range.min);
    EXPECT_LE(hi, range.max - 1);
    EXPECT_LT(lo, hi);  // the length is drawn, not fixed
  }
  EXPECT_EQ(kPaddingAlphabet.size(), 62u);
}

TEST(AuthHeaderTest, RequestRoundTripsWithPadding) {
  http3::Headers h{{"hysteria-auth", "old"}};
  AuthRequestToHeader(h, "pass word", 0);
  ASSERT_EQ(h.size(), 3u);  // the old value is replaced, not doubled
  auto req = AuthRequestFromHeader(h);
  EXPECT_EQ(req.auth, "pass word");
  EXPECT_EQ(req.rx, 0u);
  EXPECT_EQ(*HeaderValue(h, "Hysteria-CC-RX"), "0");
  auto pad = HeaderValue(h, "Hysteria-Padding");
  ASSERT_TRUE(pad);
  EXPECT_GE(pad->size(), 256u);
  EXPECT_LE(pad->size(), 2047u);
}

TEST(AuthHeaderTest, ResponseReading) {
  struct Case {
    std::string udp, rx;
    bool want_udp;
    uint64_t want_rx;
    bool want_auto;
  };
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"true", "auto", true, 0, true},
      {"1", "1000", true, 1000, false},
      {"t", "0", true, 0, false},
      {"T", "", true, 0, false},
      {"TRUE", "18446744073709551615", true, kMax, false},
      {"True", "18446744073709551616", true, kMax, false},
      {"yes", "Auto", false, 0, false},  // only the exact word is automatic
      {"tRUE", "AUTO", false, 0, false},
      {"false", "-5", false, 0, false},
      {"0", "+5", false, 0, false},
      {"", "12abc", false, 0, false},
      {"F", " 7", false, 0, false},
  };
  for (const auto& c : cases) {
    http3::Headers h{{"Hysteria-UDP", c.udp}, {"hysteria-cc-rx", c.rx}};
    auto r = AuthResponseFromHeader(h);
    EXPECT_EQ(r.udp_enabled, c.want_udp) << c.udp;
    EXPECT_EQ(r.rx, c.want_rx) << c.rx;
    EXPECT_EQ(r.rx_auto, c.want_auto) << c.rx;
  }
  auto missing = AuthResponseFromHeader({});
  EXPECT_FALSE(missing.udp_enabled);
  EXPECT_FALSE(missing.rx_auto);
}

TEST(AuthHeaderTest, ResponseWriting) {
  http3::Headers h;
  AuthResponseToHeader(h, true, 0, true);
  EXPECT_EQ(*HeaderValue(h, kHeaderUDP), "true");
  EXPECT_EQ(*HeaderValue(h, kHeaderCCRX), "auto");
  AuthResponseToHeader(h, false, 12345, false);
  EXPECT_EQ(h.size(), 3u);
  auto r = AuthResponseFromHeader(h);
  EXPECT_FALSE(r.udp_enabled);
  EXPECT_EQ(r.rx, 12345u);
}

TEST(TCPRequestTest, WireFormAndRoundTrip) {
  for (size_t len : {1, 63, 64, 2048}) {
    std::string addr(len, 'a');
    TextWriter w;
    ASSERT_FALSE(testutil::RunCo(WriteTCPRequest(w, addr)));
    EXPECT_EQ(w.writes, 1u);  // one write, so it leaves in one frame
    ASSERT_GE(w.text.size(), 2u);
    EXPECT_EQ(w.text.substr(0, 2), "\x44\x01");
    // The address length takes one byte up to 63, two bytes from 64 (first byte 0x40).
    uint8_t first = uint8_t(w.text[2]);
    EXPECT_EQ(first >> 6, len < 64 ? 0 : 1) << len;
    TextReader r(w.text.substr(2), 7);
    auto back = testutil::RunCo(ReadTCPRequest(r));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, addr);
    // The padding is consumed: the relayed bytes come next.
    std::array<std::byte, 1> more;
    EXPECT_FALSE(testutil::RunCo(r.Read(more)));
  }
}

TEST(TCPRequestTest, Limits) {
  struct Case {
    size_t addr_len;
    size_t pad_len;
    std::string want;  // protocol message; empty: accepted
  };
  const Case cases[] = {
      {0, 0, "invalid address length"},
      {2049, 0, "invalid address length"},
      {2048, 4096, ""},
      {1, 4097, "invalid padding length"},
      {1, 0, ""},
  };
  for (const auto& c : cases) {
    std::string wire =
        WithLength(std::string(c.addr_len, 'h')) + WithLength(std::string(c.pad_len, 'p'));
    TextReader r(wire);
    auto got = testutil::RunCo(ReadTCPRequest(r));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.addr_len << "/" << c.pad_len;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(ProtocolMessage(got.error()), c.want);
      EXPECT_EQ(got.error().Message(), "protocol error: " + c.want);
    }
  }
}

TEST(TCPRequestTest, StreamEndingEarlyGivesItsOwnError) {
  std::string whole = WithLength("example.com:443") + WithLength("pp");
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    Error end = errors::New("stream reset");
    TextReader r(whole.substr(0, cut), 3, end);
    auto got = testutil::RunCo(ReadTCPRequest(r));
    ASSERT_FALSE(got) << cut;
    EXPECT_EQ(errors::As<ProtocolError>(got.error()), nullptr) << cut;
  }
}

TEST(TCPResponseTest, StatusAndLimits) {
  struct Case {
    uint8_t status;
    size_t msg_len;
    size_t pad_len;
    bool want_ok;
    std::string want_err;
  };
  const Case cases[] = {
      {0, 0, 128, true, ""},
      {1, 10, 0, false, ""},
      {2, 0, 0, false, ""},  // anything but 0 is a failure
      {0, 2048, 4096, true, ""},
      {1, 2049, 0, false, "invalid message length"},
      {0, 0, 4097, false, "invalid padding length"},
  };
  for (const auto& c : cases) {
    std::string wire = std::string(1, char(c.status)) + WithLength(std::string(c.msg_len, 'm')) +
                       WithLength(std::string(c.pad_len, 'p')) + "relayed";
    TextReader r(wire, 5);
    auto got = testutil::RunCo(ReadTCPResponse(r));
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(ProtocolMessage(got.error()), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ok, c.want_ok) << int(c.status);
    EXPECT_EQ(got->message.size(), c.msg_len);
    std::array<std::byte, 7> rest;
    EXPECT_FALSE(testutil::RunCo(buf::ReadFull(r, rest)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.data()), 7), "relayed");
  }
}

TEST(TCPResponseTest, WrittenResponseReadsBack) {
  for (bool ok : {true, false}) {
    TextWriter w;
    ASSERT_FALSE(testutil::RunCo(WriteTCPResponse(w, ok, ok ? "" : "connection refused")));
    EXPECT_EQ(w.writes, 1u);
    TextReader r(w.text);
    auto got = testutil::RunCo(ReadTCPResponse(r));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ok, ok);
    EXPECT_EQ(got->message, ok ? "" : "connection refused");
  }
}

TEST(TCPRequestTest, WriteErrorIsReturned) {
  TextWriter w;
  w.fail_after = 0;
  EXPECT_TRUE(testutil::RunCo(WriteTCPRequest(w, "a:1")));
}

UDPMessage Message(std::string addr, const std::vector<uint8_t>& data, uint32_t session = 7) {
  UDPMessage m;
  m.session_id = session;
  m.addr = std::move(addr);
  m.data = data;
  return m;
}

TEST(UDPMessageTest, SerializeAndParse) {
  std::vector<uint8_t> payload = Octets("hello");
  UDPMessage m = Message("[::1]:53", payload, 0x01020304);
  m.packet_id = 0xabcd;
  m.frag_id = 2;
  m.frag_count = 3;
  EXPECT_EQ(m.HeaderSize(), 8u + 1 + 8);
  std::vector<uint8_t> out(m.Size());
  ASSERT_EQ(m.Serialize(out), ptrdiff_t(out.size()));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8),
            (std::vector<uint8_t>{1, 2, 3, 4, 0xab, 0xcd, 2, 3}));
  auto back = ParseUDPMessage(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_id, 0x01020304u);
  EXPECT_EQ(back->packet_id, 0xabcd);
  EXPECT_EQ(back->frag_id, 2);
  EXPECT_EQ(back->frag_count, 3);
  EXPECT_EQ(back->addr, "[::1]:53");
  EXPECT_EQ(std::vector<uint8_t>(back->data.begin(), back->data.end()), payload);
  EXPECT_EQ(back->data.data(), out.data() + 17);  // the payload is not copied

  std::vector<uint8_t> short_buf(m.Size() - 1, 0xee);
  EXPECT_EQ(m.Serialize(short_buf), -1);
  EXPECT_EQ(short_buf, std::vector<uint8_t>(m.Size() - 1, 0xee));  // nothing written
}

TEST(UDPMessageTest, ParseLimits) {
  struct Case {
    size_t addr_len;
    size_t payload;
    std::string want;
  };
  const Case cases[] = {
      {1, 1, ""},
      {15, 0, "invalid message length"},  // the address fills the datagram to its end
      {0, 5, "invalid address length"},
      {2048, 1, ""},
      {2049, 1, "invalid address length"},
  };
  for (const auto& c : cases) {
    std::string wire = std::string(8, '\0') + WithLength(std::string(c.addr_len, 'a')) +
                       std::string(c.payload, 'x');
    auto got = ParseUDPMessage(Octets(wire));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.addr_len;
      EXPECT_EQ(got->data.size(), c.payload);
    } else {
      ASSERT_FALSE(got) << c.addr_len;
      EXPECT_EQ(ProtocolMessage(got.error()), c.want) << c.addr_len;
    }
  }
  for (size_t n = 0; n < 10; ++n) {
    EXPECT_FALSE(ParseUDPMessage(std::vector<uint8_t>(n, 0))) << n;
  }
}

TEST(FragmentTest, Sizes) {
  const std::string addr15 = "192.0.2.1:12345";
  ASSERT_EQ(addr15.size(), 15u);
  struct Case {
    size_t payload;
    size_t max;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {1176, 1200, {1176}},             // exactly the maximum size: whole
      {1177, 1200, {1176, 1}},          // one byte more: fragmented
      {2500, 1200, {1176, 1176, 148}},  // header 24, room 1176
      {100, 24, {}},                    // no room beside the header
      {100, 10, {}},
      {65535, 1200, std::vector<size_t>(56, 1176)},
      {256 * 10, 34, {}},  // 256 fragments cannot be counted in one byte
      {255 * 10, 34, std::vector<size_t>(255, 10)},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.payload);
    std::iota(payload.begin(), payload.end(), 0);
    UDPMessage m = Message(addr15, payload);
    m.packet_id = 999;
    auto frags = FragUDPMessage(m, c.max);
    std::vector<size_t> sizes;
    for (const auto& f : frags) sizes.push_back(f.data.size());
    std::vector<size_t> want = c.want;
    if (c.payload == 65535) want.back() = 65535 - 55 * 1176;
    EXPECT_EQ(sizes, want) << c.payload << "@" << c.max;
    if (frags.size() < 2) continue;
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(frags[i].frag_id, i);
      EXPECT_EQ(frags[i].frag_count, frags.size());
      EXPECT_EQ(frags[i].packet_id, 999);
      EXPECT_EQ(frags[i].addr, addr15);
      EXPECT_LE(frags[i].Size(), c.max);
    }
  }
}

// Fragments as they arrive from the wire: each parsed from its own datagram.
struct Wire {
  std::vector<std::vector<uint8_t>> datagrams;
  UDPMessage At(size_t i) { return *ParseUDPMessage(datagrams[i]); }
};

Wire Fragments(const std::vector<uint8_t>& payload, uint16_t packet_id, size_t max) {
  UDPMessage m = Message("example.com:53", payload);
  m.packet_id = packet_id;
  Wire w;
  for (const auto& f : FragUDPMessage(m, max)) {
    std::vector<uint8_t> d(f.Size());
    f.Serialize(d);
    w.datagrams.push_back(std::move(d));
  }
  return w;
}

TEST(DefraggerTest, Orders) {
  std::vector<uint8_t> a(300), b(300);
  std::iota(a.begin(), a.end(), 0);
  std::iota(b.begin(), b.end(), 100);
  struct Case {
    const char* name;
    // (packet: 0 = a, 1 = b; fragment index)
    std::vector<std::pair<int, int>> feed;
    // The packet completed after each feed (-1: none).
    std::vector<int> want;
  };
  const Case cases[] = {
      {"in order", {{0, 0}, {0, 1}, {0, 2}}, {-1, -1, 0}},
      {"reversed", {{0, 2}, {0, 1}, {0, 0}}, {-1, -1, 0}},
      {"duplicate ignored", {{0, 1}, {0, 1}, {0, 0}, {0, 2}}, {-1, -1, -1, 0}},
      {"other packet discards the first", {{0, 0}, {1, 0}, {0, 1}, {0, 2}}, {-1, -1, -1, -1}},
      {"other packet completes", {{0, 0}, {1, 0}, {1, 1}, {1, 2}}, {-1, -1, -1, 1}},
      {"back to back", {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {1, 0}, {1, 1}}, {-1, -1, 0, -1, -1, 1}},
  };
  for (const auto& c : cases) {
    // Header 23 bytes: room 100, three fragments each.
    Wire wa = Fragments(a, 10, 123), wb = Fragments(b, 11, 123);
    ASSERT_EQ(wa.datagrams.size(), 3u);
    Defragger d;
    for (size_t i = 0; i < c.feed.size(); ++i) {
      auto [pkt, frag] = c.feed[i];
      auto got = d.Feed(pkt == 0 ? wa.At(frag) : wb.At(frag));
      if (c.want[i] < 0) {
        EXPECT_FALSE(got) << c.name << " step " << i;
        continue;
      }
      ASSERT_TRUE(got) << c.name << " step " << i;
      const auto& want = c.want[i] == 0 ? a : b;
      EXPECT_EQ(std::vector<uint8_t>(got->data.begin(), got->data.end()), want) << c.name;
      EXPECT_EQ(got->frag_id, 0);
      EXPECT_EQ(got->frag_count, 1);
      EXPECT_EQ(got->addr, "example.com:53");
    }
  }
}

TEST(DefraggerTest, WholeAndInvalidMessages) {
  Defragger d;
  std::vector<uint8_t> p = Octets("x");
  auto whole = d.Feed(Message("a:1", p));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data.data(), p.data());  // returned unchanged
  UDPMessage bad = Message("a:1", p);
  bad.frag_count = 2;
  bad.frag_id = 2;
  EXPECT_FALSE(d.Feed(std::move(bad)));
  UDPMessage zero = Message("a:1", p);
  zero.frag_count = 0;
  EXPECT_TRUE(d.Feed(std::move(zero)));
}

TEST(DefraggerTest, CompletedMessageOutlivesTheDatagrams) {
  std::vector<uint8_t> payload(5000, 0x5a);
  std::optional<UDPMessage> done;
  Defragger d;
  {
    Wire w = Fragments(payload, 3, 1200);
    for (size_t i = 0; i < w.datagrams.size(); ++i) done = d.Feed(w.At(i));
  }
  ASSERT_TRUE(done);
  UDPMessage moved = std::move(*done);
  EXPECT_EQ(std::vector<uint8_t>(moved.data.begin(), moved.data.end()), payload);
}

}  // namespace
}  // namespace quarl::hyprotocol
