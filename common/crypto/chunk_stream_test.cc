/*
 * Checks that data cut into chunks, each behind a two-byte big-endian size, leaves the readers as
 * it entered the writers, and that a cipher stream keeps its place across calls. The coroutine
 * interfaces are run to completion with RunCo over in-memory ends, and what a writer put out is
 * either compared byte by byte or fed to a reader. An empty write produces a chunk of size 0,
 * which ends the stream, so it has to come last. Drain returns the data together with the error
 * that stopped it, which lets a test tell a clean end from a cut one.
 */
#include "common/crypto/chunk_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/buf/test_util.h"
#include "common/crypto/cryption.h"
#include "common/crypto/test_util.h"
#include "common/testutil/buffers.h"

namespace quarl::crypto {
namespace {

using buf::testing::RecordWriter;
using buf::testing::ScriptReader;
using buf::testing::TextReader;
using buf::testing::TextWriter;
using testutil::RunCo;

// The bytes repeat only every 251 positions, and no slice size used here is a multiple of that, so
// a slice that is lost, doubled or out of order changes the text. Byte 20, for example, is 260 %
// 251 = 9.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 13 % 251);
  return s;
}

// High byte first: 8192 (0x2000) becomes 0x20 0x00. The braces matter, since parentheses would
// pick the constructor taking a count and a fill character.
std::string Be16(uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

std::shared_ptr<PlainChunkSizeParser> Plain() { return std::make_shared<PlainChunkSizeParser>(); }

// Everything a buffer reader gives until it fails.
std::pair<std::string, Error> Drain(buf::Reader& r) {
  return RunCo([&]() -> boost::asio::awaitable<std::pair<std::string, Error>> {
    std::string all;
    for (;;) {
      auto res = co_await r.ReadMultiBuffer();
      // The end of the stream arrives as an error too, so this is the only way out of the loop;
      // what was read before it is kept.
      if (!res) co_return std::pair{all, res.error()};
      all += testutil::Text(*res);
    }
  });
}

// The default of 5000 is less than a full 8192-byte slice, so the reader has to carry the rest of
// a slice over to the next call.
std::pair<std::string, Error> Drain(buf::ByteReader& r, size_t read_size = 5000) {
  return RunCo([&]() -> boost::asio::awaitable<std::pair<std::string, Error>> {
    std::string all, p(read_size, '\0');
    for (;;) {
      auto res = co_await r.Read(std::as_writable_bytes(std::span(p)));
      if (!res) co_return std::pair{all, res.error()};
      // Only the first *res bytes are new; the rest of p may still hold bytes of an earlier read.
      all += p.substr(0, *res);
    }
  });
}

class ChunkStreamTest : public testutil::LeakCheck {};

TEST_F(ChunkStreamTest, IOWriterPutsEachSizeFieldBeforeItsSlice) {
  struct Case {
    size_t total;
    std::vector<uint16_t> sizes;
  };
  const Case cases[] = {
      {20000, {8192, 8192, 3616}},
      {8192, {8192}},
      {8193, {8192, 1}},
      {0, {0}},  // the end marker alone
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<TextWriter>();
    auto w = NewChunkStreamWriterIO(Plain(), out);
    const std::string data = Pattern(c.total);
    auto n = RunCo(w->Write(testutil::BytesOf(data)));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.total);
    std::string want;
    size_t pos = 0;
    for (uint16_t s : c.sizes) {
      // With a total of 0 this adds the two size bytes and an empty substring, which is valid at
      // position 0 of an empty string.
      want += Be16(s) + data.substr(pos, s);
      pos += s;
    }
    EXPECT_EQ(out->text, want) << c.total;
    // 20000 bytes make three slices and so six writes; the end marker has no slice behind it and
    // takes one.
    EXPECT_EQ(out->writes, c.total == 0 ? 1u : 2 * c.sizes.size()) << "field and slice apart";
  }
}

TEST_F(ChunkStreamTest, WriterGathersEverythingIntoOneWrite) {
  // 20000 bytes in buffers of 8132: slices are whole buffers while they fit in 8192.
  auto rec = std::make_shared<RecordWriter>();
  auto w = NewChunkStreamWriter(Plain(), rec);
  const std::string data = Pattern(20000);
  // WriteMultiBuffer returns an Error, which is true on failure, hence ASSERT_FALSE; Write returns
  // a result that is true on success.
  ASSERT_FALSE(RunCo(w->WriteMultiBuffer(testutil::FromText(data))));
  ASSERT_FALSE(RunCo(w->WriteMultiBuffer({})));
  ASSERT_EQ(rec->writes.size(), 2u);
  EXPECT_EQ(rec->writes[0], Be16(8132) + data.substr(0, 8132) + Be16(8132) +
                                data.substr(8132, 8132) + Be16(3736) + data.substr(16264));
  EXPECT_EQ(rec->buffer_counts[0], 6u) << "a size buffer queued before each slice's buffers";
  EXPECT_EQ(rec->writes[1], Be16(0));
  EXPECT_FALSE(RunCo(w->CloseWrite()));
  EXPECT_EQ(rec->close_writes, 0) << "closing the chunk writer leaves the inner one open";
}

enum class Form { kMb, kIO };

// The parameters are the writer's form, the reader's form and the size of the source's reads.
class ChunkRoundTripTest : public testutil::LeakCheck,
                           public ::testing::WithParamInterface<std::tuple<Form, Form, size_t>> {};

TEST_P(ChunkRoundTripTest, ReaderGetsWhatWriterWrote) {
  auto [wf, rf, read_chunk] = GetParam();
  // A single byte, a text too long for one slice, one of exactly the 8192-byte limit, and a short
  // one behind it.
  const std::vector<std::string> writes = {Pattern(1), Pattern(30000), Pattern(8192), Pattern(7)};
  std::string wire;
  if (wf == Form::kMb) {
    auto rec = std::make_shared<RecordWriter>();
    auto w = NewChunkStreamWriter(Plain(), rec);
    for (auto& d : writes) ASSERT_FALSE(RunCo(w->WriteMultiBuffer(testutil::FromText(d))));
    // Without this end marker the "xyz" chunk appended below would be read as data.
    ASSERT_FALSE(RunCo(w->WriteMultiBuffer({})));
    wire = rec->All();
  } else {
    auto out = std::make_shared<TextWriter>();
    auto w = NewChunkStreamWriterIO(Plain(), out);
    for (auto& d : writes) ASSERT_TRUE(RunCo(w->Write(testutil::BytesOf(d))));
    ASSERT_TRUE(RunCo(w->Write({})));
    wire = out->text;
  }
  std::string all;
  for (auto& d : writes) all += d;
  // Whatever follows the end marker is not read.
  wire += Be16(3) + "xyz";

  auto src = std::make_shared<TextReader>(wire, read_chunk);
  std::pair<std::string, Error> got;
  if (rf == Form::kMb) {
    // The temporary reader lives until the end of the full expression, and Drain has finished by
    // then.
    got = Drain(*NewChunkStreamReader(Plain(), src));
  } else {
    ChunkStreamReaderIO r(Plain(), src);
    got = Drain(r);
  }
  EXPECT_EQ(got.second, errors::Eof()) << got.second.Message();
  EXPECT_EQ(got.first, all);
}

// Twelve combinations, so each writer form is read back by both reader forms. Reads of one byte
// split even the size field.
INSTANTIATE_TEST_SUITE_P(All, ChunkRoundTripTest,
                         ::testing::Combine(::testing::Values(Form::kMb, Form::kIO),
                                            ::testing::Values(Form::kMb, Form::kIO),
                                            ::testing::Values(size_t(1), size_t(1000), SIZE_MAX)));

TEST_F(ChunkStreamTest, ChunkLimitEndsTheStreamEarly) {
  const std::string wire = Be16(3) + "abc" + Be16(3) + "def" + Be16(0);
  auto r = NewChunkStreamReaderWithChunkCount(
      Plain(), std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{{{wire}, {}}}), 1);
  auto [data, err] = Drain(*r);
  EXPECT_EQ(data, "abc");
  EXPECT_EQ(err, errors::Eof());
  // Reading on after the limit gives EOF again, not the "def" still waiting in the wire.
  EXPECT_EQ(RunCo(r->ReadMultiBuffer()).error(), errors::Eof());
}

