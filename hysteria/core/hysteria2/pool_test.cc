// The pool's rules on the manual clock, over stand-in connections.

#include "hysteria/core/hysteria2/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>

#include "common/clock/clock.h"
#include "common/testutil/testutil.h"
#include "hysteria/core/hysteria2/errors.h"

namespace quarl::hysteria2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class NullStream : public QuicStream {
 public:
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return size_t{0}; }
  asio::awaitable<Error> Write(std::span<const uint8_t>) override { co_return Error(); }
  Error CloseWrite() override { return Error(); }
  Error Close() override { return Error(); }
  void SetReadDeadline(clock::TimePoint) override {}
  void SetWriteDeadline(clock::TimePoint) override {}
};

const Error& PoolStreamLimit() {
  static const Error e = errors::New("too many open streams");
  return e;
}

// A connection whose TCP answers come from `answers` (success when none is queued).
struct FakeConn : ClientConnection {
  uint32_t id;
  std::deque<Error> answers;
  int tcp_calls = 0;
  bool closed = false;
  explicit FakeConn(uint32_t i) : id(i) {}

  asio::awaitable<Result<std::shared_ptr<TCPConn>>> TCP(std::string) override {
    ++tcp_calls;
    if (!answers.empty()) {
      Error e = answers.front();
      answers.pop_front();
      co_return Err(e);
    }
    co_return std::make_shared<TCPConn>(std::make_shared<NullStream>(), true, net::Destination{},
                                        net::Destination{});
  }
  Result<std::shared_ptr<UDPConn>> UDP() override { return Err(NewDialError("UDP not enabled")); }
  bool IsStreamLimit(const Error& err) const override { return err == PoolStreamLimit(); }
  Error Close() override {
    closed = true;
    return Error();
  }
};

struct PoolTest : ::testing::Test {
  clock::ManualTime time;
  testutil::IoThread io;
  std::vector<FakeConn*> made;  // owned by the pool's entries
  std::vector<std::shared_ptr<std::atomic<int64_t>>> activity;
  std::deque<Error> make_errors;
  std::deque<std::deque<Error>> first_answers;  // for the next connections made
  std::shared_ptr<Pool> pool;

  void SetUp() override {
    pool = Pool::New(io.Executor(), [this](uint32_t id) -> asio::awaitable<Result<Pool::Made>> {
      if (!make_errors.empty()) {
        Error e = make_errors.front();
        make_errors.pop_front();
        co_return Err(e);
      }
      auto c = std::make_unique<FakeConn>(id);
      if (!first_answers.empty()) {
        c->answers = std::move(first_answers.front());
        first_answers.pop_front();
      }
      made.push_back(c.get());
      auto last = std::make_shared<std::atomic<int64_t>>(clock::UnixSeconds());
      activity.push_back(last);
      co_return Pool::Made{std::move(c), last};
    });
  }
  // Every connection received something just now.
  void Receive() {
    for (auto& a : activity) a->store(clock::UnixSeconds());
  }
  void Advance(clock::Duration d) {
    testutil::Advance(io, d);
    io.RunUntilIdle();
  }
  // The pool is used on its loop only.
  static asio::awaitable<Result<Lease<TCPConn>>> TcpOn(std::shared_ptr<Pool> p) {
    co_return co_await p->TCP("example.com:443");
  }
  static asio::awaitable<Result<Lease<UDPConn>>> UdpOn(std::shared_ptr<Pool> p) {
    co_return co_await p->UDP();
  }
  static asio::awaitable<int> GiveBackOn(std::shared_ptr<Pool> p, std::shared_ptr<PoolEntry> e) {
    p->GiveBack(e);
    co_return 0;
  }
  static asio::awaitable<int> CloseOn(std::shared_ptr<Pool> p) {
    p->Close();
    co_return 0;
  }
  Result<Lease<TCPConn>> Flow() { return io.Run(TcpOn(pool)); }
  Result<Lease<UDPConn>> UdpFlow() { return io.Run(UdpOn(pool)); }
  void Back(std::shared_ptr<PoolEntry> e) { io.Run(GiveBackOn(pool, std::move(e))); }
  void ClosePool() { io.Run(CloseOn(pool)); }
  void TearDown() override {
    ClosePool();
    io.RunUntilIdle();
    EXPECT_EQ(pool->Size(), 0u);
    EXPECT_EQ(pool->ArmedTimers(), 0u);
  }
};

TEST_F(PoolTest, FlowsInARowShareOneConnection) {
  auto a = Flow();
  ASSERT_TRUE(a);
  Back(a->entry);
  Advance(3s);  // within the activity window
  auto b = Flow();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->entry, a->entry);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(a->entry->id, 1u);
  Back(b->entry);
}

TEST_F(PoolTest, ConcurrentFlowsShareToo) {
  auto a = Flow(), b = Flow();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->entry, b->entry);
  EXPECT_EQ(a->entry->used, 2);
  Back(a->entry);
  EXPECT_EQ(pool->ArmedTimers(), 0u);  // still used
  Back(b->entry);
  EXPECT_EQ(pool->ArmedTimers(), 1u);
}

