// Fragments of one datagram in the orders and shapes a network delivers them, and the shapes a
// hostile sender makes: what comes out whole, what is held, what is dropped and counted.

#include "app/inbound/system/fragments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "app/inbound/system/test_packets.h"

namespace quarl::system {
namespace {

using namespace std::chrono_literals;
using Frags = std::vector<std::vector<uint8_t>>;

// The data repeats every 26 letters, which does not line up with fragments of 1480 bytes: the
// second starts at 'q' and the third at 'o', so a swap would show in the comparison.
std::vector<uint8_t> Udp(const char* src, const char* dst, size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = char('a' + i % 26);
  auto p = testing::Packet(src, 40000, dst, 9000, gtcpip::kProtocolUDP, 0, 0, 0, data);
  if ((p[0] >> 4) == 4) {
    gtcpip::Store16(&p[4], 0x1234);  // the identification its fragments carry
    // The identification is part of the header the checksum covers.
    gtcpip::NewIPPacket(p)->ResetChecksum();
  }
  return p;
}

buf::Buffer ToBuffer(const std::vector<uint8_t>& p) {
  buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(p.size()));
  b.Write(std::as_bytes(std::span(p)));
  return b;
}

std::vector<uint8_t> Bytes(const buf::Buffer& b) {
  auto s = b.Bytes();
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()),
                              reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}

// Feeds the fragments in order; the datagrams that came out whole.
std::vector<std::vector<uint8_t>> FeedAll(Reassembler& r, const Frags& frags) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& f : frags) {
    buf::Buffer b = ToBuffer(f);
    // The view made from these bytes points into the storage of `b`, so it is built anew for each
    // fragment and not used after Add has taken the buffer.
    auto bytes = b.Bytes();
    auto v =
        gtcpip::NewIPPacket(gtcpip::Bytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(v);
    if (!v) continue;
    EXPECT_TRUE(Reassembler::IsFragment(*v));
    buf::Buffer whole = r.Add(std::move(b), *v);
    if (!whole.IsNull()) out.push_back(Bytes(whole));
  }
  return out;
}

