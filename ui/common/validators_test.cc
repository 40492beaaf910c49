#include "ui/common/validators.h"

#include "kivo/common/geo/geo.pb.h"
#include "kivo/common/net/net.pb.h"
#include "kivo/outbound/outbound.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include <regex>
#include <string>
#include <vector>

namespace corvane::common {
namespace {

TEST(ValidatorsTest, SplitHostPort) {
  using P = std::optional<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, P>> cases = {
      {"[::1]:80", P({"::1", "80"})},
      {"name.tld:443", P({"name.tld", "443"})},
      {"1.2.3.4:0", P({"1.2.3.4", "0"})},
      {"[]:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]x80", std::nullopt},
      {"[::1", std::nullopt},
      {"::1:80", std::nullopt},  // more than one ":"
      {":80", std::nullopt},
      {"host:", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
      {"[", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(splitHostPort(text), want);
  }
}

TEST(ValidatorsTest, Predicates) {
  struct Case {
    bool (*fn)(std::string_view);
    const char* name;
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {isValidAddressPort, "addr", "name.tld:443", true},
      {isValidAddressPort, "addr", "1.2.3.4:0", true},
      {isValidAddressPort, "addr", "[::1]:80", true},
      {isValidAddressPort, "addr", "1.2.3.4:65535", true},
      {isValidAddressPort, "addr", "1.2.3.4:65536", false},
      {isValidAddressPort, "addr", "-bad.tld:80", false},
      {isValidAddressPort, "addr", "name.tld:+80", false},
      {isValidCidr, "cidr", "10.0.0.0/8", true},
      {isValidCidr, "cidr", "::/0", true},
      {isValidCidr, "cidr", "::/128", true},
      {isValidCidr, "cidr", "10.0.0.0/32", true},
      {isValidCidr, "cidr", "10.0.0.0/33", false},
      {isValidCidr, "cidr", "::/129", false},
      {isValidCidr, "cidr", "10.0.0.0", false},
      {isValidCidr, "cidr", "10.0.0.0/8/8", false},
      {isValidCidr, "cidr", "10.0.0.0/", false},
      {isValidCidr, "cidr", "name/8", false},
      {isValidIp, "ip", "1.2.3.4", true},
      {isValidIp, "ip", "::ffff:1.2.3.4", true},
      {isValidIp, "ip", "2001:db8::1", true},
      {isValidIp, "ip", "1.2.3", false},
      {isValidIp, "ip", "256.1.1.1", false},
      {isValidIp, "ip", "[::1]", false},
      {isValidIp, "ip", "", false},
      {isDomain, "domain", "a-b.tld", true},
      {isDomain, "domain", "localhost", true},
      {isDomain, "domain", "name.tld", true},
      {isDomain, "domain", "1.2.3.4", false},
      {isDomain, "domain", "-name.tld", false},
      {isDomain, "domain", "name.tld-", false},
      {isDomain, "domain", "a..tld", false},
      {isDomain, "domain", "ab", false},
      {isDomain, "domain", "name.t", false},
      {isDomain, "domain", "näme.tld", false},
      {isValidPort, "port", "0", true},
      {isValidPort, "port", "65535", true},
      {isValidPort, "port", "65536", false},
      {isValidPort, "port", "-1", false},
      {isValidPort, "port", " 80", false},
      {isValidPort, "port", "", false},
      {isValidPort, "port", "99999999999999999999999", false},
      {isValidPorts, "ports", "80,443", true},
      {isValidPorts, "ports", "80", true},
      {isValidPorts, "ports", "80-90", false},
      {isValidPorts, "ports", "80,,81", false},
      {isValidPorts, "ports", "80,", false},
      {isValidPorts, "ports", "", false},
      {isValidHttpHttpsUrl, "url", "https://name.tld/path", true},
      {isValidHttpHttpsUrl, "url", "https://user@name.tld:8443/p?q=1#f", true},
      {isValidHttpHttpsUrl, "url", "http://name.tld/path", false},
      {isValidHttpHttpsUrl, "url", "https://localhost", false},
      {isValidHttpHttpsUrl, "url", "https://", false},
      {isValidHttpHttpsUrl, "url", "HTTPS://name.tld", false},
      {isValidHttpHttpsUrl, "url", "https://name.tld/a b", false},
      {isValidHttpHttpsUrl, "url", "https://name.tld:port", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    EXPECT_EQ(c.fn(c.text), c.want);
  }
}

// The linear check against the pattern it replaces, on every string of up to 7 characters over
// an alphabet that has each class the pattern tells apart.
TEST(ValidatorsTest, IsDomainAcceptsExactlyThePatternsLanguage) {
  const std::regex pattern(R"(^(?!\-)([a-zA-Z0-9\-]{1,63}\.?)+(?!\-)([a-zA-Z]{2,})$)");
  const std::string alphabet = "aB1-.";
  std::string s;
  int checked = 0;
  std::function<void(size_t)> walk = [&](size_t len) {
    if (s.size() == len) {
      ++checked;
      ASSERT_EQ(isDomain(s), std::regex_match(s, pattern)) << s;
      return;
    }
    for (char c : alphabet) {
      s.push_back(c);
      walk(len);
      s.pop_back();
      if (HasFatalFailure()) return;
    }
  };
  for (size_t len = 0; len <= 7 && !HasFatalFailure(); ++len) walk(len);
  EXPECT_EQ(checked, 1 + 5 + 25 + 125 + 625 + 3125 + 15625 + 78125);
}

TEST(ValidatorsTest, TryParsePorts) {
  using R = std::vector<std::pair<uint32_t, uint32_t>>;
  const std::vector<std::pair<std::string, std::optional<R>>> cases = {
      {"443,444,1080-1090", R{{443, 443}, {444, 444}, {1080, 1090}}},
      {"80-90", R{{80, 90}}},
      {"90-80", R{{90, 80}}},        // order is not checked
      {"70000", R{{70000, 70000}}},  // nor the port limit
      {"1-2-3", std::nullopt},
      {"80,,81", std::nullopt},
      {"", std::nullopt},
      {"-80", std::nullopt},
      {"80-", std::nullopt},
      {"x", std::nullopt},
      {"4294967296", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = tryParsePorts(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    R pairs;
    for (const auto& r : *got) pairs.emplace_back(r.from(), r.to());
    EXPECT_EQ(pairs, *want);
    EXPECT_EQ(portRangesToString(*got), text == "80-90" || text == "90-80" || text == "70000"
                                            ? text
                                            : std::string("443,444,1080-1090"));
  }
}

TEST(ValidatorsTest, PortString) {
  kivo::outbound::OutboundHandlerConfig c;
  EXPECT_EQ(portString(c), "");
  c.set_port(443);
  EXPECT_EQ(portString(c), "443");
  auto* r = c.add_ports();
  r->set_from(1000);
  r->set_to(2000);
  auto* r2 = c.add_ports();
  r2->set_from(5);
  r2->set_to(5);
  EXPECT_EQ(portString(c), "1000-2000,5");
}

TEST(ValidatorsTest, NormalizeIpAndIpToCidr) {
  EXPECT_EQ(normalizeIp("[::1]"), "::1");
  EXPECT_EQ(normalizeIp("::1"), "::1");
  EXPECT_EQ(normalizeIp("[::1"), "[::1");
  EXPECT_EQ(normalizeIp("[]"), "");
  auto v4 = ipToCidr("1.2.3.4");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ip(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(v4->prefix(), 32u);
  auto v6 = ipToCidr("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ip().size(), 16u);
  EXPECT_EQ(v6->prefix(), 128u);
  EXPECT_FALSE(ipToCidr("name.tld"));
}

TEST(ValidatorsTest, BytesToReadable) {
  const std::vector<std::tuple<int64_t, std::string, std::string>> cases = {
      {0, "0 B", "0B"},
      {512, "512 B", "512B"},
      {1023, "1023 B", "1023B"},
      {1024, "1 KB", "1KB"},
      {1536, "2 KB", "2KB"},  // halves away from zero
      {1572864, "1.5 MB", "1.5MB"},
      {15728640, "15 MB", "15MB"},
      {1073741823, "1024 MB", "1024MB"},
      {1073741824, "1.0 GB", "1.0GB"},
      {1610612736, "1.5 GB", "1.5GB"},
  };
  for (const auto& [n, full, compact] : cases) {
    EXPECT_EQ(bytesToReadable(n), full) << n;
    EXPECT_EQ(bytesToReadableCompact(n), compact) << n;
  }
}

TEST(ValidatorsTest, ProtocolTypeFromAny) {
  using L = ProxyProtocolLabel;
  const std::vector<std::pair<std::string, L>> cases = {
      {"kivo.proxy.vmess.VmessClientConfig", L::vmess},
      {"quarl.proxy.VmessServerConfig", L::vmess},
      {"kivo.proxy.shadowsocks2022.Shadowsocks2022ClientConfig", L::shadowsocks2022},
      {"quarl.proxy.ShadowsocksClientConfig", L::shadowsocks},
      {"kivo.proxy.hysteria.Hysteria2ClientConfig", L::hysteria2},
      {"kivo.proxy.dokodemo.DokodemoConfig", L::dokodemo},
      {"kivo.proxy.wireguard.DeviceConfig", L::wireguard},
      {"kivo.proxy.anytls.AnytlsServerConfig", L::anytls},
      {"quarl.proxy.HttpClientConfig", L::http},
  };
  for (const auto& [name, want] : cases) {
    google::protobuf::Any any;
    any.set_type_url("type.googleapis.com/" + name);
    auto got = getProtocolTypeFromAny(any);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
  }
  for (std::string bad : {"type.googleapis.com/quarl.proxy.DeviceConfig",
                          "type.googleapis.com/kivo.proxy.hysteria2.Hysteria2ClientConfig",
                          "kivo.proxy.vmess.VmessClientConfig", ""}) {
    google::protobuf::Any any;
    any.set_type_url(bad);
    auto got = getProtocolTypeFromAny(any);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "unknown protocol: " + bad);
  }
  EXPECT_EQ(ProxyProtocolLabelName(L::shadowsocks2022), "shadowsocks2022");
}

TEST(ValidatorsTest, GetUnusedPortGivesABindablePort) {
  auto port = getUnusedPort();
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_GT(*port, 0);
}

}  // namespace
}  // namespace corvane::common
