/*
 * Drives the Mux.Cool server over an in-memory link pair: the test writes client frames at one
 * end, Serve reads them at the other, and what comes back is compared as decoded frames or raw
 * bytes. Two fake flow handlers stand in for the dispatcher, one echoing its input and one waiting
 * without touching its link, and both keep records that are checked after the coroutine run ends.
 * Order matters throughout: answers that depend on a running flow are read before the client
 * closes its side, because the server refuses new writes once its frame loop ends.
 */
#include "proxy/mux/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/test_util.h"
#include "common/mux/frame.h"
#include "common/pipe/link.h"
#include "common/semaphore/semaphore.h"
#include "common/task/task.h"
#include "proxy/mux/mux_test_util.h"

namespace quarl::mux {
namespace {

namespace asio = boost::asio;
using namespace mux::testing;

// What the dispatcher would do with each sub-session here: echo what it reads, one write per
// read, and end when its request stream ends.
class EchoDispatcher final : public i::FlowHandler {
 public:
  // One entry per HandleFlow call, in the order the calls began rather than the order they ended.
  struct Flow {
    net::Destination dst;
    std::string got;
    std::string end;  // "ok" or the error that ended it
  };

  asio::awaitable<Error> HandleFlow(Context, net::Destination dst, i::StreamPtr rw) override {
    // An index, not a reference: another sub-session may push into `flows` while this coroutine is
    // suspended, and the vector may then move its elements.
    const size_t idx = flows.size();
    flows.push_back({dst, "", ""});
    Error result;
    while (true) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) {
        // End of stream leaves `result` empty, which is recorded as "ok"; an interrupted link
        // brings its own error, and that text is what the cases compare.
        if (!errors::Is(mb.error(), errors::Eof())) result = mb.error();
        break;
      }
      // The text is taken before the buffer is moved into the write below.
      flows[idx].got += testutil::Text(*mb);
      if (Error e = co_await rw->WriteMultiBuffer(std::move(*mb))) {
        result = e;
        break;
      }
    }
    // Set before the signal, so whoever wakes on `finished` finds the entry complete.
    flows[idx].end = result ? result.Message() : "ok";
    finished.Signal();
    co_return result;
  }

  std::vector<Flow> flows;
  semaphore::Instance finished{0};
};

class ServerTest : public testutil::LeakCheck {};

const net::Destination kTcp80 = net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80));
const net::Destination kTcp443 = net::TCPDestination(net::ParseAddress("10.0.0.3"), net::Port(443));
const net::Destination kUdp53 = net::UDPDestination(net::ParseAddress("10.0.0.2"), net::Port(53));

