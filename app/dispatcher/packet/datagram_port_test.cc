// The link of a packet dispatcher on a session loop, routed by the core's dispatcher: an outbound
// that takes datagrams past the stream gets them as they are dispatched, and its replies reach
// the response callback, with the routing, the statistics and the idle watch of the link path.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher/dispatcher.h"
#include "app/dispatcher/hooks/idle_hook.h"
#include "app/dispatcher/packet/packet_dispatcher.h"
#include "common/buf/io.h"
#include "common/task/task.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"
#include "i/timeout.h"

namespace quarl::dispatcher::port_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Text;

net::Destination Dst(uint16_t port) {
  return net::UDPDestination(net::IPAddress(std::array<uint8_t, 4>{10, 0, 0, 1}), port);
}

buf::Buffer Payload(std::string_view s) {
  buf::Buffer b = buf::Buffer::New();
  b.Write(std::as_bytes(std::span(s)));
  return b;
}

std::string TextOf(const buf::Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.Bytes().data()), b.Len());
}

class Timeouts final : public i::TimeoutSetting {
 public:
  clock::Duration DnsIdleTimeout() const override { return 5s; }
  clock::Duration DownLinkOnlyTimeout() const override { return 0s; }
  clock::Duration HandshakeTimeout() const override { return 4s; }
  clock::Duration SshIdleTimeout() const override { return 0s; }
  clock::Duration TcpIdleTimeout() const override { return 0s; }
  clock::Duration UdpIdleTimeout() const override { return 0s; }
  clock::Duration UpLinkOnlyTimeout() const override { return 0s; }
};

// One flow of the attaching outbound: what its sink was given, in order.
struct Attached {
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
};

// Answers each datagram with "re:" and the payload, a round of the loop later as a socket's reply
// would come, telling the layers what passed as an outbound must; payloads that start with "quiet"
// get no answer.
class EchoSink final : public i::DatagramSink, public std::enable_shared_from_this<EchoSink> {
 public:
  EchoSink(i::StreamPtr rw, i::DatagramPortStack stack, asio::any_io_executor ex,
           std::shared_ptr<Attached> record)
      : rw_(std::move(rw)), stack_(stack), ex_(std::move(ex)), record_(std::move(record)) {}

  Error SendDatagram(buf::Buffer b) override {
    const Result<buf::MultiBuffer> read(buf::MultiBuffer(std::move(b)));
    stack_.TellRead(read);
    std::string text = TextOf(*read->begin());
    {
      std::lock_guard lock(record_->mu);
      record_->sent.push_back(text);
    }
    if (text.starts_with("quiet")) return Error();
    asio::post(ex_, [self = shared_from_this(), text] {
      if (!self->attached) return;
      buf::MultiBuffer reply(Payload("re:" + text));
      self->stack_.TellWrite(reply);
      self->stack_.port->Deliver(std::move(reply));
    });
    return Error();
  }

  bool attached = true;  // on the loop only

 private:
  const i::StreamPtr rw_;  // keeps the port and the layers the stack points into
  const i::DatagramPortStack stack_;
  const asio::any_io_executor ex_;
  const std::shared_ptr<Attached> record_;
};

// Echoes through the stream: what an outbound without a socket of its own does.
asio::awaitable<Error> EchoStream(Context ctx, i::StreamPtr rw) {
  for (;;) {
    if (ctx.Done()) co_return ctx.Err();
    auto r = co_await rw->ReadMultiBuffer();
    if (!r) co_return r.error();
    if (Error err = co_await rw->WriteMultiBuffer(std::move(*r))) co_return err;
  }
}

