#include "transport/protocols/splithttp/upload_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/testutil/testutil.h"

namespace quarl::splithttp {
namespace {

namespace asio = boost::asio;

Packet P(uint64_t seq, std::string_view text) {
  Packet p;
  p.seq = seq;
  for (char c : text) p.payload.push_back(static_cast<std::byte>(c));
  return p;
}

// Reads until `want` bytes arrived or the queue fails; the error text, "" when none.
asio::awaitable<std::pair<std::string, std::string>> ReadN(UploadQueue& q, size_t want,
                                                           size_t chunk) {
  std::string got;
  std::vector<std::byte> buf(chunk);
  while (got.size() < want) {
    auto n = co_await q.Read(buf);
    if (!n) co_return std::pair{got, n.error().Message()};
    EXPECT_GT(*n, 0u);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return std::pair{got, std::string()};
}

TEST(UploadQueue, Orders) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, std::string>> posts;
    size_t chunk;
    std::string want;
  } cases[] = {
      {"in order", {{0, "ab"}, {1, "cd"}, {2, "e"}}, 64, "abcde"},
      {"2, 0, 1", {{2, "c"}, {0, "a"}, {1, "b"}}, 64, "abc"},
      {"repeated number", {{0, "a"}, {0, "X"}, {1, "b"}, {1, "Y"}, {2, "c"}}, 64, "abc"},
      {"late repeat", {{1, "b"}, {0, "a"}, {0, "Z"}, {2, "c"}}, 64, "abc"},
      {"partial reads", {{1, "defgh"}, {0, "abc"}}, 2, "abcdefgh"},
      // The rest of a packet read in part is read before a repeat of its number is dropped.
      {"repeat during a partial read", {{0, "abcd"}, {0, "abcd"}, {1, "e"}}, 2, "abcde"},
      {"empty post", {{0, ""}, {2, "b"}, {1, "a"}}, 64, "ab"},
  };
  for (const auto& c : cases) {
    UploadQueue q(30);
    auto [got, err] =
        testutil::RunCo([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
          for (const auto& [seq, text] : c.posts) {
            Error e = co_await q.Push(P(seq, text));
            EXPECT_FALSE(e) << c.name;
          }
          co_return co_await ReadN(q, c.want.size(), c.chunk);
        });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
}

// The reader pulls packets while the POST handlers push, so a gap holds the later packets back
// until the heap is over its limit.
TEST(UploadQueue, GapTooLarge) {
  struct Case {
    size_t later;
    std::string err;
  } cases[] = {{30, ""}, {31, "packet queue is too large"}};
  for (const auto& c : cases) {
    asio::io_context io;
    UploadQueue q(30);
    auto pushes = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (uint64_t s = 1; s <= c.later; ++s) {
            Error e = co_await q.Push(P(s, "x"));
            if (e) co_return;
          }
        },
        asio::use_future);
    auto read = asio::co_spawn(io, ReadN(q, 1, 8), asio::use_future);
    testutil::RunUntilIdle(io);
    if (c.err.empty()) {
      // Still waiting for packet 0, which then lets everything through.
      EXPECT_FALSE(testutil::Ready(read));
      auto last = asio::co_spawn(io, q.Push(P(0, "y")), asio::use_future);
      testutil::RunUntilIdle(io);
      ASSERT_TRUE(testutil::Ready(read));
      EXPECT_EQ(read.get().first, "y");
      EXPECT_FALSE(last.get());
    } else {
      ASSERT_TRUE(testutil::Ready(read));
      EXPECT_EQ(read.get().second, c.err);
    }
    q.Close();
    testutil::RunUntilIdle(io);
  }
}

TEST(UploadQueue, FullPushGivesWayOnClose) {
  asio::io_context io;
  UploadQueue q(2);
  auto fill = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Error> {
        EXPECT_FALSE(co_await q.Push(P(0, "a")));
        EXPECT_FALSE(co_await q.Push(P(1, "b")));
        co_return co_await q.Push(P(2, "c"));  // no room: waits
      },
      asio::use_future);
  testutil::RunUntilIdle(io);
  EXPECT_FALSE(testutil::Ready(fill));
  EXPECT_EQ(q.Pending(), 2u);
  EXPECT_FALSE(q.Close());
  testutil::RunUntilIdle(io);
  ASSERT_TRUE(testutil::Ready(fill));
  EXPECT_EQ(fill.get().Message(), "packet queue closed");
  // Closed for good: pushes fail, the reader sees the end.
  EXPECT_EQ(testutil::RunCo(q.Push(P(3, "d"))).Message(), "packet queue closed");
  std::vector<std::byte> buf(4);
  auto r = testutil::RunCo(q.Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), errors::Eof()));
}

TEST(UploadQueue, ReaderWaitsThenEndsOnClose) {
  asio::io_context io;
  UploadQueue q(30);
  auto read = asio::co_spawn(io, ReadN(q, 1, 8), asio::use_future);
  testutil::RunUntilIdle(io);
  EXPECT_FALSE(testutil::Ready(read));
  q.Close();
  testutil::RunUntilIdle(io);
  ASSERT_TRUE(testutil::Ready(read));
  EXPECT_EQ(read.get().second, errors::Eof().Message());
}

class StringReader final : public ClosableReader {
 public:
  explicit StringReader(std::string s, Error close_error = {})
      : s_(std::move(s)), close_error_(std::move(close_error)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (s_.empty()) co_return Err(errors::Eof());
    size_t n = std::min(dst.size(), s_.size());
    std::memcpy(dst.data(), s_.data(), n);
    s_.erase(0, n);
    co_return n;
  }
  Error Close() override {
    ++closes;
    return close_error_;
  }
  int closes = 0;

 private:
  std::string s_;
  Error close_error_;
};

TEST(UploadQueue, StreamUpReader) {
  UploadQueue q(30);
  auto r = std::make_shared<StringReader>("stream body", errors::New("reader close"));
  Packet p;
  p.reader = r;
  EXPECT_FALSE(testutil::RunCo(q.Push(std::move(p))));
  // One upload reader per session.
  Packet second;
  second.reader = std::make_shared<StringReader>("other");
  EXPECT_EQ(testutil::RunCo(q.Push(std::move(second))).Message(), "h.reader already exists");
  EXPECT_EQ(testutil::RunCo(q.Push(P(0, "x"))).Message(), "h.reader already exists");
  auto [got, err] = testutil::RunCo(ReadN(q, 11, 4));
  EXPECT_EQ(got, "stream body");
  EXPECT_EQ(q.Close().Message(), "reader close");
  EXPECT_EQ(r->closes, 1);
}

TEST(UploadQueue, CloseClosesAReaderNotYetRead) {
  UploadQueue q(30);
  auto r = std::make_shared<StringReader>("never read");
  Packet p;
  p.reader = r;
  EXPECT_FALSE(testutil::RunCo(q.Push(std::move(p))));
  EXPECT_FALSE(q.Close());
  EXPECT_EQ(r->closes, 1);
}

}  // namespace
}  // namespace quarl::splithttp
