#include "app/handlerfactory/handler_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/outbound/support6.h"
#include "common/pipe/link.h"
#include "common/serial/serial.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "proxy/vless/outbound_config.h"

namespace quarl::handlerfactory {
namespace {

namespace pb = kivo::outbound;
namespace ob = ::quarl::outbound;
using create::outbound::ChainHandler;

// Writes back everything it reads; a packet session likewise, packet by packet.
class EchoClient final : public i::Handler {
 public:
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    for (;;) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) {
        co_await rw->CloseWrite();
        co_return errors::Is(mb.error(), errors::Eof()) ? Error() : mb.error();
      }
      if (auto err = co_await rw->WriteMultiBuffer(std::move(*mb))) co_return err;
    }
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr rw) override {
    for (;;) {
      auto p = co_await rw->ReadPacket();
      if (!p) co_return Error();
      if (auto err = co_await rw->WritePacket(std::move(*p))) co_return err;
    }
  }
};

class NullDialerFactory final : public transport::DialerFactory {
 public:
  Result<std::shared_ptr<i::Dialer>> GetDialer(std::shared_ptr<transport::Config>) override {
    return std::shared_ptr<i::Dialer>();
  }
  Result<std::shared_ptr<i::PacketListener>> GetPacketListener(
      std::shared_ptr<transport::Config>) override {
    return std::shared_ptr<i::PacketListener>();
  }
};

// Notes whether each transport it is asked for came from a configuration the user wrote.
class RecordingDialerFactory final : public transport::DialerFactory {
 public:
  Result<std::shared_ptr<i::Dialer>> GetDialer(std::shared_ptr<transport::Config> c) override {
    user_written.push_back(c->user_written_security);
    return std::shared_ptr<i::Dialer>();
  }
  Result<std::shared_ptr<i::PacketListener>> GetPacketListener(
      std::shared_ptr<transport::Config>) override {
    return std::shared_ptr<i::PacketListener>();
  }
  std::vector<bool> user_written;
};

pb::OutboundHandlerConfig Node(std::string tag) {
  kivo::proxy::vless::VlessClientConfig v;
  v.set_id("b831381d-6324-4d53-ad4f-8cda48b30811");
  pb::OutboundHandlerConfig c;
  c.set_tag(std::move(tag));
  c.set_address("192.0.2.1");
  c.set_port(443);
  *c.mutable_protocol() = serial::PackAny(v);
  return c;
}

pb::HandlerConfig Out(std::string tag) {
  pb::HandlerConfig h;
  *h.mutable_outbound() = Node(std::move(tag));
  return h;
}

pb::HandlerConfig ChainOf(std::string tag, std::vector<std::string> entries) {
  pb::HandlerConfig h;
  for (auto& e : entries) *h.mutable_chain()->add_handlers() = Node(e);
  h.mutable_chain()->set_tag(std::move(tag));
  return h;
}

class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest() {
    vless::RegisterOutbound(outbounds_, [](vless::OutboundSettings) {
      return Result<std::shared_ptr<i::Handler>>(std::make_shared<EchoClient>());
    });
    f_.DialerFactory = std::make_shared<NullDialerFactory>();
    f_.Executor = io_.Executor();
    f_.Outbounds = &outbounds_;
    f_.OutStats = std::make_shared<stats::OutStats>(io_.Executor());
  }

  Result<i::OutboundPtr> Create(const std::vector<pb::HandlerConfig>& configs) {
    std::vector<const pb::HandlerConfig*> ptrs;
    for (const auto& c : configs) ptrs.push_back(&c);
    return f_.CreateHandler(ptrs);
  }

  testutil::IoThread io_{4};
  i::OutboundRegistry outbounds_;
  HandlerFactory f_;
};

TEST_F(FactoryTest, StatisticsWrapperByTag) {
  struct Case {
    std::string tag;
    bool with_stats;
    bool want_wrapped;
  };
  for (const auto& c : std::vector<Case>{{"direct", true, false},
                                         {"dns", true, false},
                                         {"Direct", true, true},
                                         {"DNS", true, true},
                                         {"direct2", true, true},
                                         {"dns ", true, true},
                                         {"node", true, true},
                                         {"node", false, false}}) {
    if (!c.with_stats) f_.OutStats = nullptr;
    auto h = Create({Out(c.tag)});
    ASSERT_TRUE(h) << c.tag << ": " << h.error().Message();
    EXPECT_EQ((*h)->Tag(), c.tag);
    EXPECT_EQ(std::dynamic_pointer_cast<StatsOutbound>(*h) != nullptr, c.want_wrapped)
        << "'" << c.tag << "' with stats " << c.with_stats;
  }
}

