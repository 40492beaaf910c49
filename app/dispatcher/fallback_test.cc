#include "app/dispatcher/fallback.h"

#include <gtest/gtest.h>

#include "app/dispatcher/dispatcher.h"
#include "app/dispatcher/dispatcher_test_doubles.h"
#include "common/buf/copy.h"
#include "common/buf/rw.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/pipe/link.h"

namespace quarl::dispatcher {
namespace {

using namespace testing;  // NOLINT

const net::Destination kDst = net::TCPDestination(net::Address::Domain("example.com"), 443);

struct FallbackTest : testutil::IoThreadTest {
  FallbackTest() {
    d = std::make_shared<Dispatcher>();
    j = std::make_shared<Journal>();
    router = std::make_shared<ScriptedRouter>(j);
    d->router = router;
    d->AddOnFallback(std::make_shared<RecordingOnFallback>(j, "userlog"));
    d->AddOnFallback(std::make_shared<RecordingOnFallback>(j, "fallbackmon"));
    d->AddHandlerErrorObserver(observer);
  }

  // Starts a session over a real socket pair; the test plays the client through `client`.
  std::future<Error> Start(SocketClient& client, Context ctx = Context()) {
    std::tie(ctx, cancel_) = context::WithCancel(ctx);
    ctx = log::WithLogger(session::ContextWithID(ctx, 42), log::Default().With("sid", 42));
    return testutil::Start(io.NewStrand(), d->HandleFlow(ctx, kDst, client.conn));
  }

  // The session's result; a session that hangs (a broken build) is cancelled after a long pause
  // so that the test fails instead of hanging. No test waits for that pause.
  Error Finish(std::future<Error>& run) {
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      cancel_();
    }
    return run.get();
  }

