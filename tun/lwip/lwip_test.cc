// The lwIP layer over hand-made packets: the test plays the peer, writing segments into a netif
// and reading what lwIP sends back out of it.

#include "tun/lwip/lwip.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "common/clock/clock.h"
#include "common/gtcpip/gtcpip.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

extern "C" {
#include "lwip/inet_chksum.h"
u16_t lwip_standard_chksum(const void* dataptr, int len);
}

namespace quarl::lwip {
namespace {

constexpr uint8_t kPsh = 0x08;

struct Seg {
  std::string src, dst;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t wnd = 0;
  std::string options, data;
  bool checksums_ok = false;  // the TCP checksum, and for IPv4 the header's
  size_t size = 0;            // the whole packet's
};

// A TCP segment with valid checksums.
// `options` are whole 32-bit words.
std::vector<uint8_t> Tcp(const net::Address& s, uint16_t sport, const net::Address& d,
                         uint16_t dport, uint8_t flags, uint32_t seq, uint32_t ack,
                         std::string_view data = {}, std::string_view options = {}) {
  const bool v6 = s.IsIPv6();
  const size_t hl = v6 ? 40 : 20;
  const size_t th = 20 + options.size();
  const size_t tl = th + data.size();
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
  t[12] = uint8_t(th / 4 << 4);
  t[13] = flags;
  gtcpip::Store16(t + 14, 65535);
  std::copy(options.begin(), options.end(), t + 20);
  std::copy(data.begin(), data.end(), t + th);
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
  s.wnd = gtcpip::Load16(&v->Payload()[14]);
  auto opts = v->Payload().subspan(20, t.DataOffset() - 20);
  s.options.assign(opts.begin(), opts.end());
  auto payload = v->Payload().subspan(t.DataOffset());
  s.data.assign(payload.begin(), payload.end());
  s.checksums_ok = t.ChecksumValid(v->PseudoHeaderChecksum()) &&
                   (v->Is6() || gtcpip::Sum(v->Raw().first(v->HeaderLength())) == 0xffff);
  s.size = v->HeaderLength() + v->PayloadLength();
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
    EXPECT_EQ(after.lent, before_.lent);
    LeakCheck::TearDown();
  }

