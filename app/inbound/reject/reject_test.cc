#include "app/inbound/reject/reject.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/userlogger/userlogger.h"
#include "common/gtcpip/gtcpip.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "tun/replies.h"

namespace quarl::reject {
namespace {

namespace asio = boost::asio;

class SixOutbound final : public i::HandlerWith6Info {
 public:
  SixOutbound(std::string tag, bool six) : tag_(std::move(tag)), six_(six) {}
  const std::string& Tag() const override { return tag_; }
  bool Support6() const override { return six_; }
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }

 private:
  std::string tag_;
  bool six_;
};

class PlainOutbound final : public i::Outbound {
 public:
  const std::string& Tag() const override { return tag_; }
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }

 private:
  std::string tag_ = "plain";
};

class FakeRouter final : public i::Router {
 public:
  Result<i::OutboundPtr> answer = tl::unexpected(errors::New("block"));
  int asked = 0;
  session::Info last;
  asio::awaitable<Result<i::OutboundPtr>> PickHandler(Context, session::Info& info) override {
    ++asked;
    last.source = info.source;
    last.target = info.target;
    last.inbound_tag = info.inbound_tag;
    co_return answer;
  }
  asio::awaitable<Pick> PickHandlerWithData(Context, session::Info&, i::SessionStream) override {
    co_return Pick{};
  }
};

class FakePool final : public i::FakeDnsPool {
 public:
  std::string GetDomainFromFakeDNS(const net::Address&) override { return {}; }
  bool IsIPInIPPool(const net::Address& ip) override {
    return ip == net::ParseIPFromString("fc00::99");
  }
};

std::vector<uint8_t> Hex(std::string_view h) {
  auto t = testutil::TextOfHex(h);
  return {t.begin(), t.end()};
}

// An IPv6 SYN fd07::2:40000 -> 2001:db8::1:443 and an IPv6 UDP datagram fd07::2:5353 ->
// 2001:db8::1:9999 (tun/testdata/golden_packets.txt).
const std::vector<uint8_t> kSyn6 = Hex(
    "6000000000140640fd07000000000000000000000000000220010db80000000000000000000000019c4001bb0102"
    "0304000000005002faf0e82c0000");
const std::vector<uint8_t> kUdp6 = Hex(
    "60000000000c1140fd07000000000000000000000000000220010db800000000000000000000000114e9270f000c"
    "ba4970696e67");

std::vector<uint8_t> WithDst(std::vector<uint8_t> p, const char* ip) {
  const net::Address addr = net::ParseIPFromString(ip);
  auto a = addr.IP();
  std::copy(a.begin(), a.end(), p.begin() + 24);
  return p;
}

buf::Buffer Ask(Rejector& r, const std::vector<uint8_t>& p) { return testutil::RunCo(r.Reject(p)); }

class RejectTest : public testutil::LeakCheck {};

TEST_F(RejectTest, PassesWhatItShouldNotAnswer) {
  auto router = std::make_shared<FakeRouter>();
  router->answer = i::OutboundPtr(std::make_shared<SixOutbound>("nov6", false));
  Rejector r("tun");
  r.SetRouter(router);
  r.SetFakeDnsPool(std::make_shared<FakePool>());
  r.SetNatIp6(net::ParseIPFromString("fdfe::2"));
  auto ack = kSyn6;
  ack[40 + 13] = gtcpip::kTCPFlagAck;
  auto ext = kSyn6;
  ext[6] = 0;  // a hop-by-hop header in front
  std::vector<uint8_t> v4(kSyn6.begin(), kSyn6.begin() + 20);
  v4[0] = 0x45;
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
  };
  const std::vector<Case> cases = {
      {"ipv4", v4},
      {"no syn", ack},
      {"extension header", ext},
      {"fake ip", WithDst(kSyn6, "fc00::99")},
      {"own translation address", WithDst(kSyn6, "fdfe::2")},
      {"truncated", std::vector<uint8_t>(kSyn6.begin(), kSyn6.begin() + 50)},
  };
  for (const auto& c : cases) EXPECT_TRUE(Ask(r, c.p).IsNull()) << c.name;
  EXPECT_EQ(router->asked, 0) << "none of these asks the router";
}

TEST_F(RejectTest, AsksTheRouterOnceAndFollowsTheOutbound) {
  struct Case {
    const char* name;
    Result<i::OutboundPtr> answer;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {"router error", tl::unexpected(errors::New("block")), false},
      {"supports ipv6", i::OutboundPtr(std::make_shared<SixOutbound>("v6", true)), false},
      {"does not tell", i::OutboundPtr(std::make_shared<PlainOutbound>()), false},
      {"no ipv6", i::OutboundPtr(std::make_shared<SixOutbound>("nov6", false)), true},
  };
  for (const auto& c : cases) {
    auto router = std::make_shared<FakeRouter>();
    router->answer = c.answer;
    Rejector r("tun");
    r.SetRouter(router);
    buf::Buffer reply = Ask(r, kSyn6);
    EXPECT_EQ(!reply.IsNull(), c.rejected) << c.name;
    EXPECT_EQ(router->asked, 1) << c.name;
    EXPECT_EQ(router->last.source.NetAddr(), "[fd07::2]:40000");
    EXPECT_EQ(router->last.target.NetAddr(), "[2001:db8::1]:443");
    EXPECT_EQ(router->last.target.network, net::Network::TCP);
    EXPECT_EQ(router->last.inbound_tag, "tun");
  }
}

TEST_F(RejectTest, RepliesAreTheResetAndThePortUnreachable) {
  auto router = std::make_shared<FakeRouter>();
  router->answer = i::OutboundPtr(std::make_shared<SixOutbound>("nov6", false));
  Rejector r("tun");
  r.SetRouter(router);
  buf::Buffer rst = Ask(r, kSyn6);
  buf::Buffer want_rst = tun::GenerateRstForTcpSynIPv60(kSyn6, std::span(kSyn6).subspan(40));
  EXPECT_EQ(testutil::Text(rst), testutil::Text(want_rst));
  buf::Buffer un = Ask(r, kUdp6);
  EXPECT_EQ(testutil::Text(un), testutil::Text(tun::CreateICMPv6Unreachable(kUdp6)));
  EXPECT_EQ(router->last.target.network, net::Network::UDP);
}

TEST_F(RejectTest, RejectionGoesIntoTheUserLog) {
  testutil::IoThread io;
  auto ul = userlogger::NewUserLogger(true, false, 100);
  auto router = std::make_shared<FakeRouter>();
  router->answer = i::OutboundPtr(std::make_shared<SixOutbound>("nov6", false));
  Rejector r("tun");
  r.SetRouter(router);
  r.SetUserLogger(ul);
  std::vector<userlogger::MessagePtr> got(4);
  auto reader = testutil::Start(io.Executor(), ul->ReadLog(Context(), got));
  io.RunUntilIdle();
  buf::Buffer reply = io.Run(r.Reject(kSyn6));
  ASSERT_FALSE(reply.IsNull());
  auto n = reader.get();
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  ASSERT_TRUE(got[0]->has_reject_message());
  EXPECT_EQ(got[0]->reject_message().reason(), "handler not support ipv6: nov6");
  ul->Close();
  io.Join();
}

}  // namespace
}  // namespace quarl::reject
