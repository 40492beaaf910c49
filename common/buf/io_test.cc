#include "common/buf/io.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/socket_conn.h"
#include "common/buf/test_util.h"
#include "common/buf/writer.h"

namespace quarl::buf {
namespace {

using testing::RecordWriter;
using testing::ScriptReader;
using testing::TextReader;

// A layer that implements the unwrapping and watching interfaces but forgets to say so through
// the stream's accessors: a relay asking the accessors would never unwrap it, so it must not be
// possible to make one.
class ForgetsUnwrapReader : public Reader, public UnwrapReader {
 public:
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
    co_return MultiBuffer();
  }
  Unwrap OkayToUnwrapReader() override { return Unwrap::kNow; }
  Reader* InnerReader() override { return nullptr; }
};
class ForgetsUnwrapWriter : public Writer, public UnwrapWriter {
 public:
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer) override { co_return Error(); }
  Unwrap OkayToUnwrapWriter() override { return Unwrap::kNow; }
  Writer* InnerWriter() override { return nullptr; }
};
class ForgetsWatcher : public Reader, public Watcher {
 public:
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
    co_return MultiBuffer();
  }
  void WatchRead(const Result<MultiBuffer>&) override {}
  void WatchWrite(const MultiBuffer&) override {}
  void WatchCloseWrite() override {}
  void WatchPulled(int64_t, bool) override {}
};
static_assert(std::is_abstract_v<ForgetsUnwrapReader>);
static_assert(std::is_abstract_v<ForgetsUnwrapWriter>);
static_assert(std::is_abstract_v<ForgetsWatcher>);

// The same layer with the accessor is complete.
class WatchingReader final : public ForgetsWatcher {
 public:
  Watcher* AsWatcher() override { return this; }
};
static_assert(!std::is_abstract_v<WatchingReader>);

// A stream seen from each of its interfaces it has (null for the ones it has not).
struct Views {
  std::shared_ptr<void> owner;
  Reader* r = nullptr;
  Writer* w = nullptr;
  ByteReader* br = nullptr;
  ByteWriter* bw = nullptr;
  Conn* conn = nullptr;
  ReaderWriter* rw = nullptr;
};

template <class T>
Views ViewsOf(std::shared_ptr<T> p) {
  Views v;
  if constexpr (std::is_base_of_v<Reader, T>) v.r = p.get();
  if constexpr (std::is_base_of_v<Writer, T>) v.w = p.get();
  if constexpr (std::is_base_of_v<ByteReader, T>) v.br = p.get();
  if constexpr (std::is_base_of_v<ByteWriter, T>) v.bw = p.get();
  if constexpr (std::is_base_of_v<Conn, T>) v.conn = p.get();
  if constexpr (std::is_base_of_v<ReaderWriter, T>) v.rw = p.get();
  v.owner = std::move(p);
  return v;
}

// The accessors give what a cast to the interface would find: the object itself when it
// implements the interface, none otherwise, from the reading and the writing side alike.
TEST(StreamAccessorsTest, AnswerAsACastWould) {
  struct Case {
    std::string name;
    std::function<Views()> make;
    bool unwraps_reads, unwraps_writes, watches;
  };
  const std::vector<Case> cases = {
      {"plain reader",
       [] { return ViewsOf(std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{})); },
       false, false, false},
      {"plain writer", [] { return ViewsOf(std::make_shared<RecordWriter>()); }, false, false,
       false},
      {"buffered reader",
       [] {
         return ViewsOf(std::make_shared<BufferedReader>(
             std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{})));
       },
       true, false, false},
      {"memory reader",
       [] { return ViewsOf(std::make_shared<MemoryReader>(std::make_shared<TextReader>("x", 1))); },
       true, false, false},
      {"buffered writer",
       [] { return ViewsOf(std::make_shared<BufferedWriter>(std::make_shared<RecordWriter>())); },
       false, true, false},
      {"reader-writer of parts",
       [] {
         return ViewsOf(
             std::make_shared<RWD>(std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{}),
                                   std::make_shared<RecordWriter>(), nullptr));
       },
       true, true, false},
      {"watching reader", [] { return ViewsOf(std::make_shared<WatchingReader>()); }, false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Views s = c.make();
    if (s.r) {
      EXPECT_EQ(s.r->AsUnwrapReader(), dynamic_cast<UnwrapReader*>(s.r));
      EXPECT_EQ(s.r->AsWatcher(), dynamic_cast<Watcher*>(s.r));
      EXPECT_EQ(s.r->AsUnwrapReader() != nullptr, c.unwraps_reads);
      EXPECT_EQ(s.r->AsWatcher() != nullptr, c.watches);
    }
    if (s.w) {
      EXPECT_EQ(s.w->AsUnwrapWriter(), dynamic_cast<UnwrapWriter*>(s.w));
      EXPECT_EQ(s.w->AsWatcher(), dynamic_cast<Watcher*>(s.w));
      EXPECT_EQ(s.w->AsUnwrapWriter() != nullptr, c.unwraps_writes);
      EXPECT_EQ(s.w->AsWatcher() != nullptr, c.watches);
    }
    EXPECT_TRUE(s.r || s.w);
  }
}

