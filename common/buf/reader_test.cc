#include "common/buf/reader.h"

#include <gtest/gtest.h>

#include "common/buf/test_util.h"

namespace quarl::buf {
namespace {

using testing::MbOf;
using testing::RunCo;
using testing::ScriptReader;
using testing::StringOf;
using testing::TextReader;

class ReaderTest : public testing::LeakCheck {};

std::string ReadAllBytes(ByteReader& r, size_t chunk) {
  return RunCo([&]() -> boost::asio::awaitable<std::string> {
    std::string out;
    std::string tmp(chunk, '\0');
    for (;;) {
      auto res = co_await r.Read(std::as_writable_bytes(std::span(tmp)));
      if (!res) {
        EXPECT_EQ(res.error(), errors::Eof());
        co_return out;
      }
      out.append(tmp.data(), *res);
    }
  });
}

TEST_F(ReaderTest, ReadFromReadsToTheEnd) {
  std::string big(20000, 'q');
  struct Case {
    const char* name;
    Error end;
    bool want_err;
  } cases[] = {
      {"eof", errors::Eof(), false},
      {"unexpected eof is success too", ErrUnexpectedEof(), false},
      {"other error returns what was read", errors::New("reset"), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextReader r(big, 5000, c.end);
    auto [mb, err] = RunCo([&] { return ReadFrom(r); });
    EXPECT_EQ(bool(err), c.want_err);
    EXPECT_EQ(StringOf(mb), big);
    for (auto& b : mb) EXPECT_LE(b.Len(), kWritable);
  }
}

TEST_F(ReaderTest, MultiBufferContainerReadsAcrossBuffersThenEof) {
  MultiBufferContainer c(MbOf({"ab", "", "cde"}));
  EXPECT_EQ(ReadAllBytes(c, 2), "abcde");
  MultiBufferContainer closed(MbOf({"xyz"}));
  closed.Close();
  std::byte b[1];
  EXPECT_EQ(closed.ReadNow(b).error(), errors::Eof());
}

TEST_F(ReaderTest, NewReaderKeepsBufferReadersAndWrapsByteReaders) {
  auto script = std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{});
  // ScriptReader is no ByteReader, so wrap one that is both.
  struct Both : ScriptReader, ByteReader {
    Both() : ScriptReader({}) {}
    boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
      co_return Err(errors::Eof());
    }
  };
  auto both = std::make_shared<Both>();
  EXPECT_EQ(NewReader(both).get(), static_cast<Reader*>(both.get()));

  auto text = std::make_shared<TextReader>("hello", 3);
  auto r = NewReader(text);
  auto mb = RunCo([&] { return r->ReadMultiBuffer(); });
  ASSERT_TRUE(mb);
  EXPECT_EQ(StringOf(*mb), "hel");
  EXPECT_EQ((*mb)[0].Start(), kHeadroom);
}

TEST_F(ReaderTest, BufferedReaderServesHeldBytesFirst) {
  auto inner = std::make_shared<ScriptReader>(
      std::deque<ScriptReader::Step>{{{"HEAD", "body1"}}, {{}}, {{"body2"}}});
  BufferedReader br(inner);
  // A 4-byte header read leaves "body1" held; the buffer API then hands it out intact.
  std::byte head[4];
  ASSERT_FALSE(RunCo([&] { return br.ReadFull(head); }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), "HEAD");
  EXPECT_EQ(br.BufferedBytes(), 5);
  EXPECT_EQ(br.OkayToUnwrapReader(), Unwrap::kNotYet);
  auto mb = RunCo([&] { return br.ReadMultiBuffer(); });
  EXPECT_EQ(StringOf(*mb), "body1");
  EXPECT_EQ(br.OkayToUnwrapReader(), Unwrap::kNow);
  EXPECT_EQ(br.InnerReader(), inner.get());
  // Byte reads skip the empty chunk the inner reader gives.
  EXPECT_EQ(ReadAllBytes(br, 3), "body2");
}

// A header read takes what the reader holds without reading its source, and only the rest by
// reading: the bytes, what stays held, the source's reads, a recording layer's record and the
// errors are those of reading piece by piece.
TEST_F(ReaderTest, ReadFullTakesHeldBytesFirstAndReadsOnlyForTheRest) {
  struct Case {
    std::string name;
    std::vector<std::string> held;
    std::deque<ScriptReader::Step> source;
    size_t want;
    std::string got;  // the bytes read, or the error's text
    int source_reads;
    int32_t left_held;
  } cases[] = {
      {"AllHeldInOneBuffer", {"abcdef"}, {}, 4, "abcd", 0, 2},
      {"AllHeldAcrossBuffers", {"ab", "", "cd", "ef"}, {}, 5, "abcde", 0, 1},
      {"HeldExactly", {"abcd"}, {}, 4, "abcd", 0, 0},
      {"PartHeldRestRead", {"ab"}, {{{"cdef"}}}, 4, "abcd", 1, 2},
      {"NothingHeld", {}, {{{"ab"}}, {{"cd"}}}, 3, "abc", 2, 1},
      {"OnlyEmptyBuffersHeld", {"", ""}, {{{"xyz"}}}, 2, "xy", 1, 1},
      {"SourceEndsPartWay", {"ab"}, {}, 4, "unexpected EOF", 1, 0},
      {"SourceEndsAtOnce", {}, {}, 1, errors::Eof().Message(), 1, 0},
      {"SourceFails", {"a"}, {{{}, errors::New("reset")}}, 2, "reset", 1, 0},
      {"NothingAsked", {"ab"}, {}, 0, "", 0, 2},
  };
  for (bool recorded : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (recorded ? " recorded" : ""));
      auto source = std::make_shared<ScriptReader>(c.source);
      MultiBuffer held;
      for (const auto& h : c.held) held.PushBack(MbOf({h}).PopFront());
      auto br = std::make_shared<BufferedReader>(source, std::move(held));
      MemoryReader memory(br);
      ByteReader& r = recorded ? static_cast<ByteReader&>(memory) : *br;
      std::string dst(c.want, '\0');
      Error err = RunCo([&] { return ReadFull(r, std::as_writable_bytes(std::span(dst))); });
      EXPECT_EQ(err ? err.Message() : dst, c.got);
      EXPECT_EQ(source->reads, c.source_reads);
      EXPECT_EQ(br->BufferedBytes(), c.left_held);
      if (recorded && !err) {
        EXPECT_EQ(StringOf(memory.Record()), c.got);
      }
    }
  }
}

