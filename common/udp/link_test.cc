#include "common/udp/link.h"

#include <gtest/gtest.h>

#include "common/buf/io.h"
#include "common/pipe/pipe.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::udp {
namespace {

namespace asio = boost::asio;
using testutil::Ready;
using testutil::Start;
using namespace std::chrono_literals;

Packet MakePacket(std::string_view text, uint16_t from_port = 1000) {
  Packet p{buf::Buffer::New(), net::UDPDestination(net::Address::LocalHostIP(), from_port),
           net::UDPDestination(net::ParseIPFromString("1.1.1.1"), 53)};
  p.payload.Write(std::as_bytes(std::span(text)));
  return p;
}

std::string PayloadText(const Packet& p) {
  auto b = p.payload.Bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class UdpLinkTest : public testutil::IoThreadTest {};

TEST_F(UdpLinkTest, PacketsCrossInOrderWithAddresses) {
  auto [a, b] = NewLink(8);
  EXPECT_FALSE(io.Run(a->WritePacket(MakePacket("one", 1))));
  EXPECT_FALSE(io.Run(a->WritePacket(MakePacket("two", 2))));
  EXPECT_FALSE(io.Run(b->WritePacket(MakePacket("back", 3))));
  auto p1 = io.Run(b->ReadPacket());
  ASSERT_TRUE(p1);
  EXPECT_EQ(PayloadText(*p1), "one");
  EXPECT_EQ(p1->source.NetAddr(), "127.0.0.1:1");
  EXPECT_EQ(p1->target.NetAddr(), "1.1.1.1:53");
  EXPECT_EQ(PayloadText(*io.Run(b->ReadPacket())), "two");
  EXPECT_EQ(PayloadText(*io.Run(a->ReadPacket())), "back");
}

TEST_F(UdpLinkTest, WriterWaitsForRoomAndBlockedReaderWakes) {
  auto [a, b] = NewLink(2);
  auto reader = Start(io.NewStrand(), b->ReadPacket());
  io.Drain();
  ASSERT_FALSE(Ready(reader));
  EXPECT_FALSE(io.Run(a->WritePacket(MakePacket("1"))));
  EXPECT_EQ(PayloadText(*reader.get()), "1");
  EXPECT_FALSE(io.Run(a->WritePacket(MakePacket("2"))));
  EXPECT_FALSE(io.Run(a->WritePacket(MakePacket("3"))));
  auto writer = Start(io.NewStrand(), a->WritePacket(MakePacket("4")));
  io.Drain();
  ASSERT_FALSE(Ready(writer));  // full at 2
  EXPECT_EQ(PayloadText(*io.Run(b->ReadPacket())), "2");
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(PayloadText(*io.Run(b->ReadPacket())), "3");
  EXPECT_EQ(PayloadText(*io.Run(b->ReadPacket())), "4");
}

TEST_F(UdpLinkTest, CloseEndsBothPipesForBothEnds) {
  auto [a, b] = NewLink(4);
  EXPECT_FALSE(io.Run(a->WritePacket(MakePacket("queued"))));
  auto blocked = Start(io.NewStrand(), a->ReadPacket());
  io.Drain();
  EXPECT_FALSE(b->Close());
  EXPECT_EQ(blocked.get().error(), ErrClosed());
  EXPECT_EQ(PayloadText(*io.Run(b->ReadPacket())), "queued");
  EXPECT_EQ(io.Run(b->ReadPacket()).error().Message(), "closed");
  EXPECT_EQ(io.Run(a->WritePacket(MakePacket("late"))), pipe::ErrClosedPipe());
  EXPECT_EQ(io.Run(b->WritePacket(MakePacket("late"))), pipe::ErrClosedPipe());
}

TEST_F(UdpLinkTest, CloseWakesBlockedWriter) {
  auto [a, b] = NewLink(1);
  EXPECT_FALSE(io.Run(a->WritePacket(MakePacket("fill"))));
  auto writer = Start(io.NewStrand(), a->WritePacket(MakePacket("wait")));
  io.Drain();
  ASSERT_FALSE(Ready(writer));
  a->Close();
  EXPECT_EQ(writer.get(), pipe::ErrClosedPipe());
}

TEST_F(UdpLinkTest, Deadlines) {
  clock::ManualTime time;
  auto [a, b] = NewLink(1);
  EXPECT_FALSE(b->SetDeadline(clock::Now() + 1min));
  auto reader = Start(io.NewStrand(), b->ReadPacket());
  EXPECT_FALSE(io.Run(b->WritePacket(MakePacket("fill"))));
  auto writer = Start(io.NewStrand(), b->WritePacket(MakePacket("wait")));
  io.Drain();
  ASSERT_FALSE(Ready(reader));
  ASSERT_FALSE(Ready(writer));
  time.Advance(61s);
  EXPECT_TRUE(buf::IsTimeout(reader.get().error()));
  EXPECT_TRUE(buf::IsTimeout(writer.get()));
  EXPECT_TRUE(io.Run(a->ReadPacket()));
}

TEST_F(UdpLinkTest, DroppedEndIsClosed) {
  auto [a, b] = NewLink(4);
  auto reader = Start(io.NewStrand(), b->ReadPacket());
  io.Drain();
  ASSERT_FALSE(Ready(reader));
  a.reset();
  EXPECT_EQ(reader.get().error(), ErrClosed());
}

class HeldReader : public DdlPacketReaderWriter {
 public:
  explicit HeldReader(std::shared_ptr<PacketLink> l) : link(std::move(l)) {}
  asio::awaitable<Result<Packet>> ReadPacket() override { return link->ReadPacket(); }
  asio::awaitable<Error> WritePacket(Packet p) override { return link->WritePacket(std::move(p)); }
  Error SetReadDeadline(clock::TimePoint t) override { return link->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return link->SetWriteDeadline(t); }
  std::shared_ptr<PacketLink> link;
};

TEST_F(UdpLinkTest, SecondDdlReaderWriterReadsHeldPacketsFirst) {
  auto [a, b] = NewLink(4);
  HeldReader inner(a);
  std::vector<Packet> held;
  held.push_back(MakePacket("held-1"));
  held.push_back(MakePacket("held-2"));
  SecondDdlReaderWriter rw(inner, std::move(held));
  EXPECT_FALSE(io.Run(b->WritePacket(MakePacket("live"))));
  EXPECT_EQ(PayloadText(*io.Run(rw.ReadPacket())), "held-1");
  EXPECT_EQ(PayloadText(*io.Run(rw.ReadPacket())), "held-2");
  EXPECT_EQ(PayloadText(*io.Run(rw.ReadPacket())), "live");
  EXPECT_FALSE(io.Run(rw.WritePacket(MakePacket("out"))));
  EXPECT_EQ(PayloadText(*io.Run(b->ReadPacket())), "out");
}

TEST_F(UdpLinkTest, LinkToNetPacketConn) {
  auto [a, b] = NewLink(4);
  LinkToNetPacketConn conn(a, net::UDPDestination(net::ParseIPFromString("10.0.0.2"), 5353));
  std::string_view query = "query";
  auto n = io.Run(conn.WriteTo(std::as_bytes(std::span(query)),
                               net::UDPDestination(net::ParseIPFromString("9.9.9.9"), 53)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, query.size());
  auto sent = io.Run(b->ReadPacket());
  ASSERT_TRUE(sent);
  EXPECT_EQ(PayloadText(*sent), "query");
  EXPECT_EQ(sent->source.NetAddr(), "10.0.0.2:5353");
  EXPECT_EQ(sent->target.NetAddr(), "9.9.9.9:53");

  EXPECT_FALSE(io.Run(b->WritePacket(MakePacket("answer-long", 53))));
  std::array<std::byte, 6> room;
  auto got = io.Run(conn.ReadFrom(room));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 6u);  // truncated to the room
  EXPECT_EQ(got->second.NetAddr(), "127.0.0.1:53");

  std::vector<std::byte> huge(70000);
  EXPECT_FALSE(io.Run(conn.WriteTo(huge, sent->target)));
  EXPECT_FALSE(conn.Close());
  EXPECT_EQ(io.Run(conn.ReadFrom(room)).error(), ErrClosed());
}

}  // namespace
}  // namespace quarl::udp