TEST_F(ServerTest, Frames) {
  // Input is written in full first; `wait_frames` and `wait_flows` then say how much must happen
  // before the client closes. Set too low, an echo still under way would be refused when the loop
  // ends and its frame would be missing.
  struct Case {
    std::string name;
    std::vector<std::string> input;  // one write each
    int wait_frames = 0;             // answers that come before the stream ends
    int wait_flows = 0;              // dispatched flows that end before the stream ends
    std::vector<std::string> want_out;
    std::vector<std::string> want_flows;  // "dst got end"
    std::string want_err;
    size_t max_sessions = kDefaultMaxStreamSessions;
  };
  // In the cap case, sub-sessions 1 and 2 fill the limit of 2, so the New for 3 is answered with
  // "end 3 error" and its "c" is dropped, while 1 still echoes "k". In the cut data block, the
  // length announces 9 bytes but 3 arrive: "abc" is already passed on and echoed before the
  // missing rest ends the loop.
  const std::vector<Case> cases = {
      {"new with data is answered in keep frames, then end",
       {NewFrame(1, kTcp80, "abc"), EndFrame(1, false)},
       2,
       1,
       {"keep 1 abc", "end 1"},
       {"10.0.0.1:80 abc ok"},
       ""},
      {"keep-alive data is dropped",
       {KeepAliveFrame("zz"), NewFrame(1, kTcp80, "x"), EndFrame(1, false)},
       2,
       1,
       {"keep 1 x", "end 1"},
       {"10.0.0.1:80 x ok"},
       ""},
      {"udp datagrams come back one frame each",
       {NewFrame(2, kUdp53, "q1"), KeepFrame(2, "q2")},
       2,
       0,
       {"keep 2 q1", "keep 2 q2"},
       {"10.0.0.2:53 q1q2 io: read/write on closed pipe"},
       ""},
      {"keep for an unknown id gets end with error, the loop goes on",
       {KeepFrame(9, "zz"), NewFrame(1, kTcp80, "x"), EndFrame(1, false)},
       3,
       1,
       {"end 9 error", "keep 1 x", "end 1"},
       {"10.0.0.1:80 x ok"},
       ""},
      {"end with error from the client ends the flow, nothing goes back",
       {NewFrame(1, kTcp80, ""), EndFrame(1, true)},
       0,
       1,
       {},
       {"10.0.0.1:80  session ended by peer"},
       ""},
      {"a new frame for an open id ends the old sub-session first",
       {NewFrame(1, kTcp80, ""), NewFrame(1, kTcp443, "b"), EndFrame(1, false)},
       3,
       2,
       {"end 1 error", "keep 1 b", "end 1"},
       {"10.0.0.1:80  session id reused", "10.0.0.3:443 b ok"},
       ""},
      {"a new frame past the cap gets end with error",
       {NewFrame(1, kTcp80, ""), NewFrame(2, kTcp80, ""), NewFrame(3, kTcp443, "c"),
        KeepFrame(1, "k")},
       2,
       0,
       {"end 3 error", "keep 1 k"},
       {"10.0.0.1:80 k io: read/write on closed pipe",
        "10.0.0.1:80  io: read/write on closed pipe"},
       "",
       2},
      {"the end of the stream ends the loop without error",
       {NewFrame(1, kTcp80, "")},
       0,
       0,
       {},
       {"10.0.0.1:80  io: read/write on closed pipe"},
       ""},
      {"an unknown status ends the loop",
       {NewFrame(1, kTcp80, ""), testutil::TextOfHex("00 04 00 01 05 00")},
       0,
       0,
       {},
       {"10.0.0.1:80  io: read/write on closed pipe"},
       "unknown status: 101"},
      {"a cut frame ends the loop",
       {NewFrame(1, kTcp80, ""), testutil::TextOfHex("00 04 00")},
       0,
       0,
       {},
       {"10.0.0.1:80  io: read/write on closed pipe"},
       "failed to read metadata\nunexpected EOF"},
      {"a cut data block ends the loop",
       {NewFrame(1, kTcp80, ""), testutil::TextOfHex("00 04 00 01 02 01 00 09") + "abc"},
       1,
       0,
       {"keep 1 abc"},
       {"10.0.0.1:80 abc io: read/write on closed pipe"},
       "failed to read metadata\nunexpected EOF"},
      {"a bad metadata length ends the loop",
       {testutil::TextOfHex("02 01 00 01 02 00")},
       0,
       0,
       {},
       {},
       "failed to read metadata\ninvalid metalen 513"},
  };
  for (const auto& c : cases) {
    auto dispatcher = std::make_shared<EchoDispatcher>();
    std::vector<std::string> out;
    std::string serve_err;
    auto run = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, server] = pipe::NewLinks(1 << 20, false);
      auto served = std::make_shared<semaphore::Instance>(0);
      ServerOptions options;
      options.max_sessions = c.max_sessions;
      // The task holds its own copies of `server` and `served`; the rest is captured by reference,
      // which holds because `run` waits for `served` before it finishes.
      auto serve = [&, server = server, served]() -> asio::awaitable<void> {
        Error e = co_await Serve(Context(), server, dispatcher, options);
        serve_err = e ? e.Message() : "";
        served->Signal();
      };
      task::Spawn(ex, std::move(serve));
      for (const auto& f : c.input) {
        EXPECT_FALSE(co_await client->WriteMultiBuffer(testutil::FromText(f))) << c.name;
      }
      auto reader = std::make_shared<buf::BufferedReader>(client);
      for (int i = 0; i < c.wait_frames; ++i) {
        auto f = co_await ReadFrame(*reader);
        // A failed read stops the wait early, and the comparison with `want_out` then reports the
        // missing frame.
        if (!f) break;
        out.push_back(*f);
      }
      for (int i = 0; i < c.wait_flows; ++i) co_await dispatcher->finished.Wait();
      co_await client->CloseWrite();
      co_await served->Wait();
      // The inbound closes the connection once the server has returned.
      server->Close();
      // Collects frames that were written but not yet read; closing the server's end is what lets
      // this loop finish.
      while (true) {
        auto f = co_await ReadFrame(*reader);
        if (!f) break;
        out.push_back(*f);
      }
      // The first `wait_flows` signals were consumed above, so this waits for the remaining flows
      // only, those cut off when the server interrupted their links.
      for (size_t i = c.wait_flows; i < dispatcher->flows.size(); ++i) {
        co_await dispatcher->finished.Wait();
      }
    };
    testutil::RunCo(run);
    EXPECT_EQ(serve_err, c.want_err) << c.name;
    EXPECT_EQ(out, c.want_out) << c.name;
    std::vector<std::string> flows;
    for (const auto& f : dispatcher->flows) {
      flows.push_back(f.dst.NetAddr() + " " + f.got + " " + f.end);
    }
    EXPECT_EQ(flows, c.want_flows) << c.name;
  }
}

