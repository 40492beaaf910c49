// The packet loop over a fake device: what it writes back for each kind of packet, and what it
// drops. No kernel takes part; the listener is only an address and a port here.

#include "app/inbound/system/system.h"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <malloc.h>

#include <map>
#include <vector>

#include "app/inbound/system/fake_tun.h"
#include "app/inbound/system/icmp.h"
#include "app/inbound/system/test_packets.h"
#include "cmake/asio_frames.h"
#include "common/bytespool/bytespool.h"
#include "common/done/done.h"
#include "common/log/log.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::system {
namespace {

namespace asio = boost::asio;

// Builds IPv4/IPv6 TCP and UDP packets with valid checksums.
std::vector<uint8_t> Packet(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                            uint8_t proto, uint8_t flags = gtcpip::kTCPFlagSyn, uint32_t seq = 1000,
                            size_t data = 0) {
  return testing::Packet(src, sport, dst, dport, proto, flags, seq, 0, std::string(data, '\0'));
}

struct Seen {
  std::string src, dst;
  uint16_t sport = 0, dport = 0;
  bool checksums_ok = false;
};

Seen Look(std::vector<uint8_t> p) {
  Seen s;
  auto v = gtcpip::NewIPPacket(p);
  if (!v) return s;
  gtcpip::TCP t(v->Payload());
  s.src = v->SourceAddress().String();
  s.dst = v->DestinationAddress().String();
  s.sport = t.SourcePort();
  s.dport = t.DestinationPort();
  s.checksums_ok = t.ChecksumValid(v->PseudoHeaderChecksum()) &&
                   (v->Is6() || gtcpip::Sum(v->Raw().first(20)) == 0xffff);
  return s;
}

class NullHandler final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }
};

constexpr uint16_t kListenPort = 7777;

class PacketLoopTest : public testutil::LeakCheck {
 protected:
  void SetUp() override {
    LeakCheck::SetUp();
    dev_ = std::make_shared<FakeTun>();
    inbound_ = TunSystemInbound::New(io_.get_executor(),
                                     {WithTun(dev_), WithHandler(std::make_shared<NullHandler>()),
                                      With4(net::ParseIPFromString("172.19.0.2"),
                                            net::ParseIPFromString("172.19.0.1"), kListenPort)});
  }
  void TearDown() override {
    inbound_->Close();
    testutil::RunUntilIdle(io_);
    inbound_.reset();
    LeakCheck::TearDown();
  }
  void Feed(std::vector<uint8_t> p, tun::Offload offload = {}) {
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span(p)));
    auto f = asio::co_spawn(io_, inbound_->ProcessPacket(std::move(b), offload), asio::use_future);
    testutil::RunUntilIdle(io_);
    f.get();
  }

  asio::io_context io_;
  std::shared_ptr<FakeTun> dev_;
  std::shared_ptr<TunSystemInbound> inbound_;
};

TEST_F(PacketLoopTest, SynIsTranslatedToTheListenerAndTheAnswerBack) {
  Feed(Packet("172.19.0.1", 40000, "1.1.1.1", 443, gtcpip::kProtocolTCP));
  auto out = dev_->TakeWritten();
  ASSERT_EQ(out.size(), 1u);
  Seen s = Look(out[0]);
  EXPECT_EQ(s.src, "172.19.0.2");
  EXPECT_EQ(s.sport, 10001);
  EXPECT_EQ(s.dst, "172.19.0.1");
  EXPECT_EQ(s.dport, kListenPort);
  EXPECT_TRUE(s.checksums_ok);

  // The listener's SYN-ACK towards the translation port goes back as from the destination.
  Feed(Packet("172.19.0.1", kListenPort, "172.19.0.2", 10001, gtcpip::kProtocolTCP,
              gtcpip::kTCPFlagSyn | gtcpip::kTCPFlagAck));
  out = dev_->TakeWritten();
  ASSERT_EQ(out.size(), 1u);
  s = Look(out[0]);
  EXPECT_EQ(s.src, "1.1.1.1");
  EXPECT_EQ(s.sport, 443);
  EXPECT_EQ(s.dst, "172.19.0.1");
  EXPECT_EQ(s.dport, 40000);
  EXPECT_TRUE(s.checksums_ok);

  // Later packets of the pair use the session; a new SYN of the pair gets a new port.
  Feed(Packet("172.19.0.1", 40000, "1.1.1.1", 443, gtcpip::kProtocolTCP, gtcpip::kTCPFlagAck));
  Feed(
      Packet("172.19.0.1", 40000, "1.1.1.1", 443, gtcpip::kProtocolTCP, gtcpip::kTCPFlagSyn, 5000));
  out = dev_->TakeWritten();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Look(out[0]).sport, 10001);
  EXPECT_EQ(Look(out[1]).sport, 10002);
  EXPECT_EQ(inbound_->Stats().tcp_translated.load(), 4u);
}

