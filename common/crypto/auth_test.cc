/*
 * Drives the chunk writers and readers against in-memory sources and sinks, and checks wire bytes,
 * the cuts between chunks, error texts, live buffer counts and whether a payload stayed in its own
 * memory block. Most tests write a wire with one set of counters and read it back with a second,
 * fresh set made from the same settings, because nonces and padding lengths move on with each
 * chunk and both sides must count alike. Coroutines run to their end inside a blocking helper, so
 * a test body reads as plain sequential code. The later tests serve the wire in reads cut at
 * chosen places, since where a read ends decides whether a chunk is opened where it lies or
 * copied.
 */
#include "common/crypto/auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/buf/test_util.h"
#include "common/bytespool/bytespool.h"
#include "common/context/context.h"
#include "common/crypto/test_util.h"
#include "common/testutil/buffers.h"

namespace quarl::crypto {
namespace {

using buf::testing::RecordWriter;
using buf::testing::ScriptReader;
using buf::testing::TextReader;
using buf::testing::TextWriter;
using testing::CountingDecoder;
using testing::SteppedPadding;
using testutil::RunCo;

enum class Cipher { kAesGcm, kChacha };
enum class SizeKind {
  kPlain,       // 2 bytes in clear
  kAeadOwn,     // sealed with an authenticator of its own
  kAeadShared,  // sealed with the payload's authenticator (one nonce for the size, the next for
                // the payload)
};

// The defaults are AES-GCM, a clear size field and no padding, so `Config{}` gives the smallest
// framing: 2 + n + 16 bytes for n payload bytes. Cases that list two values leave padding off.
struct Config {
  Cipher cipher = Cipher::kAesGcm;
  SizeKind size = SizeKind::kPlain;
  bool padding = false;
};

// The key length follows the cipher, 16 bytes for AES-128 and 32 for ChaCha20-Poly1305. Both are
// valid lengths, so the result is unwrapped without a check. Two calls with the same arguments
// give ciphers that open each other's messages.
std::shared_ptr<AEAD> NewAead(Cipher c, uint8_t key_byte) {
  auto r = c == Cipher::kAesGcm
               ? NewAesGcm(std::vector<std::byte>(16, std::byte{key_byte}))
               : NewChacha20Poly1305(std::vector<std::byte>(32, std::byte{key_byte}));
  return *r;
}

// One end of a stream: every call makes fresh counters, so a writer's end and a reader's end made
// from one Config match.
struct End {
  // The payload key is filled with 0x42 and a separate size key with 0x17. An End carries running
  // counters, so it serves one stream from its start; reading a wire with the End that wrote it
  // would begin at the wrong nonce.
  explicit End(const Config& c) {
    auth = std::make_shared<AEADAuthenticator>(NewAead(c.cipher, 0x42), GenerateInitialAEADNonce());
    switch (c.size) {
      case SizeKind::kPlain: {
        auto p = std::make_shared<PlainChunkSizeParser>();
        encoder = p;
        decoder = p;
        break;
      }
      case SizeKind::kAeadOwn:
      case SizeKind::kAeadShared: {
        // Shared mode passes the very same object, not an equal copy: size field and payload then
        // draw from one nonce counter. In own mode the size authenticator counts by itself, so
        // sizes can be decoded without opening any payload.
        auto size_auth = c.size == SizeKind::kAeadShared
                             ? auth
                             : std::make_shared<AEADAuthenticator>(NewAead(c.cipher, 0x17),
                                                                   GenerateInitialAEADNonce());
        auto p = std::make_shared<AEADChunkSizeParser>(size_auth);
        encoder = p;
        decoder = p;
        break;
      }
    }
    // Without padding the pointer stays null, which the readers and writers take as no generator.
    if (c.padding) padding = std::make_shared<SteppedPadding>();
  }
  std::shared_ptr<AEADAuthenticator> auth;
  std::shared_ptr<ChunkSizeEncoder> encoder;
  std::shared_ptr<ChunkSizeDecoder> decoder;
  std::shared_ptr<SteppedPadding> padding;
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // Since 251 is prime, the values repeat only every 251 bytes, a period that fits neither
  // 512-byte runs nor 8132-byte buffers. A lost, repeated or swapped block therefore shows up in a
  // comparison. With seed 1 the bytes start 7, 38, 69.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + size_t(seed) * 7) % 251);
  return s;
}

buf::MultiBuffer MbOf(const std::string& s) { return testutil::FromText(s); }

// The whole wire written by an IO writer, one Write per payload (an empty one ends the stream).
std::string WireIO(const Config& c, const std::vector<std::string>& payloads,
                   TransferType t = TransferType::kStream) {
  End end(c);
  auto out = std::make_shared<TextWriter>();
  auto w = NewAuthenticationWriterIO(end.auth, end.encoder, out, t, end.padding);
  // The order of the payloads fixes the nonce of each chunk, so a wire cannot be put together from
  // separately written parts without losing the sequence the reader counts along with.
  for (const std::string& p : payloads) {
    auto res = RunCo(w->Write(testutil::BytesOf(p)));
    EXPECT_TRUE(res) << res.error().Message();
  }
  return out->text;
}

// Reads an MB reader to its end: the payload buffers as texts, and the error that ended it.
struct Drained {
  std::vector<std::string> buffers;
  Error err;
  std::string All() const {
    std::string s;
    for (auto& b : buffers) s += b;
    return s;
  }
};

Drained DrainMb(buf::Reader& r) {
  return RunCo([&]() -> boost::asio::awaitable<Drained> {
    Drained d;
    // The loop ends only on an error, and the end of the stream is one too (Eof), so a caller has
    // to look at `err` to tell a proper end from a failure.
    for (;;) {
      auto res = co_await r.ReadMultiBuffer();
      if (!res) {
        d.err = res.error();
        co_return d;
      }
      for (auto& b : *res) d.buffers.push_back(testutil::Text(b));
    }
  });
}

// The default of 9000 bytes is more than the largest datagram of the round trip (8000), so packet
// reads are not cut there. A smaller value tests the cutting itself.
Drained DrainIO(buf::ByteReader& r, size_t read_size = 9000) {
  return RunCo([&]() -> boost::asio::awaitable<Drained> {
    Drained d;
    std::string p(read_size, '\0');
    for (;;) {
      auto res = co_await r.Read(std::as_writable_bytes(std::span(p)));
      if (!res) {
        d.err = res.error();
        co_return d;
      }
      // The buffer is used again by the next read, so just the bytes of this read are copied out
      // of it.
      d.buffers.push_back(p.substr(0, *res));
    }
  });
}

// The reader takes over the counters of `end` and moves them on. Each reader needs an End of its
// own, matching the one the wire was written with.
std::shared_ptr<AuthenticationReader> MbReader(const End& end, std::shared_ptr<buf::ByteReader> r,
                                               TransferType t = TransferType::kStream) {
  return NewAuthenticationReader(Context(), end.auth, end.decoder, std::move(r), t, end.padding);
}

// ---- writer to reader, over every size parser, transfer type, padding option and form ----

enum class Form { kMb, kIO };

using RoundTripParam = std::tuple<Cipher, SizeKind, TransferType, bool, Form, Form>;

class RoundTripTest : public testutil::LeakCheck,
                      public ::testing::WithParamInterface<RoundTripParam> {};

TEST_P(RoundTripTest, ReaderGetsWhatWriterWrote) {
  auto [cipher, size, transfer, padding, writer_form, reader_form] = GetParam();
  const Config c{cipher, size, padding};
  const bool packet = transfer == TransferType::kPacket;
  // Stream writes cross chunk boundaries; datagrams stay below the limit with the largest padding.
  const std::vector<size_t> sizes = packet ? std::vector<size_t>{1, 500, 7000, 3, 8000}
                                           : std::vector<size_t>{1, 8114, 20000, 100};
  std::vector<std::string> payloads;
  // The index serves as the seed, so payloads of equal length still differ and a swap of two
  // chunks is noticed.
  for (size_t i = 0; i < sizes.size(); ++i) payloads.push_back(Pattern(sizes[i], int(i)));

  std::string wire;
  if (writer_form == Form::kMb) {
    End end(c);
    auto rec = std::make_shared<RecordWriter>();
    auto w =
        std::make_shared<AuthenticationWriter>(end.auth, end.encoder, rec, transfer, end.padding);
    if (packet) {
      // All datagrams in one call, one buffer each.
      buf::MultiBuffer mb;
      // The packet writer makes one chunk per buffer, so the buffer borders are the datagram
      // borders and each payload must stay in one buffer. The largest whole chunk here is 18 +
      // 8000 + 16 + 64 = 8098 bytes, below the limit of 8132.
      for (auto& p : payloads) mb.PushBack(testutil::BufferOf(p));
      ASSERT_FALSE(RunCo(w->WriteMultiBuffer(std::move(mb))));
    } else {
      for (auto& p : payloads) ASSERT_FALSE(RunCo(w->WriteMultiBuffer(MbOf(p))));
    }
    // A write without a byte produces the end marker. Without it the reader would finish with a
    // wrapped EOF from the missing size field and not with the plain Eof checked below.
    ASSERT_FALSE(RunCo(w->WriteMultiBuffer({})));
    wire = rec->All();
  } else {
    // The empty string makes the byte form write the end marker. It is taken off again because the
    // reader hands out nothing for it, and the comparison below would otherwise expect one
    // datagram more.
    payloads.push_back("");
    wire = WireIO(c, payloads, transfer);
    payloads.pop_back();
  }

  // Reads of 1000 bytes make chunks arrive in fragments, so reads stop at chunks not yet complete.
  End end(c);
  auto src = std::make_shared<TextReader>(wire, 1000);
  Drained got;
  if (reader_form == Form::kMb) {
    auto r = MbReader(end, src, transfer);
    got = DrainMb(*r);
    // The end marker holds for every later read.
    EXPECT_EQ(RunCo(r->ReadMultiBuffer()).error(), errors::Eof());
  } else {
    auto r = NewAuthenticationReaderIO(end.auth, end.decoder, src, transfer, end.padding);
    got = DrainIO(*r);
  }
  EXPECT_EQ(got.err, errors::Eof()) << got.err.Message();
  if (packet) {
    // Datagram borders must survive, so the buffers are compared one by one. In stream mode the
    // cuts depend on the size field and the padding, so just the joined text is compared there.
    ASSERT_EQ(got.buffers.size(), payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(got.buffers[i], payloads[i]) << i;
  } else {
    std::string all;
    for (auto& p : payloads) all += p;
    EXPECT_EQ(got.All(), all);
  }
  // `end` is the reader's side here. Five datagrams and the end marker make six draws: the marker
  // is a chunk as well and takes a padding length. Stream mode is left out because its number of
  // chunks varies with the configuration.
  if (padding && packet) {
    EXPECT_EQ(end.padding->calls, int(payloads.size()) + 1) << "one padding length per chunk";
  }
}

// Test names must be unique and made of letters, digits and underscores. One combination reads
// GcmPlainStreamPadded_MbToIO, with nothing inserted when padding is off.
std::string RoundTripName(const ::testing::TestParamInfo<RoundTripParam>& info) {
  auto [cipher, size, transfer, padding, wf, rf] = info.param;
  std::string n = cipher == Cipher::kAesGcm ? "Gcm" : "Chacha";
  n += size == SizeKind::kPlain ? "Plain" : size == SizeKind::kAeadOwn ? "AeadOwn" : "AeadShared";
  n += transfer == TransferType::kStream ? "Stream" : "Packet";
  n += padding ? "Padded" : "";
  n += wf == Form::kMb ? "_MbTo" : "_IOTo";
  n += rf == Form::kMb ? "Mb" : "IO";
  return n;
}

// The product is 2 ciphers x 3 size fields x 2 transfer types x 2 padding settings x 2 writer
// forms x 2 reader forms = 96 tests.
INSTANTIATE_TEST_SUITE_P(
    All, RoundTripTest,
    ::testing::Combine(::testing::Values(Cipher::kAesGcm, Cipher::kChacha),
                       ::testing::Values(SizeKind::kPlain, SizeKind::kAeadOwn,
                                         SizeKind::kAeadShared),
                       ::testing::Values(TransferType::kStream, TransferType::kPacket),
                       ::testing::Bool(), ::testing::Values(Form::kMb, Form::kIO),
                       ::testing::Values(Form::kMb, Form::kIO)),
    RoundTripName);

// ---- writing ----

class WriterTest : public testutil::LeakCheck {};

// Walks a wire of chunks without padding and returns each chunk's payload length.
std::vector<int> PayloadLengths(std::string wire, ChunkSizeDecoder& dec, int overhead) {
  // The wire comes by value because Decode may open a sealed field in place and so overwrite it.
  // The decoder must be fresh, and its authenticator must not be the payload's: the payloads are
  // skipped unopened here, so their nonces would never be taken.
  std::vector<int> out;
  size_t pos = 0;
  while (pos < wire.size()) {
    std::span<std::byte> field(reinterpret_cast<std::byte*>(wire.data()) + pos,
                               size_t(dec.SizeBytes()));
    auto s = dec.Decode(field);
    EXPECT_TRUE(s);
    // Without a size there is no telling where the next chunk starts, so the walk stops; the
    // length list then comes out too short and the caller's comparison fails as well.
    if (!s) break;
    out.push_back(int(*s) - overhead);
    // The size covers everything behind the field. A plain field of 8130 gives a payload of 8130 -
    // 16 = 8114 and moves the position on by 2 + 8130 = 8132 bytes.
    pos += size_t(dec.SizeBytes()) + *s;
  }
  return out;
}

TEST_F(WriterTest, StreamWriteIsCutIntoChunksAndWrittenAtOnce) {
  struct Case {
    const char* name;
    SizeKind size;
    size_t total;
    std::vector<int> want;
    size_t buffers;  // one per chunk that is copied; a chunk sealed in place keeps its buffers
  };
  // A chunk of 8132 bytes leaves 8132 - 2 - 16 = 8114 for the payload with a plain size field and
  // 8132 - 18 - 16 = 8098 with a sealed one. Hence 20000 = 8114 + 8114 + 3772, and one byte above
  // the limit gives a second chunk of a single byte.
  const Case cases[] = {
      // The last chunk (36 bytes left in the second buffer and the 3736 of the third) is sealed
      // where it lies, its size field in front of the first and its tag behind the last.
      {"plain 20000", SizeKind::kPlain, 20000, {8114, 8114, 3772}, 4},
      {"plain exactly one", SizeKind::kPlain, 8114, {8114}, 1},
      {"plain one over", SizeKind::kPlain, 8115, {8114, 1}, 2},
      {"aead size field", SizeKind::kAeadOwn, 8099, {8098, 1}, 2},
  };
  for (const Case& c : cases) {
    End w(Config{Cipher::kAesGcm, c.size, false});
    auto rec = std::make_shared<RecordWriter>();
    auto writer = NewAuthenticationWriter(w.auth, w.encoder, rec, TransferType::kStream);
    ASSERT_FALSE(RunCo(writer->WriteMultiBuffer(MbOf(Pattern(c.total, 1))))) << c.name;
    ASSERT_EQ(rec->writes.size(), 1u) << c.name;
    EXPECT_EQ(rec->buffer_counts[0], c.buffers) << c.name;
    // The writer's counters have moved on, so the sizes are decoded with a new End. In the sealed
    // case its size authenticator counts from the first field again, untouched by the payloads in
    // between.
    End r(Config{Cipher::kAesGcm, c.size, false});
    EXPECT_EQ(PayloadLengths(rec->writes[0], *r.decoder, 16), c.want) << c.name;
    if (c.size == SizeKind::kAeadOwn) {
      EXPECT_EQ(w.encoder->SizeBytes(), 18);
      EXPECT_EQ(rec->writes[0].size(), 8132u + 18 + 1 + 16) << "a full chunk is 8132 bytes";
    }
  }
}

// Records the blocks of the buffers it is given, to tell a buffer sealed where it lay from a copy.
class BlockWriter : public buf::Writer {
 public:
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (buf::Buffer& b : mb) {
      // The address of a buffer's memory block serves as its identity. It is only compared later,
      // never read through, because the buffer itself is gone once this call returns.
      blocks.push_back(b.Block().data());
      text += testutil::Text(b);
    }
    ++writes;
    co_return Error();
  }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  std::vector<const std::byte*> blocks;
  std::string text;
  int writes = 0;
};

// Each case builds buffers of a given shape, notes their blocks, writes them in one call and
// counts how many blocks come out again. The wire is then read back, so a buffer sealed in place
// with a misplaced size field or tag would fail the comparison of text or lengths.
TEST_F(WriterTest, StreamWriteSealsWholeBuffersWhereTheyLie) {
  enum class Kind {
    kFresh,       // a pooled buffer with its headroom and room behind
    kFull,        // no room behind: the tag needs a buffer of its own
    kNoHeadroom,  // less headroom than an AEAD size field: the field needs a buffer of its own
    kBorrowed,    // bytes the writer does not own: copied, never changed
  };
  struct Part {
    Kind kind;
    size_t len;
  };
  struct Case {
    const char* name;
    Config config;
    int32_t max_chunk;
    std::vector<Part> parts;
    std::vector<int> want;  // payload lengths of the chunks
    size_t in_place;        // how many of the parts go out in their own blocks
  };
  // A sealed size field of 18 bytes, the largest payload of 0x3FFF = 16383 and a tag of 16 make
  // 16417 bytes, about two pooled buffers to a chunk.
  const int32_t big = 18 + 0x3FFF + 16;
  // In the first case 8132 + 8132 = 16264 stays within 16383 and a third buffer would make 24396,
  // so the chunk ends between buffers and the rest forms 8132 + 500 = 8632. With padding the limit
  // drops by the largest length, 64: 3000 + 8132 = 11132 fits, another 7000 does not. The buffer
  // of 2500 bytes exceeds a limit of 1018 - 2 - 16 = 1000, so two chunks of 1000 are copied out
  // and the last 500 bytes leave in the original block.
  const Case cases[] = {
      {"two full buffers per chunk",
       {Cipher::kChacha, SizeKind::kAeadShared},
       big,
       {{Kind::kFull, 8132}, {Kind::kFull, 8132}, {Kind::kFull, 8132}, {Kind::kFresh, 500}},
       {16264, 8632},
       4},
      {"one small buffer",
       {Cipher::kChacha, SizeKind::kAeadShared},
       big,
       {{Kind::kFresh, 10}},
       {10},
       1},
      {"field and tag in buffers of their own",
       {Cipher::kAesGcm, SizeKind::kAeadOwn},
       big,
       {{Kind::kNoHeadroom, 100}, {Kind::kFull, 8132}},
       {8232},
       2},
      {"with padding",
       {Cipher::kAesGcm, SizeKind::kAeadShared, true},
       big,
       {{Kind::kFresh, 3000}, {Kind::kFull, 8132}, {Kind::kFresh, 7000}},
       {11132, 7000},
       3},
      {"borrowed bytes are copied",
       {Cipher::kChacha, SizeKind::kPlain},
       big,
       {{Kind::kBorrowed, 5000}, {Kind::kFresh, 100}},
       {5100},
       0},
      {"a buffer larger than a chunk is cut",
       {Cipher::kAesGcm, SizeKind::kPlain},
       2 + 1000 + 16,
       {{Kind::kFresh, 2500}},
       {1000, 1000, 500},
       1},
      {"many small buffers are copied",
       {Cipher::kChacha, SizeKind::kAeadShared},
       big,
       std::vector<Part>(40, Part{Kind::kFresh, 100}),
       {4000},
       0},
      {"a few small buffers that are all there is",
       {Cipher::kChacha, SizeKind::kAeadShared},
       big,
       std::vector<Part>(4, Part{Kind::kFresh, 100}),
       {400},
       4},
  };
  for (const Case& c : cases) {
    const std::string data = Pattern(30000, 3);
    std::vector<std::string> borrowed;  // outlives the write
    // The borrowed buffers point into these strings. Reserving first keeps the vector from moving
    // them on a later push_back, which could leave such a buffer pointing at old memory.
    borrowed.reserve(c.parts.size());
    buf::MultiBuffer mb;
    std::vector<const std::byte*> given;
    size_t at = 0;
    std::string sent;
    for (const Part& part : c.parts) {
      const std::string piece = data.substr(at, part.len);
      at += part.len;
      sent += piece;
      buf::Buffer b;
      switch (part.kind) {
        case Kind::kFresh:
          b = buf::Buffer::New();
          b.Write(testutil::BytesOf(piece));
          break;
        case Kind::kFull:
          // Skipping the unused part first puts the data at the very end of the block, so no byte
          // is left for the tag. For the 8132 bytes used in the cases both moves are 0 and the
          // write alone fills the buffer.
          b = buf::Buffer::New();
          b.Extend(buf::kWritable - int32_t(part.len));
          b.Advance(buf::kWritable - int32_t(part.len));
          b.Write(testutil::BytesOf(piece));
          break;
        case Kind::kNoHeadroom: {
          b = buf::Buffer::New();
          // Everything from byte 50 on is written first, and then the first 50 bytes go into the
          // headroom. The text still reads in order, but the headroom is 50 bytes shorter and
          // cannot take an 18-byte field.
          b.Write(testutil::BytesOf(piece.substr(50)));
          auto front = b.RetreatStart(50);
          std::memcpy(front.data(), piece.data(), 50);
          break;
        }
        case Kind::kBorrowed:
          borrowed.push_back(piece);
          b = buf::Buffer::FromBytes(std::as_writable_bytes(std::span(borrowed.back())));
          break;
      }
      // The address has to be noted before the move below, after which `b` no longer holds the
      // block.
      given.push_back(b.Block().data());
      mb.PushBack(std::move(b));
    }
    End w(c.config);
    auto out = std::make_shared<BlockWriter>();
    auto writer = NewAuthenticationWriter(w.auth, w.encoder, out, TransferType::kStream, w.padding,
                                          c.max_chunk);
    ASSERT_FALSE(RunCo(writer->WriteMultiBuffer(std::move(mb)))) << c.name;
    EXPECT_EQ(out->writes, 1) << c.name;
    // Buffers made by the writer for copies, size fields or tags have blocks that are not in
    // `given`, so they do not count.
    size_t kept = 0;
    for (const std::byte* block : given) {
      kept += size_t(std::count(out->blocks.begin(), out->blocks.end(), block));
    }
    // Forty buffers of 100 bytes expect 0, because they are joined by a copy, while four of the
    // same size expect 4. The choice thus depends on how many pieces a chunk would have, not just
    // on the size of each.
    EXPECT_EQ(kept, c.in_place) << c.name;
    // Sealing overwrites its input, so a borrowed string that changed would mean the caller's
    // memory was encrypted. Comparing with the front of `sent` works because the borrowed part is
    // the first of its case; one placed later would need its own offset.
    for (const std::string& b : borrowed) EXPECT_EQ(b, sent.substr(0, b.size())) << c.name;

    End r(c.config);
    // The counting decoder passes each field to the real one and keeps the decoded sizes, which
    // show where the writer cut the chunks even though the reader hides it.
    auto sizes = std::make_shared<CountingDecoder>(r.decoder);
    auto reader = NewAuthenticationReader(Context(), r.auth, sizes,
                                          std::make_shared<TextReader>(out->text, 7000),
                                          TransferType::kStream, r.padding);
    auto got = DrainMb(*reader);
    // The text ends where a chunk ends, without an end marker.
    EXPECT_TRUE(errors::Is(got.err, errors::Eof())) << c.name << ": " << got.err.Message();
    EXPECT_EQ(got.All(), sent) << c.name;
    std::vector<int> lengths;
    for (size_t i = 0; i < sizes->sizes.size(); ++i) {
      // This repeats the fixed sequence of the padding generator: 37 for the first chunk, 74 % 65
      // = 9 for the second. The first padded chunk has the size 11132 + 16 + 37 = 11185, from
      // which 11132 is won back.
      const int padding = c.config.padding ? int((i + 1) * 37 % 65) : 0;
      lengths.push_back(sizes->sizes[i] - 16 - padding);
    }
    EXPECT_EQ(lengths, c.want) << c.name;
  }
}

TEST_F(WriterTest, IOStreamWriteGathersChunksIntoFewWrites) {
  struct Case {
    const char* name;
    int32_t max_chunk;
    size_t total;
    std::vector<int> want;  // payload lengths
    size_t writes;
    int fail_after = -1;  // the inner write that fails
  };
  // With a plain size field the largest chunk is 2 + 16383 + 16 = 16401 bytes. For 40000 bytes
  // that gives two full chunks and one of 7234, together 40054 bytes, which is still below 64 KiB
  // and goes out in one write.
  const int32_t big = 2 + 0x3FFF + 16;
  // Nine chunks of 8132 bytes make 73188, above the 65536 of one write, while eight make 65056 and
  // fit. The failing case lets the first write through and breaks the second, so eight chunks are
  // on the wire.
  const std::vector<int> nine(9, 8114);
  const Case cases[] = {
      {"three chunks, one write", kMaxChunkSize, 20000, {8114, 8114, 3772}, 1},
      // 64 KiB hold eight pooled-size chunks: the ninth goes in a second write.
      {"nine chunks, two writes", kMaxChunkSize, 9 * 8114, nine, 2},
      {"larger chunks", big, 40000, {0x3FFF, 0x3FFF, 7234}, 1},
      {"second write fails", kMaxChunkSize, 9 * 8114, std::vector<int>(8, 8114), 1, 1},
  };
  for (const Case& c : cases) {
    End w(Config{});
    auto out = std::make_shared<TextWriter>();
    out->fail_after = c.fail_after;
    auto writer = NewAuthenticationWriterIO(w.auth, w.encoder, out, TransferType::kStream, nullptr,
                                            c.max_chunk);
    const std::string data = Pattern(c.total, 2);
    auto res = RunCo(writer->Write(testutil::BytesOf(data)));
    // A failed write reports the error and no count, although eight chunks have already gone out.
    // The check of the text further down shows that they went out whole.
    if (c.fail_after >= 0) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().Message(), "broken") << c.name;
    } else {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
      EXPECT_EQ(*res, c.total) << c.name;
    }
    EXPECT_EQ(out->writes, c.writes) << c.name;
    End r(Config{});
    // This runs for the failing case as well: what reached the inner writer must consist of
    // complete chunks.
    EXPECT_EQ(PayloadLengths(out->text, *r.decoder, 16), c.want) << c.name;
  }
}