  void Make(bool accept = true, uint32_t mtu = 1500, bool coalesce = false,
            bool timestamps = false) {
    NetifConfig cfg;
    cfg.ip4 = ip4_;
    cfg.ip6 = ip6_;
    cfg.mtu = mtu;
    cfg.coalesce = coalesce;
    cfg.tcp_timestamps = timestamps;
    cfg.output = [this](buf::Buffer b, uint16_t run_mss) {
      auto s = b.Bytes();
      auto* d = reinterpret_cast<const uint8_t*>(s.data());
      std::lock_guard lock(mu_);
      out_.emplace_back(d, d + s.size());
      run_mss_.push_back(run_mss);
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

  // Forgets what lwIP sent and the accepted conns. The conns are dropped outside mu_: dropping
  // one takes lwIP's lock, under which the output function takes mu_.
  void Reset() {
    std::vector<std::shared_ptr<TcpConn>> conns;
    {
      std::lock_guard lock(mu_);
      out_.clear();
      run_mss_.clear();
      conns.swap(accepted_);
    }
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
  uint32_t Connect(const net::Address& peer, uint16_t port, const net::Address& own,
                   std::string_view syn_options = {}) {
    EXPECT_TRUE(netif_->Input(
        Tcp(peer, port, own, netif_->ListenPort(), gtcpip::kTCPFlagSyn, 1000, 0, {}, syn_options)));
    auto synack = Next();
    EXPECT_TRUE(synack);
    if (!synack) return 0;
    EXPECT_EQ(synack->flags, gtcpip::kTCPFlagSyn | gtcpip::kTCPFlagAck);
    EXPECT_EQ(synack->ack, 1001u);
    EXPECT_TRUE(synack->checksums_ok);
    synack_ = *synack;
    EXPECT_TRUE(netif_->Input(
        Tcp(peer, port, own, netif_->ListenPort(), gtcpip::kTCPFlagAck, 1001, synack->seq + 1)));
    return synack->seq;
  }

  // Waits for a segment lwIP sends that `want` accepts, skipping others.
  template <class Want>
  std::optional<Seg> NextWhere(Want want) {
    std::optional<Seg> s;
    testutil::Eventually([&] {
      std::lock_guard lock(mu_);
      while (!out_.empty()) {
        auto seg = Parse(std::move(out_.front()));
        out_.pop_front();
        if (seg && want(*seg)) {
          s = seg;
          return true;
        }
      }
      return false;
    });
    return s;
  }

  // Hands `p` to lwIP in a buffer of its own, as the TUN inbound does.
  void Lend(const std::vector<uint8_t>& p) {
    buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(p.size()));
    b.Write(std::as_bytes(std::span(p)));
    netif_->Input(std::move(b));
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
  std::vector<uint16_t> run_mss_;  // of every output, in order
  Seg synack_;                     // the last handshake's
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
    Reset();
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

// The process's checksum routine stands in for the library's; the library's own callers (here
// inet_chksum) must get what RFC 1071 gives, at any length and alignment.
TEST(LwipChecksum, MatchesTheReferenceAtAnyLengthAndAlignment) {
  std::vector<uint8_t> data(70000);
  uint32_t x = 12345;
  for (auto& b : data) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  auto reference = [](const uint8_t* p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
  };
  const size_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 40, 1499, 1500, 65535};
  for (size_t off : {0, 1, 2, 3}) {
    for (size_t n : lengths) {
      SCOPED_TRACE(testing::Message() << "offset " << off << " length " << n);
      const uint8_t* p = data.data() + off;
      EXPECT_EQ(lwip_ntohs(lwip_standard_chksum(p, int(n))), reference(p, n));
      EXPECT_EQ(lwip_ntohs(inet_chksum(p, uint16_t(n))), uint16_t(~reference(p, n)));
    }
  }
  // All ones and all zeros, where a one's complement sum has two forms.
  std::vector<uint8_t> ones(64, 0xff), zeros(64, 0);
  EXPECT_EQ(lwip_ntohs(lwip_standard_chksum(ones.data(), 64)), 0xffff);
  EXPECT_EQ(lwip_ntohs(lwip_standard_chksum(zeros.data(), 64)), 0);
}

// The window scale a SYN-ACK offers, or -1.
int OfferedScale(const std::string& options) {
  for (size_t i = 0; i < options.size();) {
    const uint8_t kind = uint8_t(options[i]);
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) break;
    const uint8_t len = uint8_t(options[i + 1]);
    if (kind == 3 && len == 3 && i + 2 < options.size()) return uint8_t(options[i + 2]);
    if (len < 2) break;
    i += len;
  }
  return -1;
}

// The window: with scaling a connection offers its own scale and takes far more than the
// library's tcp_recved would open, and never more than the reader has made room for.
TEST_F(LwipTest, ReceiveWindowHoldsWhatTheReaderHasNotTakenAndNoMore) {
  Make();
  const net::Address peer = net::ParseIPFromString("10.77.0.2");
  // NOP, window scale 7.
  const std::string wscale("\x01\x03\x03\x07", 4);
  struct Case {
    const char* name;
    std::string options;
    int scale;        // what the SYN-ACK offers
    uint32_t window;  // what the connection holds unread
  } cases[] = {{"scaled", wscale, 4, 512 * 1024}, {"unscaled", "", -1, 65535}};
  uint16_t port = 44000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const uint32_t iss = Connect(peer, port, ip4_, c.options);
    EXPECT_EQ(OfferedScale(synack_.options), c.scale);
    auto conn = Accepted();
    ASSERT_TRUE(conn);
    // Ten large segments, 600,000 bytes, more than either window, sent without reading; each
    // one is lent to the stack in its buffer.
    uint32_t seq = 1001;
    for (int i = 0; i < 10; ++i) {
      const std::string data(60000, 'd');
      auto p = Tcp(peer, port, ip4_, netif_->ListenPort(), gtcpip::kTCPFlagAck, seq, iss + 1, data);
      buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(p.size()));
      b.Write(std::as_bytes(std::span(p)));
      netif_->Input(std::move(b));
      seq += uint32_t(data.size());
    }
    auto read = testutil::RunCo(conn->ReadMultiBuffer());
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(uint32_t(read->Len()), c.window);
    // Taking the bytes opens the whole window again, and the peer hears of it in its scale.
    const uint32_t acked = 1001 + c.window;
    const int shift = std::max(c.scale, 0);
    auto update = NextWhere(
        [&](const Seg& s) { return s.ack == acked && (uint32_t(s.wnd) << shift) >= c.window; });
    ASSERT_TRUE(update);
    conn->Abort();
    ++port;
  }
}

// Segments lwIP sends under one hold of its lock leave as runs when the netif asks for them: one
// header, the lengths of the whole, the pseudo-header's sum as the checksum, the data in order.
TEST_F(LwipTest, ConsecutiveSegmentsLeaveAsRuns) {
  for (bool coalesce : {true, false}) {
    SCOPED_TRACE(coalesce ? "coalesce" : "packets");
    netif_.reset();
    Reset();
    Make(true, 1500, coalesce);
    const net::Address peer = net::ParseIPFromString("10.77.0.2");
    // MSS 1460, NOP, window scale 7.
    const std::string options("\x02\x04\x05\xb4\x01\x03\x03\x07", 8);
    const uint16_t port = coalesce ? 45000 : 45001;
    const uint32_t iss = Connect(peer, port, ip4_, options);
    auto conn = Accepted();
    ASSERT_TRUE(conn);
    {
      // Next() took the handshake's packets from out_ alone.
      std::lock_guard lock(mu_);
      out_.clear();
      run_mss_.clear();
    }
    std::string sent(40000, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char('a' + i % 26);
    buf::MultiBuffer mb;
    for (size_t at = 0; at < sent.size();) {
      buf::Buffer b = buf::Buffer::New();
      at += b.Write(std::as_bytes(std::span(sent.data() + at, sent.size() - at)));
      mb.PushBack(std::move(b));
    }
    // The write returns once all of it is in the send buffer; the peer acknowledges what comes.
    std::string got;
    size_t runs = 0;
    for (int round = 0; round < 200 && got.size() < sent.size(); ++round) {
      if (round == 0) {
        Error err = testutil::RunCo(conn->WriteMultiBuffer(std::move(mb)));
        ASSERT_FALSE(err) << err.Message();
      }
      std::vector<std::vector<uint8_t>> out;
      std::vector<uint16_t> mss;
      testutil::Eventually([&] {
        std::lock_guard lock(mu_);
        if (out_.empty()) return false;
        out.assign(out_.begin(), out_.end());
        mss = run_mss_;
        out_.clear();
        run_mss_.clear();
        return true;
      });
      for (size_t i = 0; i < out.size(); ++i) {
        auto v = gtcpip::NewIPPacket(out[i]);
        ASSERT_TRUE(v);
        gtcpip::TCP t(v->Payload());
        auto data = v->Payload().subspan(t.DataOffset());
        if (data.empty()) continue;
        ASSERT_EQ(t.SequenceNumber(), iss + 1 + got.size());
        if (mss[i]) {
          ++runs;
          EXPECT_EQ(mss[i], 1460);
          EXPECT_GT(data.size(), 1460u);
          EXPECT_EQ(t.Checksum(), v->PseudoHeaderChecksum());
          EXPECT_EQ(gtcpip::Sum(v->Raw().first(20)), 0xffff);
        } else {
          EXPECT_LE(data.size(), 1460u);
          EXPECT_TRUE(t.ChecksumValid(v->PseudoHeaderChecksum()));
        }
        got.append(data.begin(), data.end());
      }
      ASSERT_TRUE(netif_->Input(Tcp(peer, port, ip4_, netif_->ListenPort(), gtcpip::kTCPFlagAck,
                                    1001, iss + 1 + uint32_t(got.size()))));
    }
    EXPECT_TRUE(got == sent);
    if (coalesce) {
      EXPECT_GT(runs, 0u);
    } else {
      EXPECT_EQ(runs, 0u);
    }
    conn->Abort();
  }
}

// Connections the stack closed first wait in TIME-WAIT; past the bound the oldest are dropped as
// the next connection is accepted, silently (no reset goes out for them).
TEST_F(LwipTest, TimeWaitIsBounded) {
  Make();
  const net::Address peer = net::ParseIPFromString("10.77.0.2");
  const uint16_t first = 20000;
  for (uint16_t port = first; port < first + kMaxTimeWait + 100; ++port) {
    Reset();
    const uint32_t iss = Connect(peer, port, ip4_);
    auto conn = Accepted();
    ASSERT_TRUE(conn) << port;
    conn->Close();
    auto fin = NextWhere([](const Seg& s) { return (s.flags & gtcpip::kTCPFlagFin) != 0; });
    ASSERT_TRUE(fin) << port;
    ASSERT_TRUE(netif_->Input(Tcp(peer, port, ip4_, netif_->ListenPort(),
                                  gtcpip::kTCPFlagAck | gtcpip::kTCPFlagFin, 1001, iss + 2)));
    ASSERT_TRUE(NextWhere([](const Seg& s) { return s.flags == gtcpip::kTCPFlagAck; })) << port;
  }
  Reset();
  Connect(peer, 19999, ip4_);
  ASSERT_TRUE(Accepted());
  EXPECT_EQ(TimeWaitConnections(), kMaxTimeWait);
  std::lock_guard lock(mu_);
  for (const auto& raw : out_) {
    auto s = Parse(raw);
    EXPECT_FALSE(s && (s->flags & gtcpip::kTCPFlagRst)) << "a reset to port " << s->dport;
  }
}

// Every packet lent to lwIP comes back to its pool whatever the peer sends and however the
// connection ends: segments lwIP queues out of order, trims, repeats, drops after a FIN or holds
// unread are let go of by a reset, the reader's close or abort, or the netif's removal.
TEST_F(LwipTest, LentPacketsAllComeBackHoweverTheConnectionEnds) {
  enum class End { kPeerReset, kClose, kAbort, kNetifRemoved, kReadToEof };
  struct Step {
    uint32_t at;  // from the peer's first data byte
    uint8_t flags;
    std::string data;
  };
  const uint8_t kAckPsh = gtcpip::kTCPFlagAck | kPsh;
  const uint8_t kAckFin = gtcpip::kTCPFlagAck | gtcpip::kTCPFlagFin;
  const std::string big(2000, 'w');
  struct Case {
    const char* name;
    const char* peer;
    std::vector<Step> steps;
    End end;
    bool held;  // whether lwIP (or the unread queue) still holds some before the end
  } cases[] = {
      {"a gap never filled, then the peer's reset",
       "10.77.0.2",
       {{100, kAckPsh, std::string(100, 'b')}, {300, kAckPsh, "c"}},
       End::kPeerReset,
       true},
      {"a gap never filled, then the reader's close",
       "10.77.0.2",
       {{100, kAckPsh, std::string(100, 'b')}, {300, kAckPsh, "c"}},
       End::kClose,
       true},
      {"a gap never filled, then the reader's abort",
       "10.77.0.2",
       {{100, kAckPsh, std::string(100, 'b')}, {300, kAckPsh, "c"}},
       End::kAbort,
       true},
      {"a gap never filled, then the netif goes",
       "10.77.0.2",
       {{100, kAckPsh, std::string(100, 'b')}},
       End::kNetifRemoved,
       true},
      {"a gap never filled over IPv6, then the netif goes",
       "fd77::2",
       {{100, kAckPsh, std::string(100, 'b')}},
       End::kNetifRemoved,
       true},
      {"a FIN queued out of order, then the gap filled",
       "10.77.0.2",
       {{5, kAckFin, "world"}, {0, kAckPsh, "hello"}},
       End::kReadToEof,
       false},
      {"overlapping and repeated segments out of order",
       "10.77.0.2",
       {{8, kAckPsh, "xxxxx"},
        {8, kAckPsh, "xxxxx"},
        {20, kAckPsh, "z"},
        {2, kAckPsh, "aaabbbb"},
        {0, kAckPsh, "aaaaa"},
        {0, kAckPsh, "aaaaa"}},
       End::kClose,
       true},
      {"segments across and beyond the window",
       "10.77.0.2",
       {{64000, kAckPsh, big}, {70000, kAckPsh, big}, {0x7fff0000, kAckPsh, "far"}},
       End::kPeerReset,
       true},
      {"data after the FIN",
       "10.77.0.2",
       {{0, kAckFin, ""}, {1, kAckPsh, "late"}},
       End::kClose,
       false},
      {"unread data, then the peer's reset",
       "10.77.0.2",
       {{0, kAckPsh, "hello"}, {5, gtcpip::kTCPFlagRst, ""}},
       End::kClose,
       true},
  };
  Make();
  uint16_t port = 46000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const size_t base = CurrentUsage().lent;
    const net::Address peer = net::ParseIPFromString(c.peer);
    const net::Address& own = peer.IsIPv6() ? ip6_ : ip4_;
    const uint32_t iss = Connect(peer, port, own);
    auto conn = Accepted();
    ASSERT_TRUE(conn);
    for (const auto& s : c.steps) {
      Lend(Tcp(peer, port, own, netif_->ListenPort(), s.flags, 1001 + s.at, iss + 1, s.data));
    }
    if (c.held) EXPECT_GT(CurrentUsage().lent, base);
    switch (c.end) {
      case End::kPeerReset:
        Lend(Tcp(peer, port, own, netif_->ListenPort(), gtcpip::kTCPFlagRst, 1001, iss + 1));
        break;
      case End::kClose:
        conn->Close();
        break;
      case End::kAbort:
        conn->Abort();
        break;
      case End::kNetifRemoved:
        netif_.reset();
        break;
      case End::kReadToEof: {
        std::string got;
        for (int i = 0; i < 4; ++i) {
          auto r = testutil::RunCo(conn->ReadMultiBuffer());
          if (!r) {
            EXPECT_TRUE(errors::Is(r.error(), errors::Eof()));
            break;
          }
          for (const auto& b : *r)
            got.append(reinterpret_cast<const char*>(b.Bytes().data()), b.Bytes().size());
        }
        EXPECT_EQ(got, "helloworld");
        break;
      }
    }
    Reset();
    conn.reset();
    EXPECT_TRUE(testutil::Eventually([&] { return CurrentUsage().lent == base; }))
        << CurrentUsage().lent - base << " still lent";
    if (!netif_) Make();
    ++port;
  }
  // A SYN that carries data, to the listener and to a refused connection's handshake.
  netif_.reset();
  Reset();
  Make(/*accept=*/false);
  const size_t base = CurrentUsage().lent;
  const net::Address peer = net::ParseIPFromString("10.77.0.2");
  Lend(Tcp(peer, 47000, ip4_, netif_->ListenPort(), gtcpip::kTCPFlagSyn, 1000, 0, "early"));
  auto synack = Next();
  ASSERT_TRUE(synack);
  Lend(Tcp(peer, 47000, ip4_, netif_->ListenPort(), kAckPsh, 1001, synack->seq + 1, "data"));
  EXPECT_TRUE(NextWhere([](const Seg& s) { return (s.flags & gtcpip::kTCPFlagRst) != 0; }));
  EXPECT_EQ(CurrentUsage().lent, base);
}

// The timestamp option of a segment: TSval and TSecr.
struct Ts {
  uint32_t val = 0, ecr = 0;
};
std::optional<Ts> TsOf(const std::string& options) {
  for (size_t i = 0; i < options.size();) {
    const uint8_t kind = uint8_t(options[i]);
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size() || uint8_t(options[i + 1]) < 2) break;
    if (kind == 8 && uint8_t(options[i + 1]) == 10 && i + 10 <= options.size()) {
      auto* b = reinterpret_cast<const uint8_t*>(options.data() + i);
      return Ts{gtcpip::Load32(b + 2), gtcpip::Load32(b + 6)};
    }
    i += uint8_t(options[i + 1]);
  }
  return std::nullopt;
}

