// The user-space stack inbound over a fake TUN device: the link's queue and filter, the TCP
// translation around lwIP, the UDP endpoints and sessions, pings, and the life cycle.

#include "app/inbound/gvisor/gvisor.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "app/inbound/system/fake_tun.h"
#include "app/inbound/system/test_packets.h"
#include "cmake/asio_frames.h"
#include "common/buf/copy.h"
#include "common/bytespool/bytespool.h"
#include "common/errors/errors.h"
#include "common/gtcpip/gtcpip.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/packet.h"

namespace quarl::gvisor {
namespace {

namespace asio = boost::asio;

// The addresses the fixture gives the device wrapper as the TUN's own. The packets below spell the
// same two as text literals for the application's side, so a change here has to be made there too.
const net::Address kTun4 = net::ParseIPFromString("172.19.0.1");
const net::Address kTun6 = net::ParseIPFromString("fdfe::1");

using system::testing::Packet;

// What the tests compare of one packet written to the device, copied out so that it outlives the
// bytes. Fields a protocol does not fill keep their defaults: an ICMP packet has ports 0 and
// checksums_ok false, so that flag says something for TCP and UDP only.
struct Seen {
  std::string src, dst;
  uint16_t sport = 0, dport = 0;
  uint8_t proto = 0, flags = 0;
  uint32_t seq = 0;
  std::string data;
  bool checksums_ok = false;
};

// Takes the bytes by value because the parsed packet is a view into them. Bytes that do not parse
// as IP give nullopt. The payload is kept for UDP only; a test that needs TCP data has to read the
// raw packet.
std::optional<Seen> Look(std::vector<uint8_t> p) {
  auto v = gtcpip::NewIPPacket(p);
  if (!v) return std::nullopt;
  Seen s;
  s.src = v->SourceAddress().String();
  s.dst = v->DestinationAddress().String();
  s.proto = v->TransportProtocol();
  if (s.proto == gtcpip::kProtocolTCP) {
    gtcpip::TCP t(v->Payload());
    s.sport = t.SourcePort();
    s.dport = t.DestinationPort();
    s.flags = t.Flags();
    s.seq = t.SequenceNumber();
    // The pseudo-header holds both addresses, so a packet whose addresses were translated without
    // its checksum following fails here.
    s.checksums_ok = t.ChecksumValid(v->PseudoHeaderChecksum());
  } else if (s.proto == gtcpip::kProtocolUDP) {
    gtcpip::UDP u(v->Payload());
    s.sport = u.SourcePort();
    s.dport = u.DestinationPort();
    // The UDP header is 8 bytes; what follows is the datagram's payload.
    auto d = v->Payload().subspan(8);
    s.data.assign(d.begin(), d.end());
    s.checksums_ok = u.ChecksumValid(v->PseudoHeaderChecksum());
  }
  return s;
}

// A device that counts its starts, over the fake.
class CountingTun final : public tun::TunDevice {
 public:
  explicit CountingTun(std::shared_ptr<system::FakeTun> f) : f_(std::move(f)) {}
  Error Close() override { return f_->Close(); }
  const std::string& Name() const override { return f_->Name(); }
  asio::awaitable<Result<buf::Buffer>> ReadPacket() override { return f_->ReadPacket(); }
  Error Start() override {
    // Counted before the fake is asked, so a start that fails would count as well.
    starts.fetch_add(1);
    return f_->Start();
  }
  Error WritePacket(buf::Buffer b) override { return f_->WritePacket(std::move(b)); }
  Error WriteOffloaded(buf::Buffer b, const tun::Offload& off) override {
    return f_->WriteOffloaded(std::move(b), off);
  }
  bool TakesRuns() const override { return runs; }
  std::atomic<int> starts{0};
  // A plain bool read on the write path, so a test sets it before it starts the inbound and leaves
  // it alone afterwards.
  bool runs = false;

 private:
  std::shared_ptr<system::FakeTun> f_;
};

// Records flows and packet sessions. A packet session answers each datagram with "re:" and its
// payload from the datagram's destination, and once with "stray" from a remote never addressed.
class Recorder final : public i::Handler {
 public:
  // Notes the destination before the first read, echoes one read, then holds the flow open until
  // its context ends. A test can therefore look at the echo without the handler's return closing
  // the connection under it.
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) override {
    {
      // The lock's scope closes before the next co_await. A coroutine may resume on the other loop
      // thread, and a mutex has to be unlocked by the thread that locked it.
      std::lock_guard lock(mu);
      flows.push_back(dst.NetAddr());
    }
    auto mb = co_await rw->ReadMultiBuffer();
    if (!mb) co_return mb.error();
    co_await rw->WriteMultiBuffer(std::move(*mb));
    auto wait = ctx.Wait();
    co_await std::move(wait);
    co_return Error();
  }
  // Called once for a session, with the destination that opened it; later datagrams may go
  // elsewhere, so the loop relies on each packet's own target and not on dst. It ends when
  // ReadPacket fails, which is how the session's end shows here.
  asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                          i::PacketStreamPtr rw) override {
    {
      std::lock_guard lock(mu);
      sessions.push_back(dst.NetAddr());
    }
    for (int i = 0;; ++i) {
      auto p = co_await rw->ReadPacket();
      if (!p) co_return p.error();
      std::string got(reinterpret_cast<const char*>(p->payload.Bytes().data()), p->payload.Len());
      {
        std::lock_guard lock(mu);
        datagrams.push_back(p->target.NetAddr() + " " + got);
      }
      udp::Packet reply;
      // The roles swap: the address the application sent to becomes the sender of the reply, and
      // the application's address its receiver.
      reply.source = p->target;
      reply.target = p->source;
      reply.payload = buf::Buffer::New();
      const std::string text = "re:" + got;
      reply.payload.Write(std::as_bytes(std::span(text.data(), text.size())));
      co_await rw->WritePacket(std::move(reply));
      // The stray is written before the second datagram is read, so once a test sees the answer to
      // its second datagram, the stray has already been through WritePacket.
      if (i == 0) {
        udp::Packet stray;
        stray.source = net::UDPDestination(net::ParseIPFromString("10.9.9.9"), 9);
        stray.target = p->source;
        stray.payload = buf::Buffer::New();
        stray.payload.Write(std::as_bytes(std::span("stray", 5)));
        co_await rw->WritePacket(std::move(stray));
      }
    }
    (void)ctx;
  }
  // Guards the three vectors, which the loop's threads fill while the test thread reads or clears
  // them.
  std::mutex mu;
  std::vector<std::string> flows, sessions, datagrams;
};