TEST_F(ChunkStreamTest, BrokenStreams) {
  struct Case {
    const char* name;
    std::string wire;
    std::string data;  // what is delivered before the error
    std::string want;
  };
  // An end of input is clean only between chunks. The one-byte wire is built with a count because
  // the literal "\0" would convert to an empty string.
  const Case cases[] = {
      {"clean end before a size field", "", "", "EOF"},
      {"cut inside a size field", std::string(1, '\0'), "", "unexpected EOF"},
      // The peer promised 10 bytes and sent 4: a clean end here would hide the loss.
      {"cut inside a chunk", Be16(10) + "abcd", "abcd", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto [data, err] = Drain(*NewChunkStreamReader(Plain(), std::make_shared<TextReader>(c.wire)));
    EXPECT_EQ(data, c.data) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    ChunkStreamReaderIO io(Plain(), std::make_shared<TextReader>(c.wire));
    auto [io_data, io_err] = Drain(io);
    EXPECT_EQ(io_data, c.data) << c.name;
    EXPECT_EQ(io_err.Message(), c.want) << c.name;
  }
}

TEST_F(ChunkStreamTest, InnerWriteFailureReleasesEverything) {
  auto rec = std::make_shared<RecordWriter>();
  // All 20000 bytes go to the inner writer in one gathered write, so failing the first one leaves
  // no part of the data delivered.
  rec->fail_at = 0;
  auto w = NewChunkStreamWriter(Plain(), rec);
  Error e = RunCo(w->WriteMultiBuffer(testutil::FromText(Pattern(20000))));
  EXPECT_EQ(e.Message(), "write failed");
}

// ---- stream cipher over a byte stream ----

TEST_F(ChunkStreamTest, CryptionWriterAndReaderApplyTheKeyStream) {
  // SP 800-38A F.3.13: what the writer sends is the vector's ciphertext, whichever form wrote it.
  const auto key = testing::Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = testing::Hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = testing::Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string want =
      "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
      "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6";
  const std::string plain_text(reinterpret_cast<const char*>(plain.data()), plain.size());

  auto out = std::make_shared<TextWriter>();
  // Both writes below share this one cipher stream. CFB keeps its position in the context, so
  // pieces of 20, 9 and 35 bytes must give the same 64 bytes of ciphertext as a single pass,
  // though the first two cuts fall inside a 16-byte block.
  auto w = NewCryptionWriter(*NewAesEncryptionStream(key, iv), out);
  // 20 bytes through Write (the caller's bytes stay as they were), the rest as buffers.
  const std::string head = plain_text.substr(0, 20);
  auto n = RunCo(w->Write(testutil::BytesOf(head)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 20u);
  EXPECT_EQ(head, plain_text.substr(0, 20));
  ASSERT_FALSE(RunCo(
      w->WriteMultiBuffer(testutil::MbOf({plain_text.substr(20, 9), plain_text.substr(29)}))));
  EXPECT_EQ(testing::ToHex(out->text), want);
  EXPECT_FALSE(RunCo(w->CloseWrite()));

  // Decryption needs a stream of its own, started again from the same IV: CFB feeds back
  // ciphertext, which is the output when encrypting but the input when decrypting.
  auto r = NewCryptionReader(*NewAesDecryptionStream(key, iv),
                             std::make_shared<TextReader>(out->text, 7));
  // Reads of 5 over a source giving 7 line up neither with each other nor with the cipher's
  // blocks.
  auto [data, err] = Drain(*r, 5);
  EXPECT_EQ(err, errors::Eof());
  EXPECT_EQ(data, plain_text);
}

}  // namespace
}  // namespace quarl::crypto
