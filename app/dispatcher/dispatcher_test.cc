#include "app/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

#include "app/dispatcher/dispatcher_test_doubles.h"
#include "app/dispatcher/fallback.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/pipe/link.h"
#include "common/udp/link.h"
#include "i/user.h"
#include "proxy/hysteria/errors.h"
#include "proxy/vless/errors.h"
#include "transport/protocols/websocket/close_status.h"

namespace quarl::dispatcher {
namespace {

using namespace testing;  // NOLINT

struct DispatcherTest : testutil::IoThreadTest {
  DispatcherTest() {
    d = std::make_shared<Dispatcher>();
    j = std::make_shared<Journal>();
    router = std::make_shared<ScriptedRouter>(j);
    d->router = router;
  }

  // A flow whose client side is a pipe link; the test keeps the other end in `far`.
  Error Flow(net::Destination dst, Context ctx = Context()) {
    auto [near, far_end] = pipe::NewLinks(64 * 1024, false);
    far = far_end;
    Error err = io.Run(d->HandleFlow(std::move(ctx), std::move(dst), near));
    far->Interrupt();
    io.Drain();  // observer tasks
    return err;
  }

  std::shared_ptr<Dispatcher> d;
  std::shared_ptr<Journal> j;
  std::shared_ptr<ScriptedRouter> router;
  std::shared_ptr<pipe::Link> far;
};

const net::Destination kDst = net::TCPDestination(net::Address::Domain("example.com"), 443);

// ---- hook order and failures before the hand-over ----

TEST_F(DispatcherTest, HookOrderAndEveryWayOut) {
  const Error before_err = errors::New("sniff failed");
  const Error after_err = errors::New("user log full");
  const Error block = errors::New("block");
  struct Case {
    const char* name;
    Error before2, route, after1, handler;
    bool no_handler = false, no_rw = false;
    std::vector<std::string> journal;
    Error want;
  };
  const std::vector<std::string> start = {"s1.start", "s2.start", "b1", "b2"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = start;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const std::vector<Case> cases = {
      {"success",
       {},
       {},
       {},
       {},
       false,
       false,
       with({"route", "a1:out", "a2:out", "handler", "s1.end.flow:none", "s2.end.flow:none"}),
       {}},
      {"before hook fails",
       before_err,
       {},
       {},
       {},
       false,
       false,
       {"s1.start", "s2.start", "b1", "b2", "s1.end.flow:sniff failed", "s2.end.flow:sniff failed"},
       before_err},
      {"router blocks",
       {},
       block,
       {},
       {},
       false,
       false,
       with({"route", "s1.end.flow:block", "s2.end.flow:block"}),
       block},
      {"after hook fails",
       {},
       {},
       after_err,
       {},
       false,
       false,
       with({"route", "a1:out", "s1.end.flow:user log full", "s2.end.flow:user log full"}),
       after_err},
      {"handler fails",
       {},
       {},
       {},
       ErrRefused(),
       false,
       false,
       with({"route", "a1:out", "a2:out", "handler", "s1.end.flow:" + ErrRefused().Message(),
             "s2.end.flow:" + ErrRefused().Message()}),
       ErrRefused()},
      {"router without handler or error",
       {},
       {},
       {},
       {},
       true,
       false,
       with({"route", "s1.end.flow:no handler for the session",
             "s2.end.flow:no handler for the session"}),
       ErrNoHandler()},
      {"router returns no stream",
       {},
       {},
       {},
       {},
       false,
       true,
       with({"route", "s1.end.flow:no reader-writer to continue with",
             "s2.end.flow:no reader-writer to continue with"}),
       ErrNoReaderWriter()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d = std::make_shared<Dispatcher>();
    j = std::make_shared<Journal>();
    router = std::make_shared<ScriptedRouter>(j);
    d->router = router;
    auto s1 = std::make_shared<RecordingStartEndHook>(j, "s1");
    auto s2 = std::make_shared<RecordingStartEndHook>(j, "s2");
    s2->count = [dd = d.get()] { return dd->flows.load(); };
    d->AddSessionStartHook(s1);
    d->AddSessionStartHook(s2);
    d->AddSessionEndHook(s1);
    d->AddSessionEndHook(s2);
    d->AddBeforeHandlerSelectionHook(std::make_shared<RecordingBeforeHook>(j, "b1"));
    d->AddBeforeHandlerSelectionHook(std::make_shared<RecordingBeforeHook>(j, "b2", c.before2));
    d->AddBeforeHandlerSelectionHook(std::make_shared<RecordingBeforeHook>(j, "b3-after-fail"));
    d->AddAfterHandlerSelectionHook(std::make_shared<RecordingAfterHook>(j, "a1", c.after1));
    d->AddAfterHandlerSelectionHook(std::make_shared<RecordingAfterHook>(j, "a2"));
    auto observer = std::make_shared<RecordingObserver>();
    d->AddHandlerErrorObserver(observer);
    int32_t flows_in_handler = -1;
    auto out = std::make_shared<ScriptOutbound>(
        "out",
        [&, dd = d.get(), err = c.handler](ScriptOutbound&, Context,
                                           i::StreamPtr) -> asio::awaitable<Error> {
          j->Add("handler");
          flows_in_handler = dd->flows.load();
          co_return err;
        });
    router->handler = c.no_handler ? nullptr : out;
    router->err = c.route;
    router->drop_rw = c.no_rw;

    // The third before-hook only runs when the second succeeds.
    auto want = c.journal;
    if (!c.before2) {
      want.insert(std::find(want.begin(), want.end(), "b2") + 1, "b3-after-fail");
    }
    Error err = Flow(kDst);
    EXPECT_EQ(err, c.want) << err.Message();
    EXPECT_EQ(j->Entries(), want);
    EXPECT_TRUE(s1->saw_record);
    EXPECT_EQ(s2->flows_at_end, 1) << "end hooks run before the count falls";
    EXPECT_EQ(d->flows.load(), 0);
    EXPECT_EQ(s2->end_err, c.want);
    if (c.handler) {
      EXPECT_EQ(flows_in_handler, 1);
    }
    // Only a handler's own failure reaches the observers.
    auto seen = observer->Seen();
    if (c.handler) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first, "out");
      EXPECT_EQ(seen[0].second, c.handler);
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

// Each hook and the router may answer at once or be awaited; every mix runs the same steps in the
// same order and ends the same way, whichever step fails.
TEST_F(DispatcherTest, AtOnceAndAwaitedStepsMix) {
  const Error before_err = errors::New("sniff failed");
  const Error after_err = errors::New("user log full");
  const Error block = errors::New("block");
  struct Case {
    const char* name;
    Error before2, route, after1;
    bool no_rw = false;
    std::vector<std::string> journal;
    Error want;
  };
  const std::vector<Case> cases = {
      {"success",
       {},
       {},
       {},
       false,
       {"b1", "b2", "b3", "route", "a1:out", "a2:out", "handler"},
       {}},
      {"before hook fails", before_err, {}, {}, false, {"b1", "b2"}, before_err},
      {"router blocks", {}, block, {}, false, {"b1", "b2", "b3", "route"}, block},
      {"after hook fails",
       {},
       {},
       after_err,
       false,
       {"b1", "b2", "b3", "route", "a1:out"},
       after_err},
      {"router returns no stream",
       {},
       {},
       {},
       true,
       {"b1", "b2", "b3", "route"},
       ErrNoReaderWriter()},
  };
  constexpr int kSteps = 6;  // b1 b2 b3 route a1 a2
  for (const auto& c : cases) {
    for (int mask = 0; mask < (1 << kSteps); ++mask) {
      SCOPED_TRACE(std::string(c.name) + " at once: " + std::to_string(mask));
      d = std::make_shared<Dispatcher>();
      j = std::make_shared<Journal>();
      router = std::make_shared<ScriptedRouter>(j);
      d->router = router;
      auto b1 = std::make_shared<RecordingBeforeHook>(j, "b1");
      auto b2 = std::make_shared<RecordingBeforeHook>(j, "b2", c.before2);
      auto b3 = std::make_shared<RecordingBeforeHook>(j, "b3");
      auto a1 = std::make_shared<RecordingAfterHook>(j, "a1", c.after1);
      auto a2 = std::make_shared<RecordingAfterHook>(j, "a2");
      b1->at_once = mask & 1;
      b2->at_once = mask & 2;
      b3->at_once = mask & 4;
      router->at_once = mask & 8;
      a1->at_once = mask & 16;
      a2->at_once = mask & 32;
      for (const auto& b : {b1, b2, b3}) d->AddBeforeHandlerSelectionHook(b);
      for (const auto& a : {a1, a2}) d->AddAfterHandlerSelectionHook(a);
      auto end = std::make_shared<RecordingStartEndHook>(j, "e");
      d->AddSessionEndHook(end);
      router->handler = std::make_shared<ScriptOutbound>(
          "out", [&](ScriptOutbound&, Context, i::StreamPtr) -> asio::awaitable<Error> {
            j->Add("handler");
            co_return Error();
          });
      router->err = c.route;
      router->drop_rw = c.no_rw;
      Error err = Flow(kDst);
      EXPECT_EQ(err, c.want) << err.Message();
      auto want = c.journal;
      want.push_back(std::string("e.end.flow:") + (c.want ? c.want.Message() : "none"));
      EXPECT_EQ(j->Entries(), want);
      EXPECT_EQ(d->flows.load(), 0);
    }
  }
}

// A context swapped by a hook that answers at once is the one the session goes on with.
TEST_F(DispatcherTest, AtOnceHookSwapsTheContext) {
  static const context::Key<const std::string> kMark{"mark"};
  class Marking final : public BeforeHandlerSelectionHook {
   public:
    asio::awaitable<HookResult> BeforeHandlerSelection(Context, session::Info&,
                                                       i::SessionStream rw) override {
      co_return HookResult{{}, std::move(rw), errors::New("the awaitable form ran")};
    }
    std::optional<HookResult> BeforeHandlerSelectionAtOnce(const Context& ctx, session::Info&,
                                                           i::SessionStream& rw,
                                                           const asio::any_io_executor&) override {
      return HookResult{context::WithValue(ctx, kMark, std::string("marked")), std::move(rw), {}};
    }
  };
  auto end = std::make_shared<RecordingStartEndHook>(j, "e");
  d->AddBeforeHandlerSelectionHook(std::make_shared<Marking>());
  d->AddSessionEndHook(end);
  router->at_once = true;
  std::shared_ptr<const std::string> seen;
  router->handler = std::make_shared<ScriptOutbound>(
      "out", [&](ScriptOutbound&, Context ctx, i::StreamPtr) -> asio::awaitable<Error> {
        seen = ctx.Value(kMark);
        co_return Error();
      });
  EXPECT_FALSE(Flow(kDst));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "marked");
  auto mark = end->end_ctx.Value(kMark);
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, "marked");
}

TEST_F(DispatcherTest, EndHooksGetTheLatestContext) {
  // A before-hook that swaps the context: the end hooks see the swapped one.
  static const context::Key<const std::string> kMark{"mark"};
  class Marking final : public BeforeHandlerSelectionHook {
   public:
    asio::awaitable<HookResult> BeforeHandlerSelection(Context ctx, session::Info&,
                                                       i::SessionStream rw) override {
      co_return HookResult{
          context::WithValue(ctx, kMark, std::string("marked")), std::move(rw), {}};
    }
  };
  auto end = std::make_shared<RecordingStartEndHook>(j, "e");
  d->AddBeforeHandlerSelectionHook(std::make_shared<Marking>());
  d->AddSessionEndHook(end);
  router->handler = std::make_shared<ScriptOutbound>("out", AnswerAfter(0));
  EXPECT_FALSE(Flow(kDst));
  auto mark = end->end_ctx.Value(kMark);
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, "marked");
  EXPECT_TRUE(session::InfoFromContext(end->end_ctx));
}

// ---- carrier streams ----

class FakeMuxServer final : public i::MuxServer {
 public:
  asio::awaitable<Error> Serve(Context, i::StreamPtr, std::shared_ptr<i::FlowHandler> h) override {
    served++;
    handler = h;
    co_return Error();
  }
  std::atomic<int> served{0};
  std::shared_ptr<i::FlowHandler> handler;
};
class FakeUotServer final : public i::UotServer {
 public:
  asio::awaitable<Error> Serve(Context, i::StreamPtr, std::shared_ptr<i::Handler> h) override {
    served++;
    handler = h;
    co_return Error();
  }
  std::atomic<int> served{0};
  std::shared_ptr<i::Handler> handler;
};

TEST_F(DispatcherTest, CarrierStreamsSkipRecordHooksAndCounters) {
  auto mux = std::make_shared<FakeMuxServer>();
  auto uot = std::make_shared<FakeUotServer>();
  auto s = std::make_shared<RecordingStartEndHook>(j, "s");
  d->AddSessionStartHook(s);
  d->AddSessionEndHook(s);
  d->AddBeforeHandlerSelectionHook(std::make_shared<RecordingBeforeHook>(j, "b"));
  struct Case {
    std::string domain;
    uint16_t port;
    bool servers;
    int mux, uot;
    Error want;
  };
  const std::vector<Case> cases = {
      {"v1.mux.cool", 9527, true, 1, 0, {}},
      {"v1.mux.cool", 1, true, 1, 0, {}},
      {"sp.v2.udp-over-tcp.arpa", 0, true, 0, 1, {}},
      {"v1.mux.cool", 9527, false, 0, 0, ErrNoMuxServer()},
      {"sp.v2.udp-over-tcp.arpa", 0, false, 0, 0, ErrNoUotServer()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + ":" + std::to_string(c.port));
    mux->served = 0;
    uot->served = 0;
    d->mux_server = c.servers ? mux : nullptr;
    d->uot_server = c.servers ? uot : nullptr;
    EXPECT_EQ(Flow(net::TCPDestination(net::Address::Domain(c.domain), c.port)), c.want);
    EXPECT_EQ(mux->served, c.mux);
    EXPECT_EQ(uot->served, c.uot);
    EXPECT_TRUE(j->Entries().empty());
    EXPECT_EQ(d->flows.load(), 0);
  }
  // The inner sessions come back to this dispatcher.
  EXPECT_EQ(mux->handler.get(), static_cast<i::FlowHandler*>(d.get()));
  EXPECT_EQ(uot->handler.get(), static_cast<i::Handler*>(d.get()));
}

// ---- failure reports ----

TEST_F(DispatcherTest, WhichFailuresReachTheObservers) {
  struct Case {
    const char* name;
    std::string tag;
    Error err;
    bool answer_first;  // the server side answered one buffer before the failure
    bool reported;
  };
  auto ws = [](int code) {
    return errors::Wrap("failed to read: {}", websocket::NewCloseError(code, "websocket: close"));
  };
  const std::vector<Case> cases = {
      {"refused", "proxy", ErrRefused(), false, true},
      {"refused through dns", "dns", ErrRefused(), false, false},
      {"refused through direct", "direct", ErrRefused(), false, false},
      {"after an answer", "proxy", ErrRefused(), true, false},
      {"wrapped end of stream", "proxy", errors::Wrap("relay: {}", errors::Eof()), false, false},
      {"context canceled", "proxy", context::Canceled(), false, false},
      {"handler filtered out", "proxy", i::ErrHandlerFilteredOut(), false, false},
      {"fallback timeout", "proxy", ErrFallbackTimeout(), false, false},
      {"hysteria2 rejects quic", "proxy", errors::Wrap("x: {}", hysteria::ErrRejectQuic()), false,
       false},
      {"xtls rejects quic", "proxy", vless::ErrXtlsRejectedQuic(), false, false},
      {"websocket normal closure", "proxy", ws(1000), false, false},
      {"websocket going away", "proxy", ws(1001), false, true},
  };
  d->session_stats = true;
  auto o1 = std::make_shared<RecordingObserver>();
  auto o2 = std::make_shared<RecordingObserver>();
  d->AddHandlerErrorObserver(o1);
  d->AddHandlerErrorObserver(o2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o1->seen.clear();
    o2->seen.clear();
    router->handler = std::make_shared<ScriptOutbound>(
        c.tag, c.answer_first ? AnswerThenFail(0, c.err) : FailAfter(0, c.err));
    log::Capture capture;
    EXPECT_EQ(Flow(kDst), c.err);
    for (auto* o : {o1.get(), o2.get()}) {
      auto seen = o->Seen();
      ASSERT_EQ(seen.size(), c.reported ? 1u : 0u);
      if (c.reported) {
        EXPECT_EQ(seen[0].first, c.tag);
        EXPECT_EQ(seen[0].second, c.err);
      }
    }
    bool logged = false;
    for (const auto& l : capture.Lines()) {
      if (l.find("\"handler error\"") != std::string::npos &&
          l.find("\"tag\":\"" + c.tag + "\"") != std::string::npos) {
        logged = true;
      }
    }
    EXPECT_EQ(logged, c.reported);
  }
}

TEST_F(DispatcherTest, ObserversAreToldInTasksOfTheirOwn) {
  // An observer that throws cannot touch the session or the other observers.
  class Throwing final : public i::HandlerErrorObserver {
   public:
    void OnHandlerError(const std::string&, const Error&) override {
      throw std::runtime_error("observer broke");
    }
  };
  auto good = std::make_shared<RecordingObserver>();
  d->AddHandlerErrorObserver(std::make_shared<Throwing>());
  d->AddHandlerErrorObserver(good);
  router->handler = std::make_shared<ScriptOutbound>("proxy", FailAfter(0, ErrRefused()));
  EXPECT_EQ(Flow(kDst), ErrRefused());
  EXPECT_EQ(good->Seen().size(), 1u);
}

TEST_F(DispatcherTest, RemoveObserverTakesOnlyTheFirstEntry) {
  auto o = std::make_shared<RecordingObserver>();
  auto other = std::make_shared<RecordingObserver>();
  d->RemoveHandlerErrorObserver(o);  // none: nothing happens
  d->AddHandlerErrorObserver(o);
  d->AddHandlerErrorObserver(other);
  d->AddHandlerErrorObserver(o);
  d->RemoveHandlerErrorObserver(o);
  router->handler = std::make_shared<ScriptOutbound>("proxy", FailAfter(0, ErrRefused()));
  EXPECT_EQ(Flow(kDst), ErrRefused());
  EXPECT_EQ(o->Seen().size(), 1u);
  EXPECT_EQ(other->Seen().size(), 1u);
  d->RemoveHandlerErrorObserver(o);
  d->RemoveHandlerErrorObserver(other);
  EXPECT_EQ(Flow(kDst), ErrRefused());
  EXPECT_EQ(o->Seen().size(), 1u);
}

// ---- statistics ----

asio::awaitable<Error> Send(std::shared_ptr<pipe::Link> to, std::string text) {
  co_return co_await to->WriteMultiBuffer(testutil::FromText(text));
}

TEST_F(DispatcherTest, SessionCountersOnlyWithStats) {
  for (bool stats : {false, true}) {
    SCOPED_TRACE(stats);
    d->session_stats = stats;
    std::shared_ptr<session::Info> info;
    router->handler = std::make_shared<ScriptOutbound>(
        "proxy", [&](ScriptOutbound& o, Context ctx, i::StreamPtr rw) -> asio::awaitable<Error> {
          info = session::InfoFromContext(ctx);
          co_return co_await AnswerAfter(5)(o, ctx, rw);
        });
    auto [near, far_end] = pipe::NewLinks(64 * 1024, false);
    auto run = testutil::Start(io.NewStrand(), d->HandleFlow(Context(), kDst, near));
    auto sent = testutil::Start(io.NewStrand(), Send(far_end, "hello"));
    EXPECT_FALSE(sent.get());
    EXPECT_FALSE(run.get());
    far_end->Interrupt();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session_up_counter.load(), stats ? 5u : 0u);
    EXPECT_EQ(info->session_down_counter.load(), stats ? std::string("reply:proxy").size() : 0u);
  }
}

// ---- the destination handed to the outbound ----

TEST_F(DispatcherTest, Ipv6TargetBecomesTheSniffedDomainForOutboundsWithoutIpv6) {
  const auto v6 = net::TCPDestination(net::ParseIPFromString("2001:db8::1"), 443);
  const auto v4 = net::TCPDestination(net::ParseIPFromString("192.0.2.1"), 443);
  const auto sniffed = net::TCPDestination(net::Address::Domain("sniffed.example"), 443);
  struct Case {
    const char* name;
    bool rewrite;
    net::Destination target;
    int support6;  // -1 no, 1 yes, 0 the outbound does not say
    std::string domain;
    net::Destination want;
  };
  const std::vector<Case> cases = {
      {"rewritten", true, v6, -1, "sniffed.example", sniffed},
      {"switched off", false, v6, -1, "sniffed.example", v6},
      {"outbound reaches ipv6", true, v6, 1, "sniffed.example", v6},
      {"outbound does not say", true, v6, 0, "sniffed.example", v6},
      {"nothing sniffed", true, v6, -1, "", v6},
      {"ipv4 target", true, v4, -1, "sniffed.example", v4},
  };
  class Sniffing final : public BeforeHandlerSelectionHook {
   public:
    explicit Sniffing(std::string d) : d_(std::move(d)) {}
    asio::awaitable<HookResult> BeforeHandlerSelection(Context ctx, session::Info& info,
                                                       i::SessionStream rw) override {
      info.sniffed_domain = d_;
      co_return HookResult{std::move(ctx), std::move(rw), {}};
    }

   private:
    std::string d_;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d = std::make_shared<Dispatcher>();
    d->router = router;
    d->rewrite_ipv6_to_domain = c.rewrite;
    d->AddBeforeHandlerSelectionHook(std::make_shared<Sniffing>(c.domain));
    std::shared_ptr<ScriptOutbound> out;
    if (c.support6 == 0) {
      out = std::make_shared<ScriptOutbound>("proxy", AnswerAfter(0));
    } else {
      out = std::make_shared<ScriptOutbound6>("proxy", AnswerAfter(0), c.support6 > 0);
    }
    router->handler = out;
    std::shared_ptr<session::Info> info;
    log::Capture capture;
    EXPECT_FALSE(Flow(c.target));
    ASSERT_EQ(out->Destinations().size(), 1u);
    EXPECT_EQ(out->Destinations()[0], c.want);
    bool logged = false;
    for (const auto& l : capture.Lines()) {
      if (l.find("\"ipv6 not supported, replace it with the domain\"") != std::string::npos &&
          l.find("\"handler\":\"proxy\"") != std::string::npos &&
          l.find("\"dst\":\"[2001:db8::1]:443\"") != std::string::npos) {
        logged = true;
      }
    }
    EXPECT_EQ(logged, c.want == sniffed);
  }
}

// ---- the session record ----

class TestUser final : public i::User {
 public:
  std::string Secret() const override { return "s3cret"; }
  std::string Uid() const override { return "u1"; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return nullptr; }
};

TEST_F(DispatcherTest, RecordComesFromTheInboundsContext) {
  clock::ManualTime manual;
  const auto src = net::TCPDestination(net::ParseIPFromString("10.0.0.2"), 50000);
  const auto gw = net::TCPDestination(net::ParseIPFromString("10.0.0.1"), 0);
  auto user = std::make_shared<TestUser>();
  struct Case {
    const char* name;
    Context ctx;
    session::ID id;
    std::string tag, protocol;
    net::Destination source, gateway;
    bool user;
  };
  Context full = session::ContextWithID(Context(), 77);
  full = session::ContextWithInboundTag(full, "socks-in");
  full = session::ContextWithSource(full, src);
  full = session::ContextWithGateway(full, gw);
  full = session::ContextWithProtocol(full, "socks");
  full = i::ContextWithUser(full, user);
  const std::vector<Case> cases = {
      {"everything stored", full, 77, "socks-in", "socks", src, gw, true},
      {"nothing stored", Context(), 0, "", "", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<session::Info> info;
    router->handler = std::make_shared<ScriptOutbound>(
        "proxy", [&](ScriptOutbound&, Context ctx, i::StreamPtr) -> asio::awaitable<Error> {
          info = session::InfoFromContext(ctx);
          co_return Error();
        });
    EXPECT_FALSE(Flow(kDst, c.ctx));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, c.id);
    EXPECT_EQ(info->inbound_tag, c.tag);
    EXPECT_EQ(info->protocol, c.protocol);
    EXPECT_EQ(info->source, c.source);
    EXPECT_EQ(info->gateway, c.gateway);
    EXPECT_EQ(info->target, kDst);
    EXPECT_EQ(info->start_time, clock::UnixSeconds());
    EXPECT_EQ(info->user != nullptr, c.user);
    if (c.user) {
      EXPECT_EQ(info->user->Uid(), "u1");
    }
    EXPECT_TRUE(info->sniffed_domain.empty());
    EXPECT_TRUE(info->used_selector.empty());
  }
}

// ---- selector tracking ----

TEST_F(DispatcherTest, TrackedSessionEndsWhenItsSelectorDropsTheHandler) {
  d->session_tracker = std::make_shared<i::SessionTracker>();
  auto observer = std::make_shared<RecordingObserver>();
  d->AddHandlerErrorObserver(observer);
  router->selector = "S";
  auto entered = std::make_shared<std::atomic<bool>>(false);
  router->handler = std::make_shared<ScriptOutbound>(
      "A", [entered](ScriptOutbound&, Context ctx, i::StreamPtr) -> asio::awaitable<Error> {
        *entered = true;
        co_await ctx.Wait();
        co_return ctx.Cause();
      });
  auto [near, far_end] = pipe::NewLinks(64 * 1024, false);
  auto run = testutil::Start(io.NewStrand(),
                             d->HandleFlow(session::ContextWithID(Context(), 5), kDst, near));
  ASSERT_TRUE(io.RunUntilIdle());
  ASSERT_TRUE(entered->load());
  EXPECT_EQ(d->session_tracker->Count("S", "A"), 1u);
  d->session_tracker->InterruptExcept("S", {"A"});  // keeps A: nothing happens
  EXPECT_FALSE(testutil::Ready(run));
  d->session_tracker->InterruptExcept("S", {"B"});
  EXPECT_EQ(run.get(), i::ErrHandlerFilteredOut());
  far_end->Interrupt();
  io.Drain();
  EXPECT_TRUE(observer->Seen().empty());
  EXPECT_FALSE(d->session_tracker->HasSelector("S"));
}

TEST_F(DispatcherTest, TrackingNeedsTrackerSelectorAndTag) {
  struct Case {
    const char* name;
    bool tracker;
    std::string selector, tag;
    size_t tracked;
  };
  const std::vector<Case> cases = {
      {"all present", true, "S", "A", 1},
      {"no tracker", false, "S", "A", 0},
      {"not through a selector", true, "", "A", 0},
      {"handler without tag", true, "S", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracker = std::make_shared<i::SessionTracker>();
    d->session_tracker = c.tracker ? tracker : nullptr;
    router->selector = c.selector;
    size_t during = 99;
    router->handler = std::make_shared<ScriptOutbound>(
        c.tag, [&](ScriptOutbound&, Context, i::StreamPtr) -> asio::awaitable<Error> {
          during = tracker->Count(c.selector, c.tag);
          co_return Error();
        });
    EXPECT_FALSE(Flow(kDst, session::ContextWithID(Context(), 9)));
    EXPECT_EQ(during, c.tracked);
    EXPECT_FALSE(tracker->HasSelector(c.selector));
  }
}

// ---- packet sessions ----

TEST_F(DispatcherTest, PacketSessionsCountApartAndNeverFallBack) {
  auto end = std::make_shared<RecordingStartEndHook>(j, "e");
  end->count = [dd = d.get()] { return dd->packet_conns.load(); };
  d->AddSessionEndHook(end);
  d->AddBeforeHandlerSelectionHook(std::make_shared<RecordingBeforeHook>(j, "b"));
  d->fallback_timeout = std::chrono::seconds(3);
  auto first = std::make_shared<ScriptOutbound>("A", AnswerAfter(0));
  auto second = std::make_shared<ScriptOutbound>("B", AnswerAfter(0));
  first->packet_err = ErrRefused();
  auto fb = std::make_shared<ScriptedFallback>(second);
  router->handler = first;
  router->fallbacks = {fb};
  auto observer = std::make_shared<RecordingObserver>();
  d->AddHandlerErrorObserver(observer);
  auto [near, far_end] = udp::NewLink(16);
  Error err = io.Run(d->HandlePacketConn(
      Context(), net::UDPDestination(net::ParseIPFromString("192.0.2.1"), 53), near));
  far_end->Close();
  io.Drain();
  EXPECT_EQ(err, ErrRefused());
  EXPECT_EQ(first->packet_calls, 1);
  EXPECT_EQ(second->packet_calls + second->calls, 0);
  EXPECT_EQ(fb->asked, 0);
  EXPECT_EQ(j->Entries(),
            (std::vector<std::string>{"b", "route", "e.end.packet:" + ErrRefused().Message()}));
  EXPECT_EQ(end->flows_at_end, 1);
  EXPECT_EQ(d->packet_conns.load(), 0);
  EXPECT_EQ(d->flows.load(), 0);
  EXPECT_EQ(observer->Seen().size(), 1u);
}

// ---- cancellation ----

TEST_F(DispatcherTest, CancelledSessionEndsCleanlyOverARealSocket) {
  d->session_tracker = std::make_shared<i::SessionTracker>();
  d->session_stats = true;
  router->selector = "S";
  auto end = std::make_shared<RecordingStartEndHook>(j, "e");
  d->AddSessionEndHook(end);
  auto observer = std::make_shared<RecordingObserver>();
  d->AddHandlerErrorObserver(observer);
  auto got = std::make_shared<std::atomic<int64_t>>(0);
  router->handler = std::make_shared<ScriptOutbound>("A", Silent(got));
  {
    SocketClient client(io.Context());
    auto [ctx, cancel] = context::WithCancel(Context());
    auto run = testutil::Start(io.NewStrand(), d->HandleFlow(ctx, kDst, client.conn));
    client.Send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(testutil::Eventually([&] { return got->load() == 18; }));
    cancel();
    EXPECT_EQ(run.get(), context::Canceled());
    // The client goes: the reader the outbound left behind reads the end and lets go.
    client.peer.close();
    ASSERT_TRUE(testutil::Eventually([&] { return client.conn.use_count() == 1; }));
  }
  EXPECT_EQ(d->flows.load(), 0);
  EXPECT_FALSE(d->session_tracker->HasSelector("S"));
  EXPECT_TRUE(observer->Seen().empty());
  EXPECT_EQ(end->end_err, context::Canceled());
}

}  // namespace
}  // namespace quarl::dispatcher
