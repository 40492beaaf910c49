#include "common/crypto/primitives/checksum.h"

#include "common/crypto/primitives/nested_hmac.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quarl::crypto {
namespace {

struct Case {
  std::string_view in;
  uint64_t want;
};

template <class Fn>
void CheckTable(std::string_view name, Fn fn, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(fn(AsBytes(c.in)), c.want) << name << " of \"" << c.in << "\"";
  }
}

// Check values from the CRC catalogue ("123456789") and the FNV reference vectors.
TEST(Checksum, KnownAnswers) {
  CheckTable("CRC-32", [](auto b) -> uint64_t { return Crc32(b); },
             {{"", 0}, {"a", 0xE8B7BE43}, {"123456789", 0xCBF43926}});
  CheckTable("CRC-64/ISO", [](auto b) -> uint64_t { return Crc64Iso(b); },
             {{"", 0}, {"123456789", 0xB90956C775A41001}});
  CheckTable("FNV-1a 32", [](auto b) -> uint64_t { return Fnv1a32(b); },
             {{"", 0x811C9DC5}, {"a", 0xE40C292C}, {"foobar", 0xBF9CF968}});
  CheckTable("FNV-1a 64", [](auto b) -> uint64_t { return Fnv1a64(b); },
             {{"", 0xCBF29CE484222325}, {"a", 0xAF63DC4C8601EC8C}, {"foobar", 0x85944171F73967E8}});
}

// The running value carries over: any split of a message gives the single-call result.
TEST(Checksum, SlicesChainToTheWhole) {
  std::vector<uint8_t> msg(300);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31 + 1);
  std::span<const uint8_t> all(msg);
  for (size_t split : {size_t{0}, size_t{1}, size_t{150}, size_t{299}, size_t{300}}) {
    SCOPED_TRACE(testing::Message() << "split at " << split);
    auto a = all.first(split), b = all.subspan(split);
    EXPECT_EQ(Crc32(b, Crc32(a)), Crc32(all));
    EXPECT_EQ(Crc64Iso(b, Crc64Iso(a)), Crc64Iso(all));
    EXPECT_EQ(Fnv1a32(b, Fnv1a32(a)), Fnv1a32(all));
    EXPECT_EQ(Fnv1a64(b, Fnv1a64(a)), Fnv1a64(all));
  }
}

// Bytes with the high bit set go in as values 128..255, never sign-extended.
TEST(Checksum, HighBytes) {
  const uint8_t ff[] = {0xFF};
  EXPECT_EQ(Crc32(ff), 0xFF000000u);
  EXPECT_EQ(Fnv1a32(ff), (0x811C9DC5u ^ 0xFFu) * 16777619u);
  EXPECT_EQ(Fnv1a64(ff), (0xCBF29CE484222325ull ^ 0xFFull) * 0x100000001B3ull);
}

}  // namespace
}  // namespace quarl::crypto
