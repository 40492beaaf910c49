// The record layer on its own: sealing in place across buffer shapes and record size limits, and
// reading records cut anywhere, with padding, tampered or too long.

#include <gtest/gtest.h>

#include "transport/security/tls13/handshake.h"
#include "transport/security/tls13/record.h"

namespace quarl::tls13 {
namespace {

// Writer and reader derive the same key and IV from this one secret, so what one seals the other
// can open.
const std::string kSecret(32, 's');

std::string Flat(const buf::MultiBuffer& mb) {
  std::string s(size_t(mb.Len()), '\0');
  mb.Copy({reinterpret_cast<std::byte*>(s.data()), s.size()});
  return s;
}

buf::Buffer Of(std::string_view s) {
  buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(s.size()));
  b.Write({reinterpret_cast<const std::byte*>(s.data()), s.size()});
  return b;
}

// Feeds `wire` to a reader in chunks of `chunk` bytes; the records read, or the first error.
Result<std::vector<RecordLayer::Record>> ReadAll(RecordLayer& r, const std::string& wire,
                                                 size_t chunk) {
  // Records gathered here are dropped when a later one fails: the caller gets either the whole
  // list or the error.
  std::vector<RecordLayer::Record> out;
  for (size_t off = 0; off < wire.size(); off += chunk) {
    r.Append(Of(std::string_view(wire).substr(off, chunk)));
    // One chunk may complete several records, so the reader is drained until it asks for more
    // bytes.
    while (true) {
      auto rec = r.Next();
      if (!rec) return Err(rec.error());
      if (!*rec) break;
      out.push_back(std::move(**rec));
    }
  }
  return out;
}

// The parameter is a cipher suite id, so the tests below run once for each suite listed at the
// end.
class RecordTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  const Suite& suite() { return *SuiteById(GetParam()); }
};

