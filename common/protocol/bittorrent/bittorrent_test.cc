#include "common/protocol/bittorrent/bittorrent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quarl::bittorrent {
namespace {

using Bytes = std::vector<std::byte>;

Bytes Of(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::byte>(x));
  return b;
}

Bytes Text(std::string_view s) {
  Bytes b;
  for (char c : s) b.push_back(static_cast<std::byte>(c));
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 20-byte uTP header without extensions: type/version, extension 0, connection id, timestamp,
// timestamp difference, window, sequence and acknowledgement numbers.
Bytes UTP(int type_version, uint32_t timestamp = 0x12345678) {
  return Of({type_version,
             0,
             0x3a,
             0x5c,
             static_cast<int>(timestamp >> 24),
             static_cast<int>((timestamp >> 16) & 0xff),
             static_cast<int>((timestamp >> 8) & 0xff),
             static_cast<int>(timestamp & 0xff),
             0,
             0,
             0,
             0,
             0,
             0x10,
             0,
             0,
             0x4e,
             0x21,
             0,
             0});
}

const std::string kNoClue = "no clue";

struct Case {
  std::string name;
  std::function<Result<SniffHeader>(std::span<const std::byte>)> sniff;
  Bytes input;
  std::string error;  // empty for the BitTorrent result; kNoClue by identity; else the text
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SniffCases : public ::testing::TestWithParam<Case> {};

TEST_P(SniffCases, Answers) {
  const auto& c = GetParam();
  auto got = c.sniff(c.input);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Protocol(), "bittorrent");
    EXPECT_EQ(got->Domain(), "");
  } else if (c.error == kNoClue) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), protocol::ErrNoClue()) << got.error().Message();
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_NE(got.error(), protocol::ErrNoClue());
  }
}

const Bytes kHandshake = Concat(Of({19}), Text("BitTorrent protocol"));

Bytes Prefix(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes WithByte(Bytes b, size_t at, int v) {
  b[at] = static_cast<std::byte>(v);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, SniffCases,
    ::testing::ValuesIn(std::vector<Case>{
        {"Empty", SniffBittorrent, {}, kNoClue},
        {"NineteenBytes", SniffBittorrent, Prefix(kHandshake, 19), kNoClue},
        {"TwentyBytes", SniffBittorrent, kHandshake, ""},
        {"FullHandshake", SniffBittorrent, Concat(kHandshake, Bytes(48, std::byte{7})), ""},
        {"WrongLengthByte", SniffBittorrent, WithByte(kHandshake, 0, 18), "not bittorrent header"},
        {"NameCaseMatters", SniffBittorrent, Concat(Of({19}), Text("BitTorrent Protocol")),
         "not bittorrent header"},
        {"HTTPRequest", SniffBittorrent, Text("GET / HTTP/1.1\r\nHost: a\r\n"),
         "not bittorrent header"},
    }),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    UTP, SniffCases,
    ::testing::ValuesIn(std::vector<Case>{
        {"NineteenBytes", SniffUTP, Prefix(UTP(0x41), 19), kNoClue},
        {"Syn", SniffUTP, UTP(0x41), ""},
        {"Data", SniffUTP, UTP(0x01), ""},
        {"Fin", SniffUTP, UTP(0x11), ""},
        {"State", SniffUTP, UTP(0x21), ""},
        {"Reset", SniffUTP, UTP(0x31), ""},
        {"TypeFive", SniffUTP, UTP(0x51), "not bittorrent header"},
        {"Version2", SniffUTP, UTP(0x42), "not bittorrent header"},
        {"Version0", SniffUTP, UTP(0x40), "not bittorrent header"},
        {"ExtensionTypeTwo", SniffUTP, WithByte(UTP(0x21), 1, 2), "not bittorrent header"},
        {"ZeroTimestamp", SniffUTP, UTP(0x41, 0), "not bittorrent header"},
        {"HighestTimestamp", SniffUTP, UTP(0x41, 0xffffffff), ""},
        // Extension 1, then (next 0, length 4) and 4 skipped bytes; the connection id is at 8 and
        // the timestamp at 10.
        {"ExtensionChain", SniffUTP,
         Of({0x21, 1, 0, 4, 9, 9, 9, 9, 0x3a, 0x5c, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
        {"ExtensionChainZeroTimestamp", SniffUTP,
         Of({0x21, 1, 0, 4, 9, 9, 9, 9, 0x3a, 0x5c, 0, 0, 0, 0, 7, 7, 7, 7, 7, 7}),
         "not bittorrent header"},
        {"ExtensionChainBadNextType", SniffUTP,
         Of({0x21, 1, 2, 4, 9, 9, 9, 9, 0x3a, 0x5c, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
         "not bittorrent header"},
        {"ExtensionSkipsPastData", SniffUTP,
         WithByte(WithByte(WithByte(UTP(0x21), 1, 1), 2, 0), 3, 200), kNoClue},
        {"TimestampPastData", SniffUTP,
         Of({0x21, 1, 0, 14, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0x3a, 0x5c}), kNoClue},
        {"LongChainRunsOut", SniffUTP,
         Of({0x21, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}), kNoClue},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarl::bittorrent
