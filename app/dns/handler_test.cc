#include "app/dns/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dns/dns_test_doubles.h"
#include "app/dns/fakedns.h"
#include "app/dns/hijack.h"
#include "common/buf/multi_buffer.h"
#include "common/done/done.h"
#include "common/pipe/link.h"
#include "common/session/session.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::dns {
namespace {

using testing::ARecord;
using testing::Decode;
using testing::Encode;
using testing::Query;

// Answers with one A record (10.0.0.<id>) after the gate opens for names starting with "slow";
// records the asker and the stream flag of each query.
class MetaStub final : public DnsMetaServer {
 public:
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context, DnsMsgMeta meta,
                                                              bool tcp) override {
    {
      std::lock_guard l(mu);
      srcs.push_back(meta.src);
      tcps.push_back(tcp);
    }
    const auto& q = meta.msg.questions.front();
    if (q.name.rfind("slow", 0) == 0) co_await gate.Wait();
    if (q.name.rfind("fail", 0) == 0) co_return Err(errors::New("no"));
    dnsmsg::Message r = EmptyReply(meta.msg);
    r.answers.push_back(ARecord(q.name, {10, 0, 0, static_cast<uint8_t>(meta.msg.header.id)}));
    co_return r;
  }
  std::mutex mu;
  std::vector<std::optional<net::Destination>> srcs;
  std::vector<bool> tcps;
  done::Instance gate;
};

buf::Buffer Framed(const dnsmsg::Message& m) {
  buf::Buffer msg = Encode(m);
  buf::Buffer b = buf::Buffer::New();
  auto l = b.Extend(2);
  l[0] = std::byte(msg.Len() >> 8);
  l[1] = std::byte(msg.Len() & 0xff);
  b.Write(msg.Bytes());
  return b;
}

buf::Buffer LengthOnly(int n) {
  buf::Buffer b = buf::Buffer::New();
  auto l = b.Extend(2);
  l[0] = std::byte(n >> 8);
  l[1] = std::byte(n & 0xff);
  return b;
}

class DnsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [client, server] = pipe::NewLinks(1 << 20, false);
    client_ = client;
    server_ = server;
    pending_.clear();
  }
  // Starts the handler on the server end; `src` goes into the context as the inbound's source.
  std::future<Error> Serve(net::Network net, std::optional<net::Destination> src = std::nullopt) {
    Context ctx;
    if (src) ctx = session::ContextWithSource(ctx, *src);
    net::Destination dst{net::Address::IPv4({10, 0, 0, 1}), 53, net};
    return testutil::Start(io_.NewStrand(), handler_.HandleFlow(ctx, dst, server_));
  }
  void Send(buf::Buffer b) {
    ASSERT_FALSE(io_.Run(client_->WriteMultiBuffer(buf::MultiBuffer(std::move(b)))));
  }
  // The next reply written to the client, decoded; `tcp` strips the length.
  dnsmsg::Message Receive(bool tcp) {
    std::string bytes;
    if (!tcp) {
      // One buffer per message; a read may bring several.
      while (pending_.empty()) {
        auto mb = io_.Run(client_->ReadMultiBuffer());
        EXPECT_TRUE(mb.has_value());
        if (!mb) return {};
        for (const auto& b : *mb) pending_.push_back(testutil::Text(b));
      }
      bytes = std::move(pending_.front());
      pending_.pop_front();
    } else {
      auto mb = io_.Run(client_->ReadMultiBuffer());
      EXPECT_TRUE(mb.has_value());
      if (!mb) return {};
      bytes = testutil::Text(*mb);
    }
    if (tcp) {
      EXPECT_GE(bytes.size(), 2u);
      EXPECT_EQ(size_t((uint8_t(bytes[0]) << 8) | uint8_t(bytes[1])), bytes.size() - 2);
      bytes = bytes.substr(2);
    }
    auto m = dnsmsg::Unpack(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(m.has_value());
    return m ? *m : dnsmsg::Message{};
  }

  testutil::IoThread io_;
  std::shared_ptr<MetaStub> server_stub_ = std::make_shared<MetaStub>();
  DnsHandler handler_{"dns", server_stub_};
  std::shared_ptr<pipe::Link> client_;
  std::shared_ptr<pipe::Link> server_;
  std::deque<std::string> pending_;
};