// A TCP run from an offloading device keeps its description, and its checksum field (the
// pseudo-header's part only) follows the new addresses; a whole packet's checksum is adjusted,
// and either way the IPv4 header sums right. A run that is not TCP is dropped.
TEST_F(PacketLoopTest, OffloadedRunIsTranslatedWithItsDescription) {
  Feed(Packet("172.19.0.1", 40000, "1.1.1.1", 443, gtcpip::kProtocolTCP));
  dev_->TakeWritten();
  dev_->TakeOffloads();
  std::vector<uint8_t> run =
      Packet("172.19.0.1", 40000, "1.1.1.1", 443, gtcpip::kProtocolTCP, gtcpip::kTCPFlagAck);
  run.resize(run.size() + 4000, 0x5a);
  gtcpip::Store16(&run[2], uint16_t(run.size()));
  {
    auto v = gtcpip::NewIPPacket(run);
    v->ResetChecksum();
    gtcpip::TCP(v->Payload()).SetChecksum(v->PseudoHeaderChecksum());
  }
  const tun::Offload desc{
      .gso_type = 1, .hdr_len = 40, .gso_size = 1448, .csum_start = 20, .csum_offset = 16};
  Feed(run, desc);
  auto out = dev_->TakeWritten();
  auto offloads = dev_->TakeOffloads();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(offloads.size(), 1u);
  EXPECT_EQ(offloads[0].gso_type, 1);
  EXPECT_EQ(offloads[0].gso_size, 1448);
  EXPECT_EQ(offloads[0].csum_start, 20);
  auto v = gtcpip::NewIPPacket(out[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->SourceAddress().String(), "172.19.0.2");
  EXPECT_EQ(v->DestinationAddress().String(), "172.19.0.1");
  gtcpip::TCP t(v->Payload());
  EXPECT_EQ(t.SourcePort(), 10001);
  EXPECT_EQ(t.DestinationPort(), kListenPort);
  EXPECT_EQ(t.Checksum(), v->PseudoHeaderChecksum());
  EXPECT_EQ(gtcpip::Sum(v->Raw().first(20)), 0xffff);

  Feed(Packet("172.19.0.1", 40000, "1.1.1.1", 53, gtcpip::kProtocolUDP), desc);
  EXPECT_TRUE(dev_->TakeWritten().empty());
  EXPECT_EQ(inbound_->Stats().udp_queued.load(), 0u);
}

TEST_F(PacketLoopTest, RepeatedSynKeepsItsPort) {
  Feed(Packet("172.19.0.1", 40000, "1.1.1.1", 443, gtcpip::kProtocolTCP));
  Feed(Packet("172.19.0.1", 40000, "1.1.1.1", 443, gtcpip::kProtocolTCP));
  auto out = dev_->TakeWritten();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Look(out[0]).sport, Look(out[1]).sport);
  EXPECT_EQ(inbound_->NatTable().Size(), 1u);
}