// A connection and reader-writer with every ability that answers nothing itself: the accessors'
// defaults must find each side as a cast does.
class EveryAbilityConn final : public Conn, public DdlReaderWriter, public TimeoutReader {
 public:
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override { co_return 0; }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    co_return src.size();
  }
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
    co_return MultiBuffer();
  }
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBufferTimeout(clock::Duration) override {
    co_return MultiBuffer();
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer) override { co_return Error(); }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }
  Error Close() override { return {}; }
};

// The byte streams' buffer sides and the reader-writers' abilities, whether a class answers them
// itself or leaves them to the defaults, are what a cast finds.
TEST(StreamAccessorsTest, SidesAndAbilitiesAnswerAsACastWould) {
  boost::asio::io_context io;
  struct Case {
    std::string name;
    std::function<Views()> make;
    bool buffer_reads, buffer_writes;
  };
  const std::vector<Case> cases = {
      {"byte reader", [] { return ViewsOf(std::make_shared<TextReader>("x")); }, false, false},
      {"socket",
       [&io] { return ViewsOf(std::make_shared<TcpConn>(boost::asio::ip::tcp::socket(io))); }, true,
       true},
      {"buffered reader",
       [] {
         return ViewsOf(std::make_shared<BufferedReader>(
             std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{})));
       },
       true, false},
      {"memory reader",
       [] { return ViewsOf(std::make_shared<MemoryReader>(std::make_shared<TextReader>("x", 1))); },
       true, false},
      {"buffered writer",
       [] { return ViewsOf(std::make_shared<BufferedWriter>(std::make_shared<RecordWriter>())); },
       false, true},
      {"reader-writer of parts",
       [] {
         return ViewsOf(
             std::make_shared<RWD>(std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{}),
                                   std::make_shared<RecordWriter>(), nullptr));
       },
       false, false},
      {"connection with every ability",
       [] { return ViewsOf(std::make_shared<EveryAbilityConn>()); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Views v = c.make();
    if (v.br) {
      EXPECT_EQ(v.br->AsReader(), dynamic_cast<Reader*>(v.br));
      EXPECT_EQ(v.br->AsReader() != nullptr, c.buffer_reads);
    }
    if (v.bw) {
      EXPECT_EQ(v.bw->AsWriter(), dynamic_cast<Writer*>(v.bw));
      EXPECT_EQ(v.bw->AsWriter() != nullptr, c.buffer_writes);
    }
    if (v.conn) {
      EXPECT_EQ(v.conn->AsReaderWriter(), dynamic_cast<ReaderWriter*>(v.conn));
    }
    if (v.rw) {
      EXPECT_EQ(v.rw->AsReadDeadliner(), dynamic_cast<ReadDeadliner*>(v.rw));
      EXPECT_EQ(v.rw->AsTimeoutReader(), dynamic_cast<TimeoutReader*>(v.rw));
      EXPECT_EQ(v.rw->AsCloser(), dynamic_cast<Closer*>(v.rw));
    }
  }
}

// Made from a stream that is also a buffer stream, the wrappers hand back the same object (so
// that a relay still finds its kernel socket), sharing its ownership; from a plain byte stream or
// none they wrap.
TEST(StreamAccessorsTest, WrappersKeepAStreamThatIsBothSides) {
  boost::asio::io_context io;
  auto conn = std::make_shared<TcpConn>(boost::asio::ip::tcp::socket(io));
  std::shared_ptr<Reader> r = NewReader(conn);
  std::shared_ptr<Writer> w = NewWriter(conn);
  std::shared_ptr<Writer> cw = NewConnWriter(conn);
  EXPECT_EQ(r.get(), static_cast<Reader*>(conn.get()));
  EXPECT_EQ(w.get(), static_cast<Writer*>(conn.get()));
  EXPECT_EQ(cw.get(), static_cast<Writer*>(conn.get()));
  EXPECT_EQ(conn.use_count(), 4);

  auto text = std::make_shared<TextReader>("x");
  std::shared_ptr<Reader> wrapped = NewReader(text);
  EXPECT_NE(static_cast<void*>(wrapped.get()), static_cast<void*>(text.get()));
  EXPECT_NE(NewReader(nullptr), nullptr);
  EXPECT_NE(NewWriter(nullptr), nullptr);
}

}  // namespace
}  // namespace quarl::buf