TEST_F(WriterTest, EmptyWriteIsTheEndMarker) {
  End w(Config{});
  auto rec = std::make_shared<RecordWriter>();
  auto writer = NewAuthenticationWriter(w.auth, w.encoder, rec, TransferType::kStream);
  // No buffer at all, and only empty buffers, both end the stream.
  ASSERT_FALSE(RunCo(writer->WriteMultiBuffer({})));
  // Pushed buffers without content must act like no buffer at all. Were each one sealed by itself,
  // this call would write two markers and the size check below would see 36 bytes.
  buf::MultiBuffer empties;
  empties.PushBack(buf::Buffer::New());
  empties.PushBack(buf::Buffer::New());
  ASSERT_FALSE(RunCo(writer->WriteMultiBuffer(std::move(empties))));
  ASSERT_EQ(rec->writes.size(), 2u);
  // An empty payload leaves a 2-byte field and a 16-byte tag, 18 bytes in all, and the field holds
  // 16 = 0x0010.
  for (const std::string& chunk : rec->writes) {
    ASSERT_EQ(chunk.size(), 18u);
    EXPECT_EQ(chunk.substr(0, 2), std::string("\x00\x10", 2)) << "size = overhead";
  }

  // The reader stops at the first marker and stays stopped, without reading on.
  End r(Config{});
  // One read delivers both markers, and a second read would give an error of its own. A reader
  // that went on after the first marker would show up through that error or through the read
  // count.
  auto script = std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{{{rec->All()}, {}}},
                                               errors::New("read past the end"));
  auto reader =
      NewAuthenticationReader(Context(), r.auth, r.decoder, script, TransferType::kStream);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RunCo(reader->ReadMultiBuffer()).error(), errors::Eof());
  EXPECT_EQ(script->reads, 1);

  auto out = std::make_shared<TextWriter>();
  End wio(Config{});
  auto writer_io = NewAuthenticationWriterIO(wio.auth, wio.encoder, out, TransferType::kStream);
  auto n = RunCo(writer_io->Write({}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The marker is compared with the first recorded write because both were sealed with the same
  // key and the first nonce. The second recorded marker used the next nonce, so its tag differs.
  EXPECT_EQ(out->text, rec->writes[0]) << "both forms write the same marker";
}

TEST_F(WriterTest, PacketTooLargeForAChunkIsDroppedAlone) {
  End w(Config{});
  auto rec = std::make_shared<RecordWriter>();
  auto writer = NewAuthenticationWriter(w.auth, w.encoder, rec, TransferType::kPacket);
  buf::MultiBuffer mb;
  mb.PushBack(testutil::BufferOf(std::string(100, 'a')));
  // With 2 + 8200 + 16 = 8218 bytes this datagram is over the limit of 8132, while its neighbours
  // have to go out untouched.
  mb.PushBack(testutil::BufferOf(std::string(8200, 'b')));
  mb.PushBack(buf::Buffer::New());  // empty: no chunk
  mb.PushBack(testutil::BufferOf(std::string(50, 'c')));
  ASSERT_FALSE(RunCo(writer->WriteMultiBuffer(std::move(mb))));
  ASSERT_EQ(rec->writes.size(), 1u);
  // Four buffers went in and two chunks come out. The empty datagram is skipped because a chunk
  // without payload would end the stream for the reader, cutting off the one behind it.
  EXPECT_EQ(rec->buffer_counts[0], 2u);

  End r(Config{});
  auto got = DrainMb(*MbReader(r, std::make_shared<TextReader>(rec->All()), TransferType::kPacket));
  EXPECT_EQ(got.buffers, (std::vector<std::string>{std::string(100, 'a'), std::string(50, 'c')}));

  // Only oversized datagrams: nothing to write, and no error.
  buf::MultiBuffer big;
  big.PushBack(testutil::BufferOf(std::string(9000, 'd')));
  EXPECT_FALSE(RunCo(writer->WriteMultiBuffer(std::move(big))));
  // The count is still the one from the first call: with nothing left to send, the inner writer is
  // not called at all.
  EXPECT_EQ(rec->writes.size(), 1u);

  // The byte form refuses instead of dropping.
  auto out = std::make_shared<TextWriter>();
  auto writer_io = NewAuthenticationWriterIO(w.auth, w.encoder, out, TransferType::kPacket);
  auto res = RunCo(writer_io->Write(testutil::BytesOf(std::string(8200, 'b'))));
  ASSERT_FALSE(res);
  // The number is the whole chunk, 2 + 8200 + 16, not the payload. The caller of the byte form
  // passed a single datagram, so it learns about the failure.
  EXPECT_EQ(res.error().Message(), "size too large: 8218");
  EXPECT_TRUE(out->text.empty());
}

TEST_F(WriterTest, DroppedDatagramKeepsPaddingInStep) {
  // A datagram that fits without padding but not with the largest padding is dropped before a
  // padding length is drawn for it, so the reader's generator stays in step.
  Config c{Cipher::kAesGcm, SizeKind::kPlain, true};
  End w(c);
  auto rec = std::make_shared<RecordWriter>();
  auto writer = NewAuthenticationWriter(w.auth, w.encoder, rec, TransferType::kPacket, w.padding);
  buf::MultiBuffer mb;
  mb.PushBack(testutil::BufferOf(std::string(8100, 'x')));  // 2 + 8100 + 16 fits; + 64 does not
  mb.PushBack(testutil::BufferOf("after"));
  ASSERT_FALSE(RunCo(writer->WriteMultiBuffer(std::move(mb))));
  // The only draw belongs to "after". Had the dropped datagram taken the first length, 37, "after"
  // would carry 9 bytes of padding while the reader counted on 37, and the stream could not be
  // read any more.
  EXPECT_EQ(w.padding->calls, 1);
  End r(c);
  auto got = DrainMb(*MbReader(r, std::make_shared<TextReader>(rec->All()), TransferType::kPacket));
  EXPECT_EQ(got.buffers, std::vector<std::string>{"after"});
}

TEST_F(WriterTest, SharedAuthenticatorTakesOneNonceForSizeAndNextForPayload) {
  End w(Config{Cipher::kAesGcm, SizeKind::kAeadShared, false});
  auto rec = std::make_shared<RecordWriter>();
  auto writer = NewAuthenticationWriter(w.auth, w.encoder, rec, TransferType::kStream);
  ASSERT_FALSE(RunCo(writer->WriteMultiBuffer(MbOf("hello"))));
  std::string wire = rec->All();
  // Sealed size field 18, payload 5, tag 16: 39 bytes. The chunk is taken apart by hand below,
  // with the bare cipher, so a counting mistake shared by writer and reader could not hide.
  ASSERT_EQ(wire.size(), 18u + 5 + 16);

  auto aead = NewAead(Cipher::kAesGcm, 0x42);
  // The first nonce of the sequence is twelve zero bytes, used by the size field.
  std::vector<std::byte> nonce(12);
  auto bytes = std::as_writable_bytes(std::span(wire));
  auto size = aead->Open(bytes.first(18), nonce, bytes.first(18), {});
  ASSERT_TRUE(size);
  // The chunk's size is 5 + 16 = 21, and the sealed number is 21 - 16 = 5.
  EXPECT_EQ(testing::ToHex(*size), "0005") << "size field holds size - overhead";
  // The counter goes up in the first byte, so the second nonce is 1 followed by eleven zeros.
  // Opening the payload with the first nonce again would fail.
  nonce[0] = std::byte{1};
  auto payload = aead->Open(bytes.subspan(18), nonce, bytes.subspan(18), {});
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload->data()), payload->size()), "hello");
}

