/*
 * Checks the sponge along two routes: fixed answers in hex, and OpenSSL's one-shot output computed
 * at run time. The fixed answers pin the absolute result; the OpenSSL comparisons cover many
 * message and slice lengths without tables. Input slicing and output slicing are varied separately
 * first, then both go one byte at a time. Each case builds a fresh sponge or reader, because
 * reading moves the stream position and finishing consumes the sponge.
 */
#include "common/crypto/primitives/shake128.h"

#include "common/crypto/primitives/test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <numeric>
#include <string_view>
#include <vector>

namespace quarl::crypto {
namespace {

using test_hex::FromHex;
using test_hex::ToHex;

// Advances `r`, so calling it twice yields consecutive parts of the stream, not the same bytes
// again.
std::vector<uint8_t> Squeeze(Shake128Reader& r, size_t n) {
  std::vector<uint8_t> out(n);
  r.Read(out);
  return out;
}

// SHAKE128 by OpenSSL, which can only squeeze once: a second route to the long-read result.
std::vector<uint8_t> OpenSslShake128(std::span<const uint8_t> msg, size_t n) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> out(n);
  // These are EXPECT and not ASSERT because a fatal gtest assertion returns without a value, which
  // a function returning a vector can't do.
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_shake128(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()), 1);
  return out;
}

// Bytes run 3, 10, 17 and so on, wrapping from 255 at index 36 to 6 at index 37. As 7 is odd, the
// pattern repeats only after 256 bytes, which doesn't line up with the 168-byte rate, so blocks
// that are swapped or shifted change the digest.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
  return m;
}

// The 32-byte empty-message value is the one FIPS 202's examples print (and the 0xA3 example
// begins as printed there, 131ab8d2...). The full 256- and 512-byte outputs were produced with
// Python's hashlib.shake_128, an implementation independent of this one.
TEST(Shake128, KnownAnswers) {
  struct Case {
    std::string_view name;
    std::vector<uint8_t> msg;
    std::string want;
  } cases[] = {
      {"empty, 32 bytes", {}, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"empty, 256 bytes",
       {},
       std::string(
           "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef263cb1eea988004b93"
           "103cfb0aeefd2a686e01fa4a58e8a3639ca8a1e3f9ae57e235b8cc873c23dc62b8d260169afa2f75"
           "ab916a58d974918835d25e6a435085b2badfd6dfaac359a5efbb7bcc4b59d538df9a04302e10c8bc"
           "1cbf1a0b3a5120ea17cda7cfad765f5623474d368ccca8af0007cd9f5e4c849f167a580b14aabdef"
           "aee7eef47cb0fca9767be1fda69419dfb927e9df07348b196691abaeb580b32def58538b8d23f877"
           "32ea63b02b4fa0f4873360e2841928cd60dd4cee8cc0d4c922a96188d032675c8ac850933c7aff15"
           "33b94c834adbb69c6115bad4692d8619")},
      {"200 bytes of 0xa3, 512 bytes", std::vector<uint8_t>(200, 0xA3),
       std::string(
           "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037cf232ef7164a6d1e"
           "b448c8908186ad852d3f85a5cf28da1ab6fe3438171978467f1c05d58c7ef38c284c41f6c2221a76"
           "f12ab1c04082660250802294fb87180213fdef5b0ecb7df50ca1f8555be14d32e10f6edcde892c09"
           "424b29f597afc270c904556bfcb47a7d40778d390923642b3cbd0579e60908d5a000c1d08b98ef93"
           "3f806445bf87f8b009ba9e94f7266122ed7ac24e5e266c42a82fa1bbefb7b8db0066e16a85e0493f"
           "07df4809aec084a593748ac3dde5a6d7aae1e8b6e5352b2d71efbb47d4caeed5e6d633805d2d323e"
           "6fd81b4684b93a2677d45e7421c2c6aea259b855a698fd7d13477a1fe53e5a4a6197dbec5ce95f50"
           "5b520bcd9570c4a8265a7e01f89c0c002c59bfec6cd4a5c109258953ee5ee70cd577ee217af21fa7"
           "0178f0946c9bf6ca8751793479f6b537737e40b6ed28511d8a2d7e73eb75f8daac912ff906e0ab95"
           "5b083bac45a8e5e9b744c8506f37e9b4e749a184b30f43eb188d855f1b70d71ff3e50c537ac1b0f8"
           "974f0fe1a6ad295ba42f6aec74d123a7abedde6e2c0711cab36be5acb1a5a11a4b1db08ba6982efc"
           "cd716929a7741cfc63aa4435e0b69a9063e880795c3dc5ef3272e11c497a91acf699fefee206227a"
           "44c9fb359fd56ac0a9a75a743cff6862f17d7259ab075216c0699511643b6439")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = FromHex(c.want);
    auto r = Shake128Reader::Of(c.msg);
    // The length of the expected value decides how much is squeezed. The comparison is on text and
    // ToHex writes lower case, so table entries must be lower case too.
    EXPECT_EQ(ToHex(Squeeze(r, want.size())), c.want);
  }
}

// Reads of any sizes, crossing the 168-byte rate anywhere, make one stream.
TEST(Shake128, SmallSqueezesEqualOneLongSqueeze) {
  // 200 bytes make one whole block and a 32-byte remainder, so absorbing takes both the direct and
  // the buffered path.
  auto msg = std::vector<uint8_t>(200, 0xA3);
  struct Case {
    std::string_view name;
    std::vector<size_t> reads;  // repeated until 1000 bytes are read
  } cases[] = {
      {"1, 7, 168", {1, 7, 168}},
      {"2 at a time, as the length masks read", {2}},
      {"1 at a time", {1}},
      {"rate minus one", {167}},
      {"rate plus one", {169}},
      {"two blocks, then zero", {336, 0}},
      {"larger than the rest", {5000}},
  };
  constexpr size_t kTotal = 1000;
  auto r = Shake128Reader::Of(msg);
  auto want = Squeeze(r, kTotal);
  // Fatal on purpose: every case below is compared with `want`, so a wrong reference would make
  // their results meaningless.
  ASSERT_EQ(want, OpenSslShake128(msg, kTotal));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sliced = Shake128Reader::Of(msg);
    std::vector<uint8_t> got;
    // The read list is cycled and the last read is cut to fit. For {1, 7, 168}, five rounds give
    // 880 bytes, 1 and 7 more give 888, and the next read shrinks from 168 to 112. A list needs at
    // least one non-zero entry or the loop would not end; the zero in {336, 0} checks that an
    // empty read leaves the position alone.
    for (size_t i = 0; got.size() < kTotal; ++i) {
      size_t n = std::min(c.reads[i % c.reads.size()], kTotal - got.size());
      auto read_now = Squeeze(sliced, n);
      got.insert(got.end(), read_now.begin(), read_now.end());
    }
    EXPECT_EQ(ToHex(got), ToHex(want));
  }
}