// Attaches to the datagram port of its client side when there is one (after a round of the loop,
// as a dial takes), and echoes through the stream otherwise.
class AttachingOutbound final : public i::Outbound {
 public:
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination, i::StreamPtr rw) override {
    flows++;
    i::DatagramPortStack stack = i::FindDatagramPort(*rw);
    if (!stack.port) {
      stream_flows++;
      co_return co_await EchoStream(std::move(ctx), std::move(rw));
    }
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    auto record = std::make_shared<Attached>();
    auto sink = std::make_shared<EchoSink>(rw, stack, ex, record);
    Result<buf::MultiBuffer> queued = Err(Error());
    if (attach_from) {
      queued = co_await asio::co_spawn(*attach_from, stack.port->Attach(sink), asio::use_awaitable);
    } else {
      queued = co_await stack.port->Attach(sink);
    }
    if (!queued) {
      refused++;
      co_return co_await EchoStream(std::move(ctx), std::move(rw));
    }
    {
      std::lock_guard lock(mu_);
      attached_.push_back(record);
    }
    for (auto& b : *queued) sink->SendDatagram(std::move(b));
    Error err = co_await ctx.Wait();
    sink->attached = false;
    stack.port->Detach();
    active_flows_ended++;
    co_return errors::Wrap("{}:{}", err, ctx.Cause());
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return errors::New("no packet sessions here");
  }
  const std::string& Tag() const override { return tag_; }

  std::vector<std::shared_ptr<Attached>> AttachedFlows() {
    std::lock_guard lock(mu_);
    return attached_;
  }

  // Where it asks to attach, when not on the flow's own loop.
  std::optional<task::Executor> attach_from;
  std::atomic<int> flows{0};
  std::atomic<int> stream_flows{0};
  std::atomic<int> refused{0};
  std::atomic<int> active_flows_ended{0};

 private:
  const std::string tag_ = "direct";
  std::mutex mu_;
  std::vector<std::shared_ptr<Attached>> attached_;
};

class StreamOutbound final : public i::Outbound {
 public:
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination, i::StreamPtr rw) override {
    flows++;
    co_return co_await EchoStream(std::move(ctx), std::move(rw));
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return errors::New("no packet sessions here");
  }
  const std::string& Tag() const override { return tag_; }
  std::atomic<int> flows{0};

 private:
  const std::string tag_ = "relay";
};

// Port 53 to the attaching outbound, every other port to the stream one.
class PortRouter final : public i::Router {
 public:
  PortRouter(i::OutboundPtr attaching, i::OutboundPtr stream)
      : attaching_(std::move(attaching)), stream_(std::move(stream)) {}
  asio::awaitable<Result<i::OutboundPtr>> PickHandler(Context, session::Info& info) override {
    co_return Choose(info);
  }
  asio::awaitable<Pick> PickHandlerWithData(Context, session::Info& info,
                                            i::SessionStream rw) override {
    Pick p;
    p.rw = std::move(rw);
    p.handler = Choose(info);
    co_return p;
  }

 private:
  i::OutboundPtr Choose(const session::Info& info) const {
    return info.target.port == net::Port(53) ? attaching_ : stream_;
  }
  i::OutboundPtr attaching_;
  i::OutboundPtr stream_;
};