// A dispatcher whose flows wait without reading their link, as one dialling a silent server does:
// they end when their context ends, or (`honour_ctx` off) only when the test lets them.
class StuckDispatcher final : public i::FlowHandler {
 public:
  explicit StuckDispatcher(bool honour_ctx) : honour_ctx_(honour_ctx) {}
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination, i::StreamPtr) override {
    // Counted on entry, so a New frame that is refused never shows up here.
    ++started;
    if (honour_ctx_) {
      co_await ctx.Wait();
    } else {
      co_await release.Wait();
    }
    ++ended;
    co_return ctx.Err();
  }
  int started = 0;
  int ended = 0;
  semaphore::Instance release{0};

 private:
  const bool honour_ctx_;
};

// "New, End with error" pairs: each ends its dispatched flow, and the cap counts the flows still
// running, so such pairs cannot start flows without bound.
TEST_F(ServerTest, SubSessionsEndedByTheClientStopTheirFlowsAndCountTillThen) {
  // Second case: pairs 1 and 2 start flows that ignore cancellation, so two are still running when
  // New 3 arrives. 2 >= 2 refuses it with "end 3 error", and the End that follows finds no
  // sub-session and gets no answer. In the first case nothing goes back, since the client's own
  // error End suppresses the server's.
  struct Case {
    std::string name;
    bool honour_ctx;
    size_t max_sessions;
    int pairs;
    int want_started;
    int want_ended_before_release;
    std::vector<std::string> want_out;
  } cases[] = {
      {"flows that honour their context end with their sub-session", true, 1024, 50, 50, 50, {}},
      {"flows that do not count against the cap until they return",
       false,
       2,
       3,
       2,
       0,
       {"end 3 error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dispatcher = std::make_shared<StuckDispatcher>(c.honour_ctx);
    std::vector<std::string> out;
    int ended_before_release = 0;
    auto run = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, server] = pipe::NewLinks(1 << 20, false);
      auto served = std::make_shared<semaphore::Instance>(0);
      ServerOptions options;
      options.max_sessions = c.max_sessions;
      auto serve = [&, server = server, served]() -> asio::awaitable<void> {
        co_await Serve(Context(), server, dispatcher, options);
        served->Signal();
      };
      task::Spawn(ex, std::move(serve));
      for (int i = 1; i <= c.pairs; ++i) {
        const std::string frames = NewFrame(uint16_t(i), kTcp80, "") + EndFrame(uint16_t(i), true);
        EXPECT_FALSE(co_await client->WriteMultiBuffer(testutil::FromText(frames)));
      }
      // No answers need awaiting first: the frame loop itself writes a refusal before it reads on,
      // so "end 3 error" precedes the end of the stream.
      co_await client->CloseWrite();
      co_await served->Wait();
      server->Close();
      auto reader = std::make_shared<buf::BufferedReader>(client);
      while (true) {
        auto f = co_await ReadFrame(*reader);
        if (!f) break;
        out.push_back(*f);
      }
      // Taken before the release below, which would otherwise let the stuck flows into the count.
      ended_before_release = dispatcher->ended;
      // One signal per started flow; flows that ended with their context simply leave theirs
      // unused.
      for (int i = 0; i < dispatcher->started; ++i) dispatcher->release.Signal();
    };
    testutil::RunCo(run);
    EXPECT_EQ(dispatcher->started, c.want_started);
    EXPECT_EQ(ended_before_release, c.want_ended_before_release);
    // Checked after the run, because released flows may resume only once `run` has given its last
    // signal.
    EXPECT_EQ(dispatcher->ended, dispatcher->started);
    EXPECT_EQ(out, c.want_out);
  }
}

TEST_F(ServerTest, UnknownKeepAnswerOnTheWire) {
  std::string raw;
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = pipe::NewLinks(1 << 20, false);
    auto dispatcher = std::make_shared<EchoDispatcher>();
    auto serve = [server = server, dispatcher]() -> asio::awaitable<void> {
      co_await Serve(Context(), server, dispatcher);
      // Closing here ends the raw read loop below.
      server->Close();
    };
    task::Spawn(ex, std::move(serve));
    co_await client->WriteMultiBuffer(testutil::FromText(KeepFrame(9, "zz")));
    co_await client->CloseWrite();
    while (true) {
      auto mb = co_await client->ReadMultiBuffer();
      if (!mb) break;
      raw += testutil::Text(*mb);
    }
  };
  testutil::RunCo(run);
  // Metadata length 4, identifier 9, status 3 (End), option 2 (error), and no data block: the "zz"
  // is discarded, not returned.
  EXPECT_EQ(raw, testutil::TextOfHex("00 04 00 09 03 02"));
}

}  // namespace
}  // namespace quarl::mux