// Each test gets a fresh fake device, a counting wrapper over it and a link that is not started;
// the test then calls Make and Start, or drives the link alone. The loop gets 2 threads, and the
// heap measurement below is passed the same 2, so the two numbers change together.
class GvisorTest : public testutil::IoThreadTest {
 protected:
  GvisorTest() : IoThreadTest(2) {}
  void SetUp() override {
    IoThreadTest::SetUp();
    // Taken before any inbound exists, so TearDown compares against this baseline and not against
    // zero.
    usage_ = lwip::CurrentUsage();
    fake_ = std::make_shared<system::FakeTun>();
    dev_ = std::make_shared<CountingTun>(fake_);
    link_ =
        TunLinkEndpoint::New(tun::NewTunDeviceWithInfo(dev_, kTun4, kTun6, {}), 0, io.Executor());
  }
  // The order matters: closing the inbound and the link makes their tasks end, dropping the
  // references lets the last task free them, and Join waits for those tasks. Only then are lwIP's
  // counts final and comparable with the baseline.
  void TearDown() override {
    // Tests of the link alone never call Make, and others have already dropped theirs, hence the
    // null check. An inbound the test closed itself is closed again here without effect.
    if (in_) in_->Close();
    link_->Close();
    in_.reset();
    link_.reset();
    io.Join();
    const lwip::Usage u = lwip::CurrentUsage();
    EXPECT_EQ(u.netifs, usage_.netifs);
    EXPECT_EQ(u.conns, usage_.conns);
    EXPECT_EQ(u.pcbs, usage_.pcbs);
    EXPECT_EQ(u.listeners, usage_.listeners);
    // Released before the leak check so that packets still held by the fake are gone when it
    // counts.
    fake_.reset();
    dev_.reset();
    LeakCheck::TearDown();
  }

  // Only builds the inbound; starting it is left to the test, which may expect the start to fail.
  // The fixture's link replaces whatever the option held, while a handler the test supplied is
  // kept.
  void Make(GvisorInboundOption opt = {}) {
    opt.link = link_;
    if (!opt.handler) opt.handler = handler_;
    in_ = TunGvisorInbound::New(io.Executor(), std::move(opt));
  }

  // Waits for the next written packet that `want` accepts.
  template <class Want>
  std::optional<Seen> Next(Want want) {
    // Stays empty when no match turns up before Eventually gives up, so callers assert on the
    // result before they use it.
    std::optional<Seen> got;
    testutil::Eventually([&] {
      // TakeWritten empties the fake, and the return at the first match drops the rest of that
      // batch along with everything before it. Ask for packets in the order they are expected: one
      // that was passed over cannot be found by a later call.
      for (auto& p : fake_->TakeWritten()) {
        auto s = Look(std::move(p));
        if (s && want(*s)) {
          got = s;
          return true;
        }
      }
      return false;
    });
    return got;
  }

  lwip::Usage usage_;
  std::shared_ptr<system::FakeTun> fake_;
  std::shared_ptr<CountingTun> dev_;
  std::shared_ptr<TunLinkEndpoint> link_;
  std::shared_ptr<Recorder> handler_ = std::make_shared<Recorder>();
  std::shared_ptr<TunGvisorInbound> in_;
};

// Carries the text as it is, without an IP header, so it suits the link's own tests and not the
// inbound's packet path.
buf::Buffer Buf(std::string_view s) {
  buf::Buffer b = buf::Buffer::New();
  b.Write(std::as_bytes(std::span(s.data(), s.size())));
  return b;
}

TEST_F(GvisorTest, QueueTowardsTheDeviceDropsWhenFullAndBatchesReportWhatWasQueued) {
  // The link is not started, so nothing takes packets out and exactly kQueue writes fit; the next
  // one is refused.
  for (size_t i = 0; i < TunLinkEndpoint::kQueue; ++i) ASSERT_FALSE(link_->Write(Buf("x")));
  EXPECT_TRUE(errors::Is(link_->Write(Buf("x")), ErrNoBufferSpace()));
  EXPECT_EQ(link_->NumQueued(), TunLinkEndpoint::kQueue);
  // Drain throws away what is queued and returns how many that was, so a second call finds none.
  EXPECT_EQ(link_->Drain(), TunLinkEndpoint::kQueue);
  EXPECT_EQ(link_->Drain(), 0u);

  // Leaves room for four, so of the batch of ten below the first four are queued and the count
  // says 4.
  for (size_t i = 0; i < TunLinkEndpoint::kQueue - 4; ++i) ASSERT_FALSE(link_->Write(Buf("x")));
  std::vector<buf::Buffer> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(Buf("y"));
  auto n = link_->WritePackets(std::move(batch));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  // A full queue is no error for a batch, only a count of none.
  std::vector<buf::Buffer> more;
  more.push_back(Buf("z"));
  auto none = link_->WritePackets(std::move(more));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  // After Close a batch gets an error, which sets a closed link apart from a full one: the full
  // queue above returned a count of 0 and no error.
  link_->Close();
  std::vector<buf::Buffer> after;
  after.push_back(Buf("z"));
  auto closed = link_->WritePackets(std::move(after));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(errors::Is(closed.error(), ErrClosedForSend()));
}

