#include "common/udp/rw.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>

#include "common/bytespool/bytespool.h"
#include "common/net/endpoint.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"

namespace quarl::udp {
namespace {

namespace asio = boost::asio;
using buf::MultiBuffer;
using testutil::Text;

std::string PayloadText(const Packet& p) {
  auto b = p.payload.Bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

using testutil::BufferOf;

class UdpRwTest : public testutil::IoThreadTest {};

TEST_F(UdpRwTest, PacketRWClosesOnce) {
  auto [a, b] = NewLink(4);
  int closes = 0;
  PacketRW rw(a, a, [&] {
    ++closes;
    return errors::New("close failed");
  });
  EXPECT_FALSE(io.Run(rw.WritePacket(Packet{BufferOf("x"), {}, {}})));
  EXPECT_EQ(PayloadText(*io.Run(b->ReadPacket())), "x");
  EXPECT_EQ(rw.Close().Message(), "close failed");
  EXPECT_FALSE(rw.Close());
  EXPECT_EQ(closes, 1);
  PacketRW no_close(a, a);
  EXPECT_FALSE(no_close.Close());
}

TEST_F(UdpRwTest, BufStreamAsPacketsForOneDestination) {
  auto [a, b] = pipe::NewLinks(1 << 16, false);
  auto dest = net::UDPDestination(net::ParseIPFromString("8.8.8.8"), 53);
  BufReaderWriterToPacketReaderWriter rw(*a, dest);
  MultiBuffer two;
  two.PushBack(BufferOf("q1"));
  two.PushBack(BufferOf("q2"));
  EXPECT_FALSE(io.Run(b->WriteMultiBuffer(std::move(two))));
  auto p1 = io.Run(rw.ReadPacket());
  ASSERT_TRUE(p1);
  EXPECT_EQ(PayloadText(*p1), "q1");
  EXPECT_EQ(p1->target, dest);
  EXPECT_EQ(PayloadText(*io.Run(rw.ReadPacket())), "q2");
  EXPECT_FALSE(io.Run(rw.WritePacket(Packet{BufferOf("answer"), dest, {}})));
  auto got = io.Run(b->ReadMultiBuffer());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Size(), 1u);
  EXPECT_EQ(Text(*got), "answer");
  b->Close();
  EXPECT_EQ(io.Run(rw.ReadPacket()).error(), errors::Eof());
}

TEST_F(UdpRwTest, DatagramSocketsBothWays) {
  using asio::ip::udp;
  udp::socket s1(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket s2(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  WriteToerToPacketWriter writer(s1);
  ReaderFromerToPacketReader reader(s2);
  auto to = net::DestinationFromEndpoint(s2.local_endpoint());
  EXPECT_FALSE(io.Run(writer.WritePacket(Packet{BufferOf("datagram"), {}, to})));
  auto p = io.Run(reader.ReadPacket());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(PayloadText(*p), "datagram");
  EXPECT_EQ(p->source, net::DestinationFromEndpoint(s1.local_endpoint()));
  EXPECT_EQ(p->payload.Start(), buf::kHeadroom);

  Error err = io.Run(writer.WritePacket(
      Packet{BufferOf("x"), {}, net::UDPDestination(net::Address::Domain("example.com"), 53)}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to write to PacketConn, ")) << err.Message();

  asio::post(io.Context(), [&] { s2.close(); });
  io.Drain();
  auto closed = io.Run(reader.ReadPacket());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Message().starts_with("failed to read from PacketConn, "));
}

TEST_F(UdpRwTest, DatagramsAreReadWholeAndOversizeOnesDroppedOnWrite) {
  using asio::ip::udp;
  udp::socket s1(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket s2(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Room for the largest datagrams in the kernel's queue.
  s2.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  WriteToerToPacketWriter writer(s1);
  ReaderFromerToPacketReader reader(s2);
  auto to = net::DestinationFromEndpoint(s2.local_endpoint());
  // Around a pooled buffer's room and up to the largest IPv4 payload; the small ones stay in a
  // pooled buffer with its headroom.
  for (size_t size : {size_t(1), size_t(8132), size_t(8133), size_t(60000), size_t(65507)}) {
    SCOPED_TRACE(size);
    std::string sent(size, 'd');
    sent.front() = 'a';
    sent.back() = 'z';
    buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(size));
    b.Write(std::as_bytes(std::span(sent)));
    EXPECT_FALSE(io.Run(writer.WritePacket(Packet{std::move(b), {}, to})));
    auto p = io.Run(reader.ReadPacket());
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(PayloadText(*p), sent);
    EXPECT_EQ(p->source, net::DestinationFromEndpoint(s1.local_endpoint()));
    if (size <= size_t(buf::kWritable)) {
      EXPECT_EQ(p->payload.Start(), buf::kHeadroom);
    }
  }
  // One byte over what IPv4 carries: dropped and counted, not cut, and the writer goes on.
  const uint64_t dropped = OversizeDropped();
  buf::Buffer over = buf::Buffer::NewForMinWritable(65508);
  over.Extend(65508);
  EXPECT_FALSE(io.Run(writer.WritePacket(Packet{std::move(over), {}, to})));
  EXPECT_EQ(OversizeDropped(), dropped + 1);
  EXPECT_FALSE(io.Run(writer.WritePacket(Packet{BufferOf("after"), {}, to})));
  auto p = io.Run(reader.ReadPacket());
  ASSERT_TRUE(p);
  EXPECT_EQ(PayloadText(*p), "after");
}

// A batch read takes what is queued, in order, each datagram whole whatever its size, at most a
// batch at a time; what is left comes with the next read. Single reads hand out the same batches
// one datagram at a time, and the two kinds of read may follow each other. Once the queue is
// empty, the next read waits for the next datagram.
TEST_F(UdpRwTest, BatchReadTakesQueuedDatagramsWholeAndInOrder) {
  using asio::ip::udp;
  enum class Style { kBatches, kSingles, kMixed };
  const std::pair<const char*, Style> cases[] = {
      {"batch reads", Style::kBatches},
      {"single reads", Style::kSingles},
      {"single and batch reads in turn", Style::kMixed},
  };
  for (const auto& [name, style] : cases) {
    SCOPED_TRACE(name);
    udp::socket s1(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket s2(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s2.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    ReaderFromerToPacketReader reader(s2);
    const auto to = s2.local_endpoint();
    // Small and large ones mixed: a large one in the middle of a batch must not spill into its
    // neighbours' room.
    std::vector<std::string> sent;
    for (size_t i = 0; i < kMaxBatch + 3; ++i) {
      const size_t size = i % 4 == 1 ? 9000 + i : (i % 4 == 3 ? 65507 : 1 + i);
      std::string d(size, char('a' + i % 26));
      d.back() = '!';
      sent.push_back(d);
      s1.send_to(asio::buffer(d), to);
    }
    std::vector<Packet> got;
    for (size_t round = 0; got.size() < sent.size(); ++round) {
      const size_t before = got.size();
      const bool single = style == Style::kSingles || (style == Style::kMixed && round % 2 == 0);
      if (single) {
        auto p = io.Run(reader.ReadPacket());
        ASSERT_TRUE(p) << p.error().Message();
        got.push_back(std::move(*p));
      } else {
        Error err = io.Run(reader.ReadPackets(got));
        ASSERT_FALSE(err) << err.Message();
        ASSERT_GT(got.size(), before);
        EXPECT_LE(got.size() - before, kMaxBatch);
      }
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(PayloadText(got[i]), sent[i]);
      EXPECT_EQ(got[i].source, net::DestinationFromEndpoint(s1.local_endpoint()));
    }
    // The queue is empty now: a read waits, and takes what comes later.
    auto later = testutil::Start(io.Executor(), reader.ReadPacket());
    io.Drain();
    ASSERT_FALSE(testutil::Ready(later));
    s1.send_to(asio::buffer(std::string("later")), to);
    auto p = later.get();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(PayloadText(*p), "later");
    // Closed while waiting: the error, and nothing appended.
    auto pending = testutil::Start(io.Executor(), reader.ReadPackets(got));
    asio::post(io.Context(), [&] { s2.close(); });
    Error err = pending.get();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("failed to read from PacketConn, ")) << err.Message();
    EXPECT_EQ(got.size(), sent.size());
  }
}

// An IPv6 socket that also serves IPv4 sends to an IPv4 target through the mapped form.
TEST_F(UdpRwTest, DualStackSocketReachesIPv4Target) {
  using asio::ip::udp;
  boost::system::error_code ec;
  udp::socket s6(io.Context());
  s6.open(udp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6";
  s6.set_option(asio::ip::v6_only(false));
  s6.bind(udp::endpoint(udp::v6(), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6";
  udp::socket s4(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  WriteToerToPacketWriter writer(s6);
  ReaderFromerToPacketReader reader(s4);
  EXPECT_FALSE(io.Run(writer.WritePacket(
      Packet{BufferOf("v4"), {}, net::DestinationFromEndpoint(s4.local_endpoint())})));
  auto p = io.Run(reader.ReadPacket());
  ASSERT_TRUE(p);
  EXPECT_EQ(PayloadText(*p), "v4");
}

}  // namespace
}  // namespace quarl::udp

namespace quarl::udp {
namespace {

// A batch read takes from the pool about the buffers its datagrams fill: a lone datagram, the
// common case of a DNS query or its answer, takes one, also after a burst, not a batch's worth
// to give back.
TEST_F(UdpRwTest, BatchReadTakesOneBufferPerDatagramFromThePool) {
  using asio::ip::udp;
  udp::socket s1(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket s2(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ReaderFromerToPacketReader reader(s2);
  const auto to = s2.local_endpoint();
  auto taken = [] {
    const auto st = bytespool::GetStats();
    return st.allocs + st.reuses;
  };
  std::vector<Packet> got;
  auto read = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) s1.send_to(asio::buffer(std::string("q")), to);
    got.clear();
    Error err = io.Run(reader.ReadPackets(got));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_GE(got.size(), 1u);
    return got.size();
  };
  read(3);  // a burst first: the batches after it go back to one buffer
  read(1);
  size_t received = 0;
  const uint64_t before = taken();
  for (int i = 0; i < 5; ++i) received += read(1);
  const uint64_t after = taken();
  EXPECT_LE(after - before, received);
}

// Batches that grow and shrink in turn: each datagram comes out whole, in order and from its
// sender, whichever of the batch's entries took a pooled buffer the time before.
TEST_F(UdpRwTest, BatchesOfChangingSizesKeepEveryDatagramWholeAndInOrder) {
  using asio::ip::udp;
  udp::socket s1(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket s2(io.Context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s2.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  ReaderFromerToPacketReader reader(s2);
  const auto to = s2.local_endpoint();
  const size_t bursts[] = {5, 1, 3, kMaxBatch, 2, 7, 1, kMaxBatch, 4, 1};
  for (size_t k = 0; k < std::size(bursts); ++k) {
    SCOPED_TRACE(fmt::format("burst {} of {}", k, bursts[k]));
    std::vector<std::string> sent;
    for (size_t i = 0; i < bursts[k]; ++i) {
      // Sizes differ by entry and by burst, some beyond a pooled buffer's room.
      const size_t size = (i + k) % 5 == 4 ? 4000 + 37 * i : 1 + 13 * i + k;
      std::string d(size, char('a' + (i + 3 * k) % 26));
      d.front() = char('A' + k);
      sent.push_back(d);
      s1.send_to(asio::buffer(d), to);
    }
    std::vector<Packet> got;
    while (got.size() < sent.size()) {
      const size_t before = got.size();
      Error err = io.Run(reader.ReadPackets(got));
      ASSERT_FALSE(err) << err.Message();
      ASSERT_GT(got.size(), before);
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(PayloadText(got[i]), sent[i]);
      EXPECT_EQ(got[i].source, net::DestinationFromEndpoint(s1.local_endpoint()));
    }
  }
}

}  // namespace
}  // namespace quarl::udp
