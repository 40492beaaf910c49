#include "common/geo/ip_matcher.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/log/log.h"

namespace quarl::geo {
namespace {

using kivo::common::geo::CIDR;
using testing::HasSubstr;

// An address in text form as 4 or 16 bytes.
std::string Bytes(const std::string& text) {
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(buf, buf + 4);
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), buf), 1) << text;
  return std::string(buf, buf + 16);
}

CIDR Cidr(const std::string& ip, std::uint32_t prefix) {
  CIDR c;
  c.set_ip(Bytes(ip));
  c.set_prefix(prefix);
  return c;
}

bool Match(const IPMatcher& m, const std::string& ip) {
  const std::string b = ip.empty() ? std::string() : Bytes(ip);
  return m.Match(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

std::unique_ptr<IPMatcher> Make(const std::vector<CIDR>& cidrs, bool reverse = false) {
  auto m = NewIPMatcherFromGeoCidrs(cidrs, reverse);
  EXPECT_TRUE(m) << m.error().Message();
  return std::move(*m);
}

struct IpCase {
  std::string ip;
  bool want;
};

struct SetCase {
  const char* name;
  std::vector<CIDR> cidrs;
  bool reverse;
  std::vector<IpCase> cases;
};

TEST(IPMatcherTest, Table) {
  const std::vector<SetCase> sets = {
      {"host bits ignored",
       {Cidr("10.0.0.1", 8)},
       false,
       {{"10.0.0.0", true},
        {"10.255.255.255", true},
        {"9.255.255.255", false},
        {"11.0.0.0", false},
        {"::ffff:10.1.2.3", true}}},
      {"mapped prefix read as IPv4",
       {Cidr("::ffff:10.0.0.0", 8)},
       false,
       {{"10.20.30.40", true}, {"11.0.0.0", false}, {"::a14:1e28", false}}},
      {"mapped form of the query",
       {Cidr("192.168.0.0", 16)},
       false,
       {{"::ffff:192.168.1.1", true},
        {"192.168.1.1", true},
        {"::192.168.1.1", false},
        {"2001:db8::1", false}}},
      {"/0 and /32",
       {Cidr("0.0.0.0", 0), Cidr("1.2.3.4", 32)},
       false,
       {{"0.0.0.0", true}, {"255.255.255.255", true}, {"::1", false}}},
      {"/32 alone",
       {Cidr("1.2.3.4", 32)},
       false,
       {{"1.2.3.4", true}, {"1.2.3.5", false}, {"1.2.3.3", false}}},
      {"IPv6 /128 and /0",
       {Cidr("2001:db8::1", 128)},
       false,
       {{"2001:db8::1", true}, {"2001:db8::2", false}, {"1.2.3.4", false}}},
      {"IPv6 /0",
       {Cidr("::", 0)},
       false,
       {{"::", true}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", true}, {"1.2.3.4", false}}},
      {"IPv6 /64",
       {Cidr("2001:db8:1:2:ffff::", 64)},
       false,
       {{"2001:db8:1:2::", true},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:3::", false},
        {"2001:db8:1:1:ffff:ffff:ffff:ffff", false}}},
      {"reverse with only IPv4",
       {Cidr("10.0.0.0", 8)},
       true,
       {{"10.1.1.1", false}, {"11.1.1.1", true}, {"2001:db8::1", true}, {"", true}}},
      {"empty", {}, false, {{"1.1.1.1", false}, {"::", false}, {"", false}}},
      {"empty reversed", {}, true, {{"1.1.1.1", true}, {"::", true}, {"", true}}},
      {"overlap and adjacency",
       {Cidr("10.1.0.0", 16), Cidr("10.0.0.0", 8), Cidr("11.0.0.0", 9), Cidr("11.128.0.0", 9)},
       false,
       {{"10.1.2.3", true},
        {"10.200.0.0", true},
        {"11.127.255.255", true},
        {"11.128.0.0", true},
        {"11.255.255.255", true},
        {"12.0.0.0", false}}},
      {"ends of the spaces",
       {Cidr("255.255.255.255", 32), Cidr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128)},
       false,
       {{"255.255.255.255", true},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"255.255.255.254", false}}},
  };
  for (const auto& s : sets) {
    auto m = Make(s.cidrs, s.reverse);
    for (const auto& c : s.cases) {
      EXPECT_EQ(Match(*m, c.ip), c.want) << s.name << ": " << c.ip;
    }
  }
}

TEST(IPMatcherTest, InvalidLengthByteSpanIsInNeitherFamily) {
  auto m = Make({Cidr("0.0.0.0", 0), Cidr("::", 0)});
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(m->Match(five));
  EXPECT_FALSE(m->Match({}));
}

TEST(IPMatcherTest, MergesIntoDisjointRanges) {
  auto m = Make({Cidr("10.0.0.0", 9), Cidr("10.128.0.0", 9), Cidr("10.1.0.0", 16),
                 Cidr("192.168.0.0", 24), Cidr("192.168.2.0", 24)});
  const auto r = m->RangesV4();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, 0x0A000000u);
  EXPECT_EQ(r[0].last, 0x0AFFFFFFu);
  EXPECT_EQ(r[1].last, 0xC0A800FFu);
  EXPECT_EQ(r[2].first, 0xC0A80200u);
}

TEST(IPMatcherTest, InvalidAddressFailsTheBuild) {
  CIDR five;
  five.set_ip(std::string("\x01\x02\x03\x04\x05", 5));
  five.set_prefix(8);
  auto m = NewIPMatcherFromGeoCidrs(std::vector<CIDR>{Cidr("10.0.0.0", 8), five}, false);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Message(), testing::StartsWith("invalid IP address "));
  EXPECT_THAT(m.error().Message(), HasSubstr("prefix: 8"));

  auto empty = NewIPMatcherFromGeoCidrs(std::vector<CIDR>{CIDR()}, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "invalid IP address ");

  const CIDR* none[] = {nullptr};
  EXPECT_FALSE(NewIPMatcherFromGeoCidrs(std::span<const CIDR* const>(none), false));
}

