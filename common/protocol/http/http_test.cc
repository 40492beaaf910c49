#include "common/protocol/http/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/protocol/tls/peer_capture_test_util.h"

namespace quarl::http {
namespace {

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

const std::string kNoClue = "no clue";

struct SniffCase {
  std::string name;
  std::string input;
  std::optional<std::string> host;  // else the error: kNoClue (by identity) or a text
  std::string error = {};
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class SniffHTTP1HostCases : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffHTTP1HostCases, Answers) {
  const auto& c = GetParam();
  auto got = SniffHTTP1Host(Bytes(c.input));
  if (c.host) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->host, *c.host);
    EXPECT_EQ(got->Domain(), *c.host);
    EXPECT_EQ(got->Protocol(), "http");
    return;
  }
  ASSERT_FALSE(got) << "sniffed " << got->host;
  if (c.error == kNoClue) {
    EXPECT_EQ(got.error(), protocol::ErrNoClue()) << got.error().Message();
  } else {
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_NE(got.error(), protocol::ErrNoClue());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SniffHTTP1HostCases,
    ::testing::ValuesIn(std::vector<SniffCase>{
        {"Empty", "", std::nullopt, kNoClue},
        {"TwoBytesOfGet", "GE", std::nullopt, kNoClue},
        // "put" fails only after "post" found the data too short: no decision, not a rejection.
        {"ThreeBytesPut", "PUT", std::nullopt, kNoClue},
        {"ShorterThanDelete", "DELE", std::nullopt, kNoClue},
        {"SevenBytesNoMethod", "XXXXXXX", std::nullopt, "not an HTTP method"},
        {"TLSBytesNoMethod", "\x16\x03\x01\x02\x05\x01\x07", std::nullopt, "not an HTTP method"},
        {"UpperMethodMixedCaseHostWithPort",
         "GET / HTTP/1.1\r\nHost: Example.Test:8080\r\nAccept: */*\r\n\r\n", "example.test"},
        {"LowerMethod", "get / HTTP/1.1\r\nHost: Example.Test:8080\r\n\r\n", "example.test"},
        {"MethodNeedsNoSpace", "OPTIONSX\nhost: a.test\n", "a.test"},
        {"LastMethod", "TRACE / HTTP/1.1\r\nHost: t.test\r\n\r\n", "t.test"},
        {"NoHostLine", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt, kNoClue},
        {"RequestLineOnly", "GET / HTTP/1.1", std::nullopt, kNoClue},
        {"HostInRequestLineIgnored", "GET Host: a.test HTTP/1.1\r\n\r\n", std::nullopt, kNoClue},
        {"HeaderNameCaseIgnored", "POST / HTTP/1.1\r\nHOST: A.TEST\r\n\r\n", "a.test"},
        {"HeaderNameNotTrimmed", "GET / HTTP/1.1\r\nHost : a.test\r\n\r\n", std::nullopt, kNoClue},
        {"OtherHeaderStartingWithHost", "GET / HTTP/1.1\r\nHostname: a.test\r\n\r\n", std::nullopt,
         kNoClue},
        {"ValueTrimmed", "GET / HTTP/1.1\r\nHost: \t a.test \t\r\n\r\n", "a.test"},
        {"LaterHostReplaces", "GET / HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n", "b.test"},
        {"ScanStopsAtBareLineFeed", "GET / HTTP/1.1\nX: y\n\nHost: a.test\n", std::nullopt,
         kNoClue},
        // "\r\n\r\n" holds no line without a carriage return, so the body is scanned too.
        {"ScanGoesPastCRLFBlankLine", "GET / HTTP/1.1\r\n\r\nHost: body.test\r\n", "body.test"},
        {"LineWithoutEndCounts", "GET / HTTP/1.1\r\nHost: exa", "exa"},
        {"EmptyHostValue", "GET / HTTP/1.1\r\nHost: \r\n\r\n", std::nullopt, kNoClue},
        {"IPv4Host", "GET / HTTP/1.1\r\nHost: 192.0.2.1:80\r\n\r\n", "192.0.2.1"},
        {"IPv6HostWithPort", "GET / HTTP/1.1\r\nHost: [2001:DB8::1]:8080\r\n\r\n", "2001:db8::1"},
        {"IPv6HostWithoutPort", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "::1"},
        {"BadPort", "GET / HTTP/1.1\r\nHost: a.test:99999\r\n\r\n", std::nullopt,
         "invalid port range: 99999"},
        {"BareIPv6", "GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", std::nullopt,
         "address ::1: too many colons in address"},
        {"BadHostStopsAtOnce", "GET / HTTP/1.1\r\nHost: a:b:c\r\nHost: ok.test\r\n\r\n",
         std::nullopt, "address a:b:c: too many colons in address"},
    }),
    [](const auto& info) { return info.param.name; });

struct HostCase {
  std::string value;
  std::optional<net::Destination> want;  // else the error text
  std::string error = {};
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class ParseHostCases : public ::testing::TestWithParam<HostCase> {};

TEST_P(ParseHostCases, Splits) {
  const auto& c = GetParam();
  auto got = ParseHost(c.value, net::Port(80));
  if (c.want) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.want) << got->String();
  } else {
    ASSERT_FALSE(got) << got->String();
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

net::Destination Tcp(std::string_view addr, uint16_t port) {
  return net::TCPDestination(net::ParseAddress(addr), net::Port(port));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseHostCases,
    ::testing::ValuesIn(std::vector<HostCase>{
        {"a.test", Tcp("a.test", 80)},
        {"a.test:8080", Tcp("a.test", 8080)},
        {"a.test:", Tcp("a.test", 80)},
        {"192.0.2.1:443", Tcp("192.0.2.1", 443)},
        {"[::1]", Tcp("::1", 80)},
        {"[::1]:443", Tcp("::1", 443)},
        {"a:0", Tcp("a", 0)},
        {"a:65535", Tcp("a", 65535)},
        {"a:0x1F90", Tcp("a", 8080)},
        {"a:0X1f90", Tcp("a", 8080)},
        {"a:0o17620", Tcp("a", 8080)},
        {"a:017620", Tcp("a", 8080)},
        {"a:0b101", Tcp("a", 5)},
        {"a:65536", std::nullopt, "invalid port range: 65536"},
        {"a:0x10000", std::nullopt, "invalid port range: 0x10000"},
        {"a:08", std::nullopt, "invalid port range: 08"},
        {"a:0x", std::nullopt, "invalid port range: 0x"},
        {"a:0b2", std::nullopt, "invalid port range: 0b2"},
        {"a:-1", std::nullopt, "invalid port range: -1"},
        {"a:+1", std::nullopt, "invalid port range: +1"},
        {"a:8o", std::nullopt, "invalid port range: 8o"},
        {"a:99999999999", std::nullopt, "invalid port range: 99999999999"},
        // Underscores between digits, and between a base prefix and a digit.
        {"a.test:8_0", Tcp("a.test", 80)},
        {"a:8_0_8_0", Tcp("a", 8080)},
        {"a:0x_1F_90", Tcp("a", 8080)},
        {"a:0_17620", Tcp("a", 8080)},
        {"a:0b_101", Tcp("a", 5)},
        {"[::1]:4_43", Tcp("::1", 443)},
        {"a:_80", std::nullopt, "invalid port range: _80"},
        {"a:80_", std::nullopt, "invalid port range: 80_"},
        {"a:8__0", std::nullopt, "invalid port range: 8__0"},
        {"a:0x_", std::nullopt, "invalid port range: 0x_"},
        {"a:0_x1", std::nullopt, "invalid port range: 0_x1"},
        {"a:6_5_5_3_6", std::nullopt, "invalid port range: 6_5_5_3_6"},
        // Not split for want of a port after "]": the whole value is the host, a domain.
        {"[::1]x", Tcp("[::1]x", 80)},
        {"::1", std::nullopt, "address ::1: too many colons in address"},
        {"[::1", std::nullopt, "address [::1: missing ']' in address"},
    }));

TEST(ProtocolNameMatches, HTTPUnderEitherName) {
  struct Row {
    std::string_view condition, sniffed;
    bool match;
  };
  for (auto r : std::initializer_list<Row>{
           {"http", "http", true},
           {"http1", "http", true},
           {"http", "http1", true},
           {"http1", "http1", true},
           {"tls", "tls", true},
           {"tls", "http", false},
           {"http1", "tls", false},
           {"http2", "http", false},
           {"https", "http", false},
           {"", "http", false},
       }) {
    EXPECT_EQ(ProtocolNameMatches(r.condition, r.sniffed), r.match)
        << r.condition << " vs " << r.sniffed;
  }
}

// curl's request, read by a plain listener that answers nothing.
TEST(SniffHTTP1Host, CurlRequest) {
  auto curl = quarl::testing::FindProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed; no real request to read";
  auto request = quarl::testing::CaptureFirstBytes(
      [&](int port) {
        return std::vector<std::string>{curl,
                                        "-s",
                                        "-m",
                                        "5",
                                        "-o",
                                        "/dev/null",
                                        "http://127.0.0.1:" + std::to_string(port) + "/",
                                        "-H",
                                        "Host: Example.Test:8080"};
      },
      [](std::span<const std::byte> b) {
        auto r = SniffHTTP1Host(b);
        return r || r.error() != protocol::ErrNoClue();
      });
  ASSERT_TRUE(request) << "curl did not connect";
  auto got = SniffHTTP1Host(*request);
  ASSERT_TRUE(got) << got.error().Message() << " after " << request->size() << " bytes";
  EXPECT_EQ(got->Protocol(), "http");
  EXPECT_EQ(got->Domain(), "example.test");
}

}  // namespace
}  // namespace quarl::http