TEST_F(PoolTest, SixSecondsWithoutReceiptIsNotUsed) {
  auto a = Flow();
  ASSERT_TRUE(a);
  Back(a->entry);
  Advance(6s);  // nothing received since the connection was made
  auto b = Flow();
  ASSERT_TRUE(b);
  EXPECT_NE(b->entry, a->entry);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[0]->closed);  // unused and inactive: closed at once
  EXPECT_EQ(made[0]->tcp_calls, 1);
  EXPECT_EQ(pool->Size(), 1u);
  Back(b->entry);
}

TEST_F(PoolTest, InactiveButUsedStaysUntilItsUsersLeave) {
  auto a = Flow();
  ASSERT_TRUE(a);
  Advance(6s);
  auto b = Flow();  // not offered the inactive one
  ASSERT_TRUE(b);
  EXPECT_NE(b->entry, a->entry);
  EXPECT_FALSE(made[0]->closed);
  EXPECT_EQ(pool->Size(), 2u);
  Back(a->entry);  // last user of an inactive entry: removed at once
  EXPECT_TRUE(made[0]->closed);
  EXPECT_EQ(pool->Size(), 1u);
  Back(b->entry);
}

TEST_F(PoolTest, LastFlowsEndClosesTenSecondsLater) {
  auto a = Flow();
  ASSERT_TRUE(a);
  Back(a->entry);
  for (int i = 0; i < 9; ++i) {
    Receive();
    Advance(1s);
  }
  EXPECT_FALSE(made[0]->closed);
  Receive();
  Advance(1s);
  EXPECT_TRUE(made[0]->closed);
  EXPECT_EQ(pool->Size(), 0u);
}

TEST_F(PoolTest, NewFlowStopsTheIdleClose) {
  auto a = Flow();
  ASSERT_TRUE(a);
  Back(a->entry);
  Receive();
  Advance(5s);
  auto b = Flow();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->entry, a->entry);
  EXPECT_EQ(pool->ArmedTimers(), 0u);
  Receive();
  Advance(10s);
  EXPECT_FALSE(made[0]->closed);
  Back(b->entry);
  Receive();
  Advance(10s);
  EXPECT_TRUE(made[0]->closed);
}

TEST_F(PoolTest, ConnectionAtItsStreamLimitIsSkipped) {
  auto a = Flow();
  ASSERT_TRUE(a);
  made[0]->answers.push_back(PoolStreamLimit());
  auto b = Flow();
  ASSERT_TRUE(b);
  EXPECT_NE(b->entry, a->entry);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_FALSE(made[0]->closed);  // busy, not dead
  EXPECT_EQ(pool->Size(), 2u);
  Back(a->entry);
  Back(b->entry);
}

TEST_F(PoolTest, DeadConnectionIsDroppedOtherErrorsReturned) {
  auto a = Flow();
  ASSERT_TRUE(a);
  Back(a->entry);
  made[0]->answers.push_back(NewClosedError(errors::New("idle timeout")));
  auto b = Flow();
  ASSERT_TRUE(b);
  EXPECT_TRUE(made[0]->closed);
  EXPECT_EQ(made.size(), 2u);
  made[1]->answers.push_back(NewDialError("connection refused"));
  auto c = Flow();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial error: connection refused");
  EXPECT_EQ(made.size(), 2u);  // no new connection for a refusal
  EXPECT_FALSE(made[1]->closed);
  Back(b->entry);
}

TEST_F(PoolTest, NewConnectionFailures) {
  make_errors.push_back(errors::New("failed to create client: connect error: timeout"));
  auto a = Flow();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "failed to add new client: failed to create client: connect error: timeout");
  first_answers.push_back({NewDialError("connection refused")});
  auto b = Flow();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "failed to dial: dial error: connection refused");
  EXPECT_EQ(pool->Size(), 1u);  // stays, unused
  auto c = Flow();              // and serves the next flow
  ASSERT_TRUE(c);
  EXPECT_EQ(made.size(), 1u);
  Back(c->entry);

  auto udp = UdpFlow();
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "dial error: UDP not enabled");
}

TEST_F(PoolTest, CloseLeavesNothing) {
  auto a = Flow();
  auto b = Flow();
  made[0]->answers.push_back(PoolStreamLimit());
  auto c = Flow();
  ASSERT_TRUE(a && b && c);
  Back(a->entry);
  Back(c->entry);  // one idle timer armed, one entry still in use
  EXPECT_EQ(pool->ArmedTimers(), 1u);
  ClosePool();
  io.RunUntilIdle();
  for (auto* m : made) EXPECT_TRUE(m->closed);
  EXPECT_EQ(pool->Size(), 0u);
  Back(b->entry);  // a flow that ends after the close
  EXPECT_EQ(pool->ArmedTimers(), 0u);
  auto late = Flow();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrPoolClosed());
  // The stopped timer's task has ended: the entries go with the last lease.
  std::weak_ptr<PoolEntry> gone = a->entry;
  a.value().entry.reset();
  b.value().entry.reset();
  c.value().entry.reset();
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace quarl::hysteria2