TEST_F(PacketLoopTest, DropsWhatItCannotPlace) {
  log::Capture logs;
  auto short_seg = Packet("172.19.0.1", 1, "1.1.1.1", 2, gtcpip::kProtocolTCP);
  short_seg.resize(20 + 12);
  gtcpip::Store16(&short_seg[2], 32);
  gtcpip::IPv4(short_seg).ResetChecksum();
  auto bad_offset = Packet("172.19.0.1", 1, "1.1.1.1", 2, gtcpip::kProtocolTCP);
  bad_offset[20 + 12] = 0xf0;
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"version 5", {0x50, 0, 0, 0}},
      {"ack without session",
       Packet("172.19.0.1", 40001, "1.1.1.1", 443, gtcpip::kProtocolTCP, gtcpip::kTCPFlagAck)},
      {"answer to no translation port", Packet("172.19.0.1", kListenPort, "172.19.0.2", 23456,
                                               gtcpip::kProtocolTCP, gtcpip::kTCPFlagAck)},
      {"segment under 20 bytes", short_seg},
      {"data offset past the end", bad_offset},
      {"ipv6 while ipv6 is off", Packet("fd00::1", 1, "2001:db8::1", 2, gtcpip::kProtocolTCP)},
      {"udp to broadcast", Packet("172.19.0.1", 1, "255.255.255.255", 2, gtcpip::kProtocolUDP)},
      {"udp to multicast", Packet("172.19.0.1", 1, "224.0.0.251", 5353, gtcpip::kProtocolUDP)},
      {"udp to directed broadcast",
       Packet("172.19.0.1", 1, "192.168.1.255", 2, gtcpip::kProtocolUDP)},
      {"icmp without handler", {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 172, 19,
                                0,    1, 8, 8,  8, 8, 8, 0, 0,  0, 0, 0, 0,   0}},
  };
  for (const auto& c : cases) {
    Feed(c.p);
    EXPECT_TRUE(dev_->TakeWritten().empty()) << c.name;
  }
  // The loop goes on: a good SYN after all of them is translated.
  Feed(Packet("172.19.0.1", 40000, "1.1.1.1", 443, gtcpip::kProtocolTCP));
  EXPECT_EQ(dev_->TakeWritten().size(), 1u);
  EXPECT_EQ(inbound_->Stats().invalid.load(), 2u);
  EXPECT_EQ(inbound_->Stats().udp_queued.load(), 0u);
}

// A flood of malformed packets is counted, not logged one line each: one line a second.
TEST_F(PacketLoopTest, MalformedPacketsLogOneLineASecond) {
  clock::ManualTime time;
  time.Advance(std::chrono::seconds(2));  // past any line an earlier test wrote
  log::Capture cap(log::Level::kDebug);
  auto count = [&cap](std::string_view what) {
    size_t n = 0;
    for (const auto& l : cap.Lines()) n += l.find(what) != std::string::npos;
    return n;
  };
  auto runt = Packet("172.19.0.1", 5353, "8.8.8.8", 53, gtcpip::kProtocolUDP);
  runt.resize(20 + 4);
  gtcpip::Store16(&runt[2], 24);
  for (int i = 0; i < 500; ++i) {
    Feed({0x45, 0, 0});
    Feed(runt);
  }
  EXPECT_EQ(inbound_->Stats().invalid.load(), 500u);
  EXPECT_EQ(count("invalid ip packet"), 1u);
  EXPECT_EQ(count("invalid UDP packet"), 1u);
  time.Advance(std::chrono::seconds(1));
  Feed({0x45, 0, 0});
  EXPECT_EQ(count("invalid ip packet"), 2u);
  EXPECT_EQ(count(R"("count":500)"), 1u);
}

TEST_F(PacketLoopTest, UdpToAPublicAddressIsQueued) {
  Feed(Packet("172.19.0.1", 5353, "8.8.8.8", 53, gtcpip::kProtocolUDP, 0, 0, 12));
  EXPECT_EQ(inbound_->Stats().udp_queued.load(), 1u);
  auto runt = Packet("172.19.0.1", 5353, "8.8.8.8", 53, gtcpip::kProtocolUDP);
  runt.resize(20 + 4);
  gtcpip::Store16(&runt[2], 24);
  Feed(runt);
  EXPECT_EQ(inbound_->Stats().udp_queued.load(), 1u) << "a payload under 8 bytes is dropped";
}

TEST_F(PacketLoopTest, FullTableDropsTheSynAndTheNextPacketIsProcessed) {
  // Every translation port taken by sessions that a listener accepted.
  const auto now = clock::Now();
  for (uint32_t i = 0; i < uint32_t(kLastNatPort - kFirstNatPort + 1); ++i) {
    auto s =
        inbound_->NatTable().OnSyn({net::ParseIPFromString("172.19.0.1"), uint16_t(i % 60000 + 1),
                                    net::ParseIPFromString("9.9.9.9"), uint16_t(i / 60000 + 1)},
                                   1, now);
    inbound_->NatTable().MarkAccepted(s);
  }
  Feed(Packet("172.19.0.1", 61000, "1.1.1.1", 443, gtcpip::kProtocolTCP));
  EXPECT_TRUE(dev_->TakeWritten().empty());
  EXPECT_EQ(inbound_->Stats().syn_no_port.load(), 1u);
  EXPECT_EQ(inbound_->NatTable().Dropped(), 1u);
  // An answer for an existing session right after it goes through.
  Feed(Packet("172.19.0.1", kListenPort, "172.19.0.2", 10001, gtcpip::kProtocolTCP,
              gtcpip::kTCPFlagAck));
  auto out = dev_->TakeWritten();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Look(out[0]).src, "9.9.9.9");
}