std::string TsOption(uint32_t val, uint32_t ecr) {
  std::string o("\x01\x01\x08\x0a", 4);
  o.resize(12);
  gtcpip::Store32(reinterpret_cast<uint8_t*>(o.data() + 4), val);
  gtcpip::Store32(reinterpret_cast<uint8_t*>(o.data() + 8), ecr);
  return o;
}

const std::string kMss1460("\x02\x04\x05\xb4", 4);

buf::MultiBuffer Bytes(size_t n) {
  buf::MultiBuffer mb;
  std::string data(n, 'p');
  for (size_t at = 0; at < n;) {
    buf::Buffer b = buf::Buffer::New();
    at += b.Write(std::as_bytes(std::span(data.data() + at, n - at)));
    mb.PushBack(std::move(b));
  }
  return mb;
}

// Peers of both families that answer with timestamps or without, and the data of a full segment
// then: lwIP's own cap for IPv6 is 1440.
struct TsCase {
  const char* peer;
  bool peer_ts;
  size_t mss;
};
constexpr TsCase kTsCases[] = {{"10.77.0.2", true, 1448},
                               {"10.77.0.2", false, 1460},
                               {"fd77::2", true, 1428},
                               {"fd77::2", false, 1440}};

// The timestamp cases: their clock is manual.
class LwipTimestampTest : public LwipTest {
 protected:
  // Writes `n` bytes on `conn` and checks the segments they leave in, from `seq` on: full ones
  // `mss` long, each within the 1500-byte MTU with valid checksums, carrying `ts` or none.
  void WriteAndCheck(TcpConn& conn, size_t n, uint32_t seq, size_t mss, std::optional<Ts> ts) {
    Error err = testutil::RunCo(conn.WriteMultiBuffer(Bytes(n)));
    ASSERT_FALSE(err) << err.Message();
    size_t got = 0;
    while (got < n) {
      // A retransmission, on a machine slow enough for the timer, is skipped.
      auto d = NextWhere([&](const Seg& s) { return !s.data.empty() && s.seq == seq + got; });
      ASSERT_TRUE(d);
      EXPECT_TRUE(d->checksums_ok);
      EXPECT_LE(d->size, 1500u);
      if (got + mss < n) EXPECT_EQ(d->data.size(), mss);
      got += d->data.size();
      auto dts = TsOf(d->options);
      ASSERT_EQ(dts.has_value(), ts.has_value());
      if (dts) {
        EXPECT_EQ(dts->val, ts->val);
        EXPECT_EQ(dts->ecr, ts->ecr);
      }
    }
  }

