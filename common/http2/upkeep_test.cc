// The upkeep of a pooled client connection, on the manual clock. The idle watch closes a
// connection only after a whole idle period without a stream, waits out busy stretches, and ends
// without closing anything once the owner is gone or the session has ended by itself; the timed
// ping tells an answer from a timeout (which closes the session) and from the session's end.

#include "common/http2/upkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"

namespace quarl::http2 {
namespace {

namespace asio = boost::asio;

constexpr clock::Duration kIdle = std::chrono::seconds(90);

// What the owner of the connection counts, as the pools keep it.
struct Owner {
  std::mutex mu;
  int streams = 0;
  clock::TimePoint idle_since;
  bool gone = false;
};

class IdleWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, s] = pipe::NewLinks(64 * 1024, false);
    client_end_ = c;
    server_end_ = s;
    auto cc = std::make_shared<pipe::LinkConn>(c, net::Destination{}, net::Destination{}, false);
    // No server reads the other end: a server would drop a connection that sends no request.
    auto client = Session::Client(cc, io_.NewStrand());
    ASSERT_TRUE(client);
    client_ = *client;
    auto ex = io_.NewStrand();
    timer_ = std::make_shared<clock::Timer>(ex);
    owner_->idle_since = clock::Now();
    CancelOnClose(*client_, timer_);
    std::weak_ptr<Owner> weak = owner_;
    IdleProbe probe = [weak]() -> std::optional<IdleState> {
      auto o = weak.lock();
      if (!o) return std::nullopt;
      std::lock_guard lock(o->mu);
      if (o->gone) return std::nullopt;
      return IdleState{o->streams, o->idle_since};
    };
    task::Spawn(
        ex,
        [this, probe]() -> asio::awaitable<void> {
          auto watch = WatchIdle(client_, timer_, kIdle, probe);
          co_await std::move(watch);
          ended_ = true;
        },
        "idle watch test");
    io_.Drain();
  }
  void TearDown() override {
    if (!client_) return;
    client_->Close();
    ASSERT_TRUE(testutil::Eventually([&] { return ended_.load(); }));
    io_.Drain();
  }
  void Advance(clock::Duration d) {
    time_.Advance(d);
    io_.Drain();
  }
  void SetStreams(int n) {
    std::lock_guard lock(owner_->mu);
    owner_->streams = n;
    if (n == 0) owner_->idle_since = clock::Now();
  }

  clock::ManualTime time_;
  testutil::IoThread io_{1};
  std::shared_ptr<pipe::Link> client_end_, server_end_;
  std::shared_ptr<Session> client_;
  std::shared_ptr<clock::Timer> timer_;
  std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
  std::atomic<bool> ended_{false};
};

TEST_F(IdleWatchTest, IdleConnectionIsClosedAfterAWholePeriod) {
  Advance(kIdle - std::chrono::milliseconds(1));
  EXPECT_FALSE(client_->Closed());
  EXPECT_FALSE(ended_);
  Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testutil::Eventually([&] { return client_->Closed() && ended_.load(); }));
}

TEST_F(IdleWatchTest, BusyStretchPostponesTheClose) {
  SetStreams(1);
  Advance(kIdle * 3);
  EXPECT_FALSE(client_->Closed());
  SetStreams(0);  // idle from now on
  Advance(kIdle - std::chrono::milliseconds(1));
  EXPECT_FALSE(client_->Closed());
  Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testutil::Eventually([&] { return client_->Closed() && ended_.load(); }));
}

TEST_F(IdleWatchTest, OwnerGoneEndsTheWatchWithoutClosing) {
  {
    std::lock_guard lock(owner_->mu);
    owner_->gone = true;
  }
  Advance(kIdle);
  ASSERT_TRUE(testutil::Eventually([&] { return ended_.load(); }));
  EXPECT_FALSE(client_->Closed());
}

TEST_F(IdleWatchTest, SessionEndWakesTheWatchAtOnce) {
  client_->Close();
  // No time passes: the end of the session cancels the timer.
  ASSERT_TRUE(testutil::Eventually([&] { return ended_.load(); }));
}

// The timed ping: answered by a server, unanswered until the timeout, cut short by the session's
// end.
TEST(PingWithinTest, Outcomes) {
  enum class Peer { kServer, kSilent, kSilentThenClose };
  struct Case {
    const char* name;
    Peer peer;
    PingResult want;
  } cases[] = {
      {"acknowledged", Peer::kServer, PingResult::kAcked},
      {"no answer in time", Peer::kSilent, PingResult::kTimedOut},
      {"session ends first", Peer::kSilentThenClose, PingResult::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualTime time;
    testutil::IoThread io(1);
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    auto ac = std::make_shared<pipe::LinkConn>(a, net::Destination{}, net::Destination{}, false);
    auto bc = std::make_shared<pipe::LinkConn>(b, net::Destination{}, net::Destination{}, false);
    std::shared_ptr<Session> server;
    if (c.peer == Peer::kServer) {
      auto handler = [](std::shared_ptr<Stream>) -> asio::awaitable<void> { co_return; };
      auto s = Session::Server(bc, io.NewStrand(), handler);
      ASSERT_TRUE(s);
      server = *s;
    }
    auto client = Session::Client(ac, io.NewStrand());
    ASSERT_TRUE(client);
    std::shared_ptr<Session> session = *client;
    std::atomic<bool> done{false};
    PingResult got = PingResult::kAcked;
    task::Spawn(io.NewStrand(), [session, &done, &got]() -> asio::awaitable<void> {
      auto ping = PingWithin(session, std::chrono::seconds(15), "ping went unanswered");
      got = co_await std::move(ping);
      done = true;
    });
    io.Drain();
    if (c.peer == Peer::kSilent) {
      time.Advance(std::chrono::seconds(15) - std::chrono::milliseconds(1));
      io.Drain();
      EXPECT_FALSE(done);
      time.Advance(std::chrono::milliseconds(1));
    }
    if (c.peer == Peer::kSilentThenClose) session->Close();
    ASSERT_TRUE(testutil::Eventually([&] { return done.load(); }));
    EXPECT_EQ(got, c.want);
    if (c.peer == Peer::kSilent) {
      EXPECT_TRUE(session->Closed());
      auto ended = io.Run(session->Wait());
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended.Message(), "ping went unanswered");
    }
    if (c.peer == Peer::kServer) {
      EXPECT_FALSE(session->Closed());
    }
    session->Close();
    if (server) server->Close();
    io.Drain();
  }
}

}  // namespace
}  // namespace quarl::http2