TEST_F(WriterTest, FailuresReleaseEveryBuffer) {
  struct Case {
    const char* name;
    TransferType transfer;
    bool empty_write;
    bool bad_nonce;
    bool failing_inner;
    uint16_t max_padding;
    std::string want;
  };
  // The last case derives its number from the smallest useful chunk: 2 + 1 + 16 with the largest
  // padding of 8200 makes 8219, more than 8132, so not even one payload byte can be sent.
  const Case cases[] = {
      {"inner write fails, stream", TransferType::kStream, false, false, true, 0, "write failed"},
      {"inner write fails, packet", TransferType::kPacket, false, false, true, 0, "write failed"},
      {"bad nonce, stream", TransferType::kStream, false, true, false, 0,
       "invalid AEAD nonce size: 8"},
      {"bad nonce, packet", TransferType::kPacket, false, true, false, 0,
       "invalid AEAD nonce size: 8"},
      {"bad nonce, end marker", TransferType::kStream, true, true, false, 0,
       "invalid AEAD nonce size: 8"},
      {"padding leaves no room", TransferType::kStream, false, false, false, 8200,
       "size too large: 8219"},
  };
  class HugePadding : public PaddingLengthGenerator {
   public:
    explicit HugePadding(uint16_t max) : max_(max) {}
    uint16_t MaxPaddingLen() override { return max_; }
    // The length drawn is 0 while the maximum is huge, so an error can come only from judging the
    // maximum.
    uint16_t NextPaddingLen() override { return 0; }

   private:
    uint16_t max_;
  };
  for (const Case& c : cases) {
    auto aead = NewAead(Cipher::kAesGcm, 1);
    // Eight zero bytes make a counter of the wrong width, as the cipher asks for 12, so the first
    // seal fails.
    auto auth = std::make_shared<AEADAuthenticator>(
        aead, c.bad_nonce ? GenerateIncreasingNonce(std::vector<std::byte>(8))
                          : GenerateInitialAEADNonce());
    auto rec = std::make_shared<RecordWriter>();
    if (c.failing_inner) rec->fail_at = 0;
    std::shared_ptr<PaddingLengthGenerator> padding;
    if (c.max_padding) padding = std::make_shared<HugePadding>(c.max_padding);
    auto writer = NewAuthenticationWriter(auth, std::make_shared<PlainChunkSizeParser>(), rec,
                                          c.transfer, padding);
    buf::MultiBuffer mb;
    if (!c.empty_write) {
      // The data lies in buffers of 8132, 8132 and 3736 bytes, followed by "tail". A failure in
      // the middle thus leaves several buffers that have to be released. In packet mode the two
      // full ones are too large and are dropped, and the other two reach the seal.
      mb = MbOf(Pattern(20000, 3));
      mb.PushBack(testutil::BufferOf("tail"));
    }
    Error e = RunCo(writer->WriteMultiBuffer(std::move(mb)));
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Message(), c.want) << c.name;
    // When sealing fails, the chunks already built must not go out either, so the inner writer has
    // recorded nothing.
    EXPECT_TRUE(rec->writes.empty()) << c.name;
    // Checking here, and not just when the test ends, ties a leak to the case that caused it.
    EXPECT_EQ(buf::LiveCount(), live_) << c.name << ": buffers leaked";
  }
}

