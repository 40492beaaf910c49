#include "proxy/mux/client.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/test_util.h"
#include "common/clock/clock.h"
#include "common/conntrack/conntrack.h"
#include "common/context/wait.h"
#include "common/done/done.h"
#include "common/mux/frame.h"
#include "common/pipe/link.h"
#include "common/semaphore/semaphore.h"
#include "common/task/task.h"
#include "proxy/mux/mux_test_util.h"
#include "proxy/mux/server.h"

namespace quarl::mux {

struct ClientTestPeer {
  static void SetCount(Client& c, uint32_t n) { c.count_ = n; }
  static uint16_t NextID(Client& c) { return c.NextID(); }
};

namespace {

namespace asio = boost::asio;
using namespace mux::testing;

const net::Destination kTcp80 = net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80));

asio::awaitable<void> Yield(int n = 20) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Echoes every sub-session, as the far core's dispatcher and a plain echo server would.
class Echo final : public i::FlowHandler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    while (true) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) break;
      if (Error e = co_await rw->WriteMultiBuffer(std::move(*mb))) co_return e;
    }
    co_await rw->CloseWrite();
    co_return Error();
  }
};

// The proxy client under the connections: each one is served by the Mux.Cool server.
class ServeCarrier final : public i::FlowHandler {
 public:
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) override {
    ++started;
    last_dst = dst;
    Error err = co_await Serve(ctx, rw, std::make_shared<Echo>());
    ++ended;
    ended_signal.Signal();
    co_return err;
  }
  int started = 0;
  int ended = 0;
  net::Destination last_dst;
  semaphore::Instance ended_signal{0};
};

// The proxy client under the connections, played by the test: it hands out each connection's
// stream and ends the connection when told to.
class ScriptCarrier final : public i::FlowHandler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    auto conn = std::make_shared<Conn>();
    conn->rw = rw;
    conn->reader = std::make_shared<buf::BufferedReader>(rw);
    conns.push_back(conn);
    opened.Signal();
    co_await conn->fail.Wait();
    co_return conn->err;
  }
  struct Conn {
    i::StreamPtr rw;
    std::shared_ptr<buf::BufferedReader> reader;
    done::Instance fail;
    Error err;
  };
  std::vector<std::shared_ptr<Conn>> conns;
  semaphore::Instance opened{0};
};

// One flow handed to the manager; the test plays its application end.
struct Flow {
  std::shared_ptr<pipe::Link> app;
  std::shared_ptr<buf::BufferedReader> reader;
  context::CancelFunc cancel;
  std::optional<Error> result;
  semaphore::Instance returned{0};
};

std::shared_ptr<Flow> Open(const std::shared_ptr<ClientManager>& m, const task::Executor& ex,
                           std::string first = "", net::Destination dst = kTcp80) {
  auto f = std::make_shared<Flow>();
  auto [app, flow] = pipe::NewLinks(1 << 20, false);
  f->app = app;
  f->reader = std::make_shared<buf::BufferedReader>(app);
  auto [ctx, cancel] = context::WithCancel(Context());
  f->cancel = cancel;
  auto run = [m, f, flow = flow, ctx = ctx, dst, first]() -> asio::awaitable<void> {
    // Queued before the flow starts: it is there for the New frame.
    if (!first.empty()) co_await f->app->WriteMultiBuffer(testutil::FromText(first));
    Error e = co_await m->HandleReaderWriter(ctx, dst, flow);
    f->result = e;
    f->returned.Signal();
  };
  task::Spawn(ex, std::move(run));
  return f;
}

// Ends the flow's request side and reads the response to its end.
asio::awaitable<std::string> Finish(std::shared_ptr<Flow> f) {
  co_await f->app->CloseWrite();
  std::string got;
  while (true) {
    auto mb = co_await f->reader->ReadMultiBuffer();
    if (!mb) break;
    got += testutil::Text(*mb);
  }
  co_await f->returned.Wait();
  co_return got;
}

std::string ResultText(const std::shared_ptr<Flow>& f) {
  if (!f->result) return "running";
  return *f->result ? f->result->Message() : "ok";
}

class ClientTest : public testutil::LeakCheck {};

