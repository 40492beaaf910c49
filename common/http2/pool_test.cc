// The pool of client sessions, on the manual clock, in what its owners' tests do not show: the
// requests that come while a session is dialled share that dial and its failure; the owner hears
// of an empty pool once each time the last session goes, not while another is left; the ping loop
// keeps an answering session, closes one whose peer is silent, and ends with the pool.

#include "common/http2/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/clock/clock.h"
#include "common/done/done.h"
#include "common/pipe/link.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"

namespace quarl::http2 {
namespace {

namespace asio = boost::asio;

constexpr clock::Duration kIdle = std::chrono::seconds(90);
constexpr clock::Duration kPingEvery = std::chrono::seconds(45);
constexpr clock::Duration kPingTimeout = std::chrono::seconds(15);
constexpr clock::Duration kTick = std::chrono::milliseconds(1);

int64_t Live(std::string_view name) {
  for (const auto& t : task::LiveTasks()) {
    if (t.name == name) return t.live;
  }
  return 0;
}

class SessionPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pool_) pool_->CloseAll();
    for (auto& s : clients_) s->Close();
    {
      std::lock_guard lock(mu_);
      for (auto& s : servers_) s->Close();
    }
    ASSERT_TRUE(testutil::Eventually(
        [] { return Live("pool test watch") == 0 && Live("pool test ping") == 0; }));
    io_.Drain();
  }

  // A pool whose sessions are pinged every `ping_every` (zero: never).
  void MakePool(clock::Duration ping_every) {
    SessionPool::Options options;
    options.idle = kIdle;
    options.watch_task = "pool test watch";
    options.ping_every = ping_every;
    options.ping_timeout = kPingTimeout;
    options.ping_task = "pool test ping";
    options.on_empty = [this](const std::shared_ptr<SessionPool>& pool) {
      std::lock_guard lock(mu_);
      emptied_.push_back(pool.get());
    };
    auto dial = [this] { return DialOne(); };
    pool_ = SessionPool::Make(std::move(dial), std::move(options));
  }

  // One end of a fresh link; the other end is served by an HTTP/2 server when `answer_`, else
  // left unread.
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialOne() {
    ++dials_;
    if (auto gate = gate_; hold_) (void)co_await gate->Wait();
    if (refuse_) co_return Err(errors::New("dial refused"));
    auto [c, s] = pipe::NewLinks(64 * 1024, false);
    auto cc = std::make_shared<pipe::LinkConn>(c, net::Destination{}, net::Destination{}, false);
    auto sc = std::make_shared<pipe::LinkConn>(s, net::Destination{}, net::Destination{}, false);
    std::lock_guard lock(mu_);
    ends_.push_back(c);
    ends_.push_back(s);
    if (answer_) {
      // Holds each request until its client ends it.
      auto handler = [](std::shared_ptr<Stream> st) -> asio::awaitable<void> {
        while (true) {
          auto mb = co_await st->ReadMultiBuffer();
          if (!mb) co_return;
          mb->Release();
        }
      };
      Settings settings;
      settings.head_timeout = clock::Duration::zero();  // the pool's sessions may carry no request
      settings.max_concurrent_streams = max_streams_;
      auto server = Session::Server(sc, server_ex_, handler, settings);
      if (!server) co_return Err(server.error());
      servers_.push_back(*server);
    }
    co_return cc;
  }

  std::shared_ptr<SessionPool::Lease> Acquire() {
    auto lease = io_.Run(pool_->Acquire());
    EXPECT_TRUE(lease) << lease.error().Message();
    if (!lease) return nullptr;
    clients_.push_back((*lease)->session());
    return *lease;
  }

  // How often the owner was told that the current pool emptied.
  int Emptied() {
    std::lock_guard lock(mu_);
    return int(std::count(emptied_.begin(), emptied_.end(), pool_.get()));
  }

  void Advance(clock::Duration d) {
    time_.Advance(d);
    io_.Drain(10);
  }

  // Fills the lease's session with a request that stays open: with one stream allowed, the session
  // has no room left.
  std::shared_ptr<Stream> FillSession(const SessionPool::Lease& lease) {
    Request req{"POST", "https", "pool.test", "/", {}};
    auto st = io_.Run(lease.session()->Open(std::move(req)));
    EXPECT_TRUE(st);
    EXPECT_TRUE(testutil::Eventually([&] { return !lease.session()->CanTakeNewStream(); }));
    return st ? *st : nullptr;
  }

  // Acknowledgements come in the order of the pings: once one sent now is answered, the pool's
  // ping before it has been answered too.
  void AwaitAcks(const std::shared_ptr<Session>& session) {
    EXPECT_FALSE(io_.Run(session->Ping()));
    io_.Drain(10);
  }

  clock::ManualTime time_;
  testutil::IoThread io_{1};
  asio::any_io_executor server_ex_ = io_.NewStrand();
  std::shared_ptr<SessionPool> pool_;
  std::vector<std::shared_ptr<Session>> clients_;

  std::atomic<int> dials_{0};
  std::atomic<bool> answer_{true};
  std::atomic<bool> hold_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<uint32_t> max_streams_{kMaxConcurrentStreams};
  std::shared_ptr<done::Instance> gate_ = std::make_shared<done::Instance>();

  std::mutex mu_;
  std::vector<const SessionPool*> emptied_;
  std::vector<std::shared_ptr<pipe::Link>> ends_;
  std::vector<std::shared_ptr<Session>> servers_;
};