// The padding and the block boundary: messages around multiples of the rate, absorbed whole and
// in two slices split at every interesting place, against OpenSSL.
TEST(Shake128, AbsorbInSlicesAroundTheRate) {
  // At 167 one byte of the block is free and both padding marks share it; at 168 the message fills
  // the block and the padding needs a further one.
  const size_t lengths[] = {0, 1, 166, 167, 168, 169, 335, 336, 337, 1000};
  for (size_t len : lengths) {
    auto msg = Pattern(len);
    auto want = ToHex(OpenSslShake128(msg, 200));
    // The guard on len - 1 keeps length 0 from wrapping around in size_t. Short lengths produce
    // duplicate splits, which merely repeat a check.
    const size_t splits[] = {0, 1, len / 2, len >= 1 ? len - 1 : 0, len, 167, 168, 169};
    for (size_t split : splits) {
      // first() and subspan() require a split within the message, so the fixed splits 167 to 169
      // are dropped for shorter ones.
      if (split > len) continue;
      SCOPED_TRACE(testing::Message() << "length " << len << ", split at " << split);
      Shake128 s;
      s.Absorb(std::span(msg).first(split));
      // For length 169 split at 1, this slice first tops up the buffered byte with 167 more, which
      // completes a block, and leaves one byte buffered.
      s.Absorb(std::span(msg).subspan(split));
      auto r = std::move(s).Finish();
      EXPECT_EQ(ToHex(Squeeze(r, 200)), want);
    }
  }
}

// One byte at a time through the whole sponge, both ways.
TEST(Shake128, ByteAtATimeBothWays) {
  // 500 bytes fill the block buffer twice and leave 164 bytes for the padding step; the 400 bytes
  // read back cross two output block boundaries.
  auto msg = Pattern(500);
  Shake128 s;
  for (uint8_t b : msg) s.Absorb(std::span(&b, 1));
  auto r = std::move(s).Finish();
  std::vector<uint8_t> got;
  for (int i = 0; i < 400; ++i) {
    uint8_t b;
    r.Read(std::span(&b, 1));
    got.push_back(b);
  }
  EXPECT_EQ(ToHex(got), ToHex(OpenSslShake128(msg, 400)));
}

}  // namespace
}  // namespace quarl::crypto