// A started link hands a packet to the device at once when nothing is queued before it; packets
// keep their order, and a run of them longer than the queue loses none.
TEST_F(GvisorTest, StartedLinkWritesStraightThroughInOrder) {
  // The link runs without an inbound here: writing towards the device needs no dispatcher
  // attached.
  ASSERT_FALSE(link_->Start());
  // Three times what the queue holds. If packets were merely parked there, the write after the
  // first kQueue of them would fail.
  const int n = int(TunLinkEndpoint::kQueue) * 3;
  for (int i = 0; i < n; ++i) ASSERT_FALSE(link_->Write(Buf("a" + std::to_string(i))));
  EXPECT_EQ(link_->NumQueued(), 0u);
  // Two writers at once: some packets wait in the queue behind a write under way; each writer's
  // packets still leave in its order (a full queue may drop some).
  auto write = [&](char who) {
    for (int i = 0; i < n; ++i) (void)link_->Write(Buf(who + std::to_string(i)));
  };
  // Each writer marks its packets with a letter and a rising number, such as "b17", so order can
  // be checked per writer however the two interleave.
  std::thread b(write, 'b'), c(write, 'c');
  b.join();
  c.join();
  std::vector<std::string> got;
  // Only the n packets of the first loop are certain to arrive, so the size asks for no more than
  // n. The empty queue is what says that the two writers' backlog has left.
  testutil::Eventually([&] {
    for (auto& p : fake_->TakeWritten()) got.emplace_back(p.begin(), p.end());
    return link_->NumQueued() == 0 && got.size() >= size_t(n);
  });
  // Starts at -1 so that number 0 counts as rising. Strictly rising numbers accept the gaps left
  // by dropped packets, but fail on a swap or a duplicate.
  std::map<char, int> last{{'a', -1}, {'b', -1}, {'c', -1}};
  int as = 0;
  for (const auto& g : got) {
    ASSERT_FALSE(g.empty());
    const int i = std::stoi(g.substr(1));
    EXPECT_GT(i, last[g[0]]) << g;
    last[g[0]] = i;
    as += g[0] == 'a';
  }
  // The packets of the single writer must all be there; drops are accepted only where two writers
  // met.
  EXPECT_EQ(as, n);
}

// What the link makes of runs of TCP segments read with offloads.
TEST(SplitRunTest, FinishesChecksumsAndCutsLongRunsAtSegmentBoundaries) {
  // `data` is the run's TCP payload and `pieces` the payload expected in each resulting packet.
  // The second case fills a packet exactly: 40 + 20 + 65475 = 65535. The third is 65575 bytes with
  // its headers, so it is cut after 45 whole segments, 45 * 1440 = 64800, and 65515 - 64800 = 715
  // bytes are left for the second piece.
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    size_t data;
    uint16_t mss;
    std::vector<size_t> pieces;
  } cases[] = {
      {"ipv4", "10.0.0.9", "172.19.0.1", 30000, 1460, {30000}},
      {"ipv6 that fits", "fd00::9", "fdfe::1", 65475, 1440, {65475}},
      // 65535 - 60 bytes of headers hold 45 segments of 1440.
      {"ipv6 too long for one packet", "fd00::9", "fdfe::1", 65515, 1440, {64800, 715}},
  };
  constexpr uint8_t kPsh = 0x08, kCwr = 0x80;
  // One flag for each rule of cutting: ACK belongs in all pieces, FIN and PSH only in the last,
  // CWR only in the first.
  const uint8_t flags = gtcpip::kTCPFlagAck | gtcpip::kTCPFlagFin | kPsh | kCwr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.data, '\0');
    // The pattern repeats every 251 bytes, and 64800 is no multiple of that, so pieces joined in
    // the wrong order or cut at the wrong byte do not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 251);
    auto p = Packet(c.src, 5000, c.dst, 80, gtcpip::kProtocolTCP, flags, 7000, 1, data);
    // As the kernel hands a run over: only the pseudo-header's sum in the TCP checksum (any
    // value will do here) and, for IPv4, no header checksum.
    auto v = gtcpip::NewIPPacket(p);
    ASSERT_TRUE(v);
    // Overwrites the good checksum that Packet put there, so a valid one further down can only
    // come from SplitRun. IPv6 has no header checksum to clear.
    gtcpip::TCP(v->Payload()).SetChecksum(0x1234);
    if (!v->Is6()) v->V4().SetChecksum(0);
    // Sized to the packet, since a run of up to 65,575 bytes has to lie in one buffer.
    buf::Buffer run = buf::Buffer::NewForMinWritable(int32_t(p.size()));
    run.Write(std::as_bytes(std::span(p)));
    // In these tests gso_type 1 goes with IPv4 and 4 with IPv6.
    tun::Offload off{.gso_type = uint8_t(v->Is6() ? 4 : 1), .gso_size = c.mss};
    auto pieces = SplitRun(std::move(run), off);
    ASSERT_EQ(pieces.size(), c.pieces.size());
    std::string joined;
    // The number the next piece has to start with. In the case that is cut, the second piece
    // starts at 7000 + 64800 = 71800.
    uint32_t seq = 7000;
    for (size_t i = 0; i < pieces.size(); ++i) {
      auto bytes = pieces[i].Bytes();
      std::vector<uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()),
                               reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
      auto pv = gtcpip::NewIPPacket(raw);
      ASSERT_TRUE(pv);
      ASSERT_LE(raw.size(), 0xFFFFu);
      gtcpip::TCP t(pv->Payload());
      EXPECT_TRUE(t.ChecksumValid(pv->PseudoHeaderChecksum())) << i;
      if (!pv->Is6()) {
        // Summing a header together with its own checksum gives 0xffff when the checksum is right.
        EXPECT_EQ(gtcpip::Sum(pv->Raw().first(pv->HeaderLength())), 0xffff);
      }
      EXPECT_EQ(t.SequenceNumber(), seq);
      auto d = pv->Payload().subspan(t.DataOffset());
      EXPECT_EQ(d.size(), c.pieces[i]);
      joined.append(d.begin(), d.end());
      seq += uint32_t(d.size());
      // A run that stays whole is both first and last, so its one piece keeps all the flags.
      const bool first = i == 0, last = i + 1 == pieces.size();
      EXPECT_EQ(bool(t.Flags() & gtcpip::kTCPFlagFin), last);
      EXPECT_EQ(bool(t.Flags() & kPsh), last);
      EXPECT_EQ(bool(t.Flags() & kCwr), first);
      EXPECT_TRUE(t.Flags() & gtcpip::kTCPFlagAck);
    }
    EXPECT_TRUE(joined == data);
  }
  // Anything but TCP is no run.
  auto udp = Packet("10.0.0.9", 5000, "172.19.0.1", 53, gtcpip::kProtocolUDP, 0, 0, 0, "x");
  buf::Buffer b = buf::Buffer::New();
  b.Write(std::as_bytes(std::span(udp)));
  // The result is empty even though the packet itself is well formed: it is not handed back as a
  // single piece.
  EXPECT_TRUE(SplitRun(std::move(b), tun::Offload{.gso_type = 1, .gso_size = 1460}).empty());
}