TEST_F(FactoryTest, SeveralConfigurationsMakeOneChain) {
  auto h = Create({Out("a"), ChainOf("c", {"c0", "c1"}), pb::HandlerConfig(), Out("z")});
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*h)->Tag(), "a-c-z");
  auto chain = std::dynamic_pointer_cast<ChainHandler>(
      std::dynamic_pointer_cast<StatsOutbound>(*h)->Inner());
  ASSERT_TRUE(chain);
  std::vector<std::string> tags;
  for (const auto& e : chain->Handlers()) tags.push_back(e->Tag());
  // The first configured entry is the last slot.
  EXPECT_THAT(tags, ::testing::ElementsAre("z", "c1", "c0", "a"));
}

TEST_F(FactoryTest, ChainOfTwoConfigurationsIgnoresTheirIpv6Flags) {
  auto a = Out("a");
  a.set_support_ipv6(false);
  auto h = Create({a, ChainOf("c", {"c0", "c1"})});
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->Tag(), "a-c");
  EXPECT_FALSE(std::dynamic_pointer_cast<ob::HandlerWithSupport6Info>(*h));
}

TEST_F(FactoryTest, Ipv6WrapperStaysOutermost) {
  auto c = Out("node");
  c.set_support_ipv6(true);
  auto h = Create({c});
  ASSERT_TRUE(h);
  auto w = std::dynamic_pointer_cast<ob::HandlerWithSupport6Info>(*h);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Support6());
  EXPECT_TRUE(std::dynamic_pointer_cast<StatsOutbound>(w->UnwrapOutbound()));
}

TEST_F(FactoryTest, ErrorsPassThrough) {
  auto bad = Out("x");
  bad.mutable_outbound()->mutable_protocol()->set_type_url("type.googleapis.com/nope.Nope");
  struct Case {
    std::string name;
    std::vector<pb::HandlerConfig> configs;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"none", {}, "no handler config"},
           {"empty configuration", {pb::HandlerConfig()}, "no handlers in chain"},
           {"two empty configurations",
            {pb::HandlerConfig(), pb::HandlerConfig()},
            "no handlers in chain"},
           {"bad entry in a chain",
            {Out("a"), bad},
            "failed to create handler 1: failed to create proxy client config: unknown message "
            "type \"nope.Nope\""},
       }) {
    auto h = Create(c.configs);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Message(), c.want) << c.name;
  }
}

// Key log and certificate paths are honoured for the configuration's own handlers only: nodes of
// subscriptions and share links reach the factory through the interface's CreateHandler.
TEST_F(FactoryTest, OnlyUserWrittenHandlersMayNameFiles) {
  struct Case {
    std::string name;
    std::vector<pb::HandlerConfig> configs;
    bool user_written_path;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"node from the database", {Out("a")}, false, false},
           {"chain from the database", {Out("a"), Out("b")}, false, false},
           {"handler of the configuration", {Out("a")}, true, true},
           {"chain of the configuration", {ChainOf("c", {"c0", "c1"})}, true, true},
       }) {
    auto dialers = std::make_shared<RecordingDialerFactory>();
    f_.DialerFactory = dialers;
    std::vector<const pb::HandlerConfig*> ptrs;
    for (const auto& h : c.configs) ptrs.push_back(&h);
    i::HandlerFactory& as_interface = f_;
    auto h =
        c.user_written_path ? f_.CreateUserWrittenHandler(ptrs) : as_interface.CreateHandler(ptrs);
    ASSERT_TRUE(h) << c.name << ": " << h.error().Message();
    // The chain's later entries dial through the entry before them, not through this factory.
    ASSERT_EQ(dialers->user_written.size(), 1u) << c.name;
    EXPECT_EQ(dialers->user_written[0], c.want) << c.name;
  }
}

// Sends n bytes, ends its side and counts what comes back.
boost::asio::awaitable<uint64_t> Client(std::shared_ptr<pipe::Link> link, size_t n) {
  if (co_await link->WriteMultiBuffer(testutil::Bytes(n))) co_return 0;
  co_await link->CloseWrite();
  uint64_t back = 0;
  for (;;) {
    auto mb = co_await link->ReadMultiBuffer();
    if (!mb) break;
    back += mb->Len();
  }
  co_return back;
}

