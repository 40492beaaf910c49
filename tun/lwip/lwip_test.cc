// The lwIP layer over hand-made packets: the test plays the peer, writing segments into a netif
// and reading what lwIP sends back out of it.

#include "tun/lwip/lwip.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "common/gtcpip/gtcpip.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::lwip {
namespace {

constexpr uint8_t kPsh = 0x08;

struct Seg {
  std::string src, dst;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  std::string data;
  bool checksums_ok = false;
};

// A TCP segment with valid checksums.
std::vector<uint8_t> Tcp(const net::Address& s, uint16_t sport, const net::Address& d,
                         uint16_t dport, uint8_t flags, uint32_t seq, uint32_t ack,
                         std::string_view data = {}) {
  const bool v6 = s.IsIPv6();
  const size_t hl = v6 ? 40 : 20;
  const size_t tl = 20 + data.size();
  std::vector<uint8_t> p(hl + tl, 0);
  if (v6) {
    p[0] = 0x60;
    gtcpip::Store16(&p[4], uint16_t(tl));
    p[6] = gtcpip::kProtocolTCP;
    p[7] = 64;
    std::copy(s.IP().begin(), s.IP().end(), p.begin() + 8);
    std::copy(d.IP().begin(), d.IP().end(), p.begin() + 24);
  } else {
    p[0] = 0x45;
    gtcpip::Store16(&p[2], uint16_t(hl + tl));
    p[8] = 64;
    p[9] = gtcpip::kProtocolTCP;
    std::copy(s.IP().begin(), s.IP().end(), p.begin() + 12);
    std::copy(d.IP().begin(), d.IP().end(), p.begin() + 16);
  }
  uint8_t* t = p.data() + hl;
  gtcpip::Store16(t, sport);
  gtcpip::Store16(t + 2, dport);
  gtcpip::Store32(t + 4, seq);
  gtcpip::Store32(t + 8, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  gtcpip::Store16(t + 14, 65535);
  std::copy(data.begin(), data.end(), t + 20);
  auto v = gtcpip::NewIPPacket(p);
  gtcpip::TCP(v->Payload()).ResetChecksum(v->PseudoHeaderChecksum());
  v->ResetChecksum();
  return p;
}

std::optional<Seg> Parse(std::vector<uint8_t> p) {
  auto v = gtcpip::NewIPPacket(p);
  if (!v || v->TransportProtocol() != gtcpip::kProtocolTCP) return std::nullopt;
  gtcpip::TCP t(v->Payload());
  Seg s;
  s.src = v->SourceAddress().String();
  s.dst = v->DestinationAddress().String();
  s.sport = t.SourcePort();
  s.dport = t.DestinationPort();
  s.seq = gtcpip::Load32(&v->Payload()[4]);
  s.ack = gtcpip::Load32(&v->Payload()[8]);
  s.flags = t.Flags();
  auto payload = v->Payload().subspan(t.DataOffset());
  s.data.assign(payload.begin(), payload.end());
  s.checksums_ok = t.ChecksumValid(v->PseudoHeaderChecksum());
  return s;
}

class LwipTest : public testutil::LeakCheck {
 protected:
  void SetUp() override {
    LeakCheck::SetUp();
    before_ = CurrentUsage();
  }
  void TearDown() override {
    netif_.reset();
    accepted_.clear();
    const Usage after = CurrentUsage();
    EXPECT_EQ(after.netifs, before_.netifs);
    EXPECT_EQ(after.conns, before_.conns);
    EXPECT_EQ(after.pcbs, before_.pcbs);
    EXPECT_EQ(after.listeners, before_.listeners);
    LeakCheck::TearDown();
  }

  void Make(bool accept = true, uint32_t mtu = 1500) {
    NetifConfig cfg;
    cfg.ip4 = ip4_;
    cfg.ip6 = ip6_;
    cfg.mtu = mtu;
    cfg.output = [this](buf::Buffer b) {
      auto s = b.Bytes();
      auto* d = reinterpret_cast<const uint8_t*>(s.data());
      std::lock_guard lock(mu_);
      out_.emplace_back(d, d + s.size());
    };
    cfg.accept = [this, accept](std::shared_ptr<TcpConn> c) {
      if (!accept) return false;
      std::lock_guard lock(mu_);
      accepted_.push_back(std::move(c));
      return true;
    };
    auto n = Netif::New(std::move(cfg));
    ASSERT_TRUE(n) << n.error().Message();
    netif_ = std::move(*n);
  }

  // Waits for the next segment lwIP sends (lwIP may answer from its own thread).
  std::optional<Seg> Next() {
    std::optional<Seg> s;
    testutil::Eventually([&] {
      std::lock_guard lock(mu_);
      while (!out_.empty()) {
        auto p = std::move(out_.front());
        out_.pop_front();
        s = Parse(std::move(p));
        if (s) return true;
      }
      return false;
    });
    return s;
  }

  // A handshake from `peer`:`port`; returns the netif's initial sequence number.
  uint32_t Connect(const net::Address& peer, uint16_t port, const net::Address& own) {
    EXPECT_TRUE(
        netif_->Input(Tcp(peer, port, own, netif_->ListenPort(), gtcpip::kTCPFlagSyn, 1000, 0)));
    auto synack = Next();
    EXPECT_TRUE(synack);
    if (!synack) return 0;
    EXPECT_EQ(synack->flags, gtcpip::kTCPFlagSyn | gtcpip::kTCPFlagAck);
    EXPECT_EQ(synack->ack, 1001u);
    EXPECT_TRUE(synack->checksums_ok);
    EXPECT_TRUE(netif_->Input(
        Tcp(peer, port, own, netif_->ListenPort(), gtcpip::kTCPFlagAck, 1001, synack->seq + 1)));
    return synack->seq;
  }

  std::shared_ptr<TcpConn> Accepted() {
    std::shared_ptr<TcpConn> c;
    testutil::Eventually([&] {
      std::lock_guard lock(mu_);
      if (accepted_.empty()) return false;
      c = accepted_.back();
      return true;
    });
    return c;
  }

  net::Address ip4_ = net::ParseIPFromString("10.77.0.1");
  net::Address ip6_ = net::ParseIPFromString("fd77::1");
  Usage before_;
  std::unique_ptr<Netif> netif_;
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> out_;
  std::vector<std::shared_ptr<TcpConn>> accepted_;
};

TEST_F(LwipTest, StreamBothWaysOverBothFamilies) {
  Make();
  struct Case {
    const char* peer;
    net::Address own;
  };
  const Case cases[] = {{"10.77.0.2", ip4_}, {"fd77::2", ip6_}};
  uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    {
      std::lock_guard lock(mu_);
      out_.clear();
      accepted_.clear();
    }
    const net::Address peer = net::ParseIPFromString(c.peer);
    const uint32_t iss = Connect(peer, port, c.own);
    auto conn = Accepted();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->RemoteIP().String(), peer.String());
    EXPECT_EQ(conn->RemotePort(), port);
    EXPECT_EQ(conn->LocalPort(), netif_->ListenPort());

    ASSERT_TRUE(netif_->Input(Tcp(peer, port, c.own, netif_->ListenPort(),
                                  gtcpip::kTCPFlagAck | kPsh, 1001, iss + 1, "hello")));
    auto read = testutil::RunCo(conn->ReadMultiBuffer());
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Len(), 5);