  clock::ManualTime time_;
};

// A connection the netif dials: its SYN offers timestamps on the netif's clock; when the answer
// has them every later segment carries them, echoing the peer's newest in-order TSval, with data
// segments 12 bytes shorter so that the packet still fits the MTU; when it has none no segment
// carries them. The state goes with the connection.
TEST_F(LwipTimestampTest, DialledConnectionTimestampsWhenThePeerAnswersWithThem) {
  Make(/*accept=*/false, 1500, false, /*timestamps=*/true);
  uint16_t port = 50000;
  for (const auto& c : kTsCases) {
    SCOPED_TRACE(testing::Message() << c.peer << (c.peer_ts ? " with" : " without"));
    Reset();
    const net::Address peer = net::ParseIPFromString(c.peer);
    const net::Address& own = peer.IsIPv6() ? ip6_ : ip4_;
    auto dial = std::async(std::launch::async,
                           [&] { return testutil::RunCo(netif_->DialTcp(peer, port)); });
    auto syn = NextWhere([](const Seg& s) { return s.flags == gtcpip::kTCPFlagSyn; });
    ASSERT_TRUE(syn);
    EXPECT_TRUE(syn->checksums_ok);
    EXPECT_LE(syn->size, 1500u);
    auto syn_ts = TsOf(syn->options);
    ASSERT_TRUE(syn_ts);
    EXPECT_EQ(syn_ts->ecr, 0u);
    EXPECT_EQ(netif_->TimestampedConnections(), 1u);
    const uint32_t t0 = syn_ts->val;

    const uint32_t pseq = 7000;  // the peer's initial sequence number
    const std::string opts = kMss1460 + (c.peer_ts ? TsOption(900, t0) : "");
    ASSERT_TRUE(
        netif_->Input(Tcp(peer, port, own, syn->sport, gtcpip::kTCPFlagSyn | gtcpip::kTCPFlagAck,
                          pseq, syn->seq + 1, {}, opts)));
    auto conn = dial.get();
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(netif_->TimestampedConnections(), c.peer_ts ? 1u : 0u);
    auto ack = NextWhere([](const Seg& s) { return s.flags == gtcpip::kTCPFlagAck; });
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->checksums_ok);
    auto ack_ts = TsOf(ack->options);
    EXPECT_EQ(ack_ts.has_value(), c.peer_ts);
    if (ack_ts) {
      EXPECT_EQ(ack_ts->val, t0);
      EXPECT_EQ(ack_ts->ecr, 900u);
    }

    // Data after 250 ms: full segments, each within the MTU, stamped with the clock.
    time_.Advance(std::chrono::milliseconds(250));
    WriteAndCheck(**conn, 4000, syn->seq + 1, c.mss,
                  c.peer_ts ? std::optional(Ts{t0 + 250, 900}) : std::nullopt);
    const uint32_t data_seq = syn->seq + 1;

    // What the peer sends: an in-order segment's newer TSval is echoed; one past a gap (beyond
    // what the netif acknowledged), or an older one in order, is not.
    struct In {
      uint32_t at;  // from the peer's first data byte
      uint32_t tsval;
      uint32_t echoed;
    } ins[] = {{0, 1000, 1000}, {300, 5000, 1000}, {100, 999, 1000}, {100, 1200, 1200}};
    for (const auto& in : ins) {
      SCOPED_TRACE(testing::Message() << "tsval " << in.tsval);
      ASSERT_TRUE(netif_->Input(Tcp(peer, port, own, syn->sport, gtcpip::kTCPFlagAck | kPsh,
                                    pseq + 1 + in.at, data_seq + 4000, std::string(100, 'q'),
                                    c.peer_ts ? TsOption(in.tsval, t0 + 250) : "")));
      auto a =
          NextWhere([](const Seg& s) { return s.flags == gtcpip::kTCPFlagAck && s.data.empty(); });
      ASSERT_TRUE(a);
      auto ts = TsOf(a->options);
      ASSERT_EQ(ts.has_value(), c.peer_ts);
      if (ts) EXPECT_EQ(ts->ecr, in.echoed);
    }

    // The peer's reset ends the connection and its state.
    ASSERT_TRUE(netif_->Input(
        Tcp(peer, port, own, syn->sport, gtcpip::kTCPFlagRst, pseq + 1 + 400, data_seq + 4000)));
    EXPECT_EQ(netif_->TimestampedConnections(), 0u);
    (*conn)->Close();
    ++port;
  }
}