TEST_F(SessionPoolTest, RequestsDuringADialShareIt) {
  struct Case {
    const char* name;
    bool refuse;
  } cases[] = {{"dial succeeds", false}, {"dial fails", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakePool(clock::Duration::zero());
    dials_ = 0;
    hold_ = true;
    refuse_ = c.refuse;
    gate_ = std::make_shared<done::Instance>();
    constexpr int kRequests = 3;
    std::mutex mu;
    std::vector<Result<std::shared_ptr<SessionPool::Lease>>> got;
    for (int i = 0; i < kRequests; ++i) {
      task::Spawn(io_.NewStrand(), [this, &mu, &got]() -> asio::awaitable<void> {
        auto acquire = pool_->Acquire();
        auto lease = co_await std::move(acquire);
        std::lock_guard lock(mu);
        got.push_back(std::move(lease));
      });
    }
    io_.Drain();
    EXPECT_EQ(dials_, 1);
    gate_->Close();
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return got.size() == kRequests;
    }));
    EXPECT_EQ(dials_, 1);
    for (auto& lease : got) {
      if (c.refuse) {
        ASSERT_FALSE(lease);
        EXPECT_EQ(lease.error().Message(), "dial refused");
      } else {
        ASSERT_TRUE(lease);
        EXPECT_EQ((*lease)->session(), (*got.front())->session());
      }
    }
    EXPECT_EQ(pool_->Connections(), c.refuse ? 0u : 1u);
    got.clear();
    // A failed dial is not remembered: the next request dials again.
    hold_ = false;
    refuse_ = false;
    EXPECT_TRUE(Acquire());
    EXPECT_EQ(dials_, c.refuse ? 2 : 1);
    pool_->CloseAll();
  }
}