TEST_F(GvisorTest, OnlyIPv4AndIPv6ReachTheDispatcher) {
  std::atomic<int> reached{0};
  EXPECT_FALSE(link_->InjectInbound(Buf("\x45")));  // nothing attached
  // The dispatcher is called before InjectInbound returns, which is why the count can be read
  // after the loop without waiting.
  link_->Attach([&](buf::Buffer) { reached.fetch_add(1); });
  // Only the upper half of the first byte decides: 4 or 6 passes. "\x45" alone gets through
  // although it is far from a whole header, so the dispatcher has to cope with truncated packets.
  // The zero byte is built with a count because the literal "\0" would convert to an empty string.
  struct Case {
    std::string bytes;
    bool passes;
  } cases[] = {{"", false},         {std::string(1, '\0'), false},
               {"\x55xxxx", false}, {"\xf0", false},
               {"\x45", true},      {"\x60", true}};
  int want = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(link_->InjectInbound(Buf(c.bytes)), c.passes)
        << int(c.bytes.empty() ? -1 : c.bytes[0]);
    want += c.passes;
  }
  EXPECT_EQ(reached.load(), want);
  // A null dispatcher detaches, and packets are refused again as they were before the first
  // Attach.
  link_->Attach(nullptr);
  EXPECT_FALSE(link_->InjectInbound(Buf("\x45")));
}

TEST_F(GvisorTest, FailedNicCreationLeavesTheDeviceUnstarted) {
  GvisorInboundOption opt;
  // Stands in for a failing NIC. The NIC is created before the link is started, so the error must
  // come back with the device untouched.
  opt.nic_check = [] { return errors::New("forced"); };
  Make(std::move(opt));
  Error err = in_->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to create NIC: forced");
  EXPECT_EQ(dev_->starts.load(), 0);
}

TEST_F(GvisorTest, CloseTwiceActsOnce) {
  int closes = 0;
  GvisorInboundOption opt;
  // The callback holds a reference to a local of this test, and TearDown closes the inbound once
  // more after that local is gone. That works only because Close runs its callback a single time.
  opt.on_close = [&] { ++closes; };
  Make(std::move(opt));
  ASSERT_FALSE(in_->Start());
  EXPECT_EQ(dev_->starts.load(), 1);
  EXPECT_FALSE(in_->Close());
  EXPECT_FALSE(in_->Close());
  EXPECT_EQ(closes, 1);
  // The inbound is still referenced here, so this shows that Close itself releases the netif and
  // does not leave it to the destructor.
  EXPECT_EQ(lwip::CurrentUsage().netifs, usage_.netifs);
}

TEST_F(GvisorTest, TcpIsTranslatedIntoTheStackAndBack) {
  Make();
  ASSERT_FALSE(in_->Start());
  // One case for each address family; the source port goes up between them so that each opens a
  // connection of its own.
  struct Case {
    const char *app, *remote;
  } cases[] = {{"172.19.0.1", "10.99.0.2"}, {"fdfe::1", "fd99::2"}};
  uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    fake_->Push(Packet(c.app, port, c.remote, 80, gtcpip::kProtocolTCP, gtcpip::kTCPFlagSyn, 1000));
    auto synack = Next([](const Seen& s) { return s.proto == gtcpip::kProtocolTCP; });
    ASSERT_TRUE(synack);
    // The answer comes from the destination the application asked for.
    EXPECT_EQ(synack->src, net::ParseIPFromString(c.remote).String());
    EXPECT_EQ(synack->sport, 80);
    EXPECT_EQ(synack->dst, net::ParseIPFromString(c.app).String());
    EXPECT_EQ(synack->dport, port);
    EXPECT_EQ(synack->flags, gtcpip::kTCPFlagSyn | gtcpip::kTCPFlagAck);
    EXPECT_TRUE(synack->checksums_ok);
    // The SYN took up sequence number 1000, so data starts at 1001, and the stack's own SYN is
    // acknowledged with its number plus one. The segment completes the handshake and brings the
    // first data at once; 0x08 is PSH.
    fake_->Push(Packet(c.app, port, c.remote, 80, gtcpip::kProtocolTCP, gtcpip::kTCPFlagAck | 0x08,
                       1001, synack->seq + 1, "ping"));
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(handler_->mu);
      return !handler_->flows.empty();
    }));
    {
      std::lock_guard lock(handler_->mu);
      EXPECT_EQ(handler_->flows.back(),
                net::TCPDestination(net::ParseIPFromString(c.remote), 80).NetAddr());
      // Emptied so that the next case's wait cannot be satisfied by this case's entry.
      handler_->flows.clear();
    }
    // The handler echoes the data back.
    auto echo = Next([](const Seen& s) {
      // Passes over a repeated SYN-ACK. Another TCP segment from the stack is enough here, as what
      // is checked is that its checksum survived the translation back.
      return s.proto == gtcpip::kProtocolTCP && !(s.flags & gtcpip::kTCPFlagSyn) && s.seq != 0;
    });
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->checksums_ok);
    ++port;
  }
}