TEST_F(ClientTest, LimitsOfOneAndSixteen) {
  auto carrier = std::make_shared<ServeCarrier>();
  auto m = std::make_shared<ClientManager>(ClientStrategy{1, 16}, carrier);
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // One after the other, sixteen flows share one connection.
    for (int i = 0; i < 16; ++i) {
      auto f = Open(m, ex, "x" + std::to_string(i));
      EXPECT_EQ(co_await Finish(f), "x" + std::to_string(i));
      EXPECT_EQ(ResultText(f), "ok");
    }
    EXPECT_EQ(carrier->started, 1);
    EXPECT_EQ(carrier->last_dst, MuxCoolDestination());
    // Worn out: it was closed as its last sub-session ended.
    co_await carrier->ended_signal.Wait();
    EXPECT_EQ(carrier->ended, 1);
    EXPECT_TRUE(m->Clients().empty());
    // A second flow while the first is open takes a second connection.
    auto a = Open(m, ex, "a");
    auto b = Open(m, ex, "b");
    co_await Yield();
    EXPECT_EQ(m->Clients().size(), 2u);
    EXPECT_EQ(carrier->started, 3);
    EXPECT_EQ(co_await Finish(a), "a");
    EXPECT_EQ(co_await Finish(b), "b");
    EXPECT_EQ(ResultText(a), "ok");
    EXPECT_EQ(ResultText(b), "ok");
    for (auto& c : m->Clients()) c->Close();
    co_await carrier->ended_signal.Wait();
    co_await carrier->ended_signal.Wait();
  };
  testutil::RunCo(run);
}

TEST_F(ClientTest, PlacementMovesThePickToTheEnd) {
  auto carrier = std::make_shared<ServeCarrier>();
  auto m = std::make_shared<ClientManager>(ClientStrategy{2, 0}, carrier);
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto f1 = Open(m, ex, "1");
    co_await Yield();
    auto f2 = Open(m, ex, "2");
    co_await Yield();
    auto f3 = Open(m, ex, "3");
    co_await Yield();
    auto f4 = Open(m, ex, "4");
    co_await Yield();
    auto list = m->Clients();
    EXPECT_EQ(list.size(), 2u);
    auto a = list[0], b = list[1];
    co_await Finish(f1);
    // [A with 1 open, B with 2 open]: the new flow goes on A, which moves to the end.
    auto f5 = Open(m, ex, "5");
    co_await Yield();
    list = m->Clients();
    EXPECT_EQ(list, (std::vector<std::shared_ptr<Client>>{b, a}));
    EXPECT_EQ(a->Count(), 3u);
    EXPECT_EQ(b->Count(), 2u);
    for (auto& f : {f2, f3, f4, f5}) co_await Finish(f);
    for (auto& c : m->Clients()) c->Close();
    co_await carrier->ended_signal.Wait();
    co_await carrier->ended_signal.Wait();
  };
  testutil::RunCo(run);
}

TEST_F(ClientTest, IdleConnectionIsClosedByTheCleanup) {
  clock::ManualTime time;
  auto carrier = std::make_shared<ServeCarrier>();
  auto m = std::make_shared<ClientManager>(ClientStrategy{0, 0}, carrier);
  struct Step {
    clock::Duration advance;
    size_t want_clients;
  };
  const std::vector<Step> steps = {
      {std::chrono::seconds(0), 1},
      {std::chrono::seconds(5), 1},  // not more than 5 s yet
      {std::chrono::milliseconds(1), 0},
  };
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto f = Open(m, ex, "a");
    EXPECT_EQ(co_await Finish(f), "a");
    for (const auto& s : steps) {
      clock::Advance(s.advance);
      m->Cleanup();
      EXPECT_EQ(m->Clients().size(), s.want_clients) << s.advance.count();
    }
    co_await carrier->ended_signal.Wait();
    EXPECT_EQ(carrier->ended, 1);
  };
  testutil::RunCo(run);
}

// The proxy client under the connections, holding each one until its context ends.
class HoldCarrier final : public i::FlowHandler {
 public:
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination, i::StreamPtr) override {
    ++started;
    Error e = co_await ctx.Wait();
    ++ended;
    co_return e;
  }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

// A connection outlives the flow that opened it, not the instance: closing the instance (its
// tracker) ends the connection's own flow and waits for it, as for every session it let in, so that
// nothing of it is left when the loops stop.
TEST_F(ClientTest, ClosingTheInstanceEndsItsConnections) {
  auto tracker = conntrack::Tracker::New();
  auto carrier = std::make_shared<HoldCarrier>();
  auto m = std::make_shared<ClientManager>(ClientStrategy{0, 0}, carrier);
  testutil::IoThread io;
  auto [app, flow] = pipe::NewLinks(1 << 20, false);
  auto [ctx, cancel] = context::WithCancel(tracker->Base());
  auto run = [m, flow = flow, ctx = ctx]() -> asio::awaitable<void> {
    (void)co_await m->HandleReaderWriter(ctx, kTcp80, flow);
  };
  task::Spawn(io.Executor(), std::move(run));
  ASSERT_TRUE(testutil::Eventually([&] { return carrier->started.load() == 1; }));
  EXPECT_TRUE(tracker->CloseAll(std::chrono::seconds(10)));
  EXPECT_EQ(carrier->ended.load(), 1);
  cancel(Error());
  app->Interrupt();
  io.Join();
}