    buf::MultiBuffer mb;
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span("world", 5)));
    mb.PushBack(std::move(b));
    Error err = testutil::RunCo(conn->WriteMultiBuffer(std::move(mb)));
    ASSERT_FALSE(err) << err.Message();
    std::optional<Seg> data;
    for (int i = 0; i < 4 && !(data && !data->data.empty()); ++i) data = Next();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data, "world");
    EXPECT_EQ(data->src, c.own.String());
    EXPECT_EQ(data->dst, peer.String());
    EXPECT_TRUE(data->checksums_ok);

    // The peer's FIN ends reads with end of stream.
    ASSERT_TRUE(netif_->Input(Tcp(peer, port, c.own, netif_->ListenPort(),
                                  gtcpip::kTCPFlagAck | gtcpip::kTCPFlagFin, 1006, iss + 6)));
    auto eof = testutil::RunCo(conn->ReadMultiBuffer());
    ASSERT_FALSE(eof);
    EXPECT_TRUE(errors::Is(eof.error(), errors::Eof()));
    conn->Close();
    ++port;
  }
}

TEST_F(LwipTest, RefusedConnectionIsReset) {
  Make(/*accept=*/false);
  const net::Address peer = net::ParseIPFromString("10.77.0.2");
  ASSERT_TRUE(
      netif_->Input(Tcp(peer, 41000, ip4_, netif_->ListenPort(), gtcpip::kTCPFlagSyn, 1000, 0)));
  auto synack = Next();
  ASSERT_TRUE(synack);
  ASSERT_TRUE(netif_->Input(
      Tcp(peer, 41000, ip4_, netif_->ListenPort(), gtcpip::kTCPFlagAck, 1001, synack->seq + 1)));
  auto rst = Next();
  ASSERT_TRUE(rst);
  EXPECT_TRUE(rst->flags & gtcpip::kTCPFlagRst);
}

TEST_F(LwipTest, PeerResetEndsReadsAndWrites) {
  Make();
  const net::Address peer = net::ParseIPFromString("10.77.0.2");
  const uint32_t iss = Connect(peer, 42000, ip4_);
  auto conn = Accepted();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(netif_->Input(
      Tcp(peer, 42000, ip4_, netif_->ListenPort(), gtcpip::kTCPFlagRst, 1001, iss + 1)));
  auto r = testutil::RunCo(conn->ReadMultiBuffer());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrReset()));
  buf::MultiBuffer mb;
  mb.PushBack(buf::Buffer::New());
  mb.Back().Write(std::as_bytes(std::span("x", 1)));
  EXPECT_TRUE(testutil::RunCo(conn->WriteMultiBuffer(std::move(mb))));
}

TEST_F(LwipTest, PacketsOfOtherVersionsNeverReachTheStack) {
  Make();
  const std::vector<std::vector<uint8_t>> bad = {{}, {0x00}, {0x55, 0, 0, 0}, {0xf0}};
  for (const auto& p : bad) EXPECT_FALSE(netif_->Input(p));
}

TEST_F(LwipTest, FailedInitIsReportedAndLeavesNothing) {
  NetifConfig cfg;
  cfg.ip4 = ip4_;
  cfg.init_check = [] { return errors::New("forced"); };
  auto n = Netif::New(std::move(cfg));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "failed to create NIC: forced");
}

TEST_F(LwipTest, ReadDeadlineEndsAWaitingRead) {
  Make();
  const net::Address peer = net::ParseIPFromString("10.77.0.2");
  Connect(peer, 43000, ip4_);
  auto conn = Accepted();
  ASSERT_TRUE(conn);
  conn->SetReadDeadline(clock::Now() - std::chrono::seconds(1));
  auto r = testutil::RunCo(conn->ReadMultiBuffer());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), buf::ErrTimeout()));
  conn->Abort();
}

}  // namespace
}  // namespace quarl::lwip