// Echoes the first read, then ends the flow as `end` says.
class EndsWith final : public i::Handler {
 public:
  explicit EndsWith(Error end) : end_(std::move(end)) {}
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    auto mb = co_await rw->ReadMultiBuffer();
    if (!mb) co_return mb.error();
    // A failed echo returns its own error, so the ending under test is reported only after the
    // data went through.
    if (Error e = co_await rw->WriteMultiBuffer(std::move(*mb))) co_return e;
    co_return end_;
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }

 private:
  Error end_;
};

// A broken downlink reaches the application as a reset from the stack, never as the end of a
// whole stream; every other ending stays a FIN.
TEST_F(GvisorTest, ABrokenDownlinkEndsTheApplicationsConnectionWithAReset) {
  // The same cause sits inside all three failing cases; only the wrapping differs. The reset needs
  // both marks at once: the right-to-left direction and a read error. A write error in that
  // direction, or a read error in the other, gives a FIN.
  const Error cause = errors::New("read tcp: connection reset by peer");
  struct Case {
    const char* name;
    Error end;
    uint8_t want;  // the flag that ends the connection towards the application
  } cases[] = {
      {"whole", Error(), gtcpip::kTCPFlagFin},
      {"server side broke",
       errors::RightToLeftError.Wrap(buf::NewReadError(cause), "relay rightToLeft: "),
       gtcpip::kTCPFlagRst},
      {"the application stopped reading",
       errors::RightToLeftError.Wrap(buf::NewWriteError(cause), "relay rightToLeft: "),
       gtcpip::kTCPFlagFin},
      {"the application's upload broke",
       errors::LeftToRightError.Wrap(buf::NewReadError(cause), "relay leftToRight: "),
       gtcpip::kTCPFlagFin},
  };
  uint16_t port = 41000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GvisorInboundOption opt;
    opt.handler = std::make_shared<EndsWith>(c.end);
    Make(opt);
    ASSERT_FALSE(in_->Start());
    fake_->Push(Packet("172.19.0.1", port, "10.99.0.2", 80, gtcpip::kProtocolTCP,
                       gtcpip::kTCPFlagSyn, 1000));
    // Matching the port as well ties the answer to this case's connection.
    auto synack = Next([&](const Seen& s) {
      return s.proto == gtcpip::kProtocolTCP && s.dport == port &&
             s.flags == (gtcpip::kTCPFlagSyn | gtcpip::kTCPFlagAck);
    });
    ASSERT_TRUE(synack);
    fake_->Push(Packet("172.19.0.1", port, "10.99.0.2", 80, gtcpip::kProtocolTCP,
                       gtcpip::kTCPFlagAck | 0x08, 1001, synack->seq + 1, "ping"));
    // Skips segments that carry only data or an acknowledgement until one has FIN or RST.
    auto end = Next([&](const Seen& s) {
      return s.proto == gtcpip::kProtocolTCP && s.dport == port &&
             (s.flags & (gtcpip::kTCPFlagFin | gtcpip::kTCPFlagRst)) != 0;
    });
    ASSERT_TRUE(end);
    // The mask leaves out ACK and whatever else is set. Comparing for equality also rules out a
    // segment with both FIN and RST.
    EXPECT_EQ(end->flags & (gtcpip::kTCPFlagFin | gtcpip::kTCPFlagRst), c.want);
    EXPECT_TRUE(end->checksums_ok);
    // A closed inbound's link does not serve another: the next case gets a device of its own.
    in_->Close();
    in_.reset();
    link_->Close();
    fake_ = std::make_shared<system::FakeTun>();
    dev_ = std::make_shared<CountingTun>(fake_);
    link_ =
        TunLinkEndpoint::New(tun::NewTunDeviceWithInfo(dev_, kTun4, kTun6, {}), 0, io.Executor());
    ++port;
  }
}

// Answers the first read with 20,000 bytes.
class Bulk final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination, i::StreamPtr rw) override {
    auto mb = co_await rw->ReadMultiBuffer();
    if (!mb) co_return mb.error();
    buf::MultiBuffer out;
    // Each round fills one buffer as far as it goes and the last takes the remainder; i advances
    // by what Write took, so the total comes to exactly 20,000.
    for (int i = 0; i < 20000;) {
      buf::Buffer b = buf::Buffer::New();
      const std::string chunk(size_t(std::min<int32_t>(b.Available(), 20000 - i)), 'r');
      i += int(b.Write(std::as_bytes(std::span(chunk.data(), chunk.size()))));
      out.PushBack(std::move(b));
    }
    if (Error err = co_await rw->WriteMultiBuffer(std::move(out))) co_return err;
    // Stays open after the write, so that no FIN from the handler's return mixes with the segments
    // under test.
    auto wait = ctx.Wait();
    co_await std::move(wait);
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }
};