// While recording, a buffer read over a reader that holds bytes takes them (and records them)
// without reading the source; once they are gone it reads the source, as a byte read would.
TEST_F(ReaderTest, RecordingBufferReadTakesHeldBytesFirst) {
  auto source = std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{{{"rest"}}});
  auto br = std::make_shared<BufferedReader>(source, MbOf({"he", "ld"}));
  MemoryReader m(br);
  auto first = RunCo([&] { return m.ReadMultiBuffer(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(StringOf(*first), "held");
  EXPECT_EQ(source->reads, 0);
  auto second = RunCo([&] { return m.ReadMultiBuffer(); });
  ASSERT_TRUE(second);
  EXPECT_EQ(StringOf(*second), "rest");
  EXPECT_EQ(source->reads, 1);
  EXPECT_EQ(StringOf(m.Record()), "heldrest");
  auto end = RunCo([&] { return m.ReadMultiBuffer(); });
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), errors::Eof());
}

TEST_F(ReaderTest, BufferedReaderReadAtMost) {
  auto inner =
      std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{{{"abc", "defgh"}}, {{"ij"}}});
  BufferedReader br(inner);
  auto a = RunCo([&] { return br.ReadAtMost(4); });
  EXPECT_EQ(StringOf(*a), "abc");  // whole buffers only, while they fit
  auto b = RunCo([&] { return br.ReadAtMost(2); });
  EXPECT_EQ(StringOf(*b), "de");  // a longer first buffer is cut
  auto c = RunCo([&] { return br.ReadAtMost(100); });
  EXPECT_EQ(StringOf(*c), "fgh");
  auto d = RunCo([&] { return br.ReadAtMost(100); });
  EXPECT_EQ(StringOf(*d), "ij");
  auto e = RunCo([&] { return br.ReadAtMost(100); });
  EXPECT_EQ(e.error(), errors::Eof());
}

TEST_F(ReaderTest, BufferedReaderCloseDropsHeldData) {
  auto inner = std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{{{"abc"}}});
  BufferedReader br(inner, MbOf({"held"}));
  EXPECT_EQ(br.BufferedBytes(), 4);
  EXPECT_FALSE(br.Close());
  EXPECT_EQ(br.BufferedBytes(), 0);
}

TEST_F(ReaderTest, MemoryReaderRecordsUntilStopped) {
  MemoryReader m(std::make_shared<TextReader>("0123456789", 4));
  std::byte tmp[3];
  RunCo([&] { return m.Read(tmp); });
  RunCo([&] { return m.Read(tmp); });
  EXPECT_EQ(StringOf(m.Record()), "012345");
  m.StopMemorize();
  EXPECT_EQ(m.Record().Len(), 0);
  RunCo([&] { return m.Read(tmp); });
  EXPECT_EQ(m.Record().Len(), 0);
}