// A connection the netif accepts answers timestamps in kind, keeps them through its FINs and
// forgets them once both FINs are acknowledged; a SYN without them gets none.
TEST_F(LwipTimestampTest, AcceptedConnectionAnswersTimestampsInKind) {
  Make(/*accept=*/true, 1500, false, /*timestamps=*/true);
  uint16_t port = 51000;
  for (const auto& c : kTsCases) {
    SCOPED_TRACE(testing::Message() << c.peer << (c.peer_ts ? " with" : " without"));
    Reset();
    const net::Address peer = net::ParseIPFromString(c.peer);
    const net::Address& own = peer.IsIPv6() ? ip6_ : ip4_;
    auto ts = [&](uint32_t v) { return c.peer_ts ? TsOption(v, 0) : std::string(); };
    ASSERT_TRUE(netif_->Input(Tcp(peer, port, own, netif_->ListenPort(), gtcpip::kTCPFlagSyn, 1000,
                                  0, {}, kMss1460 + ts(100))));
    auto synack = Next();
    ASSERT_TRUE(synack);
    EXPECT_EQ(synack->flags, gtcpip::kTCPFlagSyn | gtcpip::kTCPFlagAck);
    EXPECT_TRUE(synack->checksums_ok);
    auto synack_ts = TsOf(synack->options);
    ASSERT_EQ(synack_ts.has_value(), c.peer_ts);
    if (synack_ts) EXPECT_EQ(synack_ts->ecr, 100u);
    const uint32_t iss = synack->seq;
    ASSERT_TRUE(netif_->Input(Tcp(peer, port, own, netif_->ListenPort(), gtcpip::kTCPFlagAck, 1001,
                                  iss + 1, {}, ts(110))));
    auto conn = Accepted();
    ASSERT_TRUE(conn);

    time_.Advance(std::chrono::milliseconds(40));
    WriteAndCheck(*conn, 3000, iss + 1, c.mss,
                  c.peer_ts ? std::optional(Ts{synack_ts->val + 40, 110}) : std::nullopt);

    // The netif closes first; its FIN carries them, and the last ACK too.
    conn->Close();
    auto fin = NextWhere([](const Seg& s) { return (s.flags & gtcpip::kTCPFlagFin) != 0; });
    ASSERT_TRUE(fin);
    EXPECT_TRUE(fin->checksums_ok);
    EXPECT_EQ(TsOf(fin->options).has_value(), c.peer_ts);
    EXPECT_EQ(netif_->TimestampedConnections(), c.peer_ts ? 1u : 0u);
    ASSERT_TRUE(netif_->Input(Tcp(peer, port, own, netif_->ListenPort(),
                                  gtcpip::kTCPFlagAck | gtcpip::kTCPFlagFin, 1001, fin->seq + 1, {},
                                  ts(120))));
    auto last = NextWhere([&](const Seg& s) {
      return s.flags == gtcpip::kTCPFlagAck && s.data.empty() && s.ack == 1002;
    });
    ASSERT_TRUE(last);
    auto last_ts = TsOf(last->options);
    ASSERT_EQ(last_ts.has_value(), c.peer_ts);
    if (last_ts) EXPECT_EQ(last_ts->ecr, 120u);
    EXPECT_EQ(netif_->TimestampedConnections(), 0u);
    ++port;
  }
}