TEST_F(PacketLoopTest, PingToTheTunAddressIsAnsweredLocally) {
  inbound_->SetICMPHandler(std::make_shared<ICMPEchoHandler>(
      dev_, nullptr, "tun", net::ParseIPFromString("10.7.0.1"), net::Address(), Context(),
      [this] { return inbound_->Closed(); }, io_.get_executor()));
  // Golden request and reply of tun/testdata/golden_packets.txt.
  auto req = testutil::TextOfHex(
      "45000024000000003f0167c90a0700020a07000108005435123400016162636465666768");
  auto rep = testutil::TextOfHex(
      "45000024000000003f0167c90a0700010a07000200005c35123400016162636465666768");
  Feed(std::vector<uint8_t>(req.begin(), req.end()));
  auto out = dev_->TakeWritten();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::string(out[0].begin(), out[0].end()), rep);
  // A 7-byte echo request and an ICMP type 3 are dropped.
  auto seven = std::vector<uint8_t>(req.begin(), req.begin() + 27);
  gtcpip::Store16(&seven[2], 27);
  gtcpip::IPv4(seven).ResetChecksum();
  Feed(seven);
  auto unreach = std::vector<uint8_t>(req.begin(), req.end());
  unreach[20] = 3;
  Feed(unreach);
  EXPECT_TRUE(dev_->TakeWritten().empty());
}

// Fragments reach the stack's handlers only as the datagram they make: one UDP packet queued for
// the sessions, one echo request answered with one whole reply.
TEST_F(PacketLoopTest, FragmentsAreHandledAsTheWholeDatagram) {
  inbound_->SetICMPHandler(std::make_shared<ICMPEchoHandler>(
      dev_, nullptr, "tun", net::ParseIPFromString("10.7.0.1"), net::Address(), Context(),
      [this] { return inbound_->Closed(); }, io_.get_executor()));
  auto udp = testing::Packet("172.19.0.1", 5353, "8.8.8.8", 9000, gtcpip::kProtocolUDP, 0, 0, 0,
                             std::string(4000, 'u'));
  for (auto& f : testing::Fragments(udp, 1500)) Feed(f);
  EXPECT_EQ(inbound_->Stats().udp_queued.load(), 1u);
  EXPECT_EQ(inbound_->Stats().udp_dropped.load(), 0u);

  const auto ping = testing::EchoRequest4("10.7.0.2", "10.7.0.1", 4000);
  const auto frags = testing::Fragments(ping, 1500);
  ASSERT_EQ(frags.size(), 3u);
  for (size_t i = 0; i < frags.size(); ++i) {
    Feed(frags[i]);
    if (i + 1 < frags.size()) {
      EXPECT_TRUE(dev_->TakeWritten().empty()) << "fragment " << i;
    }
  }
  auto out = dev_->TakeWritten();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), ping.size());
  auto v = gtcpip::NewIPPacket(out[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->DestinationAddress().String(), "10.7.0.2");
  EXPECT_EQ(out[0][20], 0) << "an echo reply";
  EXPECT_EQ(gtcpip::Sum(gtcpip::ConstBytes(out[0].data() + 20, out[0].size() - 20)), 0xffff);
  EXPECT_TRUE(std::equal(out[0].begin() + 28, out[0].end(), ping.begin() + 28));
  EXPECT_EQ(inbound_->Fragments().Stats().reassembled.load(), 2u);
}

// Counts the datagrams of every session it is given.
class UdpCounter final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                          i::PacketStreamPtr rw) override {
    for (;;) {
      auto p = co_await rw->ReadPacket();
      if (!p) co_return p.error();
      ++datagrams;
    }
  }
  size_t datagrams = 0;
};

