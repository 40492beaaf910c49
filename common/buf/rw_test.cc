#include "common/buf/rw.h"

#include <gtest/gtest.h>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/test_util.h"

namespace quarl::buf {
namespace {

using testing::BytesOf;
using testing::MbOf;
using testing::RecordWriter;
using testing::RunCo;
using testing::ScriptReader;
using testing::StringOf;

class RwTest : public testing::LeakCheck {};

// A connection over fixed text that records what is written and which calls reached it.
class FakeConn : public Conn {
 public:
  explicit FakeConn(std::string text) : r_(std::move(text), 3) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    return r_.Read(dst);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return w_.Write(src);
  }
  boost::asio::awaitable<Error> CloseWrite() override {
    calls += "closewrite ";
    co_return Error();
  }
  Error Close() override {
    calls += "close ";
    return {};
  }
  Error SetReadDeadline(clock::TimePoint) override {
    calls += "rdl ";
    return {};
  }
  Error SetWriteDeadline(clock::TimePoint) override {
    calls += "wdl ";
    return {};
  }
  std::string written() const { return w_.text; }
  std::string calls;

 private:
  testing::TextReader r_;
  testing::TextWriter w_;
};

TEST_F(RwTest, MbConnReadsHeldBytesFirstAndPassesTheRestOn) {
  auto inner = std::make_shared<FakeConn>("-live");
  MbConn c(inner, MbOf({"sni", "ffed"}));
  auto [all, err] = RunCo([&] { return ReadFrom(c); });
  EXPECT_FALSE(err);
  EXPECT_EQ(StringOf(all), "sniffed-live");
  EXPECT_TRUE(RunCo([&] { return c.Write(BytesOf("out")); }));
  EXPECT_EQ(inner->written(), "out");
  RunCo([&] { return c.CloseWrite(); });
  c.SetDeadline(clock::Now());
  c.Close();
  EXPECT_EQ(inner->calls, "closewrite rdl wdl close ");
  EXPECT_EQ(c.Inner(), inner);
}

TEST_F(RwTest, MbConnTakeMbEmptiesTheStore) {
  MbConn c(std::make_shared<FakeConn>("x"), MbOf({"held"}));
  MultiBuffer held = c.TakeMb();
  EXPECT_EQ(StringOf(held), "held");
  std::byte b[8];
  auto n = RunCo([&] { return c.Read(b); });
  EXPECT_EQ(*n, 1u);  // straight to the wrapped connection
}

TEST_F(RwTest, ConnWriterWritesEachBufferAndEndsTheConnection) {
  auto conn = std::make_shared<FakeConn>("");
  auto w = NewConnWriter(conn);
  EXPECT_FALSE(RunCo([&] { return w->WriteMultiBuffer(MbOf({"ab", "", "cd"})); }));
  EXPECT_EQ(conn->written(), "abcd");
  EXPECT_FALSE(RunCo([&] { return w->CloseWrite(); }));
  EXPECT_EQ(conn->calls, "closewrite ");
}

// A connection that writes buffers itself is used as it is.
class BufferConn : public FakeConn, public Writer {
 public:
  BufferConn() : FakeConn("") {}
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    mb.Release();
    co_return Error();
  }
  boost::asio::awaitable<Error> CloseWrite() override { return FakeConn::CloseWrite(); }
};

TEST_F(RwTest, ConnWriterKeepsAConnectionThatWritesBuffers) {
  auto conn = std::make_shared<BufferConn>();
  EXPECT_EQ(NewConnWriter(conn).get(), static_cast<Writer*>(conn.get()));
}

TEST_F(RwTest, RwdRoutesEachCallToItsPart) {
  auto r = std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{{{"in"}}});
  auto w = std::make_shared<RecordWriter>();
  auto d = std::make_shared<FakeConn>("");
  RWD rwd(r, w, d);
  auto mb = RunCo([&] { return rwd.ReadMultiBuffer(); });
  EXPECT_EQ(StringOf(*mb), "in");
  EXPECT_FALSE(RunCo([&] { return rwd.WriteMultiBuffer(MbOf({"out"})); }));
  EXPECT_FALSE(RunCo([&] { return rwd.CloseWrite(); }));
  EXPECT_FALSE(rwd.SetReadDeadline(clock::Now()));
  EXPECT_EQ(w->writes, (std::vector<std::string>{"out"}));
  EXPECT_EQ(w->close_writes, 1);
  EXPECT_EQ(d->calls, "rdl ");
  EXPECT_EQ(rwd.Reader(), r);
  RWD no_setter(r, w, nullptr);
  EXPECT_FALSE(no_setter.SetReadDeadline(clock::Now()));
  // A DdlReaderWriter is found as a deadline setter through the interface.
  DdlReaderWriter* as_ddl = &rwd;
  EXPECT_NE(dynamic_cast<ReadDeadliner*>(static_cast<Reader*>(as_ddl)), nullptr);
}

TEST_F(RwTest, CopyTreatsAWrappedEndOfStreamAsTheEnd) {
  ScriptReader r({{{"a"}}}, errors::Base("failed to read packet length", errors::Eof()));
  RecordWriter w;
  EXPECT_FALSE(RunCo([&] { return Copy(r, w); }));
  EXPECT_EQ(w.All(), "a");
}

}  // namespace
}  // namespace quarl::buf
