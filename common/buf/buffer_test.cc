#include "common/buf/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/bytespool/bytespool.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::buf {
namespace {

using testutil::BufferOf;
using testutil::BytesOf;
using testutil::MbOf;
using testutil::Text;

// Every test checks that the buffers it made went back.
class BufferTest : public testutil::LeakCheck {};

TEST_F(BufferTest, FreshBufferHasHeadroom) {
  Buffer b = Buffer::New();
  EXPECT_EQ(b.Start(), 60);
  EXPECT_EQ(b.End(), 60);
  EXPECT_EQ(b.Cap(), 8192);
  EXPECT_EQ(b.Available(), 8132);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_TRUE(b.IsPooled());
  EXPECT_EQ(LiveCount(), live_ + 1);
}

TEST_F(BufferTest, ReleaseOnceAndNullIsInert) {
  Buffer b = Buffer::New();
  b.Release();
  EXPECT_TRUE(b.IsNull());
  b.Release();  // a second release does nothing
  Buffer null;
  null.Release();
  EXPECT_EQ(null.Len(), 0);
  EXPECT_EQ(LiveCount(), live_);
}

TEST_F(BufferTest, MoveLeavesSourceNull) {
  Buffer a = BufferOf("abc");
  Buffer b = std::move(a);
  EXPECT_TRUE(a.IsNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Text(b), "abc");
  Buffer c = Buffer::New();
  c = std::move(b);  // the old block of c is released
  EXPECT_EQ(Text(c), "abc");
}

TEST_F(BufferTest, ExtendAdvanceTruncate) {
  Buffer b = Buffer::New();
  auto s = b.Extend(5);
  std::memcpy(s.data(), "hello", 5);
  EXPECT_EQ(Text(b), "hello");
  b.Advance(1);
  EXPECT_EQ(Text(b), "ello");
  b.Truncate(2);
  EXPECT_EQ(Text(b), "el");
  EXPECT_THROW(b.Extend(8200), std::out_of_range);
  EXPECT_THROW(b.Advance(3), std::out_of_range);
  EXPECT_THROW(b.Truncate(-1), std::out_of_range);
  b.Extend(b.Available());
  EXPECT_TRUE(b.IsFull());
}

TEST_F(BufferTest, RetreatStartUsesHeadroomThenMoves) {
  Buffer b = BufferOf("payload");
  std::byte* block = b.Block().data();
  auto h = b.RetreatStart(60);
  std::memset(h.data(), 'H', h.size());
  EXPECT_EQ(b.Block().data(), block);  // fitted in the headroom
  EXPECT_EQ(b.Start(), 0);
  std::string want(60, 'H');
  want.append("payload");
  EXPECT_EQ(Text(b), want);

  auto h2 = b.RetreatStart(3);  // no headroom left: moves to a larger block
  std::memcpy(h2.data(), "abc", 3);
  EXPECT_NE(b.Block().data(), block);
  EXPECT_EQ(Text(b), "abc" + std::string(60, 'H') + "payload");
  EXPECT_GE(b.Start(), kHeadroom);  // fresh headroom for the next header
}

TEST_F(BufferTest, NewForMinWritable) {
  Buffer small = Buffer::NewForMinWritable(8132);
  EXPECT_EQ(small.Cap(), 8192);
  Buffer big = Buffer::NewForMinWritable(8133);
  EXPECT_EQ(big.Start(), 60);
  EXPECT_GE(big.Available(), 8133);
  Buffer huge = Buffer::NewForMinWritable(200000);
  EXPECT_EQ(huge.Available(), 200000);
  huge.Extend(200000);
}

TEST_F(BufferTest, CloneCopiesBytesIntoANewBuffer) {
  Buffer b = BufferOf("xyz");
  Buffer c = b.Clone();
  EXPECT_NE(c.Bytes().data(), b.Bytes().data());
  EXPECT_EQ(Text(c), "xyz");
  EXPECT_EQ(c.Start(), kHeadroom);
  EXPECT_TRUE(Buffer().Clone().IsNull());
}

TEST_F(BufferTest, ReadConsumesAndClearsWhenEmpty) {
  Buffer b = BufferOf("abcdef");
  std::byte out[4];
  EXPECT_EQ(b.Read(out), 4u);
  EXPECT_EQ(Text(b), "ef");
  EXPECT_EQ(b.Read(out), 2u);
  EXPECT_EQ(b.Start(), kHeadroom);
  EXPECT_EQ(b.End(), kHeadroom);
}

TEST_F(BufferTest, WriteStopsAtCapacity) {
  Buffer b = Buffer::New();
  std::vector<std::byte> big(9000, std::byte{7});
  EXPECT_EQ(b.Write(big), size_t(kWritable));
  EXPECT_EQ(b.Write(big), 0u);
}

TEST_F(BufferTest, BorrowedBufferRunsItsReleaseOnceAndReturnsNothing) {
  char raw[] = "header";
  int released = 0;
  auto before = bytespool::GetStats().live;
  {
    Buffer b = Buffer::FromBytes(std::as_writable_bytes(std::span(raw, 6)), [&] { ++released; });
    EXPECT_EQ(b.Start(), 0);
    EXPECT_EQ(Text(b), "header");
    EXPECT_FALSE(b.IsPooled());
    EXPECT_EQ(b.Available(), 0);
    b.Release();
    b.Release();
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(bytespool::GetStats().live, before);
  Buffer empty = Buffer::FromBytes({});
  EXPECT_FALSE(empty.IsNull());
  EXPECT_EQ(empty.Len(), 0);
}

// A byte reader that serves scripted chunks and then an error.
class ScriptReader : public ByteReader {
 public:
  ScriptReader(std::deque<std::string> chunks, Error end) : chunks_(std::move(chunks)), end_(end) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (chunks_.empty()) co_return Err(end_);
    std::string& c = chunks_.front();
    size_t n = std::min(dst.size(), c.size());
    std::memcpy(dst.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> chunks_;
  Error end_;
};

TEST_F(BufferTest, ReadFullFrom) {
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    int32_t n;
    std::string want_err;  // empty: success
    std::string want_bytes;
  } cases[] = {
      {"exact in pieces", {"ab", "c", "def"}, 6, "", "abcdef"},
      {"leaves the rest", {"abcdef"}, 2, "", "ab"},
      {"eof before any byte", {}, 3, "EOF", ""},
      {"eof after some bytes", {"ab"}, 3, "unexpected EOF", "ab"},
      {"does not fit", {"x"}, 8133, "out of bound: 8133", ""},
      {"negative", {"x"}, -1, "out of bound: -1", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader r(c.chunks, errors::Eof());
    Buffer b = Buffer::New();
    auto res = testutil::RunCo([&]() { return b.ReadFullFrom(r, c.n); });
    if (c.want_err.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(*res, c.n);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_err);
    }
    EXPECT_EQ(Text(b), c.want_bytes);
  }
}

TEST_F(BufferTest, ReleasedOnAnotherThread) {
  std::vector<Buffer> made;
  for (int i = 0; i < 500; ++i) made.push_back(Buffer::New());
  std::thread t([&] { made.clear(); });
  t.join();
}

TEST_F(BufferTest, TimeoutSentinel) {
  EXPECT_EQ(ErrTimeout().Message(), "i/o timeout");
  EXPECT_TRUE(IsTimeout(errors::Wrap("read: {}", ErrTimeout())));
  EXPECT_FALSE(IsTimeout(errors::New("i/o timeout")));  // identity, not text
}

}  // namespace
}  // namespace quarl::buf
