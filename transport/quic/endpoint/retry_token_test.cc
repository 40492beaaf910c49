/*
 * Checks that a sealed token opens with the key, address and time window it was made for and is
 * refused otherwise, and that sealing twice gives different tokens. One token is sealed on the
 * manual clock, then a table varies one input per row and compares the error.
 */
#include "transport/quic/endpoint/retry_token.h"

#include <gtest/gtest.h>

namespace quarl::quic::endpoint {
namespace {

using namespace std::chrono_literals;

std::array<uint8_t, 32> KeyOf(uint8_t b) {
  std::array<uint8_t, 32> k{};
  k.fill(b);
  return k;
}

// `len` may be at most 20, the size of the buffer the id is cut from.
wire::ConnectionId Id(uint8_t fill, size_t len) {
  std::array<uint8_t, 20> b{};
  b.fill(fill);
  return wire::ConnectionId(wire::Bytes(b.data(), len));
}

// The count runs on between calls, so successive nonces differ: the first call in a process gives
// 1 to 12, the next 13 to 24.
void Counter(std::span<uint8_t> out) {
  static uint8_t n = 0;
  for (auto& b : out) b = ++n;
}

wire::Bytes B(const std::string& s) {
  return wire::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(RetryTokenTest, OpensOnlyForItsKeyAddressAndTime) {
  clock::ManualTime time;
  const auto key = KeyOf(1);
  RetryToken t{Id(0xaa, 8), Id(0xbb, 20)};
  // 66 bytes: nonce 12, time 8, ids 1 + 8 and 1 + 20, tag 16. The row cut to 65 therefore passes
  // the size check and fails on the tag, while those of 20 and 200 bytes fall outside the limits
  // of 38 and 78.
  const std::string token = SealRetryToken(key, "4\x7f\x01\x01\x01", t, clock::Now(), Counter);
  ASSERT_FALSE(token.empty());
  std::string flipped = token;
  // Byte 20 follows the nonce and the time, so this damages the encrypted length of the first id.
  flipped[20] ^= 1;
  struct Row {
    const char* name;
    std::array<uint8_t, 32> key;
    std::string address;
    std::string token;
    clock::Duration later;
    const Error* error;  // nullptr: opens
  } rows[] = {
      {"as sealed", key, "4\x7f\x01\x01\x01", token, 0s, nullptr},
      {"just within its lifetime", key, "4\x7f\x01\x01\x01", token, 10s, nullptr},
      {"past its lifetime", key, "4\x7f\x01\x01\x01", token, 10001ms, &ErrRetryTokenExpired()},
      {"another address", key, "4\x7f\x01\x01\x02", token, 0s, &ErrInvalidRetryToken()},
      {"another key", KeyOf(2), "4\x7f\x01\x01\x01", token, 0s, &ErrInvalidRetryToken()},
      {"a flipped bit", key, "4\x7f\x01\x01\x01", flipped, 0s, &ErrInvalidRetryToken()},
      {"cut short", key, "4\x7f\x01\x01\x01", token.substr(0, token.size() - 1), 0s,
       &ErrInvalidRetryToken()},
      {"too short to be one", key, "4\x7f\x01\x01\x01", std::string(20, 'x'), 0s,
       &ErrInvalidRetryToken()},
      {"too long to be one", key, "4\x7f\x01\x01\x01", std::string(200, 'x'), 0s,
       &ErrInvalidRetryToken()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the opening time moves; the clock itself stands still.
    auto opened = OpenRetryToken(row.key, row.address, B(row.token), clock::Now() + row.later, 10s);
    if (row.error == nullptr) {
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(opened->original_dcid, t.original_dcid);
      EXPECT_EQ(opened->retry_scid, t.retry_scid);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *row.error);
    }
  }
}

TEST(RetryTokenTest, TokensForTheSameClientDiffer) {
  clock::ManualTime time;
  RetryToken t{Id(1, 8), Id(2, 8)};
  // Key, address, ids and time are equal in both calls, so the nonce alone makes the tokens
  // differ.
  std::string a = SealRetryToken(KeyOf(3), "x", t, clock::Now(), Counter);
  std::string b = SealRetryToken(KeyOf(3), "x", t, clock::Now(), Counter);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quarl::quic::endpoint