TEST_P(RecordTest, SealsInPlaceAndOpensCutAnywhere) {
  struct Case {
    const char* name;
    std::vector<size_t> buffers;
    size_t max_plain;
  };
  // The shapes reach different paths of SealData. Five buffers of 8132 go out two, two and one to
  // a record, as a third would pass 16384. Three bytes with a limit of 1 make three records, two
  // of them copied out and the last sealed in place.
  std::vector<Case> cases = {
      {"one small", {10}, kMaxPlaintext},
      {"many small into one record", {100, 1, 7000, 5, 8000}, kMaxPlaintext},
      {"full pooled buffers", {8132, 8132, 8132, 8132, 8132}, kMaxPlaintext},
      {"empty buffers between", {0, 50, 0, 0, 60}, kMaxPlaintext},
      {"a limit below a buffer", {5000, 300}, 1000},
      {"one byte records", {3}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordLayer w, r;
    ASSERT_FALSE(w.SetWriteSecret(suite(), kSecret));
    ASSERT_FALSE(r.SetReadSecret(suite(), kSecret));
    buf::MultiBuffer data;
    std::string plain;
    for (size_t i = 0; i < tc.buffers.size(); ++i) {
      // A different letter for each buffer makes swapped or lost buffers show up in the final
      // comparison.
      std::string part(tc.buffers[i], char('a' + i));
      plain += part;
      data.PushBack(Of(part));
    }
    buf::MultiBuffer out;
    ASSERT_FALSE(w.SealData(std::move(data), tc.max_plain, out));
    std::string wire = Flat(out);
    // One-byte chunks make Next see every partial header and body; the last size delivers all
    // records in a single buffer.
    for (size_t chunk : {size_t(1), size_t(7), size_t(5000), wire.size()}) {
      // The wire starts at sequence number 0 each time, so a reader that has already opened it
      // can't be used again.
      RecordLayer rr;
      ASSERT_FALSE(rr.SetReadSecret(suite(), kSecret));
      auto recs = ReadAll(rr, wire, chunk);
      ASSERT_TRUE(recs) << recs.error().Message();
      std::string got;
      for (auto& rec : *recs) {
        EXPECT_EQ(rec.type, kRecordApplicationData);
        // SealData may close a record early to keep a buffer whole, so only the upper bound holds
        // here.
        EXPECT_LE(size_t(rec.data.Len()), tc.max_plain);
        got += Flat(rec.data);
      }
      EXPECT_EQ(got, plain);
      EXPECT_EQ(rr.RawLen(), 0u);
    }
  }
}

// Full records whatever the buffers' shape: where a record ends inside a buffer, the buffer is cut
// and the records still open to the bytes in order.
TEST_P(RecordTest, SealsFullRecords) {
  struct Case {
    const char* name;
    std::vector<size_t> buffers;
    size_t max_plain;
  };
  // In the case of 16000, 500 and 8000 the cut leaves 116 bytes, which move to a new buffer. In
  // the one with 40000 bytes, the first cut copies a head of 16284 after the 100 bytes before it,
  // and the second copies a tail of 7332.
  std::vector<Case> cases = {
      {"one small", {10}, kMaxPlaintext},
      {"full pooled buffers", std::vector<size_t>(9, 8132), kMaxPlaintext},
      {"a record ends just inside a buffer", {16000, 500, 8000}, kMaxPlaintext},
      {"a record ends near a buffer's end", {8000, 8300, 100}, kMaxPlaintext},
      {"buffers that fill records exactly", {16384, 8192, 8192, 5}, kMaxPlaintext},
      {"a buffer of several records", {100, 40000, 3}, kMaxPlaintext},
      {"empty buffers between", {0, 20000, 0, 0, 60}, kMaxPlaintext},
      {"a small limit", {5000, 300}, 1000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordLayer w;
    ASSERT_FALSE(w.SetWriteSecret(suite(), kSecret));
    buf::MultiBuffer data;
    std::string plain;
    for (size_t i = 0; i < tc.buffers.size(); ++i) {
      std::string part(tc.buffers[i], '\0');
      // The letters follow the position in the whole stream, with a period of 23, so a cut that is
      // off by a few bytes changes the text even within one buffer.
      for (size_t j = 0; j < part.size(); ++j) part[j] = char('a' + (plain.size() + j) % 23);
      plain += part;
      data.PushBack(Of(part));
    }
    buf::MultiBuffer out;
    ASSERT_FALSE(w.SealFull(std::move(data), tc.max_plain, out));
    RecordLayer r;
    ASSERT_FALSE(r.SetReadSecret(suite(), kSecret));
    auto recs = ReadAll(r, Flat(out), 5000);
    ASSERT_TRUE(recs) << recs.error().Message();
    // The length divided by the limit, rounded up: nine buffers of 8132 are 73188 bytes, which
    // must come out as 5 records.
    ASSERT_EQ(recs->size(), (plain.size() + tc.max_plain - 1) / tc.max_plain);
    std::string got;
    for (size_t i = 0; i < recs->size(); ++i) {
      const auto& rec = (*recs)[i];
      EXPECT_EQ(rec.type, kRecordApplicationData);
      if (i + 1 < recs->size()) EXPECT_EQ(size_t(rec.data.Len()), tc.max_plain) << i;
      got += Flat(rec.data);
    }
    EXPECT_EQ(got, plain);
  }
}

TEST_P(RecordTest, RefusesHostileRecords) {
  RecordLayer w;
  ASSERT_FALSE(w.SetWriteSecret(suite(), kSecret));
  buf::MultiBuffer out;
  ASSERT_FALSE(w.SealBytes(kRecordApplicationData, "hello", out));
  std::string good = Flat(out);
  auto tampered = good;
  // Offset 8 lies behind the five header bytes, in the ciphertext, so the header still parses and
  // the failure comes from the tag.
  tampered[8] ^= 1;
  // 16641 is 0x4101, one more than kMaxCiphertext, and the header written below states that
  // length.
  std::string long_header(5 + 16641, 'x');
  long_header.replace(0, 5, "\x17\x03\x03\x41\x01", 5);
  auto bad_version = good;
  bad_version[1] = 2;
  struct Case {
    const char* name;
    std::string wire;
    uint8_t alert;
  };
  // The last case states a body of 5 bytes, less than the 17 a protected record needs, and is
  // refused before decryption. Its string is built with an explicit length because the header
  // contains a zero byte.
  std::vector<Case> cases = {
      {"tampered", tampered, alert::kBadRecordMac},
      {"longer than allowed", long_header, alert::kRecordOverflow},
      {"not a TLS record", bad_version, alert::kDecodeError},
      {"shorter than a tag", std::string("\x17\x03\x03\x00\x05xxxxx", 10), alert::kDecodeError},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs its own reader, since a refused record is left unconsumed or has used up a
    // sequence number.
    RecordLayer r;
    ASSERT_FALSE(r.SetReadSecret(suite(), kSecret));
    auto recs = ReadAll(r, tc.wire, tc.wire.size());
    EXPECT_FALSE(recs);
    EXPECT_EQ(r.Alert(), tc.alert);
  }
}

// Zeros behind the content type are padding; a record of padding alone is refused.
TEST_P(RecordTest, StripsPadding) {
  RecordLayer w;
  ASSERT_FALSE(w.SetWriteSecret(suite(), kSecret));
  buf::MultiBuffer out;
  // The inner plaintext "data", type 23, then zeros: sealed as type 0 over "data\x17\0\0\0".
  ASSERT_FALSE(w.SealBytes(0, std::string("data\x17\0\0", 7), out));
  // Three zeros and the type byte 0 make an inner plaintext of four zeros, with no content type to
  // find.
  ASSERT_FALSE(w.SealBytes(0, std::string(3, '\0'), out));
  RecordLayer r;
  ASSERT_FALSE(r.SetReadSecret(suite(), kSecret));
  std::string wire = Flat(out);
  r.Append(Of(wire));
  auto first = r.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->type, kRecordApplicationData);
  EXPECT_EQ(Flat((*first)->data), "data");
  auto second = r.Next();
  EXPECT_FALSE(second);
  // This alert, rather than the one for a bad MAC, shows that the second record did open and was
  // refused for its contents.
  EXPECT_EQ(r.Alert(), alert::kUnexpectedMessage);
}

// The suites cover both AEAD constructors in RecordCipher::New, two AES key sizes and two hash
// functions.
INSTANTIATE_TEST_SUITE_P(Suites, RecordTest,
                         ::testing::Values(kAes128GcmSha256, kAes256GcmSha384,
                                           kChacha20Poly1305Sha256));

}  // namespace
}  // namespace quarl::tls13