boost::asio::awaitable<uint64_t> RunFlow(i::OutboundPtr h, size_t n) {
  auto [mine, theirs] = pipe::NewLinks(64 * 1024, false);
  auto ex = co_await boost::asio::this_coro::executor;
  auto dst = net::TCPDestination(net::Address::Domain("target.example"), 80);
  auto handled = boost::asio::co_spawn(ex, h->HandleFlow(context::Background(), dst, theirs),
                                       boost::asio::use_awaitable);
  using namespace boost::asio::experimental::awaitable_operators;
  auto [err, back] = co_await (std::move(handled) && Client(mine, n));
  EXPECT_FALSE(err) << err.Message();
  co_return back;
}

// Every byte of many flows at once lands in the handler's entry and in the totals, exactly.
TEST_F(FactoryTest, CountsConcurrentFlowsExactly) {
  f_.HandlerMeter = true;
  f_.HandlerLinkStats = true;
  f_.TotalUpCounter = std::make_shared<std::atomic<uint64_t>>(0);
  f_.TotalDownCounter = std::make_shared<std::atomic<uint64_t>>(0);
  auto h = Create({Out("node")});
  ASSERT_TRUE(h);

  constexpr int kFlows = 100;
  std::vector<std::future<uint64_t>> results;
  uint64_t sent = 0;
  for (int i = 0; i < kFlows; ++i) {
    size_t n = 1 + static_cast<size_t>(i) * 977;  // up to ~96 KiB, beyond one buffer and the pipe
    sent += n;
    results.push_back(
        boost::asio::co_spawn(io_.NewStrand(), RunFlow(*h, n), boost::asio::use_future));
  }
  uint64_t echoed = 0;
  for (auto& r : results) echoed += r.get();
  EXPECT_EQ(echoed, sent);

  auto entry = f_.OutStats->Get("node");
  EXPECT_EQ(entry->UpCounter->load(), sent);
  EXPECT_EQ(entry->DownCounter->load(), sent);
  EXPECT_EQ(f_.TotalUpCounter->load(), sent);
  EXPECT_EQ(f_.TotalDownCounter->load(), sent);
  EXPECT_TRUE(f_.OutStats->IsHandlerActive("node"));
}

// Without any counter the wrapper still stamps the entry's activity.
TEST_F(FactoryTest, ActivityStampedWithoutCounters) {
  clock::ManualTime time;
  auto h = Create({Out("node")});
  ASSERT_TRUE(h);
  auto entry = f_.OutStats->Get("node");
  clock::Advance(std::chrono::seconds(10));
  EXPECT_FALSE(f_.OutStats->IsHandlerActive("node"));
  auto back = io_.Run(RunFlow(*h, 100));
  EXPECT_EQ(back, 100u);
  EXPECT_TRUE(f_.OutStats->IsHandlerActive("node"));
  EXPECT_EQ(entry->UpCounter->load(), 0u);
}

boost::asio::awaitable<size_t> EchoOnePacket(std::shared_ptr<udp::PacketLink> link,
                                             net::Destination dst) {
  udp::Packet out{testutil::BufferOf("hello"), {}, std::move(dst)};
  co_await link->WritePacket(std::move(out));
  auto p = co_await link->ReadPacket();
  co_return p ? p->payload.Len() : 0;
}

TEST_F(FactoryTest, CountsPacketSessions) {
  f_.HandlerMeter = true;
  auto h = Create({Out("node")});
  ASSERT_TRUE(h);
  auto [mine, theirs] = udp::NewLink(16);
  auto dst = net::UDPDestination(net::Address::IPv4({192, 0, 2, 9}), 53);
  auto handled =
      testutil::Start(io_.NewStrand(), (*h)->HandlePacketConn(context::Background(), dst, theirs));
  auto got = io_.Run(EchoOnePacket(mine, dst));
  EXPECT_EQ(got, 5u);
  mine->Close();
  EXPECT_FALSE(handled.get());
  auto entry = f_.OutStats->Get("node");
  EXPECT_EQ(entry->UpCounter->load(), 5u);
  EXPECT_EQ(entry->DownCounter->load(), 5u);
}

}  // namespace
}  // namespace quarl::handlerfactory