TEST_F(DnsHandlerTest, TcpRepliesLeaveInTheOrderTheyAreAnswered) {
  EXPECT_EQ(handler_.Tag(), "dns");
  const net::Destination src = net::TCPDestination(net::Address::IPv4({10, 0, 0, 9}), 4000);
  auto done = Serve(net::Network::TCP, src);
  Send(Framed(Query("slow.test.", dnsmsg::kTypeA, 1)));
  Send(Framed(Query("fast.test.", dnsmsg::kTypeA, 2)));
  EXPECT_EQ(Receive(true).header.id, 2);
  server_stub_->gate.Close();
  EXPECT_EQ(Receive(true).header.id, 1);
  ASSERT_FALSE(io_.Run(client_->CloseWrite()));
  EXPECT_FALSE(done.get());
  std::lock_guard l(server_stub_->mu);
  EXPECT_EQ(server_stub_->srcs, (std::vector<std::optional<net::Destination>>{src, src}));
  EXPECT_EQ(server_stub_->tcps, (std::vector<bool>{true, true}));
}

TEST_F(DnsHandlerTest, TcpLengthLimit) {
  struct Case {
    int length;
    std::string want_prefix;
  };
  // 8132 bytes are read (and then fail to decode); 8133 are refused unread.
  const std::vector<Case> cases = {{8133, "message size too large: 8133"},
                                   {8132, "failed to unpack DNS message: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    SetUp();
    auto done = Serve(net::Network::TCP);
    Send(LengthOnly(c.length));
    if (c.length <= buf::kWritable) Send(testutil::BufferOf(std::string(c.length, '\xff')));
    Error err = done.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want_prefix, 0), 0u) << err.Message();
  }
}

TEST_F(DnsHandlerTest, UdpFlowOneMessagePerBufferAndABadOneEndsTheFlow) {
  auto done = Serve(net::Network::UDP);
  buf::MultiBuffer two;
  two.PushBack(Encode(Query("a.test.", dnsmsg::kTypeA, 3)));
  two.PushBack(Encode(Query("fail.test.", dnsmsg::kTypeA, 4)));
  ASSERT_FALSE(io_.Run(client_->WriteMultiBuffer(std::move(two))));
  auto r = Receive(false);
  EXPECT_EQ(r.header.id, 3);
  ASSERT_EQ(r.answers.size(), 1u);
  // The failed query gets no reply; a datagram that is no DNS message ends the flow.
  Send(testutil::BufferOf("junk"));
  Error err = done.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to unpack DNS message: ", 0), 0u) << err.Message();
  // Without an inbound source the query still has one, the zero destination, and is not over a
  // stream.
  std::lock_guard l(server_stub_->mu);
  ASSERT_EQ(server_stub_->srcs.size(), 2u);
  EXPECT_EQ(server_stub_->srcs[0], net::Destination{});
  EXPECT_EQ(server_stub_->tcps[0], false);
}

TEST_F(DnsHandlerTest, RepliesAreDroppedAndOtherOperationsGetNotImplementedOnce) {
  // A reply sent to the port (spoofed from the port itself, or from a peer that answers
  // replies) must not be answered, or the two ends bounce it back and forth for ever.
  struct Case {
    std::string name;
    bool response;
    uint8_t opcode;
    std::optional<uint8_t> want_rcode;  // none: no reply at all
  };
  const std::vector<Case> cases = {
      {"reply", true, dnsmsg::kOpcodeQuery, std::nullopt},
      {"reply to a status request", true, 2, std::nullopt},
      {"status request", false, 2, dnsmsg::kRcodeNotImplemented},
      {"notify", false, 4, dnsmsg::kRcodeNotImplemented},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto done = Serve(net::Network::UDP);
    dnsmsg::Message m = Query("a.test.", dnsmsg::kTypeA, 40);
    m.header.response = c.response;
    m.header.opcode = c.opcode;
    Send(Encode(m));
    // A query behind it shows what came back for the first message: its reply comes first when
    // the first got none.
    Send(Encode(Query("b.test.", dnsmsg::kTypeA, 41)));
    if (c.want_rcode) {
      auto r = Receive(false);
      EXPECT_EQ(r.header.id, 40);
      EXPECT_TRUE(r.header.response);
      EXPECT_EQ(r.header.opcode, c.opcode);
      EXPECT_EQ(r.header.rcode, *c.want_rcode);
      EXPECT_TRUE(r.answers.empty());
    }
    auto next = Receive(false);
    EXPECT_EQ(next.header.id, 41);
    EXPECT_EQ(next.answers.size(), 1u);
    ASSERT_FALSE(io_.Run(client_->CloseWrite()));
    EXPECT_FALSE(done.get());
    // Only the query reached the server.
    std::lock_guard l(server_stub_->mu);
    EXPECT_EQ(server_stub_->srcs.size(), 1u);
    server_stub_->srcs.clear();
    server_stub_->tcps.clear();
  }
}