TEST_F(WriterTest, AuthenticatorWithoutGatheredSealingStillGetsEveryByte) {
  // An authenticator that only seals whole messages: its chunks are joined before sealing.
  class SumAuthenticator : public Authenticator {
   public:
    int NonceSize() const override { return 0; }
    int Overhead() const override { return 1; }
    Result<std::span<std::byte>> Open(std::span<std::byte> dst,
                                      std::span<const std::byte> sealed) override {
      // The test for an empty message has to come first, because `size() - 1` and `back()` need at
      // least one byte.
      if (sealed.empty() || Sum(sealed.first(sealed.size() - 1)) != sealed.back())
        return Err(errors::New("bad sum"));
      // Source and destination may be the same memory, since messages are opened and sealed in
      // place; memmove permits the overlap. The plaintext is moved only after the sum has matched.
      std::memmove(dst.data(), sealed.data(), sealed.size() - 1);
      return dst.first(sealed.size() - 1);
    }
    Result<std::span<std::byte>> Seal(std::span<std::byte> dst,
                                      std::span<const std::byte> plain) override {
      std::memmove(dst.data(), plain.data(), plain.size());
      // The sum lies directly behind the plaintext, so `dst` needs one byte more than the input,
      // which is what Overhead() promises.
      dst[plain.size()] = Sum(plain);
      return dst.first(plain.size() + 1);
    }

   private:
    static std::byte Sum(std::span<const std::byte> b) {
      uint8_t s = 0;
      // Multiplying before adding makes the sum depend on the order of the bytes. Two fragments
      // joined in the wrong order would get past a plain sum but not past this one.
      for (std::byte x : b) s = uint8_t(s * 31 + uint8_t(x));
      return std::byte{s};
    }
  };
  // Writer and reader can share one object because it keeps no state between messages, unlike the
  // authenticators with a nonce counter.
  auto auth = std::make_shared<SumAuthenticator>();
  auto sizes = std::make_shared<PlainChunkSizeParser>();
  auto rec = std::make_shared<RecordWriter>();
  auto writer = NewAuthenticationWriter(auth, sizes, rec, TransferType::kStream);
  const std::string data = Pattern(30000, 5);  // slices of 8129 cross the 8132-byte buffers
  // Each chunk carries 8132 - 2 - 1 = 8129 bytes, so the first leaves 3 bytes in its buffer and
  // the second begins with them. The base class has to join such fragments before Seal sees them.
  ASSERT_FALSE(RunCo(writer->WriteMultiBuffer(MbOf(data))));
  ASSERT_FALSE(RunCo(writer->WriteMultiBuffer({})));
  auto got = DrainMb(*NewAuthenticationReader(Context(), auth, sizes,
                                              std::make_shared<TextReader>(rec->All(), 999),
                                              TransferType::kStream));
  EXPECT_EQ(got.err, errors::Eof()) << got.err.Message();
  EXPECT_EQ(got.All(), data);
}