// The 4008 bytes after the IPv4 header need three packets at an MTU of 1500. The result must equal
// the input byte for byte, which also checks the length, flags and checksum that Add rewrites.
TEST(ReassemblerTest, WholeDatagramComesOutOnceWhateverTheOrder) {
  const auto v4 = Udp("172.19.0.1", "10.99.0.2", 4000);
  const auto v6 = Udp("fdfe::1", "fd99::2", 4000);
  constexpr size_t v4_data_bytes = 8 + 4000;  // what follows the IPv4 header, a multiple of 8
  struct Case {
    const char* name;
    std::vector<uint8_t> whole;
    std::function<Frags(Frags)> order;
  };
  const Case cases[] = {
      {"IPv4 in order", v4, [](Frags f) { return f; }},
      {"IPv4 last first", v4,
       [](Frags f) {
         std::reverse(f.begin(), f.end());
         return f;
       }},
      {"IPv4 with a repeated fragment", v4,
       [](Frags f) {
         // The repeat has to come while the datagram is still open. After completion it would
         // start a new datagram, and the checks for an empty table would fail.
         f.insert(f.begin() + 1, f[0]);
         return f;
       }},
      {"IPv4 ending with a fragment that carries no data", v4,
       [](Frags f) {
         // A bare 20-byte header placed at offset 4008 / 8 = 501 units. The former last fragment
         // gets the more flag, which its 1048 data bytes allow because they are a multiple of 8.
         std::vector<uint8_t> empty(f.back().begin(), f.back().begin() + 20);
         gtcpip::Store16(&empty[2], 20);
         gtcpip::Store16(&empty[6], uint16_t((v4_data_bytes) / 8));
         gtcpip::NewIPPacket(empty)->ResetChecksum();
         gtcpip::Store16(&f.back()[6], uint16_t(gtcpip::Load16(&f.back()[6]) | 0x2000));
         gtcpip::NewIPPacket(f.back())->ResetChecksum();
         f.push_back(std::move(empty));
         return f;
       }},
      {"IPv6 in order", v6, [](Frags f) { return f; }},
      {"IPv6 middle first", v6,
       [](Frags f) {
         // The fragment at offset 0, and with it the header to reuse, arrives only second.
         std::swap(f[0], f[1]);
         return f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    const Frags frags = testing::Fragments(c.whole, 1500);
    ASSERT_EQ(frags.size(), 3u);
    auto out = FeedAll(r, c.order(frags));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.whole);
    auto v = gtcpip::NewIPPacket(out[0]);
    ASSERT_TRUE(v);
    EXPECT_FALSE(Reassembler::IsFragment(*v));
    // A finished datagram must leave neither an entry nor counted bytes behind.
    EXPECT_EQ(r.Datagrams(), 0u);
    EXPECT_EQ(r.BytesHeld(), 0u);
    EXPECT_EQ(r.Stats().reassembled.load(), 1u);
  }
}

TEST(ReassemblerTest, WholePacketsAreNotFragments) {
  for (const char* src : {"172.19.0.1", "fdfe::1"}) {
    // One address serves as both ends so that the versions match. The identification Udp sets must
    // not make an IPv4 packet count as a fragment.
    auto p = Udp(src, src, 100);
    EXPECT_FALSE(Reassembler::IsFragment(*gtcpip::NewIPPacket(p))) << src;
  }
}

// Each case edits the fragments of one 4,000-byte datagram; none may come out, and each refused
// fragment is counted.
TEST(ReassemblerTest, MalformedAndOverlappingFragmentsAreDropped) {
  struct Case {
    const char* name;
    std::vector<uint8_t> whole;
    std::function<void(Frags&)> edit;
    // One refusal per case, even when it ends the datagram: the fragments that follow open a new
    // entry, which stays incomplete and held, and is not counted as dropped.
    uint64_t dropped;
  };
  const auto v4 = Udp("172.19.0.1", "10.99.0.2", 4000);
  const auto v6 = Udp("fdfe::1", "fd99::2", 4000);
  auto set_off4 = [](std::vector<uint8_t>& f, uint16_t v) {
    gtcpip::Store16(&f[6], v);
    gtcpip::NewIPPacket(f)->ResetChecksum();
  };
  const Case cases[] = {
      {"a middle fragment not a multiple of 8", v4,
       [](Frags& f) {
         // Leaves 1479 data bytes. Length and checksum are corrected so that the packet still
         // parses and only the multiple-of-8 rule is broken.
         f[1].pop_back();
         gtcpip::Store16(&f[1][2], uint16_t(f[1].size()));
         gtcpip::NewIPPacket(f[1])->ResetChecksum();
       },
       1},
      {"the second fragment moved 8 bytes back onto the first", v4,
       [&](Frags& f) {
         // One unit back, from 185 to 184: the fragment starts at byte 1472 while the first one
         // ends at 1480.
         set_off4(f[1], uint16_t(0x2000 | ((gtcpip::Load16(&f[1][6]) & 0x1fff) - 1)));
       },
       1},
      {"a fragment reaching past 64 KiB", v4, [&](Frags& f) { set_off4(f[2], uint16_t(8189)); }, 1},
      {"a second last fragment that ends elsewhere", v4,
       [&](Frags& f) {
         // The extra fragment arrives first and sets the total to 4016, so the 4008 bytes held do
         // not complete it. The real last fragment then ends at 4008 and contradicts that total.
         auto extra = f[2];
         set_off4(extra, uint16_t((gtcpip::Load16(&extra[6]) & 0x1fff) + 1));
         f.insert(f.begin() + 2, extra);
       },
       1},
      {"IPv6 overlap", v6,
       [](Frags& f) { gtcpip::Store16(&f[1][42], uint16_t((gtcpip::Load16(&f[1][42]) - 8) | 1)); },
       1},
      {"IPv6 too short for its fragment header", v6,
       [](Frags& f) {
         // The 40-byte fixed header and 4 bytes of payload still parse as IPv6, but the 8-byte
         // fragment header does not fit.
         f[0].resize(44);
         gtcpip::Store16(&f[0][4], 4);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    Frags frags = testing::Fragments(c.whole, 1500);
    c.edit(frags);
    EXPECT_TRUE(FeedAll(r, frags).empty());
    EXPECT_EQ(r.Stats().dropped.load(), c.dropped);
    EXPECT_EQ(r.Stats().reassembled.load(), 0u);
  }
}

TEST(ReassemblerTest, AnUnfinishedDatagramEndsAtTheTimeOut) {
  clock::ManualTime manual;
  Reassembler r(FragmentLimits{.timeout = 30s});
  const Frags frags = testing::Fragments(Udp("172.19.0.1", "10.99.0.2", 4000), 1500);
  FeedAll(r, {frags[0], frags[1]});
  EXPECT_EQ(r.Datagrams(), 1u);
  // Still inside the limit. One more second makes the age exactly 30 seconds, which already counts
  // as expired.
  manual.Advance(29s);
  r.Expire();
  EXPECT_EQ(r.Datagrams(), 1u);
  // No call to Expire is needed here, since Add clears old datagrams before it looks up the key.
  manual.Advance(1s);
  // The last fragment after the time-out finds nothing to finish.
  EXPECT_TRUE(FeedAll(r, {frags[2]}).empty());
  EXPECT_EQ(r.Stats().expired.load(), 1u);
  EXPECT_EQ(r.Datagrams(), 1u) << "the late fragment starts a datagram of its own";
  manual.Advance(30s);
  r.Expire();
  EXPECT_EQ(r.Datagrams(), 0u);
  EXPECT_EQ(r.BytesHeld(), 0u);
}

// A sender that starts datagrams and never finishes them costs at most the bounds; the newest
// datagrams still complete.
TEST(ReassemblerTest, UnfinishedDatagramsAreBoundedInCountAndBytes) {
  struct Case {
    const char* name;
    FragmentLimits limits;
  };
  // Each case puts one limit out of reach to test the other. The byte limit of 16 * 1480 = 23680
  // holds the first fragments of 16 datagrams.
  const Case cases[] = {
      {"count", FragmentLimits{.max_bytes = 1 << 30, .max_datagrams = 16}},
      {"bytes", FragmentLimits{.max_bytes = 16 * 1480, .max_datagrams = 100000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r(c.limits);
    const auto whole = Udp("172.19.0.1", "10.99.0.2", 4000);
    for (uint32_t id = 0; id < 10000; ++id) {
      // A new id each round gives the fragment a key of its own, so every round opens another
      // datagram.
      FeedAll(r, {testing::Fragments(whole, 1500, id)[0]});
      ASSERT_LE(r.Datagrams(), 16u);
      ASSERT_LE(r.BytesHeld(), 16u * 1480);
    }
    // None of the 10000 completes and at most 16 are still held, so the others must have been
    // evicted.
    EXPECT_GE(r.Stats().evicted.load(), 10000u - 16);
    // An id the loop did not use; its fragments push out older datagrams instead of being refused.
    EXPECT_EQ(FeedAll(r, testing::Fragments(whole, 1500, 20000)).size(), 1u);
  }
}

}  // namespace
}  // namespace quarl::system