// Writes through to the pipe link, and notes whether a write ever started while another one was
// still under way (what lets replies interleave on a real socket once its send buffer is full).
class OneWriterCheck final : public buf::ReaderWriter {
 public:
  explicit OneWriterCheck(std::shared_ptr<pipe::Link> link) : link_(std::move(link)) {}
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return link_->ReadMultiBuffer();
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    if (writing_.fetch_add(1) != 0) overlapped = true;
    // A write that does not finish at once, as on a socket whose send buffer is full.
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    Error err = co_await link_->WriteMultiBuffer(std::move(mb));
    writing_.fetch_sub(1);
    co_return err;
  }
  boost::asio::awaitable<Error> CloseWrite() override { return link_->CloseWrite(); }
  std::atomic<bool> overlapped{false};

 private:
  std::shared_ptr<pipe::Link> link_;
  std::atomic<int> writing_{0};
};

TEST_F(DnsHandlerTest, PipelinedTcpQueriesAreBoundedAndRepliesLeaveOneAtATime) {
  auto rw = std::make_shared<OneWriterCheck>(server_);
  net::Destination dst{net::Address::IPv4({10, 0, 0, 1}), 53, net::Network::TCP};
  Context ctx = session::ContextWithSource(
      Context(), net::TCPDestination(net::Address::IPv4({10, 0, 0, 9}), 4000));
  auto done = testutil::Start(io_.NewStrand(), handler_.HandleFlow(ctx, dst, rw));
  // Many more queries than may be in flight, all waiting for their answers.
  const int total = int(kMaxQueriesInFlight) * 3;
  buf::MultiBuffer all;
  for (int i = 0; i < total; ++i) all.PushBack(Framed(Query("slow.test.", dnsmsg::kTypeA, i)));
  ASSERT_FALSE(io_.Run(client_->WriteMultiBuffer(std::move(all))));
  // Until the loop is idle: the reader has then read all that it will.
  auto asked = [&] {
    std::lock_guard l(server_stub_->mu);
    return server_stub_->srcs.size();
  };
  for (size_t before = size_t(-1); before != asked();) {
    before = asked();
    io_.Drain(10);
  }
  {
    // Reading stopped at the bound: the rest waits unread in the stream.
    std::lock_guard l(server_stub_->mu);
    EXPECT_EQ(server_stub_->srcs.size(), kMaxQueriesInFlight);
  }
  server_stub_->gate.Close();
  // Every reply arrives whole: a stream of length-prefixed messages that all decode.
  std::string stream;
  std::vector<int> ids;
  while (int(ids.size()) < total) {
    auto mb = io_.Run(client_->ReadMultiBuffer());
    ASSERT_TRUE(mb.has_value());
    stream += testutil::Text(*mb);
    while (stream.size() >= 2) {
      const size_t n = (uint8_t(stream[0]) << 8) | uint8_t(stream[1]);
      if (stream.size() < n + 2) break;
      auto m = dnsmsg::Unpack(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data() + 2), n));
      ASSERT_TRUE(m.has_value());
      ids.push_back(m->header.id);
      stream.erase(0, n + 2);
    }
  }
  EXPECT_TRUE(stream.empty());
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < total; ++i) EXPECT_EQ(ids[i], i);
  EXPECT_FALSE(rw->overlapped);
  ASSERT_FALSE(io_.Run(client_->CloseWrite()));
  EXPECT_FALSE(done.get());
}

TEST_F(DnsHandlerTest, EndsWithTheFlowsContext) {
  auto [ctx, cancel] = context::WithCancel(Context());
  net::Destination dst{net::Address::IPv4({10, 0, 0, 1}), 53, net::Network::UDP};
  auto done = testutil::Start(io_.NewStrand(), handler_.HandleFlow(ctx, dst, server_));
  cancel();
  Error err = done.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
}

// A packet session: replies come from the session's destination.
class Packets final : public udp::PacketReaderWriter {
 public:
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override { co_return co_await in.Pop(); }
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    out.TryPush(p);
    co_return Error();
  }
  PacketQueue in{8};
  PacketQueue out{8};
};