// The figure the user-space stack's UDP endpoints are held against: one socket sending to 20,000
// destinations costs this stack one session, whatever the number of destinations.
TEST(SystemUdpFigureTest, TwentyThousandDestinationsFromOneSocket) {
  asio::io_context io;
  auto counter = std::make_shared<UdpCounter>();
  auto in = TunSystemInbound::New(
      io.get_executor(),
      {WithTun(std::make_shared<FakeTun>()), WithHandler(counter),
       With4(net::ParseIPFromString("172.19.0.2"), net::ParseIPFromString("172.19.0.1"), 7777)});
  constexpr size_t kDestinations = 20000;
  // The same number of datagrams to one destination first, so that the buffer pool holds what
  // the spray needs before the heap is measured.
  for (size_t i = 0; i < kDestinations; ++i) {
    auto p =
        testing::Packet("172.19.0.1", 4999, "10.98.0.1", 7000, gtcpip::kProtocolUDP, 0, 0, 0, "w");
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span(p)));
    asio::co_spawn(io, in->HandleUdpPacket(std::move(b)), asio::detached);
    testutil::RunUntilIdle(io);
  }
  counter->datagrams = 0;
  const size_t before = mallinfo2().uordblks;
  // The same figure with the buffer pools and the recycled coroutine frames set aside, as the
  // user-space stack's test prints it.
  auto caches_aside = [] {
    frames::ReleaseThisThread();
    return mallinfo2().uordblks - size_t(bytespool::GetStats().pooled_bytes);
  };
  const size_t before_aside = caches_aside();
  for (size_t i = 0; i < kDestinations; ++i) {
    const std::string dst = "10.99." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    auto p =
        testing::Packet("172.19.0.1", 5000, dst.c_str(), 7000, gtcpip::kProtocolUDP, 0, 0, 0, "x");
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span(p)));
    asio::co_spawn(io, in->HandleUdpPacket(std::move(b)), asio::detached);
    testutil::RunUntilIdle(io);
  }
  EXPECT_EQ(counter->datagrams, kDestinations);
  EXPECT_EQ(in->UdpSessions().Size(), 2u);
  const size_t sprayed = mallinfo2().uordblks;
  std::printf(
      "system stack heap in use, 20,000 destinations: before %zu, sprayed %+zd bytes; buffer "
      "pools and frame recycling aside, sprayed %+zd bytes\n",
      before, ssize_t(sprayed - before), ssize_t(caches_aside() - before_aside));
  in->Close();
  testutil::RunUntilIdle(io);
}

// A rejector that answers new flows by destination port: one port waits for the test's gate,
// one is refused (the reply written as it is), any other passes. It counts what it is asked.
class GatedRejector final : public PacketRejector {
 public:
  static constexpr uint16_t kHeld = 1001, kRefused = 1002;
  asio::awaitable<buf::Buffer> Reject(std::span<const uint8_t> packet) override {
    const uint16_t port = gtcpip::Load16(&packet[gtcpip::kIPv6HeaderLength + 2]);
    ++asked[port];
    if (port == kHeld) co_await gate.Wait();
    if (port != kRefused) co_return buf::Buffer();
    co_return testutil::BufferOf("refused");
  }
  std::map<uint16_t, int> asked;
  done::Instance gate;
};