// A stream that reads both ways, like a socket connection: it tells which way it was read.
class BothWaysReader : public ByteReader, public Reader {
 public:
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    ++byte_reads;
    dst[0] = std::byte{'b'};
    co_return size_t(1);
  }
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
    ++buffer_reads;
    co_return MbOf({"buffers"});
  }
  int byte_reads = 0;
  int buffer_reads = 0;
};

TEST_F(ReaderTest, MemoryReaderReadsBuffersThroughTheRecordThenStraight) {
  auto inner = std::make_shared<BothWaysReader>();
  MemoryReader m(inner);
  EXPECT_EQ(m.OkayToUnwrapReader(), Unwrap::kNotYet);
  auto first = RunCo([&] { return m.ReadMultiBuffer(); });
  EXPECT_EQ(StringOf(*first), "b");
  EXPECT_EQ(StringOf(m.Record()), "b");  // recorded bytes pass through byte reads only
  m.StopMemorize();
  EXPECT_EQ(m.OkayToUnwrapReader(), Unwrap::kNow);
  EXPECT_EQ(m.InnerReader(), inner.get());
  auto second = RunCo([&] { return m.ReadMultiBuffer(); });
  EXPECT_EQ(StringOf(*second), "buffers");
  EXPECT_EQ(inner->byte_reads, 1);
  EXPECT_EQ(inner->buffer_reads, 1);
  EXPECT_EQ(m.Record().Len(), 0);
}

TEST_F(ReaderTest, MemoryReaderOverAByteStreamStaysTheRawReader) {
  MemoryReader m(std::make_shared<TextReader>("0123456789", 4));
  auto mb = RunCo([&] { return m.ReadMultiBuffer(); });
  EXPECT_EQ(StringOf(*mb), "0123");
  EXPECT_EQ(StringOf(m.Record()), "0123");
  m.StopMemorize();
  EXPECT_EQ(m.OkayToUnwrapReader(), Unwrap::kNever);
  mb = RunCo([&] { return m.ReadMultiBuffer(); });
  EXPECT_EQ(StringOf(*mb), "4567");
}

TEST_F(ReaderTest, SizedReader) {
  struct Case {
    const char* name;
    std::deque<ScriptReader::Step> steps;
    int64_t size;
    std::vector<std::string> want;
    std::string want_end;
  } cases[] = {
      {"fixed size", {{{"abcdef"}}}, 4, {"abcd"}, "EOF"},
      {"length prefix", {{{std::string("\x00\x03", 2) + "xyzrest"}}}, -1, {"xyz"}, "EOF"},
      {"across reads", {{{"ab"}}, {{"cdef"}}}, 5, {"ab", "cde"}, "EOF"},
      {"stream ends early", {{{"ab"}}}, 5, {"ab"}, "unexpected EOF"},
      {"zero", {{{"ab"}}}, 0, {}, "EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto br = std::make_shared<BufferedReader>(std::make_shared<ScriptReader>(c.steps));
    SizedReader sr(br, c.size);
    std::vector<std::string> got;
    std::string end = RunCo([&]() -> boost::asio::awaitable<std::string> {
      for (;;) {
        auto res = co_await sr.ReadMultiBuffer();
        if (!res) co_return res.error().Message();
        got.push_back(StringOf(*res));
      }
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(end, c.want_end);
  }
}

TEST_F(ReaderTest, LengthPacketReader) {
  // The end of the stream comes wrapped too; the copy loop still sees it as the end.
  const std::string kEnd = "failed to read packet length\nEOF";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
    std::string want_err;
  } cases[] = {
      {"two packets", std::string("\x00\x02hi\x00\x03you", 9), {"hi", "you"}, kEnd},
      {"empty packet", std::string("\x00\x00", 2), {""}, kEnd},
      {"short length", std::string("\x00", 1), {}, "failed to read packet length\nunexpected EOF"},
      {"short payload",
       std::string("\x00\x05"
                   "ab",
                   4),
       {},
       "failed to read packet payload\nunexpected EOF"},
      {"large packet",
       std::string("\x27\x10", 2) + std::string(10000, 'L'),
       {std::string(10000, 'L')},
       kEnd},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LengthPacketReader r(std::make_shared<TextReader>(c.input, 3));
    std::vector<std::string> got;
    std::string end = RunCo([&]() -> boost::asio::awaitable<std::string> {
      for (;;) {
        auto res = co_await r.ReadMultiBuffer();
        if (!res) co_return res.error().Message();
        got.push_back(StringOf(*res));
      }
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(end, c.want_err);
  }
}

}  // namespace
}  // namespace quarl::buf
