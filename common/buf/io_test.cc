#include "common/buf/io.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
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

// One stream, seen as a reader and as a writer (null for the side it has not).
struct Sides {
  std::shared_ptr<void> owner;
  Reader* r = nullptr;
  Writer* w = nullptr;
};

template <class T>
Sides SidesOf(std::shared_ptr<T> p) {
  Sides s;
  if constexpr (std::is_base_of_v<Reader, T>) s.r = p.get();
  if constexpr (std::is_base_of_v<Writer, T>) s.w = p.get();
  s.owner = std::move(p);
  return s;
}

// The accessors give what a cast to the interface would find: the object itself when it
// implements the interface, none otherwise, from the reading and the writing side alike.
TEST(StreamAccessorsTest, AnswerAsACastWould) {
  struct Case {
    std::string name;
    std::function<Sides()> make;
    bool unwraps_reads, unwraps_writes, watches;
  };
  const std::vector<Case> cases = {
      {"plain reader",
       [] { return SidesOf(std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{})); },
       false, false, false},
      {"plain writer", [] { return SidesOf(std::make_shared<RecordWriter>()); }, false, false,
       false},
      {"buffered reader",
       [] {
         return SidesOf(std::make_shared<BufferedReader>(
             std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{})));
       },
       true, false, false},
      {"memory reader",
       [] { return SidesOf(std::make_shared<MemoryReader>(std::make_shared<TextReader>("x", 1))); },
       true, false, false},
      {"buffered writer",
       [] { return SidesOf(std::make_shared<BufferedWriter>(std::make_shared<RecordWriter>())); },
       false, true, false},
      {"reader-writer of parts",
       [] {
         return SidesOf(
             std::make_shared<RWD>(std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{}),
                                   std::make_shared<RecordWriter>(), nullptr));
       },
       true, true, false},
      {"watching reader", [] { return SidesOf(std::make_shared<WatchingReader>()); }, false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sides s = c.make();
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

}  // namespace
}  // namespace quarl::buf