TEST_F(WriterTest, CloseWriteReachesTheInnerWriter) {
  End w(Config{});
  auto rec = std::make_shared<RecordWriter>();
  auto writer = NewAuthenticationWriter(w.auth, w.encoder, rec, TransferType::kStream);
  EXPECT_FALSE(RunCo(writer->CloseWrite()));
  EXPECT_EQ(rec->close_writes, 1);
}

// ---- reading ----

class ReaderTest : public testutil::LeakCheck {
 protected:
  void SetUp() override {
    LeakCheck::SetUp();
    // The count is taken before the test body runs, so blocks that something else already holds
    // are not taken for leaks.
    pool_live_ = bytespool::GetStats().live;
  }
  void TearDown() override {
    // Readers can also hold memory from the byte pool that is not wrapped in a buffer, which the
    // buffer count of the base class would not notice, so both pools are checked.
    EXPECT_EQ(bytespool::GetStats().live, pool_live_) << "byte-pool blocks leaked";
    LeakCheck::TearDown();
  }
  int64_t pool_live_ = 0;
};

// A chunk with the plain size field whose payload is larger than a pooled buffer holds (only a
// peer builds these: our writers stay within one buffer).
std::string LargeChunk(AEADAuthenticator& auth, const std::string& payload) {
  // The field is in clear and takes no nonce; only the Seal moves the counter on. The payload may
  // have at most 65535 - 16 = 65519 bytes, or the size no longer fits two bytes.
  std::string chunk(2 + payload.size() + 16, '\0');
  const size_t s = payload.size() + 16;
  // High byte first: for 8984 payload bytes the size is 9000 = 0x2328, written as 0x23 0x28.
  chunk[0] = char(s >> 8);
  chunk[1] = char(s & 0xFF);
  auto dst = std::as_writable_bytes(std::span(chunk)).subspan(2);
  EXPECT_TRUE(auth.Seal(dst, testutil::BytesOf(payload)));
  return chunk;
}

std::string EndMarker(AEADAuthenticator& auth) {
  std::string chunk(18, '\0');
  // The size counts just the tag, 16. The high byte is already zero from the string's initial
  // content.
  chunk[1] = 16;
  EXPECT_TRUE(auth.Seal(std::as_writable_bytes(std::span(chunk)).subspan(2), {}));
  return chunk;
}