// The state a connection holds goes with it however it ends: a reset from either side.
TEST_F(LwipTimestampTest, TimestampStateGoesWithTheConnection) {
  Make(/*accept=*/false, 1500, false, /*timestamps=*/true);
  const net::Address peer = net::ParseIPFromString("10.77.0.2");
  enum class End { kPeerResetsTheSyn, kAbortAfter, kRefusedInbound };
  struct Case {
    const char* name;
    End end;
  } cases[] = {{"the peer resets the SYN", End::kPeerResetsTheSyn},
               {"abort once connected", End::kAbortAfter},
               {"an inbound connection refused", End::kRefusedInbound}};
  uint16_t port = 52000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    if (c.end == End::kRefusedInbound) {
      ASSERT_TRUE(netif_->Input(Tcp(peer, port, ip4_, netif_->ListenPort(), gtcpip::kTCPFlagSyn,
                                    1000, 0, {}, TsOption(5, 0))));
      auto synack = Next();
      ASSERT_TRUE(synack);
      EXPECT_TRUE(TsOf(synack->options));
      EXPECT_EQ(netif_->TimestampedConnections(), 1u);
      ASSERT_TRUE(netif_->Input(Tcp(peer, port, ip4_, netif_->ListenPort(), gtcpip::kTCPFlagAck,
                                    1001, synack->seq + 1, {}, TsOption(6, synack->seq))));
      auto rst = NextWhere([](const Seg& s) { return (s.flags & gtcpip::kTCPFlagRst) != 0; });
      ASSERT_TRUE(rst);
      EXPECT_EQ(netif_->TimestampedConnections(), 0u);
      ++port;
      continue;
    }
    auto dial = std::async(std::launch::async,
                           [&] { return testutil::RunCo(netif_->DialTcp(peer, port)); });
    auto syn = NextWhere([](const Seg& s) { return s.flags == gtcpip::kTCPFlagSyn; });
    ASSERT_TRUE(syn);
    EXPECT_EQ(netif_->TimestampedConnections(), 1u);
    switch (c.end) {
      case End::kPeerResetsTheSyn: {
        ASSERT_TRUE(netif_->Input(Tcp(peer, port, ip4_, syn->sport,
                                      gtcpip::kTCPFlagRst | gtcpip::kTCPFlagAck, 0, syn->seq + 1)));
        EXPECT_FALSE(dial.get());
        break;
      }
      case End::kAbortAfter: {
        ASSERT_TRUE(netif_->Input(Tcp(peer, port, ip4_, syn->sport,
                                      gtcpip::kTCPFlagSyn | gtcpip::kTCPFlagAck, 7000, syn->seq + 1,
                                      {}, kMss1460 + TsOption(1, TsOf(syn->options)->val))));
        auto conn = dial.get();
        ASSERT_TRUE(conn);
        EXPECT_EQ(netif_->TimestampedConnections(), 1u);
        (*conn)->Abort();
        auto rst = NextWhere([](const Seg& s) { return (s.flags & gtcpip::kTCPFlagRst) != 0; });
        ASSERT_TRUE(rst);
        EXPECT_TRUE(rst->checksums_ok);
        break;
      }
      case End::kRefusedInbound:
        break;
    }
    EXPECT_EQ(netif_->TimestampedConnections(), 0u);
    ++port;
  }
}

// SYNs with timestamps from ever new ports cannot grow the state past its bound.
TEST_F(LwipTimestampTest, TimestampStateIsBounded) {
  Make(/*accept=*/false, 1500, false, /*timestamps=*/true);
  const net::Address peer = net::ParseIPFromString("10.77.0.2");
  for (size_t i = 0; i < kMaxTimestamped + 50; ++i) {
    ASSERT_TRUE(netif_->Input(Tcp(peer, uint16_t(10000 + i), ip4_, netif_->ListenPort(),
                                  gtcpip::kTCPFlagSyn, 1000, 0, {}, TsOption(uint32_t(i), 0))));
  }
  EXPECT_EQ(netif_->TimestampedConnections(), kMaxTimestamped);
}

// Runs take one header for many segments, which could not carry each its own timestamp.
TEST_F(LwipTimestampTest, TimestampsAreRefusedWithRuns) {
  NetifConfig cfg;
  cfg.ip4 = ip4_;
  cfg.coalesce = true;
  cfg.tcp_timestamps = true;
  auto n = Netif::New(std::move(cfg));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "failed to create NIC: TCP timestamps do not go with runs");
}

}  // namespace
}  // namespace quarl::lwip