TEST_F(SessionPoolTest, OwnerHearsOnceWhenTheLastSessionGoes) {
  max_streams_ = 1;
  MakePool(clock::Duration::zero());
  auto a = Acquire();
  ASSERT_TRUE(a);
  auto held = FillSession(*a);  // the next request dials a second session
  auto b = Acquire();
  ASSERT_TRUE(b);
  ASSERT_NE(a->session(), b->session());
  EXPECT_EQ(pool_->Connections(), 2u);

  // One of two ends: the pool is not empty.
  a->session()->Close();
  ASSERT_TRUE(testutil::Eventually([&] { return Live("pool test watch") == 1; }));
  io_.Drain();
  EXPECT_EQ(pool_->Connections(), 1u);
  EXPECT_EQ(Emptied(), 0);
  a.reset();

  // The last one idles out.
  b.reset();
  Advance(kIdle - kTick);
  EXPECT_EQ(pool_->Connections(), 1u);
  Advance(kTick);
  ASSERT_TRUE(testutil::Eventually([&] { return Emptied() == 1; }));
  EXPECT_EQ(pool_->Connections(), 0u);

  // Refilled with two sessions and emptied by CloseAll: told again, once.
  auto c = Acquire();
  ASSERT_TRUE(c);
  held = FillSession(*c);
  auto d = Acquire();
  ASSERT_TRUE(d);
  EXPECT_EQ(pool_->Connections(), 2u);
  pool_->CloseAll();
  ASSERT_TRUE(testutil::Eventually([] { return Live("pool test watch") == 0; }));
  io_.Drain();
  EXPECT_EQ(Emptied(), 2);
  EXPECT_EQ(dials_, 4);
}

TEST_F(SessionPoolTest, PingLoop) {
  struct Case {
    const char* name;
    bool answer;
    clock::Duration every;
    bool closed;  // by a ping timeout
  } cases[] = {
      {"answered pings keep the session", true, kPingEvery, false},
      {"a silent peer is closed after the timeout", false, kPingEvery, true},
      {"no pings when off", false, clock::Duration::zero(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    MakePool(c.every);
    auto lease = Acquire();  // held: the idle watch stays out of it
    ASSERT_TRUE(lease);
    auto session = lease->session();
    EXPECT_EQ(Live("pool test ping"), c.every > clock::Duration::zero() ? 1 : 0);
    Advance(kPingEvery);  // the first ping goes out
    if (c.answer) AwaitAcks(session);
    Advance(kPingTimeout - kTick);
    EXPECT_FALSE(session->Closed());
    Advance(kTick);
    if (c.closed) {
      ASSERT_TRUE(testutil::Eventually([&] { return session->Closed(); }));
      Error ended = io_.Run(session->Wait());
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended.Message(), "http2: ping timeout");
      ASSERT_TRUE(testutil::Eventually([] { return Live("pool test ping") == 0; }));
    } else {
      // Several periods more, each past its ping's timeout.
      for (int i = 0; i < 3; ++i) {
        Advance(kPingEvery - kPingTimeout);
        if (c.answer) AwaitAcks(session);
        Advance(kPingTimeout);
        EXPECT_FALSE(session->Closed());
      }
    }
    lease.reset();
    pool_->CloseAll();
    ASSERT_TRUE(testutil::Eventually([] { return Live("pool test ping") == 0; }));
  }
}

// The ping loop belongs to the pool: CloseAll ends it at once, and once the pool is gone it ends
// at its next wake without another ping.
TEST_F(SessionPoolTest, PingLoopEndsWithThePool) {
  answer_ = false;  // a ping would time out and close the session
  MakePool(kPingEvery);
  auto first = Acquire();
  ASSERT_TRUE(first);
  EXPECT_EQ(Live("pool test ping"), 1);
  pool_->CloseAll();
  ASSERT_TRUE(testutil::Eventually([] { return Live("pool test ping") == 0; }));
  first.reset();

  auto lease = Acquire();
  ASSERT_TRUE(lease);
  auto session = lease->session();
  EXPECT_EQ(Live("pool test ping"), 1);
  lease.reset();
  pool_.reset();
  Advance(kPingEvery);
  ASSERT_TRUE(testutil::Eventually([] { return Live("pool test ping") == 0; }));
  Advance(kPingTimeout);
  EXPECT_FALSE(session->Closed());
}

}  // namespace
}  // namespace quarl::http2