TEST_F(ClientTest, IdentifiersNeverWrap) {
  struct Case {
    std::string name;
    ClientStrategy strategy;
    uint32_t count;
    bool closing, full;
  };
  const std::vector<Case> cases = {
      {"no limits, below the identifier space", {0, 0}, 65534, false, false},
      {"no limits, identifier space used up", {0, 0}, 65535, true, true},
      {"limit above the identifier space", {0, 100000}, 65535, true, true},
      {"limit reached", {0, 16}, 16, true, true},
      {"limit not reached", {0, 16}, 15, false, false},
  };
  auto [near, far] = pipe::NewLinks(1024, false);
  for (const auto& c : cases) {
    auto run = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [n, f] = pipe::NewLinks(1024, false);
      auto cl = Client::New(ex, Context(), n, c.strategy, log::Default());
      ClientTestPeer::SetCount(*cl, c.count);
      EXPECT_EQ(cl->IsClosing(), c.closing) << c.name;
      EXPECT_EQ(cl->IsFull(), c.full) << c.name;
      cl->Close();
    };
    testutil::RunCo(run);
  }
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cl = Client::New(ex, Context(), near, {0, 0}, log::Default());
    ClientTestPeer::SetCount(*cl, 65534);
    EXPECT_EQ(ClientTestPeer::NextID(*cl), 65535);
    EXPECT_TRUE(cl->IsClosing());
    cl->Close();
  };
  testutil::RunCo(run);
}

TEST_F(ClientTest, FramesAgainstAScriptedServer) {
  struct Case {
    std::string name;
    std::string first;                     // data there before the flow starts
    net::Destination dst;                  // of the flow
    std::vector<std::string> in;           // frames the server sends after the New frame
    bool app_reads;                        // the application reads the response to its end
    bool app_closes;                       // then ends its request side
    bool cancel;                           // the flow's context is cancelled
    bool fail_connection;                  // the proxy connection fails
    std::vector<std::string> want_frames;  // after the New frame
    std::string want_new;
    std::string want_response;
    std::string want_result;
  };
  const net::Destination no_network{net::ParseAddress("10.0.0.1"), net::Port(80)};
  const std::vector<Case> cases = {
      {"end without error closes the response side; success once the request ends",
       "req",
       kTcp80,
       {KeepFrame(1, "resp"), EndFrame(1, false)},
       true,
       true,
       false,
       false,
       {"end 1"},
       "new 1 tcp:10.0.0.1:80 req",
       "resp",
       "ok"},
      {"end with error from the server",
       "req",
       kTcp80,
       {EndFrame(1, true)},
       false,
       false,
       false,
       false,
       {},
       "new 1 tcp:10.0.0.1:80 req",
       "",
       "session ended by peer"},
      {"keep for an unknown id is answered with end and the error option",
       "req",
       kTcp80,
       {KeepFrame(7, "zz"), EndFrame(1, false)},
       true,
       true,
       false,
       false,
       {"end 7 error", "end 1"},
       "new 1 tcp:10.0.0.1:80 req",
       "",
       "ok"},
      {"the flow's context ends: end with error goes out",
       "req",
       kTcp80,
       {},
       false,
       false,
       true,
       false,
       {"end 1 error"},
       "new 1 tcp:10.0.0.1:80 req",
       "",
       "context canceled"},
      {"the proxy connection fails",
       "req",
       kTcp80,
       {},
       false,
       false,
       false,
       true,
       {},
       "new 1 tcp:10.0.0.1:80 req",
       "",
       "session error"},
      {"a destination without network is refused",
       "req",
       no_network,
       {},
       false,
       false,
       false,
       false,
       {},
       "",
       "",
       "invalid target"},
  };
  for (const auto& c : cases) {
    auto carrier = std::make_shared<ScriptCarrier>();
    auto m = std::make_shared<ClientManager>(ClientStrategy{0, 0}, carrier);
    std::vector<std::string> frames;
    std::string new_frame, response;
    std::shared_ptr<Flow> f;
    auto run = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      f = Open(m, ex, c.first, c.dst);
      co_await carrier->opened.Wait();
      auto conn = carrier->conns[0];
      if (!c.want_new.empty()) {
        auto nf = co_await ReadFrame(*conn->reader);
        new_frame = nf ? *nf : nf.error().Message();
      }
      for (const auto& in : c.in) {
        co_await conn->rw->WriteMultiBuffer(testutil::FromText(in));
      }
      if (c.app_reads) {
        while (true) {
          auto mb = co_await f->reader->ReadMultiBuffer();
          if (!mb) break;
          response += testutil::Text(*mb);
        }
      }
      if (c.app_closes) co_await f->app->CloseWrite();
      if (c.cancel) f->cancel();
      if (c.fail_connection) {
        conn->err = errors::New("proxy failed");
        conn->fail.Close();
      }
      co_await f->returned.Wait();
      for (size_t i = 0; i < c.want_frames.size(); ++i) {
        auto fr = co_await ReadFrame(*conn->reader);
        frames.push_back(fr ? *fr : fr.error().Message());
      }
      // The connection is dropped; the carrier's flow ends with it.
      for (auto& cl : m->Clients()) cl->Close();
      conn->fail.Close();
      co_await Yield();
    };
    testutil::RunCo(run);
    EXPECT_EQ(new_frame, c.want_new) << c.name;
    EXPECT_EQ(frames, c.want_frames) << c.name;
    EXPECT_EQ(response, c.want_response) << c.name;
    EXPECT_EQ(ResultText(f), c.want_result) << c.name;
  }
}