// A device that takes runs gets lwIP's consecutive segments as runs, translated back like any
// packet: the pseudo-header's sum in the checksum follows the new addresses.
TEST_F(GvisorTest, StackOutputLeavesAsRunsForADeviceThatTakesThem) {
  // Set before the inbound starts, so the link sees a device that takes runs from its first write.
  dev_->runs = true;
  GvisorInboundOption opt;
  opt.handler = std::make_shared<Bulk>();
  Make(std::move(opt));
  ASSERT_FALSE(in_->Start());
  // `ih` is the length of the IP header, 20 or 40 bytes, from which the expected offsets below are
  // worked out.
  struct Case {
    const char *app, *remote;
    uint8_t gso_type;
    uint16_t ih;
  } cases[] = {{"172.19.0.1", "10.99.0.2", 1, 20}, {"fdfe::1", "fd99::2", 4, 40}};
  uint16_t port = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    (void)fake_->TakeOffloads();
    fake_->Push(Packet(c.app, port, c.remote, 80, gtcpip::kProtocolTCP, gtcpip::kTCPFlagSyn, 1000));
    auto synack = Next([](const Seen& s) { return s.proto == gtcpip::kProtocolTCP; });
    ASSERT_TRUE(synack);
    fake_->Push(Packet(c.app, port, c.remote, 80, gtcpip::kProtocolTCP, gtcpip::kTCPFlagAck | 0x08,
                       1001, synack->seq + 1, "go"));
    // lwIP's first flight is a few segments, sent at once.
    std::optional<std::vector<uint8_t>> run;
    std::vector<tun::Offload> offs;
    ASSERT_TRUE(testutil::Eventually([&] {
      for (auto& o : fake_->TakeOffloads()) offs.push_back(o);
      for (auto& p : fake_->TakeWritten()) {
        auto v = gtcpip::NewIPPacket(p);
        // One ordinary segment is at most 20 bytes of TCP header and 536 of data, so a payload
        // above 556 bytes must be several segments joined.
        if (v && v->Payload().size() > 20 + 536) run = p;
      }
      return run.has_value();
    }));
    ASSERT_FALSE(offs.empty());
    const tun::Offload& off = offs.back();
    EXPECT_EQ(off.gso_type, c.gso_type);
    EXPECT_EQ(off.gso_size, 536);  // lwIP's default without the peer's MSS option
    // The checksum starts where the TCP header does, right after the IP header, and its field lies
    // 16 bytes in. The headers together are 20 + 20 = 40 bytes for IPv4 and 40 + 20 = 60 for IPv6.
    EXPECT_EQ(off.csum_start, c.ih);
    EXPECT_EQ(off.csum_offset, 16);
    EXPECT_EQ(off.hdr_len, c.ih + 20);
    auto v = gtcpip::NewIPPacket(*run);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->SourceAddress().String(), net::ParseIPFromString(c.remote).String());
    EXPECT_EQ(v->DestinationAddress().String(), net::ParseIPFromString(c.app).String());
    gtcpip::TCP t(v->Payload());
    EXPECT_EQ(t.SourcePort(), 80);
    EXPECT_EQ(t.DestinationPort(), port);
    // Not a finished checksum: the field holds just the pseudo-header's sum, and it has to match
    // the translated addresses that were checked above. The IPv4 header checksum, in contrast,
    // must be complete.
    EXPECT_EQ(t.Checksum(), v->PseudoHeaderChecksum());
    if (!v->Is6()) {
      EXPECT_EQ(gtcpip::Sum(v->Raw().first(20)), 0xffff);
    }
    ++port;
  }
}

TEST_F(GvisorTest, TcpWithoutATranslationIsDroppedAndRefusedConnectionsReset) {
  Make();
  ASSERT_FALSE(in_->Start());
  // Not a SYN and no translation: dropped before lwIP.
  fake_->Push(Packet("172.19.0.1", 41000, "10.99.0.2", 80, gtcpip::kProtocolTCP,
                     gtcpip::kTCPFlagAck, 5, 5));
  // Nothing is written to the device for this packet, so the counter is the sign that it has been
  // handled.
  ASSERT_TRUE(testutil::Eventually([&] { return in_->Stats().tcp_dropped.load() == 1; }));
  // No handler: the connection cannot be served, so it is reset.
  in_->WithHandler(nullptr);
  fake_->Push(Packet("172.19.0.1", 41001, "10.99.0.2", 80, gtcpip::kProtocolTCP,
                     gtcpip::kTCPFlagSyn, 1000));
  // lwIP answers the SYN by itself, before anything looks for a handler. The refusal can only
  // follow once the ACK below completes the handshake and the connection is accepted.
  auto synack = Next([](const Seen& s) { return s.proto == gtcpip::kProtocolTCP; });
  ASSERT_TRUE(synack);
  fake_->Push(Packet("172.19.0.1", 41001, "10.99.0.2", 80, gtcpip::kProtocolTCP,
                     gtcpip::kTCPFlagAck, 1001, synack->seq + 1));
  auto rst = Next([](const Seen& s) { return s.flags & gtcpip::kTCPFlagRst; });
  ASSERT_TRUE(rst);
  // The reset is translated back like other output: it comes from the destination the application
  // dialled and not from the netif's address.
  EXPECT_EQ(rst->src, "10.99.0.2");
  EXPECT_EQ(rst->dport, 41001);
}

TEST_F(GvisorTest, UdpSessionsBySourceWithOneEndpointPerDestination) {
  Make();
  ASSERT_FALSE(in_->Start());
  // This datagram opens the session, so its destination is the one the handler is called with.
  fake_->Push(Packet("172.19.0.1", 5000, "10.99.0.2", 7000, gtcpip::kProtocolUDP, 0, 0, 0, "a"));
  auto r1 = Next([](const Seen& s) { return s.proto == gtcpip::kProtocolUDP; });
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->src, "10.99.0.2");
  EXPECT_EQ(r1->sport, 7000);
  EXPECT_EQ(r1->data, "re:a");
  EXPECT_TRUE(r1->checksums_ok);
  // The second destination joins the session; its reply leaves from that destination.
  fake_->Push(Packet("172.19.0.1", 5000, "10.99.0.3", 7001, gtcpip::kProtocolUDP, 0, 0, 0, "b"));
  // The predicate takes the next UDP packet of any kind, so a stray that came out after the first
  // reply was taken would be caught here by the checks on source and data.
  auto r2 = Next([](const Seen& s) { return s.proto == gtcpip::kProtocolUDP; });
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->src, "10.99.0.3");
  EXPECT_EQ(r2->sport, 7001);
  EXPECT_EQ(r2->data, "re:b");
  {
    std::lock_guard lock(handler_->mu);
    // Two destinations but one entry: the second datagram came from the same source and did not
    // start another session.
    EXPECT_EQ(handler_->sessions, std::vector<std::string>{"10.99.0.2:7000"});
    EXPECT_EQ(handler_->datagrams,
              (std::vector<std::string>{"10.99.0.2:7000 a", "10.99.0.3:7001 b"}));
  }
  EXPECT_EQ(in_->UdpSessions(), 1u);
  EXPECT_EQ(in_->UdpEndpoints(), 2u);
  // The stray reply (from a remote never addressed) never came out.
  for (auto& p : fake_->TakeWritten()) {
    auto s = Look(std::move(p));
    ASSERT_TRUE(s);
    EXPECT_NE(s->data, "stray");
  }
}

