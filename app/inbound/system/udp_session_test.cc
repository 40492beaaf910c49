// UDP sessions of the system-stack inbound over a fake device: which kind a source gets, where
// later datagrams go, what replies look like, and the bounds.

#include "app/inbound/system/udp_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/inbound/system/fake_tun.h"
#include "app/inbound/system/system.h"
#include "common/log/log.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::system {
namespace {

namespace asio = boost::asio;

std::vector<uint8_t> Udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                          std::string_view data) {
  std::vector<uint8_t> p(28 + data.size(), 0);
  p[0] = 0x45;
  gtcpip::Store16(&p[2], uint16_t(p.size()));
  p[8] = 64;
  p[9] = gtcpip::kProtocolUDP;
  const net::Address sa = net::ParseIPFromString(src);
  const net::Address da = net::ParseIPFromString(dst);
  auto s = sa.IP();
  auto d = da.IP();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  gtcpip::Store16(&p[20], sport);
  gtcpip::Store16(&p[22], dport);
  gtcpip::Store16(&p[24], uint16_t(8 + data.size()));
  std::copy(data.begin(), data.end(), p.begin() + 28);
  return p;
}

// Keeps every session it is handed until told to let go; can fail new sessions at once.
class HoldingHandler final : public i::Handler {
 public:
  std::vector<std::pair<net::Destination, i::StreamPtr>> flows;
  std::vector<std::pair<net::Destination, i::PacketStreamPtr>> conns;
  bool fail = false;

  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) override {
    if (fail) co_return errors::New("no route");
    flows.emplace_back(dst, rw);
    co_await ctx.Wait();
    co_return ErrClosed();
  }
  asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                          i::PacketStreamPtr rw) override {
    if (fail) co_return errors::New("no route");
    conns.emplace_back(dst, rw);
    co_await ctx.Wait();
    co_return ErrClosed();
  }
};

class EchoDns final : public udp::PacketReaderWriter {
 public:
  std::vector<udp::Packet> got;
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    got.push_back(std::move(p));
    co_return Error();
  }
  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    co_return tl::unexpected(errors::Eof());
  }
};

class UdpSessionTest : public testutil::LeakCheck {
 protected:
  void SetUp() override {
    LeakCheck::SetUp();
    dev_ = std::make_shared<FakeTun>();
    handler_ = std::make_shared<HoldingHandler>();
    dns_ = std::make_shared<EchoDns>();
    inbound_ = TunSystemInbound::New(
        io_.get_executor(),
        {WithTun(dev_), WithHandler(handler_),
         WithDns(dns_, {net::UDPDestination(net::ParseIPFromString("172.19.0.2"), 53)})});
  }
  void TearDown() override {
    inbound_->Close();
    testutil::RunUntilIdle(io_);
    handler_->flows.clear();
    handler_->conns.clear();
    dns_->got.clear();
    inbound_.reset();
    LeakCheck::TearDown();
  }
  void Feed(std::vector<uint8_t> p) {
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span(p)));
    auto f = asio::co_spawn(io_, inbound_->HandleUdpPacket(std::move(b)), asio::use_future);
    testutil::RunUntilIdle(io_);
    f.get();
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    testutil::RunUntilIdle(io_);
    return f.get();
  }

  asio::io_context io_;
  std::shared_ptr<FakeTun> dev_;
  std::shared_ptr<HoldingHandler> handler_;
  std::shared_ptr<EchoDns> dns_;
  std::shared_ptr<TunSystemInbound> inbound_;
};

TEST_F(UdpSessionTest, DnsToTheTunAddressGoesToTheHijackerAndElsewhereMakesASession) {
  Feed(Udp4("172.19.0.1", 5000, "172.19.0.2", 53, "q1"));
  ASSERT_EQ(dns_->got.size(), 1u);
  EXPECT_EQ(testutil::Text(dns_->got[0].payload), "q1");
  EXPECT_EQ(inbound_->UdpSessions().Size(), 0u);
  Feed(Udp4("172.19.0.1", 5001, "9.9.9.9", 53, "q2"));
  EXPECT_EQ(dns_->got.size(), 1u);
  ASSERT_EQ(handler_->conns.size(), 1u) << "a full-cone session";
  EXPECT_EQ(handler_->conns[0].first.NetAddr(), "9.9.9.9:53");
}