// The routing question about a new IPv6 flow never holds up the packet loop: while one flow's
// verdict is pending (its SYN waiting for it), other flows are translated; the verdict then lets
// the waiting SYN through, and is kept, so the flow's next SYN is not asked about again. A
// refused flow is answered once by the rejector and then reset from the kept verdict.
TEST(PacketLoopRejectTest, VerdictsAreAskedAsideAndKeptPerFlow) {
  asio::io_context io;
  auto dev = std::make_shared<FakeTun>();
  auto rejector = std::make_shared<GatedRejector>();
  auto inbound = TunSystemInbound::New(
      io.get_executor(),
      {WithTun(dev), WithHandler(std::make_shared<NullHandler>()),
       With6(net::ParseIPFromString("fd00::2"), net::ParseIPFromString("fd00::1"), kListenPort),
       WithRejector(rejector)});
  auto feed = [&](uint16_t dport) {
    buf::Buffer b = buf::Buffer::New();
    auto p = Packet("fd00::1", 40000, "2001:db8::1", dport, gtcpip::kProtocolTCP);
    b.Write(std::as_bytes(std::span(p)));
    auto f = asio::co_spawn(io, inbound->ProcessPacket(std::move(b)), asio::use_future);
    testutil::RunUntilIdle(io);
    f.get();
  };
  feed(GatedRejector::kHeld);
  EXPECT_TRUE(dev->TakeWritten().empty());  // its SYN waits for the verdict
  feed(443);
  auto out = dev->TakeWritten();
  ASSERT_EQ(out.size(), 1u);  // another flow goes on meanwhile
  EXPECT_EQ(Look(out[0]).dport, kListenPort);

  rejector->gate.Close();
  testutil::RunUntilIdle(io);
  out = dev->TakeWritten();
  ASSERT_EQ(out.size(), 1u);  // the waiting SYN, translated
  EXPECT_EQ(Look(out[0]).src, "[fd00::2]");
  feed(GatedRejector::kHeld);
  EXPECT_EQ(dev->TakeWritten().size(), 1u);
  EXPECT_EQ(rejector->asked[GatedRejector::kHeld], 1);

  feed(GatedRejector::kRefused);
  out = dev->TakeWritten();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::string(out[0].begin(), out[0].end()), "refused");
  feed(GatedRejector::kRefused);
  out = dev->TakeWritten();
  ASSERT_EQ(out.size(), 1u);  // a reset made from the kept verdict
  auto v = gtcpip::NewIPPacket(out[0]);
  ASSERT_TRUE(v);
  EXPECT_TRUE(gtcpip::TCP(v->Payload()).Flags() & gtcpip::kTCPFlagRst);
  EXPECT_EQ(rejector->asked[GatedRejector::kRefused], 1);
  EXPECT_EQ(inbound->Stats().rejected.load(), 2u);
  inbound->Close();
  testutil::RunUntilIdle(io);
}

// The same for UDP: a new IPv6 source's first datagram waits for its verdict aside while other
// sources' datagrams go on; the waiting datagrams are then handled in order, and a refused pair is
// answered from the kept verdict without asking the router again.
TEST(PacketLoopRejectTest, UdpVerdictsAreAskedAsideToo) {
  asio::io_context io;
  auto dev = std::make_shared<FakeTun>();
  auto rejector = std::make_shared<GatedRejector>();
  auto counter = std::make_shared<UdpCounter>();
  auto inbound = TunSystemInbound::New(
      io.get_executor(),
      {WithTun(dev), WithHandler(counter),
       With6(net::ParseIPFromString("fd00::2"), net::ParseIPFromString("fd00::1"), kListenPort),
       WithRejector(rejector)});
  // Whether the step returned: the UDP task handles one datagram at a time, so a step that
  // waited for the router would hold up every other source.
  auto feed = [&](uint16_t sport, uint16_t dport) {
    auto p =
        testing::Packet("fd00::1", sport, "2001:db8::1", dport, gtcpip::kProtocolUDP, 0, 0, 0, "x");
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span(p)));
    bool returned = false;
    asio::co_spawn(io, inbound->HandleUdpPacket(std::move(b)),
                   [&returned](std::exception_ptr) { returned = true; });
    testutil::RunUntilIdle(io);
    return returned;
  };
  EXPECT_TRUE(feed(5000, GatedRejector::kHeld));
  EXPECT_TRUE(feed(5000, GatedRejector::kHeld));
  EXPECT_EQ(counter->datagrams, 0u);  // both wait for the verdict
  EXPECT_TRUE(feed(5001, 7000));
  EXPECT_EQ(counter->datagrams, 1u);  // another source goes on meanwhile
  rejector->gate.Close();
  testutil::RunUntilIdle(io);
  EXPECT_EQ(counter->datagrams, 3u);  // the two that waited, through one session
  EXPECT_EQ(rejector->asked[GatedRejector::kHeld], 1);

  feed(5002, GatedRejector::kRefused);
  feed(5002, GatedRejector::kRefused);
  auto out = dev->TakeWritten();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::string(out[0].begin(), out[0].end()), "refused");
  EXPECT_EQ(rejector->asked[GatedRejector::kRefused], 2) << "the second answered aside too";
  EXPECT_EQ(counter->datagrams, 3u);
  inbound->Close();
  testutil::RunUntilIdle(io);
}

}  // namespace
}  // namespace quarl::system