// A datagram larger than the device's MTU arrives in fragments; the session gets it whole, over
// both families, and a fragmented ping is answered whole.
TEST_F(GvisorTest, FragmentedDatagramsReachTheSessionWhole) {
  Make();
  ASSERT_FALSE(in_->Start());
  // With its 8-byte UDP header this is 4,008 bytes, which takes three packets of at most 1500.
  const std::string big(4000, 'f');
  struct Case {
    const char* src;
    const char* dst;
  };
  for (const Case c : {Case{"172.19.0.1", "10.99.0.2"}, Case{"fdfe::1", "fd99::2"}}) {
    SCOPED_TRACE(c.dst);
    auto whole = Packet(c.src, 5000, c.dst, 7000, gtcpip::kProtocolUDP, 0, 0, 0, big);
    for (auto& f : system::testing::Fragments(whole, 1500)) fake_->Push(std::move(f));
    auto r = Next([](const Seen& s) { return s.proto == gtcpip::kProtocolUDP; });
    ASSERT_TRUE(r);
    // The reply is read from a single written packet, so 4,003 bytes of payload went back to the
    // device in one piece.
    EXPECT_EQ(r->data, "re:" + big);
    EXPECT_TRUE(r->checksums_ok);
  }
  {
    std::lock_guard lock(handler_->mu);
    // The two cases have different sources, so these are two sessions, in the order the datagrams
    // were pushed.
    ASSERT_EQ(handler_->datagrams.size(), 2u);
    EXPECT_EQ(handler_->datagrams[0], "10.99.0.2:7000 " + big);
    EXPECT_EQ(handler_->datagrams[1], "[fd99::2]:7000 " + big);
  }
  const auto ping = system::testing::EchoRequest4("172.19.0.1", "10.99.0.2", 4000);
  for (auto& f : system::testing::Fragments(ping, 1500)) fake_->Push(std::move(f));
  auto reply = Next([](const Seen& s) { return s.proto == gtcpip::kProtocolICMP; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->src, "10.99.0.2");
  EXPECT_EQ(in_->Stats().icmp_answered.load(), 1u);
  // Counts whole packets and not fragments: two datagrams and one ping make 3.
  EXPECT_EQ(in_->Fragments().Stats().reassembled.load(), 3u);
}

// Counts the datagrams of every session it is given; answers nothing.
class UdpSink final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                          i::PacketStreamPtr rw) override {
    for (;;) {
      auto p = co_await rw->ReadPacket();
      if (!p) co_return p.error();
      // Lets a test wait until what it pushed has reached a session, which the test uses to pace
      // itself.
      datagrams.fetch_add(1);
    }
  }
  std::atomic<size_t> datagrams{0};
};

// The bytes malloc has handed out and not got back, as glibc reports them.
size_t HeapInUse() { return mallinfo2().uordblks; }

// The heap in use less what the process keeps for reuse, bounded by design and the same for any
// number of destinations: the buffer pools, and the coroutine frames each loop thread recycles
// (given back to the heap first, one job on each of the `threads` threads, which the latch keeps
// from running twice on one).
size_t HeapInUseCachesAside(asio::any_io_executor ex, unsigned threads) {
  // A job that reaches `all` blocks its thread until `threads` jobs are there, so they must be on
  // different threads. With a loop of fewer threads the jobs would wait for each other forever.
  // The jobs use both latches by reference, and waiting for `done` keeps this frame alive until
  // they have released their frames.
  std::latch all(threads), done(threads);
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(ex, [&] {
      all.arrive_and_wait();
      frames::ReleaseThisThread();
      done.count_down();
    });
  }
  done.wait();
  // The calling thread is not one of the loop's, so it gives back its own frames here.
  frames::ReleaseThisThread();
  return HeapInUse() - size_t(bytespool::GetStats().pooled_bytes);
}