  static bool Logged(const log::Capture& capture, std::initializer_list<std::string> parts) {
    for (const auto& l : capture.Lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  std::shared_ptr<Dispatcher> d;
  std::shared_ptr<Journal> j;
  std::shared_ptr<ScriptedRouter> router;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  context::CancelFunc cancel_;
};

TEST_F(FallbackTest, FirstBytesAreReplayedToTheFirstFallback) {
  d->session_tracker = std::make_shared<i::SessionTracker>();
  router->selector = "S";
  const std::string request(300, 'q');
  auto a = std::make_shared<ScriptOutbound>("A", FailAfter(300, ErrRefused()));
  size_t tracked_a = 9, tracked_b = 9;
  auto b = std::make_shared<ScriptOutbound>(
      "B", [&](ScriptOutbound& o, Context ctx, i::StreamPtr rw) -> asio::awaitable<Error> {
        tracked_a = d->session_tracker->Count("S", "A");
        tracked_b = d->session_tracker->Count("S", "B");
        co_return co_await AnswerAfter(300)(o, ctx, rw);
      });
  auto fb = std::make_shared<ScriptedFallback>(b);
  router->handler = a;
  router->fallbacks = {fb};

  SocketClient client(io.Context());
  auto run = Start(client);
  client.Send(request);
  EXPECT_EQ(client.ReadAll(), "reply:B");
  EXPECT_FALSE(Finish(run));
  io.Drain();

  EXPECT_EQ(a->ReceivedText(), request);
  EXPECT_EQ(b->ReceivedText(), request);
  EXPECT_EQ(fb->Seen(), ErrRefused());
  EXPECT_EQ(j->Entries(),
            (std::vector<std::string>{"route", "userlog:A->B#42", "fallbackmon:A->B#42"}));
  // After the fallback the session is tracked under the new handler only.
  EXPECT_EQ(tracked_a, 0u);
  EXPECT_EQ(tracked_b, 1u);
  EXPECT_FALSE(d->session_tracker->HasSelector("S"));
  auto seen = observer->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "A");
  EXPECT_EQ(d->flows.load(), 0);
}

TEST_F(FallbackTest, CacheHoldsUpToItsLimitBeforeAnyAnswer) {
  struct Case {
    size_t sent;
    bool falls_back;
  };
  for (const Case& c : {Case{16384, true}, Case{16385, false}}) {
    SCOPED_TRACE(c.sent);
    auto a = std::make_shared<ScriptOutbound>("A", FailAfter(c.sent, ErrRefused()));
    auto b = std::make_shared<ScriptOutbound>("B", AnswerAfter(c.sent));
    router->handler = a;
    router->fallbacks = {std::make_shared<ScriptedFallback>(b)};
    SocketClient client(io.Context());
    auto run = Start(client);
    client.Send(std::string(c.sent, 'z'));
    if (c.falls_back) {
      EXPECT_EQ(client.ReadAll(), "reply:B");
      EXPECT_FALSE(Finish(run));
      EXPECT_EQ(b->ReceivedText(), std::string(c.sent, 'z'));
    } else {
      EXPECT_EQ(Finish(run), ErrRefused());
      EXPECT_EQ(b->calls, 0);
    }
  }
}

TEST_F(FallbackTest, SilentOutboundIsAbandonedAfterTheFallbackTimeout) {
  clock::ManualTime manual;
  struct Case {
    const char* name;
    clock::Duration timeout;
  };
  const std::vector<Case> cases = {{"three seconds", std::chrono::seconds(3)},
                                   {"no time-out", clock::Duration::zero()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d->fallback_timeout = c.timeout;
    const std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
    auto got = std::make_shared<std::atomic<int64_t>>(0);
    auto a = std::make_shared<ScriptOutbound>("A", Silent(got));
    auto b = std::make_shared<ScriptOutbound>("B", AnswerAfter(request.size()));
    router->handler = a;
    router->fallbacks = {std::make_shared<ScriptedFallback>(b)};
    log::Capture capture;
    SocketClient client(io.Context());
    auto [ctx, cancel] = context::WithCancel(Context());
    auto run = Start(client, ctx);
    client.Send(request);
    ASSERT_TRUE(testutil::Eventually([&] { return got->load() == int64_t(request.size()); }));
    testutil::Advance(io, std::chrono::milliseconds(2999));
    EXPECT_EQ(b->calls, 0);
    testutil::Advance(io, std::chrono::milliseconds(1));
    if (c.timeout != clock::Duration::zero()) {
      EXPECT_EQ(client.ReadAll(), "reply:B");
      EXPECT_FALSE(Finish(run));
      EXPECT_EQ(b->ReceivedText(), request);
      EXPECT_TRUE(Logged(capture, {"\"fallback timeout\"", "\"sid\":42"}));
      EXPECT_TRUE(Logged(capture, {"\"set read deadline to -100ms\""}));
      EXPECT_TRUE(Logged(capture, {"\"cacheHandle err and fallbackable\"", "\"tag\":\"A\"",
                                   "\"error\":\"fallback timeout\""}));
    } else {
      testutil::Advance(io, std::chrono::hours(1));
      EXPECT_FALSE(testutil::Ready(run));
      EXPECT_EQ(b->calls, 0);
      // The session's context ends: that failure never falls back.
      cancel();
      EXPECT_EQ(Finish(run), context::Canceled());
      EXPECT_EQ(b->calls, 0);
      EXPECT_FALSE(Logged(capture, {"\"fallback timeout\""}));
    }
    io.Drain();
    EXPECT_TRUE(observer->Seen().empty()) << "the core's own endings are not reported";
  }
}

TEST_F(FallbackTest, NoFallbackAfterTheFirstAnswer) {
  d->session_stats = true;
  auto a = std::make_shared<ScriptOutbound>("A", AnswerThenFail(5, ErrRefused()));
  auto b = std::make_shared<ScriptOutbound>("B", AnswerAfter(5));
  router->handler = a;
  router->fallbacks = {std::make_shared<ScriptedFallback>(b)};
  log::Capture capture;
  SocketClient client(io.Context());
  auto run = Start(client);
  client.Send("hello");
  EXPECT_EQ(Finish(run), ErrRefused());
  client.conn->Close();
  EXPECT_EQ(client.ReadAll(), "partial");
  EXPECT_EQ(b->calls, 0);
  EXPECT_TRUE(Logged(capture, {"\"unfallbackable due to\"", "\"error\":\"unfallbackable\""}));
  io.Drain();
  EXPECT_TRUE(observer->Seen().empty()) << "the server side had answered";
}

TEST_F(FallbackTest, ChainOfFallbacks) {
  const Error b_err = errors::New("b failed");
  struct Case {
    const char* name;
    bool b_final;
    bool first_names_none;  // a fallback that names no handler comes first
    size_t b_reads;         // 0: B fails without reading the replay
    Error b_fails;
    Error want;
    bool b_cached;  // B runs behind a cache of its own
    int c_asked;
  };
  const std::vector<Case> cases = {
      {"final fallback fails", true, false, 4, b_err, b_err, false, 0},
      {"final fallback fails without reading", true, false, 0, b_err, b_err, false, 0},
      {"next fallback answers", false, false, 4, b_err, {}, true, 1},
      {"fallback without handler is skipped", false, true, 4, {}, {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool b_cached = false;
    auto a = std::make_shared<ScriptOutbound>("A", FailAfter(4, ErrRefused()));
    auto b = std::make_shared<ScriptOutbound>(
        "B", [&](ScriptOutbound& o, Context ctx, i::StreamPtr rw) -> asio::awaitable<Error> {
          b_cached = dynamic_cast<CacheReaderWriter*>(rw.get()) != nullptr;
          if (!c.b_fails) co_return co_await AnswerAfter(c.b_reads)(o, ctx, rw);
          co_return co_await FailAfter(c.b_reads, c.b_fails)(o, ctx, rw);
        });
    auto cc = std::make_shared<ScriptOutbound>("C", AnswerAfter(4));
    auto fb_none = std::make_shared<ScriptedFallback>(nullptr);
    auto fb_b = std::make_shared<ScriptedFallback>(b, c.b_final);
    auto fb_c = std::make_shared<ScriptedFallback>(cc);
    router->handler = a;
    router->fallbacks = {fb_b, fb_c};
    if (c.first_names_none) router->fallbacks = {fb_none, fb_b};
    SocketClient client(io.Context());
    auto run = Start(client);
    client.Send("ping");
    EXPECT_EQ(Finish(run), c.want);
    EXPECT_EQ(b_cached, c.b_cached);
    EXPECT_EQ(fb_c->asked, c.c_asked);
    EXPECT_EQ(b->ReceivedText(), c.b_reads ? "ping" : "");
    EXPECT_EQ(cc->ReceivedText(), c.c_asked ? "ping" : "");
    if (!c.want) {
      EXPECT_EQ(client.ReadAll(), c.c_asked ? "reply:C" : "reply:B");
    }
  }
}

TEST_F(FallbackTest, FirstErrorReturnedWhenNoFallbackYieldsAHandler) {
  d->session_stats = true;
  auto a = std::make_shared<ScriptOutbound>("A", FailAfter(300, ErrRefused()));
  auto none1 = std::make_shared<ScriptedFallback>(nullptr);
  auto none2 = std::make_shared<ScriptedFallback>(nullptr);
  router->handler = a;
  router->fallbacks = {none1, none2};
  log::Capture capture;
  SocketClient client(io.Context());
  auto run = Start(client);
  client.Send(std::string(300, 'r'));
  EXPECT_EQ(Finish(run), ErrRefused());
  EXPECT_EQ(none1->asked, 1);
  EXPECT_EQ(none2->asked, 1);
  EXPECT_EQ(none2->Seen(), ErrRefused());
  EXPECT_TRUE(
      Logged(capture, {"\"cacheHandle err and fallbackable\"", "\"tag\":\"A\"", "\"cacheSize\":300",
                       "\"upCounter\":300", "\"downCounter\":0", "connection refused"}));
  EXPECT_EQ(j->Entries(), std::vector<std::string>{"route"});
}

TEST_F(FallbackTest, FailuresOnTheClientsSideNeverFallBack) {
  const Error cause = errors::New("broken pipe");
  struct Case {
    const char* name;
    Error err;
    bool falls_back;
  };
  const std::vector<Case> cases = {
      {"reading the client", errors::LeftToRightError.Wrap(buf::NewReadError(cause), "uplink: "),
       false},
      {"writing to the client",
       errors::RightToLeftError.Wrap(buf::NewWriteError(cause), "downlink: "), false},
      {"writing to the server",
       errors::LeftToRightError.Wrap(buf::NewWriteError(cause), "uplink: "), true},
      {"reading the server", errors::RightToLeftError.Wrap(buf::NewReadError(cause), "downlink: "),
       true},
      {"dial refused", ErrRefused(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<ScriptOutbound>("A", FailAfter(3, c.err));
    auto b = std::make_shared<ScriptOutbound>("B", AnswerAfter(3));
    router->handler = a;
    router->fallbacks = {std::make_shared<ScriptedFallback>(b)};
    SocketClient client(io.Context());
    auto run = Start(client);
    client.Send("abc");
    Error err = Finish(run);
    EXPECT_EQ(b->calls, c.falls_back ? 1 : 0);
    EXPECT_EQ(err, c.falls_back ? Error() : c.err);
  }
}

TEST_F(FallbackTest, StreamWithoutReadDeadlineRunsWithoutFallbacks) {
  auto [near, far_end] = pipe::NewLinks(64 * 1024, false);
  // A plain reader-writer: no read deadline to wake a read blocked on the client.
  auto plain = std::make_shared<buf::RW>(near, near);
  auto a = std::make_shared<ScriptOutbound>("A", FailAfter(0, ErrRefused()));
  auto fb =
      std::make_shared<ScriptedFallback>(std::make_shared<ScriptOutbound>("B", AnswerAfter(0)));
  router->handler = a;
  router->fallbacks = {fb};
  EXPECT_EQ(io.Run(d->HandleFlow(Context(), kDst, plain)), ErrRefused());
  EXPECT_EQ(fb->asked, 0);
  far_end->Interrupt();
}

// ---- the cache on its own ----

class FailingDeadline final : public buf::ReadDeadliner {
 public:
  Error SetReadDeadline(clock::TimePoint) override { return errors::New("set failed"); }
};

TEST_F(FallbackTest, CacheAfterDoneFencesTheFailedOutboundOff) {
  struct Case {
    const char* name;
    bool answered;        // a write went to the client before Done
    bool deadline_fails;  // the client side refuses the deadline
    std::string done_err;
  };
  const std::vector<Case> cases = {
      {"caching", false, false, ""},
      {"answered", true, false, "unfallbackable"},
      {"deadline refused", false, true, "unable to clean read ddl, set failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [near, far_end] = pipe::NewLinks(64 * 1024, false);
    std::shared_ptr<buf::ReadDeadliner> ddl = near;
    if (c.deadline_fails) ddl = std::make_shared<FailingDeadline>();
    auto client = std::make_shared<buf::RWD>(near, near, ddl);
    auto cache = std::make_shared<CacheReaderWriter>(client, Context());
    auto result = io.Run([&]() -> asio::awaitable<std::string> {
      co_await far_end->WriteMultiBuffer(testutil::FromText("abc"));
      auto r = co_await cache->ReadMultiBuffer();
      EXPECT_TRUE(r);
      if (c.answered) {
        EXPECT_FALSE(co_await cache->WriteMultiBuffer(testutil::FromText("x")));
      }
      auto done = co_await cache->Done(Context());
      std::string out = done ? "cached:" + testutil::Text(*done) : done.error().Message();
      // Whatever Done said, the failed outbound can neither read nor write any more.
      auto again = co_await cache->ReadMultiBuffer();
      EXPECT_EQ(ErrorOf(again), ErrCacheDone());
      EXPECT_EQ(co_await cache->WriteMultiBuffer(testutil::FromText("late")), ErrCacheDone());
      co_return out;
    });
    EXPECT_EQ(result, c.done_err.empty() ? "cached:abc" : c.done_err);
    EXPECT_EQ(cache->CachedBytes(), 0);
    far_end->Interrupt();
  }
}

TEST_F(FallbackTest, DoneWakesAReadBlockedOnTheClient) {
  clock::ManualTime manual;
  auto [near, far_end] = pipe::NewLinks(64 * 1024, false);
  auto cache = std::make_shared<CacheReaderWriter>(near, Context());
  auto out = io.Run([&]() -> asio::awaitable<std::string> {
    co_await far_end->WriteMultiBuffer(testutil::FromText("first"));
    auto r = co_await cache->ReadMultiBuffer();
    EXPECT_TRUE(r);
    // A reader left behind by the outbound, blocked on the client.
    auto ex = co_await asio::this_coro::executor;
    auto blocked = std::make_shared<Error>();
    task::Spawn(ex, [cache, blocked]() -> asio::awaitable<void> {
      auto r = co_await cache->ReadMultiBuffer();
      *blocked = r ? errors::New("data") : r.error();
    });
    // Let the reader reach its blocking read.
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(*blocked);
    auto done = co_await cache->Done(Context());
    EXPECT_TRUE(buf::IsTimeout(*blocked)) << blocked->Message();
    co_return done ? testutil::Text(*done) : done.error().Message();
  });
  EXPECT_EQ(out, "first");
  far_end->Interrupt();
}

asio::awaitable<Error> Write(std::shared_ptr<pipe::Link> to, std::string text) {
  co_return co_await to->WriteMultiBuffer(testutil::FromText(text));
}

asio::awaitable<std::string> ReadOnce(std::shared_ptr<CacheReaderWriter> cache) {
  auto r = co_await cache->ReadMultiBuffer();
  co_return r ? testutil::Text(*r) : r.error().Message();
}

asio::awaitable<std::string> DoneText(std::shared_ptr<CacheReaderWriter> cache) {
  auto r = co_await cache->Done(Context());
  co_return r ? testutil::Text(*r) : r.error().Message();
}

TEST_F(FallbackTest, DoneKeepsTheReadItWaitedForBeyondTheLimit) {
  auto [near, far_end] = pipe::NewLinks(64 * 1024, false);
  // A client side whose read deadline does nothing: the read in progress ends only with data.
  auto client = std::make_shared<buf::RWD>(near, near, nullptr);
  auto cache = std::make_shared<CacheReaderWriter>(client, Context(), 8);
  EXPECT_FALSE(io.Run(Write(far_end, "abcd")));
  EXPECT_EQ(io.Run(ReadOnce(cache)), "abcd");
  auto in_progress = testutil::Start(io.NewStrand(), ReadOnce(cache));
  io.Drain();
  auto done = testutil::Start(io.NewStrand(), DoneText(cache));
  io.Drain();
  EXPECT_FALSE(testutil::Ready(done)) << "Done waits for the read in progress";
  EXPECT_FALSE(io.Run(Write(far_end, "0123456789")));
  EXPECT_EQ(in_progress.get(), "0123456789");
  // 14 bytes against a limit of 8: kept all the same, since the attempt is over.
  EXPECT_EQ(done.get(), "abcd0123456789");
  far_end->Interrupt();
}

TEST_F(FallbackTest, ReadQueuedBehindTheReadInProgressDoesNotHoldDoneUp) {
  auto [near, far_end] = pipe::NewLinks(64 * 1024, false);
  auto client = std::make_shared<buf::RWD>(near, near, nullptr);
  auto cache = std::make_shared<CacheReaderWriter>(client, Context());
  // Two reads of the failed outbound: one blocked on the client, one waiting for its turn.
  auto first = testutil::Start(io.NewStrand(), ReadOnce(cache));
  io.Drain();
  auto second = testutil::Start(io.NewStrand(), ReadOnce(cache));
  io.Drain();
  auto done = testutil::Start(io.NewStrand(), DoneText(cache));
  io.Drain();
  EXPECT_FALSE(io.Run(Write(far_end, "abc")));
  EXPECT_EQ(first.get(), "abc");
  // The waiting read finds the attempt over instead of reading the client for it, so Done does
  // not wait for more client data (a broken build gets that data after a long pause, to fail
  // rather than hang; no passing run waits for it).
  bool in_time = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "Done waited for the queued read";
  if (!in_time) {
    EXPECT_FALSE(io.Run(Write(far_end, "late")));
  }
  EXPECT_EQ(second.get(), "done");
  EXPECT_EQ(done.get(), "abc");
  far_end->Interrupt();
}

}  // namespace
}  // namespace quarl::dispatcher

namespace quarl::dispatcher {
namespace {

using namespace testing;  // NOLINT

// The client of one session over a link: sends a request and reads until the end.
asio::awaitable<std::string> Talk(std::shared_ptr<pipe::Link> far, std::string request) {
  if (Error e = co_await far->WriteMultiBuffer(testutil::FromText(request))) co_return e.Message();
  std::string got;
  for (;;) {
    auto r = co_await far->ReadMultiBuffer();
    if (!r) break;
    got += testutil::Text(*r);
  }
  co_return got;
}

struct ConcurrencyTest : testutil::IoThreadTest {
  ConcurrencyTest() : IoThreadTest(4) {}
};

TEST_F(ConcurrencyTest, ManySessionsFallBackWhileObserversComeAndGo) {
  constexpr int kSessions = 64;
  auto d = std::make_shared<Dispatcher>();
  auto j = std::make_shared<Journal>();
  auto router = std::make_shared<ScriptedRouter>(j);
  d->router = router;
  d->session_stats = true;
  d->session_tracker = std::make_shared<i::SessionTracker>();
  router->selector = "S";
  auto a = std::make_shared<ScriptOutbound>("A", FailAfter(5, ErrRefused()));
  auto b = std::make_shared<ScriptOutbound>("B", AnswerAfter(5));
  router->handler = a;
  router->fallbacks = {std::make_shared<ScriptedFallback>(b)};
  auto steady = std::make_shared<RecordingObserver>();
  d->AddHandlerErrorObserver(steady);

  std::vector<std::future<Error>> sessions;
  std::vector<std::future<std::string>> clients;
  std::vector<std::shared_ptr<pipe::Link>> fars;
  for (int i = 0; i < kSessions; ++i) {
    auto [near, far] = pipe::NewLinks(64 * 1024, false);
    fars.push_back(far);
    sessions.push_back(testutil::Start(
        io.NewStrand(),
        d->HandleFlow(session::ContextWithID(Context(), session::ID(i + 1)), kDst, near)));
    clients.push_back(testutil::Start(io.NewStrand(), Talk(far, "hello")));
  }
  // Selectors start and stop while the sessions fail over.
  for (int i = 0; i < 200; ++i) {
    auto o = std::make_shared<RecordingObserver>();
    d->AddHandlerErrorObserver(o);
    d->RemoveHandlerErrorObserver(o);
  }
  for (auto& s : sessions) EXPECT_FALSE(s.get());
  for (auto& c : clients) EXPECT_EQ(c.get(), "reply:B");
  for (auto& f : fars) f->Interrupt();
  io.Drain();
  EXPECT_EQ(a->calls, kSessions);
  EXPECT_EQ(b->calls, kSessions);
  EXPECT_TRUE(testutil::Eventually([&] { return steady->Seen().size() == size_t(kSessions); }));
  EXPECT_EQ(d->flows.load(), 0);
  EXPECT_FALSE(d->session_tracker->HasSelector("S"));
}

}  // namespace
}  // namespace quarl::dispatcher