TEST_F(ReaderTest, PeerChunkLargerThanOneBuffer) {
  const std::string payload = Pattern(8984, 4);  // size field 9000
  for (TransferType t : {TransferType::kStream, TransferType::kPacket}) {
    End w(Config{});
    // One statement each: the nonce order is the order of the chunks.
    std::string wire = LargeChunk(*w.auth, payload);
    wire += EndMarker(*w.auth);
    End r(Config{});
    // The chunk ends at byte 9002, so the fourth read of up to 3000 bytes brings its last two
    // bytes together with the end marker. A stream chunk that ends inside a buffer is copied, not
    // opened where it arrived.
    auto reader = MbReader(r, std::make_shared<TextReader>(wire, 3000), t);
    auto res = RunCo(reader->ReadMultiBuffer());
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(testutil::Text(*res), payload);
    for (const buf::Buffer& b : *res) EXPECT_TRUE(b.IsPooled());
    // The 8984 bytes split into 8132 and 852 for a stream. A datagram has to stay whole because
    // the border of the buffer is the border of the message, so it gets one larger buffer.
    if (t == TransferType::kStream) {
      EXPECT_EQ(res->Size(), 2u) << "copied into pooled 8 KiB buffers";
      for (const buf::Buffer& b : *res) EXPECT_LE(b.Len(), buf::kWritable);
    } else {
      EXPECT_EQ(res->Size(), 1u) << "a datagram stays one buffer";
    }
    res->Release();
    EXPECT_EQ(RunCo(reader->ReadMultiBuffer()).error(), errors::Eof());

    End rio(Config{});
    auto reader_io =
        NewAuthenticationReaderIO(rio.auth, rio.decoder, std::make_shared<TextReader>(wire), t);
    // The reads are larger than the payload, since a datagram that did not fit would lose its
    // rest.
    Drained got = DrainIO(*reader_io, 10000);
    EXPECT_EQ(got.err, errors::Eof());
    EXPECT_EQ(got.All(), payload);
  }
}

TEST_F(ReaderTest, TrickledBytesAreNotKeptABufferEach) {
  // A peer that sends a large chunk one byte per read: what has arrived stays a few buffers.
  class Trickle : public buf::ByteReader {
   public:
    // The number of live buffers at creation is the zero point, so the peak counts what this
    // reader's consumer holds on top of it.
    explicit Trickle(std::string text) : text_(std::move(text)), base_(buf::LiveCount()) {}
    boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
      // The measurement comes on every read, before the byte is handed over, and therefore also
      // sees the state just before the end of the stream.
      peak = std::max(peak, buf::LiveCount() - base_);
      if (pos_ == text_.size()) co_return Err(errors::Eof());
      dst[0] = std::byte(text_[pos_++]);
      co_return size_t(1);
    }
    int64_t peak = 0;

   private:
    std::string text_;
    size_t pos_ = 0;
    int64_t base_;
  };
  const std::string payload = Pattern(9000, 6);
  End w(Config{});
  std::string wire = LargeChunk(*w.auth, payload);
  wire += EndMarker(*w.auth);
  for (Form form : {Form::kMb, Form::kIO}) {
    End r(Config{});
    auto src = std::make_shared<Trickle>(wire);
    Drained got =
        form == Form::kMb
            ? DrainMb(*MbReader(r, src))
            : DrainIO(*NewAuthenticationReaderIO(r.auth, r.decoder, src, TransferType::kStream));
    EXPECT_EQ(got.err, errors::Eof());
    EXPECT_EQ(got.All(), payload);
    // The chunk takes 9018 reads to arrive. Packed together, its bytes fit two pooled buffers;
    // kept a buffer per read, the peak would run into the thousands. The limit of 8 leaves some
    // room for the buffers being read into.
    EXPECT_LE(src->peak, 8) << (form == Form::kMb ? "buffer form" : "byte form");
  }
}

TEST_F(ReaderTest, PendingSizeFieldIsDecodedOnce) {
  // Chunk 2's size field has arrived with chunk 1, its body only with the next read. The size
  // parser shares the payload authenticator, so a second decode would also break the nonce order.
  const Config c{Cipher::kAesGcm, SizeKind::kAeadShared, true};
  const std::string wire = WireIO(c, {"first chunk", "second chunk"});
  const size_t first_len = 18 + 11 + 16;
  // The padding of each chunk is known from the generator's fixed order: 37 then 9.
  const size_t split = first_len + 37 + 18 + 5;
  // The cut lies at 45 + 37 + 18 + 5 = 105: the first chunk with its padding, the second size
  // field and five bytes of the second payload come first, the rest with the next read.
  std::deque<ScriptReader::Step> steps{{{wire.substr(0, split)}, {}}, {{wire.substr(split)}, {}}};

  End r(c);
  auto decoder = std::make_shared<CountingDecoder>(r.decoder);
  auto reader =
      NewAuthenticationReader(Context(), r.auth, decoder, std::make_shared<ScriptReader>(steps),
                              TransferType::kStream, r.padding);
  auto first = RunCo(reader->ReadMultiBuffer());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(testutil::Text(*first), "first chunk");
  // The second field was decoded ahead during the first call, and its padding length was drawn
  // with it, though that call returns just one chunk. Both values have to be kept for the next
  // call.
  EXPECT_EQ(decoder->decodes, 2);
  EXPECT_EQ(r.padding->calls, 2);
  first->Release();

  auto second = RunCo(reader->ReadMultiBuffer());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(testutil::Text(*second), "second chunk");
  EXPECT_EQ(decoder->decodes, 2) << "the pending size field was not decoded again";
  second->Release();
  auto end = RunCo(reader->ReadMultiBuffer());
  ASSERT_FALSE(end);
  // The wire has no end marker, so the stream breaks off at a chunk border. That gives the EOF of
  // the source with a prefix, in contrast to the bare Eof of a proper end; `Is` still recognises
  // it.
  EXPECT_EQ(end.error().Message(), "failed to read size: EOF");
  EXPECT_TRUE(errors::Is(end.error(), errors::Eof()));
}

TEST_F(ReaderTest, OneReadReturnsAtMostSixteenChunks) {
  // One-byte payloads written by separate calls give 20 chunks, and an empty one adds the marker.
  // The whole wire arrives in a single read, so waiting for data cannot be what ends a batch.
  std::vector<std::string> payloads(20, "x");
  payloads.push_back("");
  const std::string wire = WireIO(Config{}, payloads);
  End r(Config{});
  auto reader = NewAuthenticationReader(
      Context(), r.auth, r.decoder,
      std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{{{wire}, {}}}),
      TransferType::kPacket);
  auto res = RunCo(reader->ReadMultiBuffer());
  ASSERT_TRUE(res);
  // In packet mode each chunk becomes one buffer, so the number of buffers is the number of
  // chunks.
  EXPECT_EQ(res->Size(), 16u);
  res->Release();
  res = RunCo(reader->ReadMultiBuffer());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Size(), 4u) << "the end marker stops the gathering without an error";
}