// What each session's record held at its end.
class Ends final : public SessionEndHook {
 public:
  struct End {
    uint64_t up;
    uint64_t down;
    Error err;
  };
  void FlowSessionEnd(const Context&, session::Info& info, const Error& err) override {
    std::lock_guard lock(mu_);
    ends_.push_back({info.session_up_counter.load(), info.session_down_counter.load(), err});
  }
  void PacketConnSessionEnd(const Context&, session::Info&, const Error&) override {}
  std::vector<End> Get() {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  std::mutex mu_;
  std::vector<End> ends_;
};

struct Responses {
  std::mutex mu;
  std::vector<std::string> got;
  ResponseCallback Callback() {
    return [this](udp::Packet p) {
      std::lock_guard lock(mu);
      got.push_back(TextOf(p.payload));
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

class DatagramPortTest : public ::testing::Test {
 protected:
  DatagramPortTest() : core_(2) {
    core_.Start();
    routing_->router = std::make_shared<PortRouter>(attaching_, stream_);
    routing_->session_stats = true;
    routing_->AddBeforeHandlerSelectionHook(std::make_shared<hooks::IdleHook>(timeouts_));
    routing_->AddSessionEndHook(ends_);
  }
  ~DatagramPortTest() override { core_.Stop(); }

  std::shared_ptr<PacketDispatcher0> New() {
    auto d = PacketDispatcher0::New(core_.Control(), Context(), routing_, 300s, 16384);
    d->SetResponseCallback(responses_.Callback());
    return d;
  }
  Error Dispatch(const task::Executor& asker, PacketDispatcher0& d, uint16_t port,
                 std::string_view text) {
    return asio::co_spawn(asker, d.DispatchPacket(Dst(port), Payload(text)), asio::use_future)
        .get();
  }
  size_t Attachments() { return attaching_->AttachedFlows().size(); }

  Timeouts timeouts_;
  task::CoreContext core_;
  std::shared_ptr<AttachingOutbound> attaching_ = std::make_shared<AttachingOutbound>();
  std::shared_ptr<StreamOutbound> stream_ = std::make_shared<StreamOutbound>();
  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
  std::shared_ptr<Dispatcher> routing_ = std::make_shared<Dispatcher>();
  Responses responses_;
};

TEST_F(DatagramPortTest, TheRoutedOutboundTakesDatagramsPastThePipesWhenItCan) {
  struct Case {
    const char* name;
    bool on_session_loop;
    bool attach_from_elsewhere;
    uint16_t port;
    bool want_attached;
    std::vector<std::string> want_replies;
    uint64_t want_down;  // bytes written to the client, as the session's statistics count them
  };
  const Case cases[] = {
      {"routed to the outbound with a socket of its own",
       true,
       false,
       53,
       true,
       {"re:a", "re:bb"},
       9},
      {"routed to an outbound without one", true, false, 54, false, {"a", "bb"}, 3},
      // An asker on no session loop shares its link with askers on other threads.
      {"asked from outside the session loops", false, false, 53, false, {"a", "bb"}, 3},
      // The askers write on the link's loop only: an attachment from another thread is refused.
      {"attached from another thread", true, true, 53, false, {"a", "bb"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t attached_before = Attachments();
    const size_t ends_before = ends_->Get().size();
    const int stream_before = attaching_->stream_flows + stream_->flows;
    responses_.got.clear();
    const int refused_before = attaching_->refused;
    if (c.attach_from_elsewhere) {
      attaching_->attach_from = core_.Worker(1);
    } else {
      attaching_->attach_from.reset();
    }
    auto d = New();
    const task::Executor asker = c.on_session_loop ? core_.Worker(0) : core_.Control();
    // The first datagram waits in the link until the outbound is ready for it.
    ASSERT_FALSE(Dispatch(asker, *d, c.port, "a"));
    ASSERT_TRUE(Eventually([&] { return responses_.Got().size() == 1; }));
    ASSERT_FALSE(Dispatch(asker, *d, c.port, "bb"));
    ASSERT_TRUE(Eventually([&] { return responses_.Got().size() == 2; }));
    EXPECT_EQ(responses_.Got(), c.want_replies);
    EXPECT_EQ(d->LinkCount(Dst(c.port)), 1u);
    if (c.want_attached) {
      ASSERT_EQ(Attachments(), attached_before + 1);
      EXPECT_EQ(attaching_->AttachedFlows().back()->Sent(), (std::vector<std::string>{"a", "bb"}));
      EXPECT_EQ(attaching_->stream_flows + stream_->flows, stream_before);
    } else {
      EXPECT_EQ(Attachments(), attached_before);
      EXPECT_EQ(attaching_->stream_flows + stream_->flows + attaching_->refused - refused_before,
                stream_before + 1);
      EXPECT_EQ(attaching_->refused - refused_before, c.attach_from_elsewhere ? 1 : 0);
    }
    // Closing the dispatcher ends the flow, which ends the session with its counts.
    d->Close();
    ASSERT_TRUE(Eventually([&] { return ends_->Get().size() == ends_before + 1; }));
    auto end = ends_->Get().back();
    EXPECT_EQ(end.up, 3u);
    EXPECT_EQ(end.down, c.want_down);
    if (c.want_attached) {
      EXPECT_EQ(end.err.Message(), "context canceled:context canceled");
    }
  }
  EXPECT_EQ(attaching_->active_flows_ended, 1);
}

TEST_F(DatagramPortTest, AnAttachedLinkLivesWhileTheClientSendsAndEndsAtItsIdleTimeOut) {
  clock::ManualTime mt;
  auto d = New();
  const task::Executor w0 = core_.Worker(0);
  ASSERT_FALSE(Dispatch(w0, *d, 53, "a"));
  ASSERT_TRUE(Eventually([&] { return responses_.Got().size() == 1; }));
  ASSERT_EQ(Attachments(), 1u);
  // The policy gives DNS sessions 5 s: a datagram every second keeps the session for three of
  // them. The datagrams reach the watch only as told by the outbound, past the stream.
  for (int i = 0; i < 15; i++) {
    mt.Advance(1s);
    ASSERT_FALSE(Dispatch(w0, *d, 53, "k" + std::to_string(i)));
  }
  EXPECT_TRUE(ends_->Get().empty());
  EXPECT_EQ(attaching_->AttachedFlows().size(), 1u);  // each answered: one link throughout
  EXPECT_EQ(attaching_->AttachedFlows()[0]->Sent().size(), 16u);
  // Then silence ends it.
  mt.Advance(5s);
  mt.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return ends_->Get().size() == 1; }));
  EXPECT_NE(ends_->Get()[0].err.Message().find("Idle"), std::string::npos)
      << ends_->Get()[0].err.Message();
  EXPECT_EQ(attaching_->active_flows_ended, 1);
  // The flow is over: the link left the table, and the next datagram opens a fresh one.
  ASSERT_TRUE(Eventually([&] { return d->LinkCount(Dst(53)) == 0; }));
  ASSERT_FALSE(Dispatch(w0, *d, 53, "c"));
  ASSERT_TRUE(Eventually([&] { return Attachments() == 2; }));
  ASSERT_TRUE(Eventually([&] { return responses_.Got().size() == 17; }));
  EXPECT_EQ(responses_.Got().back(), "re:c");
  d->Close();
}

TEST_F(DatagramPortTest, ALinkWhoseOutboundAnswersNothingForFourSecondsGetsAFreshOne) {
  clock::ManualTime mt;
  auto d = New();
  const task::Executor w0 = core_.Worker(0);
  ASSERT_FALSE(Dispatch(w0, *d, 53, "quiet1"));
  ASSERT_TRUE(Eventually([&] { return Attachments() == 1; }));
  mt.Advance(4s);
  // No answer for 4 s: a second link opens, and the datagram goes out on both.
  ASSERT_FALSE(Dispatch(w0, *d, 53, "quiet2"));
  ASSERT_TRUE(Eventually([&] { return Attachments() == 2; }));
  EXPECT_EQ(d->LinkCount(Dst(53)), 2u);
  auto flows = attaching_->AttachedFlows();
  ASSERT_TRUE(Eventually([&] { return flows[1]->Sent().size() == 1; }));
  EXPECT_EQ(flows[0]->Sent(), (std::vector<std::string>{"quiet1", "quiet2"}));
  EXPECT_EQ(flows[1]->Sent(), (std::vector<std::string>{"quiet2"}));
  // The fresh link counts as answering: the next datagram goes on it alone, and its answer comes.
  ASSERT_FALSE(Dispatch(w0, *d, 53, "x"));
  ASSERT_TRUE(Eventually([&] { return responses_.Got().size() == 1; }));
  EXPECT_EQ(responses_.Got()[0], "re:x");
  EXPECT_EQ(flows[0]->Sent().size(), 2u);
  EXPECT_EQ(flows[1]->Sent(), (std::vector<std::string>{"quiet2", "x"}));
  d->Close();
  ASSERT_TRUE(Eventually([&] { return attaching_->active_flows_ended == 2; }));
}

}  // namespace
}  // namespace quarl::dispatcher::port_test
