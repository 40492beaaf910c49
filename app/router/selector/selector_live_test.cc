// A selector over outbounds that really connect: three handlers dial loopback ports, one of which
// refuses, and the selector ends up using the two that work.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "app/router/selector/om_filter.h"
#include "app/router/selector/selector.h"
#include "app/router/selector/test_fakes.h"
#include "common/testutil/testutil.h"

namespace quarl::selector {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::ElementsAre;

// Connects to its loopback port for every flow; the stream it is given is not used.
class LoopbackOutbound final : public i::Outbound {
 public:
  LoopbackOutbound(std::string tag, uint16_t port) : tag_(std::move(tag)), port_(port) {}
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::New(ec.message());
    co_return Error{};
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return errors::New("no packets");
  }
  const std::string& Tag() const override { return tag_; }

 private:
  std::string tag_;
  uint16_t port_;
};

// Measures through the handler's own flow entry.
class DialTester final : public Tester {
 public:
  asio::awaitable<bool> TestIPv6(Context, i::OutboundPtr) override { co_return false; }
  asio::awaitable<int64_t> TestPing(Context ctx, i::OutboundPtr h) override {
    auto start = std::chrono::steady_clock::now();
    // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
    net::Destination dst;
    auto flow = h->HandleFlow(ctx, dst, nullptr);
    if (co_await std::move(flow)) co_return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    co_return std::max<int64_t>(1, ms);
  }
  asio::awaitable<int64_t> TestSpeed(Context, i::OutboundPtr, uint32_t, bool) override {
    co_return -1;
  }
  asio::awaitable<bool> TestUsable(Context ctx, i::OutboundPtr h, bool) override {
    net::Destination dst;
    auto flow = h->HandleFlow(ctx, dst, nullptr);
    Error err = co_await std::move(flow);
    co_return !err;
  }
};

TEST(SelectorLive, UsesTheHandlersThatConnect) {
  testutil::IoThread io(2);
  asio::io_context& ctx = io.Context();
  tcp::acceptor up1(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::acceptor up2(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Bound but not listening (and without address reuse): connections to it are refused, and no
  // listener of a test running beside this one can take the port over.
  tcp::socket down(ctx);
  down.open(tcp::v4());
  down.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t down_port = down.local_endpoint().port();
  auto om = std::make_shared<testing::FakeManager>(std::vector<i::OutboundPtr>{
      std::make_shared<LoopbackOutbound>("node-up1", up1.local_endpoint().port()),
      std::make_shared<LoopbackOutbound>("node-down", down_port),
      std::make_shared<LoopbackOutbound>("node-up2", up2.local_endpoint().port())});
  kivo::router::SelectorConfig::Filter f;
  f.add_prefixes("node-");
  kivo::router::SelectorConfig cfg;
  cfg.set_tag("live");
  cfg.set_strategy(kivo::router::SelectorConfig::ALL_OK);
  auto sel = NewSelector(cfg, io.Executor(), nullptr, std::make_shared<DialTester>(),
                         std::make_shared<OmFilter>(om, f), nullptr, nullptr);
  sel->Start();

  auto in_use = [&] {
    auto v = sel->GetHandlersBeingUsed();
    std::sort(v.begin(), v.end());
    return v;
  };
  // What each candidate's usability test found (1 usable, -1 not, 0 not tested yet).
  auto verdicts = [&] {
    std::string s;
    for (const auto& h : sel->GetFilteredHandlers())
      s += fmt::format(" {}={}", h->Name(), h->GetOk());
    return s;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return in_use().size() == 2; }))
      << ::testing::PrintToString(in_use()) << verdicts();
  EXPECT_THAT(in_use(), ElementsAre("node-up1", "node-up2"));
  session::Info info;
  for (int i = 0; i < 20; ++i) {
    auto h = sel->GetHandler(info);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->Tag(), "node-down");
  }
  EXPECT_FALSE(sel->IsRecovery());
  sel->Close();
  io.Drain();
  sel.reset();
  up1.close();
  up2.close();
  io.Drain();
}

}  // namespace
}  // namespace quarl::selector