// One socket that sends to 20,000 destinations, then one datagram a second to one of them: the
// endpoints stay within the bound while it sprays, every datagram still reaches the session, and
// once the others were idle for the idle time only the one in use is left; when it idles too the
// session ends.
TEST_F(GvisorTest, UdpEndpointsEndWhenIdleAndAreBoundedPerSource) {
  // Set up before the inbound is made. Time moves only through Advance, so the idle timers run out
  // exactly when the test says so and a slow machine does not change the outcome.
  clock::ManualTime manual;
  auto sink = std::make_shared<UdpSink>();
  GvisorInboundOption opt;
  opt.handler = sink;
  Make(opt);
  ASSERT_FALSE(in_->Start());
  constexpr size_t kDestinations = 20000;
  auto dest = [](size_t i) {
    return "10.99." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
  };
  // The same number of datagrams to one destination first, in the same batches, so that the
  // buffer pool holds what the spray needs before the heap is measured.
  for (size_t i = 0; i < kDestinations; ++i) {
    fake_->Push(Packet("172.19.0.1", 4999, "10.98.0.1", 7000, gtcpip::kProtocolUDP, 0, 0, 0, "w"));
    // Waiting after every hundred keeps the backlog small, and comparing with i + 1 demands that
    // none was lost on the way.
    if (i % 100 == 99) {
      ASSERT_TRUE(testutil::Eventually([&] { return sink->datagrams.load() == i + 1; }));
    }
  }
  // Ends the warm-up's session by idleness, so that the measurement starts with no endpoints. The
  // count goes back to 0 because the spray compares it with i + 1 again.
  manual.Advance(TunGvisorInbound::kUdpIdle);
  ASSERT_TRUE(
      testutil::Eventually([&] { return in_->UdpSessions() == 0 && in_->UdpEndpoints() == 0; }));
  sink->datagrams = 0;
  // Read before the second measurement, which gives the recycled frames back and so changes the
  // heap it looks at.
  const size_t before = HeapInUse();
  const size_t before_aside = HeapInUseCachesAside(io.Executor(), 2);
  size_t most = 0;
  for (size_t i = 0; i < kDestinations; ++i) {
    fake_->Push(
        Packet("172.19.0.1", 5000, dest(i).c_str(), 7000, gtcpip::kProtocolUDP, 0, 0, 0, "x"));
    if (i % 100 == 99) {
      ASSERT_TRUE(testutil::Eventually([&] { return sink->datagrams.load() == i + 1; }))
          << sink->datagrams.load() << " of " << i + 1;
      // Sampled after each hundred, while the spray is still going on, so a bound that held only
      // at the end would not be enough.
      most = std::max(most, in_->UdpEndpoints());
    }
  }
  EXPECT_LE(most, TunGvisorInbound::kEndpointsPerSource);
  // All endpoints of the spray belong to one source and at most 1024 may stay, so at least 20000 -
  // 1024 = 18976 had to make room.
  EXPECT_GE(in_->Stats().udp_evicted.load(), kDestinations - TunGvisorInbound::kEndpointsPerSource);
  const size_t sprayed = HeapInUse();
  // 61 steps of a second go past the 60 of kUdpIdle. The last destination is the most recently
  // used and so still has its endpoint; a datagram each second keeps it, while the others run out.
  for (int second = 0; second < 61; ++second) {
    manual.Advance(std::chrono::seconds(1));
    fake_->Push(Packet("172.19.0.1", 5000, dest(kDestinations - 1).c_str(), 7000,
                       gtcpip::kProtocolUDP, 0, 0, 0, "y"));
    // The datagram must have arrived before time moves on, or the endpoint in use could look idle
    // for longer than it was.
    ASSERT_TRUE(testutil::Eventually(
        [&] { return sink->datagrams.load() == kDestinations + size_t(second) + 1; }));
  }
  ASSERT_TRUE(testutil::Eventually([&] { return in_->UdpEndpoints() == 1; }))
      << in_->UdpEndpoints();
  EXPECT_EQ(in_->UdpSessions(), 1u);
  const size_t settled = HeapInUse();
  const size_t settled_aside = HeapInUseCachesAside(io.Executor(), 2);
  // The heap figures are printed for a reader and not asserted; what the test demands are the
  // endpoint and session counts.
  std::printf(
      "user-space stack heap in use, 20,000 destinations: before %zu, sprayed %+zd, "
      "settled %+zd bytes; buffer pools and frame recycling aside, settled %+zd bytes\n",
      before, ssize_t(sprayed - before), ssize_t(settled - before),
      ssize_t(settled_aside - before_aside));
  // Now nothing is sent, so the last endpoint runs out too and takes its session with it.
  manual.Advance(TunGvisorInbound::kUdpIdle);
  EXPECT_TRUE(testutil::Eventually([&] {
    return in_->UdpSessions() == 0 && in_->UdpEndpoints() == 0;
  })) << in_->UdpSessions()
      << " sessions, " << in_->UdpEndpoints() << " endpoints";
}

TEST_F(GvisorTest, DnsAndQuicPortsAreFlowsOfTheirOwn) {
  Make();
  ASSERT_FALSE(in_->Start());
  for (uint16_t port : {53, 443}) {
    fake_->Push(Packet("172.19.0.1", 6000, "10.99.0.2", port, gtcpip::kProtocolUDP, 0, 0, 0, "q"));
    auto echo = Next([](const Seen& s) { return s.proto == gtcpip::kProtocolUDP; });
    ASSERT_TRUE(echo) << port;
    EXPECT_EQ(echo->sport, port);
    // The bare "q" shows which way the datagram went: HandleFlow echoes the bytes unchanged, while
    // a packet session would have answered "re:q".
    EXPECT_EQ(echo->data, "q");
  }
  std::lock_guard lock(handler_->mu);
  EXPECT_EQ(handler_->flows, (std::vector<std::string>{"10.99.0.2:53", "10.99.0.2:443"}));
  EXPECT_TRUE(handler_->sessions.empty());
  EXPECT_EQ(in_->UdpSessions(), 0u);
}

TEST_F(GvisorTest, TcpOnlyAndUdpOnlyLeaveTheOtherProtocolUnserved) {
  struct Case {
    bool tcp_only, udp_only;
  } cases[] = {{true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcp_only ? "tcp only" : "udp only");
    GvisorInboundOption opt;
    opt.tcp_only = c.tcp_only;
    opt.udp_only = c.udp_only;
    Make(std::move(opt));
    ASSERT_FALSE(in_->Start());
    // Handed straight to the inbound and not pushed through the device, so the counters below can
    // be read at once without waiting for the link's tasks.
    in_->ProcessPacket([] {
      auto p = Packet("172.19.0.1", 5000, "10.99.0.2", 7000, gtcpip::kProtocolUDP, 0, 0, 0, "a");
      buf::Buffer b = buf::Buffer::New();
      b.Write(std::as_bytes(std::span(p.data(), p.size())));
      return b;
    }());
    in_->ProcessPacket([] {
      auto p = Packet("172.19.0.1", 40000, "10.99.0.2", 80, gtcpip::kProtocolTCP,
                      gtcpip::kTCPFlagSyn, 1000);
      buf::Buffer b = buf::Buffer::New();
      b.Write(std::as_bytes(std::span(p.data(), p.size())));
      return b;
    }());
    // The packet of the protocol that is not served must not even be counted as taken in, and for
    // UDP it must leave no endpoint behind.
    EXPECT_EQ(in_->Stats().tcp_in.load(), c.tcp_only ? 1u : 0u);
    EXPECT_EQ(in_->Stats().udp.load(), c.udp_only ? 1u : 0u);
    EXPECT_EQ(in_->UdpEndpoints(), c.udp_only ? 1u : 0u);
    in_->Close();
    in_.reset();
    link_ =
        TunLinkEndpoint::New(tun::NewTunDeviceWithInfo(dev_, kTun4, kTun6, {}), 0, io.Executor());
  }
}

}  // namespace
}  // namespace quarl::gvisor
