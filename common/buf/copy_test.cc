#include "common/buf/copy.h"

#include <gtest/gtest.h>

#include "common/buf/rw.h"
#include "common/buf/test_util.h"

namespace quarl::buf {
namespace {

using testing::MbOf;
using testing::RecordWriter;
using testing::RunCo;
using testing::ScriptReader;
using testing::StringOf;

class CopyTest : public testing::LeakCheck {};

struct CountHandler : DataHandler {
  void HandleData(const MultiBuffer& mb) override {
    ++calls;
    bytes += mb.Len();
  }
  int calls = 0;
  int bytes = 0;
};

TEST_F(CopyTest, CopiesUntilEofShowingDataToHandlers) {
  ScriptReader r({{{"ab", "c"}}, {{}}, {{"", ""}}, {{"def"}}});
  RecordWriter w;
  CountHandler h1, h2;
  DataHandler* hs[] = {&h1, &h2};
  EXPECT_FALSE(RunCo([&] { return Copy(r, w, hs); }));
  EXPECT_EQ(w.writes, (std::vector<std::string>{"abc", "def"}));  // empty reads are not written
  EXPECT_EQ(h1.calls, 2);
  EXPECT_EQ(h2.bytes, 6);
}

TEST_F(CopyTest, WrapsReadAndWriteFailuresApart) {
  Error cause = errors::New("connection reset by peer");
  struct Case {
    const char* name;
    bool fail_read;
    const errors::Kind* kind;
    const errors::Kind* not_kind;
    std::string text;
  } cases[] = {
      {"read", true, &errors::ReadError, &errors::WriteError,
       "readError: connection reset by peer"},
      {"write", false, &errors::WriteError, &errors::ReadError,
       "writeError: connection reset by peer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader r({{{"x"}}}, c.fail_read ? cause : errors::Eof());
    RecordWriter w;
    if (!c.fail_read) {
      w.fail_at = 0;
      w.err = cause;
    }
    Error e = RunCo([&] { return Copy(r, w); });
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_TRUE(c.kind->Of(e));
    EXPECT_FALSE(c.not_kind->Of(e));
    EXPECT_TRUE(errors::Is(e, cause));
    EXPECT_EQ(e.Unwrap(), cause);
    // "is" any other error of its kind
    EXPECT_TRUE(errors::Is(e, c.kind->Wrap(errors::New("other"))));
  }
}

// A reader with a read deadline that times out when the deadline is set and no data is scripted.
class DeadlineScript : public ScriptReader, public virtual ReadDeadliner {
 public:
  using ScriptReader::ScriptReader;
  Error SetReadDeadline(clock::TimePoint t) override {
    deadlines.push_back(t);
    return set_err;
  }
  std::vector<clock::TimePoint> deadlines;
  Error set_err;
};

class TimeoutScript : public ScriptReader, public TimeoutReader {
 public:
  using ScriptReader::ScriptReader;
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBufferTimeout(clock::Duration d) override {
    timeout = d;
    co_return co_await ReadMultiBuffer();
  }
  clock::Duration timeout{};
};

TEST_F(CopyTest, CopyOnceTimeoutWithATimeoutReader) {
  TimeoutScript r({{{"first"}}, {{}, errors::New("IO timeout")}});
  RecordWriter w;
  EXPECT_FALSE(RunCo([&] { return CopyOnceTimeout(r, w, std::chrono::milliseconds(100)); }));
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(100));
  EXPECT_EQ(w.writes, (std::vector<std::string>{"first"}));
  EXPECT_EQ(RunCo([&] { return CopyOnceTimeout(r, w, std::chrono::milliseconds(1)); }).Message(),
            "IO timeout");
}

TEST_F(CopyTest, CopyOnceTimeoutWithReadDeadlines) {
  struct Case {
    const char* name;
    std::deque<ScriptReader::Step> steps;
    Error set_err;
    std::string want_err;
    std::vector<std::string> writes;
  } cases[] = {
      {"data is written", {{{"data"}}}, {}, "", {"data"}},
      {"time-out is no error", {{{}, ErrTimeout()}}, {}, "", {}},
      {"wrapped time-out text counts",
       {{{}, errors::Wrap("read tcp: {}", ErrTimeout())}},
       {},
       "",
       {}},
      // Time-outs are known by the sentinel, never by their text.
      {"time-out text without the sentinel is an error",
       {{{}, errors::New("read tcp 127.0.0.1:40000->127.0.0.1:443: i/o timeout")}},
       {},
       "read tcp 127.0.0.1:40000->127.0.0.1:443: i/o timeout",
       {}},
      {"other error returned", {{{}, errors::New("reset")}}, {}, "reset", {}},
      {"deadline refused",
       {{{"data"}}},
       errors::New("closed"),
       "failed to set read deadline: closed",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlineScript r(c.steps);
    r.set_err = c.set_err;
    RecordWriter w;
    auto before = clock::Now();
    Error e = RunCo([&] { return CopyOnceTimeout(r, w, std::chrono::seconds(2)); });
    EXPECT_EQ(e.Message(), c.want_err);
    EXPECT_EQ(w.writes, c.writes);
    ASSERT_GE(r.deadlines.size(), 1u);
    EXPECT_GE(r.deadlines[0], before + std::chrono::seconds(2));
    if (!c.set_err) {
      ASSERT_EQ(r.deadlines.size(), 2u);
      EXPECT_EQ(r.deadlines[1], clock::TimePoint{});  // cleared after the read
    }
  }
}

TEST_F(CopyTest, CopyOnceTimeoutNeedsATimeoutAbility) {
  ScriptReader r({{{"never read"}}});
  RecordWriter w;
  EXPECT_EQ(RunCo([&] { return CopyOnceTimeout(r, w, std::chrono::seconds(1)); }),
            ErrNotTimeoutReader());
  EXPECT_EQ(r.reads, 0);
}

TEST_F(CopyTest, SecondDdlReaderWriterReplaysHeldBuffersOnce) {
  struct Inner : DdlReaderWriter {
    ScriptReader r{{{{"live"}}}};
    RecordWriter w;
    clock::TimePoint deadline{};
    boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
      return r.ReadMultiBuffer();
    }
    boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
      return w.WriteMultiBuffer(std::move(mb));
    }
    boost::asio::awaitable<Error> CloseWrite() override { return w.CloseWrite(); }
    Error SetReadDeadline(clock::TimePoint t) override {
      deadline = t;
      return {};
    }
  };
  for (bool held_bytes : {true, false}) {
    SCOPED_TRACE(held_bytes);
    auto inner = std::make_shared<Inner>();
    SecondDdlReaderWriter s(inner, held_bytes ? MbOf({"sni", "ffed"}) : MbOf({""}));
    std::vector<std::string> reads;
    RunCo([&]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto res = co_await s.ReadMultiBuffer();
        if (!res) co_return;
        reads.push_back(StringOf(*res));
      }
    });
    if (held_bytes) {
      EXPECT_EQ(reads, (std::vector<std::string>{"sniffed", "live"}));
    } else {
      EXPECT_EQ(reads, (std::vector<std::string>{"live"}));
    }
    EXPECT_FALSE(RunCo([&] { return s.WriteMultiBuffer(MbOf({"out"})); }));
    EXPECT_FALSE(RunCo([&] { return s.CloseWrite(); }));
    auto t = clock::Now();
    EXPECT_FALSE(s.SetReadDeadline(t));
    EXPECT_EQ(inner->w.writes, (std::vector<std::string>{"out"}));
    EXPECT_EQ(inner->w.close_writes, 1);
    EXPECT_EQ(inner->deadline, t);
  }
}

}  // namespace
}  // namespace quarl::buf