TEST_F(ClientTest, FirstPayloadWaitsAHundredMilliseconds) {
  clock::ManualTime time;
  auto carrier = std::make_shared<ScriptCarrier>();
  auto m = std::make_shared<ClientManager>(ClientStrategy{0, 0}, carrier);
  std::vector<std::string> frames;
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto f = Open(m, ex);
    co_await carrier->opened.Wait();
    co_await Yield();
    clock::Advance(std::chrono::milliseconds(99));
    co_await Yield();
    // Still waiting for the first data.
    EXPECT_EQ(carrier->conns[0]->reader->BufferedBytes(), 0);
    clock::Advance(std::chrono::milliseconds(1));
    co_await Yield();
    auto conn = carrier->conns[0];
    auto nf = co_await ReadFrame(*conn->reader);
    frames.push_back(nf ? *nf : nf.error().Message());
    co_await f->app->WriteMultiBuffer(testutil::FromText("late"));
    auto kf = co_await ReadFrame(*conn->reader);
    frames.push_back(kf ? *kf : kf.error().Message());
    co_await f->app->CloseWrite();
    auto ef = co_await ReadFrame(*conn->reader);
    frames.push_back(ef ? *ef : ef.error().Message());
    co_await conn->rw->WriteMultiBuffer(testutil::FromText(EndFrame(1, false)));
    co_await f->returned.Wait();
    EXPECT_EQ(ResultText(f), "ok");
    for (auto& cl : m->Clients()) cl->Close();
    conn->fail.Close();
    co_await Yield();
  };
  testutil::RunCo(run);
  EXPECT_EQ(frames, (std::vector<std::string>{"new 1 tcp:10.0.0.1:80", "keep 1 late", "end 1"}));
}

TEST_F(ClientTest, ConnectionLossFailsItsSessionsAndTheNextFlowOpensANewOne) {
  auto carrier = std::make_shared<ScriptCarrier>();
  auto m = std::make_shared<ClientManager>(ClientStrategy{0, 0}, carrier);
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = Open(m, ex, "a");
    auto b = Open(m, ex, "b");
    co_await carrier->opened.Wait();
    co_await Yield();
    EXPECT_EQ(carrier->conns.size(), 1u);
    carrier->conns[0]->err = errors::New("proxy failed");
    carrier->conns[0]->fail.Close();
    co_await a->returned.Wait();
    co_await b->returned.Wait();
    EXPECT_EQ(ResultText(a), "session error");
    EXPECT_EQ(ResultText(b), "session error");
    EXPECT_TRUE(m->Clients().empty());
    auto c = Open(m, ex, "c");
    co_await carrier->opened.Wait();
    EXPECT_EQ(carrier->conns.size(), 2u);
    c->cancel();
    co_await c->returned.Wait();
    for (auto& cl : m->Clients()) cl->Close();
    carrier->conns[1]->fail.Close();
    co_await Yield();
  };
  testutil::RunCo(run);
}

}  // namespace
}  // namespace quarl::mux