TEST(IPMatcherTest, LongPrefixSkippedWithWarning) {
  log::Capture capture(log::Level::kWarn);
  auto m = Make({Cidr("::ffff:10.0.0.0", 104), Cidr("1.0.0.0", 33), Cidr("2001:db8::", 129),
                 Cidr("20.0.0.0", 8)});
  EXPECT_FALSE(Match(*m, "10.0.0.1"));
  EXPECT_FALSE(Match(*m, "1.0.0.0"));
  EXPECT_FALSE(Match(*m, "2001:db8::"));
  EXPECT_TRUE(Match(*m, "20.1.1.1"));
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_THAT(l, HasSubstr("invalid IP prefix"));
    EXPECT_THAT(l, HasSubstr("cidr"));
  }
  EXPECT_THAT(lines[0], HasSubstr("prefix: 104"));
}

TEST(IPMatcherTest, ProtobufRepeatedField) {
  kivo::common::geo::GeoIP geoip;
  *geoip.add_cidr() = Cidr("8.8.8.0", 24);
  *geoip.add_cidr() = Cidr("2001:4860::", 32);
  auto m = NewIPMatcherFromGeoCidrs(geoip.cidr(), false);
  ASSERT_TRUE(m);
  EXPECT_TRUE(Match(**m, "8.8.8.8"));
  EXPECT_TRUE(Match(**m, "2001:4860:4860::8888"));
  EXPECT_FALSE(Match(**m, "8.8.4.4"));
}

// Naive membership: the address shares the prefix's leading bits.
bool InPrefix(const std::string& addr, const std::string& net, std::uint32_t prefix) {
  if (addr.size() != net.size()) return false;
  for (std::uint32_t bit = 0; bit < prefix; ++bit) {
    const int byte = bit / 8, shift = 7 - bit % 8;
    if (((addr[byte] >> shift) & 1) != ((net[byte] >> shift) & 1)) return false;
  }
  return true;
}

TEST(IPMatcherTest, AgreesWithNaivePrefixCheck) {
  std::mt19937 rng(7);
  // Few distinct leading bytes, so that prefixes nest, overlap and touch.
  auto addr = [&](int len) {
    std::string s(len, '\0');
    for (int i = 0; i < len; ++i) s[i] = static_cast<char>(i < 2 ? rng() % 3 : rng() % 256);
    return s;
  };
  for (int round = 0; round < 50; ++round) {
    std::vector<CIDR> cidrs;
    std::vector<std::pair<std::string, std::uint32_t>> nets;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const int len = rng() % 2 ? 4 : 16;
      CIDR c;
      c.set_ip(addr(len));
      c.set_prefix(static_cast<std::uint32_t>(rng() % (len * 8 + 1)));
      cidrs.push_back(c);
      nets.emplace_back(c.ip(), c.prefix());
    }
    const bool reverse = round % 5 == 0;
    auto m = Make(cidrs, reverse);
    for (int q = 0; q < 500; ++q) {
      const std::string a = addr(q % 2 ? 4 : 16);
      bool want = false;
      for (const auto& [net, prefix] : nets) want = want || InPrefix(a, net, prefix);
      const auto* p = reinterpret_cast<const std::uint8_t*>(a.data());
      EXPECT_EQ(m->Match(std::span(p, a.size())), want != reverse) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quarl::geo