TEST_F(ReaderTest, IOPacketReadCutsTheDatagram) {
  const std::string wire = WireIO(Config{}, {"abcdef", "gh", "ijkl", ""}, TransferType::kPacket);
  End r(Config{});
  auto reader = NewAuthenticationReaderIO(r.auth, r.decoder, std::make_shared<TextReader>(wire),
                                          TransferType::kPacket);
  Drained got = DrainIO(*reader, 3);
  // The "def" of the first datagram is dropped; were it kept, the second read would return it and
  // not "gh".
  EXPECT_EQ(got.buffers, (std::vector<std::string>{"abc", "gh", "ijk"}));
  EXPECT_EQ(got.err, errors::Eof());
  // An empty read takes nothing.
  auto n = RunCo(reader->Read({}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// `wire` is a function, so the bytes are sealed with fresh counters when a test asks for them and
// not when the table is built.
struct BrokenWire {
  const char* name;
  Config config;
  std::function<std::string()> wire;
  std::string want;
};

std::string Flip(std::string s, size_t at) {
  // Changing the lowest bit keeps the length, so the framing stays intact unless the byte belongs
  // to a size field. `at` must lie inside the string.
  s[at] ^= 0x01;
  return s;
}

const std::vector<BrokenWire>& BrokenWires() {
  // The texts tell how far a chunk got. Nothing at all is an EOF at a chunk border, one byte of a
  // size field is an unexpected one. Chunks beyond a pooled buffer name the step that failed,
  // reading or authenticating the payload, while smaller ones pass on the bare error. In the last
  // case the size 5 cannot even cover the 37 bytes of padding drawn for the first chunk.
  static const std::vector<BrokenWire> cases = {
      {"no chunk at all", Config{}, [] { return std::string(); }, "failed to read size: EOF"},
      {"cut inside the size field", Config{}, [] { return WireIO(Config{}, {"abc"}).substr(0, 1); },
       "failed to read size: unexpected EOF"},
      {"cut inside the payload", Config{},
       [] { return WireIO(Config{}, {Pattern(100, 1)}).substr(0, 60); }, "unexpected EOF"},
      {"payload changed", Config{}, [] { return Flip(WireIO(Config{}, {Pattern(100, 1)}), 10); },
       "cipher: message authentication failed"},
      {"second chunk of one read changed", Config{},
       [] {
         std::string w = WireIO(Config{}, {"good", "bad!", ""});
         // The first chunk takes 2 + 4 + 16 = 22 bytes, so byte 27 is the last payload byte of the
         // second one. The first chunk opens without trouble, yet the whole read must fail and
         // release it.
         return Flip(w, 2 + 4 + 16 + 5);
       },
       "cipher: message authentication failed"},
      {"sealed size field changed", Config{Cipher::kChacha, SizeKind::kAeadOwn, false},
       [] {
         // Byte 0 belongs to the sealed field, so the tag of the field refuses it before any size
         // is used.
         return Flip(WireIO(Config{Cipher::kChacha, SizeKind::kAeadOwn, false}, {"abc"}), 0);
       },
       "failed to read size: cipher: message authentication failed"},
      {"large chunk cut", Config{},
       [] {
         End w(Config{});
         return LargeChunk(*w.auth, Pattern(9000, 2)).substr(0, 8500);
       },
       "failed to read payload: unexpected EOF"},
      {"large chunk changed", Config{},
       [] {
         End w(Config{});
         // The whole chunk is 2 + 9000 + 16 = 9018 bytes, which puts byte 9000 near the end of the
         // ciphertext. The damage shows only once everything has been through the cipher.
         return Flip(LargeChunk(*w.auth, Pattern(9000, 2)), 9000);
       },
       "failed to authenticate payload: cipher: message authentication failed"},
      {"size shorter than a tag", Config{}, [] { return std::string("\x00\x05hello", 7); },
       "cipher: message authentication failed"},
      {"size shorter than the padding", Config{Cipher::kAesGcm, SizeKind::kPlain, true},
       [] { return std::string("\x00\x05hello", 7); },
       "invalid chunk size 5 for padding length 37"},
  };
  return cases;
}

class BrokenWireTest : public ReaderTest, public ::testing::WithParamInterface<BrokenWire> {};

TEST_P(BrokenWireTest, FailsWithoutPassingPlaintextOn) {
  const BrokenWire& c = GetParam();
  const std::string wire = c.wire();
  // Both transfer types and both reader forms must report the same text, and each gets a new End,
  // because a failed read has already moved the counters.
  for (TransferType t : {TransferType::kStream, TransferType::kPacket}) {
    {
      End r(c.config);
      auto reader = MbReader(r, std::make_shared<TextReader>(wire), t);
      auto res = RunCo(reader->ReadMultiBuffer());
      ASSERT_FALSE(res) << "got " << res->Len() << " bytes";
      EXPECT_EQ(res.error().Message(), c.want);
    }
    {
      End r(c.config);
      auto reader = NewAuthenticationReaderIO(r.auth, r.decoder, std::make_shared<TextReader>(wire),
                                              t, r.padding);
      std::string p(10000, '\0');
      auto res = RunCo(reader->Read(std::as_writable_bytes(std::span(p))));
      ASSERT_FALSE(res) << "got " << *res << " bytes";
      EXPECT_EQ(res.error().Message(), c.want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Wires, BrokenWireTest, ::testing::ValuesIn(BrokenWires()),
                         [](const auto& info) {
                           std::string n;
                           // Names of test cases allow no spaces, so "no chunk at all" becomes
                           // nochunkatall. The names in the table must still differ after this.
                           for (char ch : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) n += ch;
                           return n;
                         });

// ---- opening in place ----

// Serves `wire` in reads cut at the given lengths (the last one repeated), each read a pooled
// buffer of its own, and notes the blocks it handed out.
class CutReader final : public buf::Reader {
 public:
  // `cuts` needs at least one entry, none of them 0: the last is used for all further reads, and a
  // length of 0 would never reach the end of the wire.
  CutReader(std::string wire, std::vector<size_t> cuts) : wire_(std::move(wire)), cuts_(cuts) {}
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (at_ == wire_.size()) co_return Err(errors::Eof());
    // With the cuts {4000, 70, 9000} the first read brings 4000 bytes, the second 70 and all later
    // ones up to 9000. The rest of the wire limits each read.
    const size_t n = std::min(cuts_[std::min(next_, cuts_.size() - 1)], wire_.size() - at_);
    ++next_;
    // The buffer is asked for by size because a read may be far larger than a pooled buffer, and
    // it still has to arrive as one piece.
    buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(n));
    b.Write(testutil::BytesOf(std::string_view(wire_).substr(at_, n)));
    at_ += n;
    blocks.insert(b.Block().data());
    co_return buf::MultiBuffer(std::move(b));
  }
  std::set<const std::byte*> blocks;

 private:
  std::string wire_;
  std::vector<size_t> cuts_;
  size_t next_ = 0;
  size_t at_ = 0;
};

// What a stream reader handed on: the plaintext, how many of its buffers were read buffers
// themselves and how many bytes went into buffers of their own.
struct Opened {
  std::string text;
  size_t read_buffers = 0;
  size_t copied = 0;
  Error err;
};

Opened OpenAll(buf::Reader& r, const CutReader& src) {
  return RunCo([&]() -> boost::asio::awaitable<Opened> {
    Opened o;
    for (;;) {
      auto res = co_await r.ReadMultiBuffer();
      if (!res) {
        o.err = res.error();
        co_return o;
      }
      for (buf::Buffer& b : *res) {
        o.text += testutil::Text(b);
        // A block known to the source means that the plaintext lies where its ciphertext arrived.
        // Bytes in other blocks were opened into new memory and count as copied.
        if (src.blocks.count(b.Block().data()) != 0) {
          ++o.read_buffers;
        } else {
          o.copied += size_t(b.Len());
        }
      }
    }
  });
}

struct InPlaceCase {
  const char* name;
  std::vector<size_t> cuts;
};

// Chunks cut across reads at every kind of place: inside the size field, between two 512-byte
// marks of the sealed payload (a run of blocks put together in a carry), on a mark, inside the
// tag, inside the padding, and many reads to one chunk; a chunk that ends with its read is opened
// in place (its last blocks in a carry copied back). Each comes back whole.
TEST_F(ReaderTest, ChunksCutAnywhereComeBackWhole) {
  // With a plain size field the sealed payload starts at byte 2, so reads of 64 bytes do not line
  // up with the cipher's blocks, and 63 and 65 shift the cut a little further each time. Reads of
  // 1 MiB take the whole wire in one go, with all chunks in a single buffer.
  const std::vector<InPlaceCase> cases = {
      {"one byte a read", {1}},
      {"63 bytes", {63}},
      {"64 bytes", {64}},
      {"65 bytes", {65}},
      {"1000 bytes", {1000}},
      {"a socket read buffer", {8050}},
      {"a pooled buffer", {size_t(buf::kWritable)}},
      {"uneven", {7, 8000, 13, 4000, 129, 8100, 2, 6000}},
      {"all at once", {size_t(1) << 20}},
  };
  // The list mixes payloads of one byte, of exactly one 64-byte ChaCha20 block and of nearly a
  // full buffer, so small chunks also arrive behind large ones in the same read.
  const std::vector<size_t> sizes = {8050, 8050, 100, 5000, 8050, 1, 7777, 8050, 64, 8050};
  std::vector<std::string> payloads;
  std::string all;
  for (size_t i = 0; i < sizes.size(); ++i) {
    payloads.push_back(Pattern(sizes[i], int(i)));
    all += payloads.back();
  }
  payloads.push_back("");
  for (Cipher cipher : {Cipher::kAesGcm, Cipher::kChacha}) {
    for (SizeKind size : {SizeKind::kPlain, SizeKind::kAeadOwn}) {
      for (bool padding : {false, true}) {
        const Config c{cipher, size, padding};
        // One wire serves all the cuts of a configuration, because it does not depend on how it is
        // read; only the reader's End has to be new each time.
        const std::string wire = WireIO(c, payloads);
        for (const InPlaceCase& k : cases) {
          SCOPED_TRACE(::testing::Message() << k.name << " cipher " << int(cipher) << " size "
                                            << int(size) << " padding " << padding);
          End end(c);
          auto src = std::make_shared<CutReader>(wire, k.cuts);
          auto r = NewAuthenticationReader(Context(), end.auth, end.decoder, src,
                                           TransferType::kStream, end.padding);
          const Opened o = OpenAll(*r, *src);
          EXPECT_EQ(o.err, errors::Eof()) << o.err.Message();
          // The texts have 53192 bytes, so just the result of the comparison is reported and not
          // both strings.
          EXPECT_TRUE(o.text == all) << "the plaintext differs";
        }
      }
    }
  }
}

// Reads that each hold one whole chunk, as a peer's small answers arrive: every plaintext buffer
// handed on is a read buffer itself, opened where it lies, nothing is copied. So is a chunk over
// several reads that ends with the last of them.
TEST_F(ReaderTest, ChunksInReadsOfTheirOwnAreNeverCopied) {
  for (Cipher cipher : {Cipher::kAesGcm, Cipher::kChacha}) {
    const Config c{cipher, SizeKind::kPlain, false};
    const std::vector<size_t> sizes = {8000, 3000, 8114, 100};
    std::vector<std::string> payloads;
    std::string all;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < sizes.size(); ++i) {
      payloads.push_back(Pattern(sizes[i], int(i) + 5));
      all += payloads.back();
      // The cut is the length of the whole chunk, so each read ends exactly where its chunk ends.
      // For 8114 bytes that is 8132, a completely filled pooled buffer.
      cuts.push_back(2 + sizes[i] + 16);
    }
    cuts.push_back(18);  // the end marker
    payloads.push_back("");
    const std::string wire = WireIO(c, payloads);
    End end(c);
    auto src = std::make_shared<CutReader>(wire, cuts);
    auto r = NewAuthenticationReader(Context(), end.auth, end.decoder, src, TransferType::kStream);
    const Opened o = OpenAll(*r, *src);
    EXPECT_EQ(o.err, errors::Eof()) << o.err.Message();
    EXPECT_TRUE(o.text == all);
    EXPECT_EQ(o.copied, 0u);
    // Four chunks give four buffers. The marker's read adds none, as it carries no plaintext.
    EXPECT_EQ(o.read_buffers, sizes.size());
  }
  // A peer's chunk larger than a pooled buffer, in reads that end where it ends.
  End w(Config{});
  const std::string payload = Pattern(8984, 4);
  std::string wire = LargeChunk(*w.auth, payload);
  wire += EndMarker(*w.auth);
  End r(Config{});
  // The chunk is 2 + 9000 = 9002 bytes long. The first read holds the field and 4998 payload
  // bytes, the second the other 3986 and the tag of 16, so both buffers go on with plaintext in
  // them.
  auto src = std::make_shared<CutReader>(wire, std::vector<size_t>{5000, 9002 - 5000, 18});
  auto reader = NewAuthenticationReader(Context(), r.auth, r.decoder, src, TransferType::kStream);
  const Opened o = OpenAll(*reader, *src);
  EXPECT_EQ(o.err, errors::Eof()) << o.err.Message();
  EXPECT_TRUE(o.text == payload);
  EXPECT_EQ(o.copied, 0u);
  EXPECT_EQ(o.read_buffers, 2u);
}

// A chunk across two reads with one bit changed anywhere in its sealed bytes, the block put
// together across the cut and the tag included, is refused and passes nothing on.
TEST_F(ReaderTest, DamagedChunkAcrossReadsIsRefused) {
  for (Cipher cipher : {Cipher::kAesGcm, Cipher::kChacha}) {
    const Config c{cipher, SizeKind::kPlain, false};
    const std::string wire = WireIO(c, {Pattern(8050, 3), ""});
    // The cut falls 4030 bytes into the payload. That is neither a multiple of 16 nor of 64, so
    // for both ciphers the block there has to be put together from two reads.
    const size_t cut = 2 + 4000 + 30;  // inside a block of the payload
    // The positions are the first sealed byte, one shortly before the cut, the two on either side
    // of it, one a little behind, the last byte of ciphertext and the last byte of the tag.
    for (size_t at : {size_t(2), size_t(2 + 3999), cut - 1, cut, cut + 40, size_t(2 + 8049),
                      size_t(2 + 8050 + 15)}) {
      SCOPED_TRACE(::testing::Message() << "bit changed at " << at << " cipher " << int(cipher));
      End end(c);
      // The second read takes all the rest, the 18 bytes of the end marker included, so the
      // damaged chunk ends inside a buffer.
      auto src = std::make_shared<CutReader>(Flip(wire, at), std::vector<size_t>{cut, 9000});
      auto r =
          NewAuthenticationReader(Context(), end.auth, end.decoder, src, TransferType::kStream);
      const Opened o = OpenAll(*r, *src);
      EXPECT_EQ(o.err.Message(), "cipher: message authentication failed");
      // The tag can be checked only after the last byte, when much of the text may already be
      // decrypted, so this makes sure that none of it was handed on.
      EXPECT_TRUE(o.text.empty());
    }
  }
}

// An AEAD that notes the sealed pieces each gathered or scattered open is given, and opens with
// another.
class PieceRecorder final : public testing::OnePieceAead {
 public:
  using OnePieceAead::OnePieceAead;
  Result<std::span<std::byte>> OpenGathered(std::span<std::byte> dst,
                                            std::span<const std::byte> nonce,
                                            std::span<const std::span<const std::byte>> fragments,
                                            std::span<const std::byte> ad) override {
    // The sizes are noted before the inner cipher runs, so a failing open would be recorded as
    // well.
    Note(fragments);
    return inner_->OpenGathered(dst, nonce, fragments, ad);
  }
  Result<size_t> OpenScattered(std::span<const std::span<std::byte>> dsts,
                               std::span<const std::byte> nonce,
                               std::span<const std::span<const std::byte>> fragments,
                               std::span<const std::byte> ad) override {
    Note(fragments);
    return inner_->OpenScattered(dsts, nonce, fragments, ad);
  }
  void Note(std::span<const std::span<const std::byte>> fragments) {
    std::vector<size_t> sizes;
    for (auto f : fragments) sizes.push_back(f.size());
    pieces.push_back(sizes);
  }
  std::vector<std::vector<size_t>> pieces;
};

// A chunk reaches the cipher in pieces of whole runs of 8 blocks (512 bytes) but for the last,
// however the reads cut it, opened in place or not: libgcrypt's ChaCha20-Poly1305 runs its fast
// loop on 8 blocks at a time and the rest of every update on slower paths.
TEST_F(ReaderTest, ChunksReachTheCipherInWholeRunsOfBlocks) {
  const Config c{Cipher::kChacha, SizeKind::kPlain, false};
  const std::string wire = WireIO(c, {Pattern(8050, 1), Pattern(3000, 2), Pattern(8050, 3), ""});
  // The lists cover reads far below a run, cuts inside runs, a first read that ends on a run
  // border (2 + 512) and one that holds exactly the first chunk, which is then opened where it
  // lies.
  for (std::vector<size_t> cuts : std::vector<std::vector<size_t>>{
           {1}, {30}, {1000}, {8050}, {4000, 70, 9000}, {2 + 512, 8050}, {2 + 8050 + 16, 9000}}) {
    SCOPED_TRACE(::testing::Message() << "first read " << cuts[0]);
    auto recorder = std::make_shared<PieceRecorder>(NewAead(c.cipher, 0x42));
    auto auth = std::make_shared<AEADAuthenticator>(recorder, GenerateInitialAEADNonce());
    auto src = std::make_shared<CutReader>(wire, cuts);
    auto r = NewAuthenticationReader(Context(), auth, std::make_shared<PlainChunkSizeParser>(), src,
                                     TransferType::kStream);
    const Opened o = OpenAll(*r, *src);
    EXPECT_EQ(o.err, errors::Eof()) << o.err.Message();
    // There is one entry for each of the three chunks with data. The end marker adds none, and a
    // chunk opened in several calls would add more than one.
    ASSERT_EQ(recorder->pieces.size(), 3u);
    for (const auto& sizes : recorder->pieces) {
      // The last piece is left out because a sealed payload seldom ends on a run: 8050 + 16 = 8066
      // bytes are 15 runs of 512 and 386 bytes more.
      for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i] % 512, 0u) << "piece " << i;
    }
  }
}

TEST_F(ReaderTest, CloseReachesTheByteStream) {
  class ClosingReader : public TextReader, public buf::Closer {
   public:
    ClosingReader() : TextReader("") {}
    Error Close() override {
      ++closes;
      return Error();
    }
    int closes = 0;
  };
  // The source implements both the byte stream and the closing interface, and Close must find the
  // second although the reader was given just the first.
  auto src = std::make_shared<ClosingReader>();
  End r(Config{});
  auto reader = NewAuthenticationReaderIO(r.auth, r.decoder, src, TransferType::kStream);
  EXPECT_FALSE(reader->Close());
  EXPECT_EQ(src->closes, 1);
  // A plain byte stream has nothing to close.
  auto plain = NewAuthenticationReaderIO(r.auth, r.decoder, std::make_shared<TextReader>(""),
                                         TransferType::kStream);
  EXPECT_FALSE(plain->Close());
}

}  // namespace
}  // namespace quarl::crypto