TEST(DnsHandlerPacketTest, FakeRuleAnswersThroughTheOutbound) {
  // Through the outbound every query has an asker, so the fake rule answers it.
  auto pools = NewPools({{"198.18.0.0/15", 100}});
  ASSERT_TRUE(pools.has_value());
  auto fake = std::make_shared<FakeDns>(std::move(*pools));
  testutil::IoThread io;
  auto hijack = std::make_shared<HijackDns>(
      nullptr, std::vector<DnsRule>{{{std::make_shared<HasSrcCondition>()}, fake}}, true,
      io.Executor());
  DnsHandler h("dns", hijack);
  auto session = std::make_shared<Packets>();
  const net::Destination dst = net::UDPDestination(net::Address::IPv4({10, 0, 0, 1}), 53);
  auto done = testutil::Start(io.NewStrand(), h.HandlePacketConn(Context(), dst, session));
  udp::Packet q{Encode(Query("example.test.", dnsmsg::kTypeA, 5)), {}, dst};
  ASSERT_TRUE(session->in.TryPush(q));
  auto p = io.Run(session->out.Pop());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->source, dst);
  auto r = Decode(p->payload);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->answers.size(), 1u);
  const auto* a = std::get_if<dnsmsg::A>(&r->answers[0].data);
  ASSERT_TRUE(a);
  EXPECT_TRUE(fake->IsIPInIPPool(net::Address::IPv4(a->ip)));
  EXPECT_EQ(r->answers[0].ttl, 5u);
  // The session's end of stream ends the handler with success.
  session->in.Close();
  EXPECT_FALSE(done.get());
}

// How many handlers a single-threaded loop runs from a query's arrival on a flow until its reply
// can be read: each wait that could have gone on at once, and each hand-over between tasks, is one
// more round of the loop (and, in the core, one more poll of the reactor) before the reply leaves.
TEST(DnsHandlerRounds, AQueryAnsweredAtOnceWaitsForNoFreeToken) {
  struct Case {
    std::string name;
    net::Network network;
    int queries;  // asked one after the other on the same flow
  };
  const std::vector<Case> cases = {
      {"udp, first query", net::Network::UDP, 1},
      {"udp, later queries", net::Network::UDP, 3},
      {"tcp, first query", net::Network::TCP, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto stub = std::make_shared<MetaStub>();
    auto handler = std::make_shared<DnsHandler>("dns", stub);
    auto [client, server] = pipe::NewLinks(1 << 20, false);
    const net::Destination dst{net::Address::IPv4({10, 0, 0, 1}), 53, c.network};
    std::optional<Error> ended;
    auto serve = [handler, dst, server = server, &ended]() -> boost::asio::awaitable<void> {
      ended = co_await handler->HandleFlow(Context(), dst, server);
    };
    boost::asio::co_spawn(io, serve(), boost::asio::detached);
    io.poll();
    for (int i = 0; i < c.queries; ++i) {
      SCOPED_TRACE(i);
      const auto id = static_cast<uint16_t>(i + 1);
      const dnsmsg::Message q = Query("fast.test.", dnsmsg::kTypeA, id);
      buf::Buffer b = c.network == net::Network::TCP ? Framed(q) : Encode(q);
      // The client's read waits before the query goes in, so that it is woken by the reply.
      std::optional<Result<buf::MultiBuffer>> got;
      auto read = [client = client, &got]() -> boost::asio::awaitable<void> {
        got = co_await client->ReadMultiBuffer();
      };
      boost::asio::co_spawn(io, read(), boost::asio::detached);
      io.poll();
      ASSERT_FALSE(got);
      auto write = [client = client, b = std::move(b)]() mutable -> boost::asio::awaitable<void> {
        Error err = co_await client->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
        EXPECT_FALSE(err);
      };
      boost::asio::co_spawn(io, write(), boost::asio::detached);
      int rounds = 0;
      while (!got && rounds < 50 && io.run_one() > 0) ++rounds;
      ASSERT_TRUE(got);
      ASSERT_TRUE(*got);
      // The writer's task, the reader's wake-up on the query, the query's own task and the client's
      // wake-up on the reply; nothing else stands between them.
      EXPECT_LE(rounds, 4);
      got->value().Release();
      io.poll();
    }
    auto close = [client = client]() -> boost::asio::awaitable<void> {
      EXPECT_FALSE(co_await client->CloseWrite());
    };
    boost::asio::co_spawn(io, close(), boost::asio::detached);
    io.poll();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
  }
}

}  // namespace
}  // namespace quarl::dns