TEST_F(UdpSessionTest, Port443MakesASymmetricSessionThatKeepsItsFirstPeer) {
  Feed(Udp4("172.19.0.1", 6000, "1.1.1.1", 443, "first"));
  Feed(Udp4("172.19.0.1", 6000, "8.8.8.8", 53, "second"));
  ASSERT_EQ(handler_->flows.size(), 1u);
  EXPECT_TRUE(handler_->conns.empty());
  EXPECT_EQ(handler_->flows[0].first.NetAddr(), "1.1.1.1:443");
  auto mb = Run(handler_->flows[0].second->ReadMultiBuffer());
  ASSERT_TRUE(mb);
  EXPECT_EQ(testutil::Text(*mb), "firstsecond") << "both datagrams go to the first peer";
  // A reply appears to come from the first destination.
  Error err = Run(handler_->flows[0].second->WriteMultiBuffer(testutil::MbOf({"answer"})));
  ASSERT_FALSE(err) << err.Message();
  auto out = dev_->TakeWritten();
  ASSERT_EQ(out.size(), 1u);
  auto v = gtcpip::NewIPPacket(out[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->SourceAddress().String(), "1.1.1.1");
  EXPECT_EQ(gtcpip::UDP(v->Payload()).SourcePort(), 443);
  EXPECT_EQ(v->DestinationAddress().String(), "172.19.0.1");
  EXPECT_EQ(gtcpip::UDP(v->Payload()).DestinationPort(), 6000);
}

TEST_F(UdpSessionTest, FullConeKeepsEachDestinationAndRepliesFromAnyRemote) {
  Feed(Udp4("172.19.0.1", 7000, "1.2.3.4", 1234, "a"));
  Feed(Udp4("172.19.0.1", 7000, "5.6.7.8", 443, "b"));
  ASSERT_EQ(handler_->conns.size(), 1u);
  EXPECT_TRUE(handler_->flows.empty()) << "the kind is fixed by the first datagram";
  auto& rw = handler_->conns[0].second;
  auto p1 = Run(rw->ReadPacket());
  auto p2 = Run(rw->ReadPacket());
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->target.NetAddr(), "1.2.3.4:1234");
  EXPECT_EQ(p2->target.NetAddr(), "5.6.7.8:443");
  udp::Packet reply;
  reply.payload = testutil::BufferOf("from R");
  reply.source = net::UDPDestination(net::ParseIPFromString("9.8.7.6"), 99);
  ASSERT_FALSE(Run(rw->WritePacket(std::move(reply))));
  auto out = dev_->TakeWritten();
  ASSERT_EQ(out.size(), 1u);
  auto v = gtcpip::NewIPPacket(out[0]);
  EXPECT_EQ(v->SourceAddress().String(), "9.8.7.6");
  EXPECT_EQ(v->DestinationAddress().String(), "172.19.0.1");
  EXPECT_EQ(gtcpip::UDP(v->Payload()).DestinationPort(), 7000);
}

TEST_F(UdpSessionTest, The65thQueuedDatagramIsRefused) {
  log::Capture logs(log::Level::kWarn);
  for (int i = 0; i < 66; ++i) Feed(Udp4("172.19.0.1", 8000, "1.2.3.4", 1234, "x"));
  bool full = false;
  for (const auto& l : logs.Lines()) full |= l.find("request channel is full") != std::string::npos;
  EXPECT_TRUE(full);
}

TEST_F(UdpSessionTest, AFailedDispatchLeavesNoSessionBehind) {
  handler_->fail = true;
  Feed(Udp4("172.19.0.1", 9000, "1.2.3.4", 1234, "x"));
  EXPECT_EQ(inbound_->UdpSessions().Size(), 0u);
  handler_->fail = false;
  Feed(Udp4("172.19.0.1", 9000, "1.2.3.4", 1234, "y"));
  EXPECT_EQ(inbound_->UdpSessions().Size(), 1u);
  ASSERT_EQ(handler_->conns.size(), 1u);
}

TEST_F(UdpSessionTest, CloseEndsSessionsAndReleasesTheirQueues) {
  Feed(Udp4("172.19.0.1", 9100, "1.2.3.4", 1234, "queued"));
  Feed(Udp4("172.19.0.1", 9101, "1.1.1.1", 443, "piped"));
  ASSERT_EQ(inbound_->UdpSessions().Size(), 2u);
  inbound_->Close();
  testutil::RunUntilIdle(io_);
  EXPECT_EQ(inbound_->UdpSessions().Size(), 0u);
  ASSERT_EQ(handler_->conns.size(), 1u);
  auto p = Run(handler_->conns[0].second->ReadPacket());
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), ErrClosed()));
}

}  // namespace
}  // namespace quarl::system
