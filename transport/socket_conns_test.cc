#include "transport/socket_conns.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/rw.h"

namespace quarl::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

class UdpSocketConnTest : public testutil::IoThreadTest {
 protected:
  // A connected UDP socket as the direct outbound dials it, and its peer.
  void SetUp() override {
    peer_.open(udp::v4());
    peer_.bind({asio::ip::make_address("127.0.0.1"), 0});
    peer_.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    udp::socket s(io.Context());
    s.open(udp::v4());
    s.bind({asio::ip::make_address("127.0.0.1"), 0});
    s.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    s.connect(peer_.local_endpoint());
    peer_.connect(s.local_endpoint());
    conn_ = std::make_shared<UdpSocketConn>(std::move(s));
  }
  void TearDown() override {
    asio::post(io.Context(), [c = conn_] { c->Close(); });
    io.Drain();
    IoThreadTest::TearDown();
  }

  asio::io_context peer_io_;
  udp::socket peer_{peer_io_};
  std::shared_ptr<UdpSocketConn> conn_;
};

TEST_F(UdpSocketConnTest, ReadsEachDatagramWholeIntoOneBuffer) {
  // The buffer reader of the connection is the connection itself, so a flow reads datagrams
  // whole however large they are.
  std::shared_ptr<buf::Reader> reader = buf::NewReader(conn_);
  ASSERT_EQ(reader.get(), static_cast<buf::Reader*>(conn_.get()));
  for (size_t size : {size_t(3), size_t(8132), size_t(8133), size_t(60000), size_t(65507)}) {
    SCOPED_TRACE(size);
    std::string sent(size, 'u');
    sent.front() = 'a';
    sent.back() = 'z';
    peer_.send(asio::buffer(sent));
    auto mb = io.Run(reader->ReadMultiBuffer());
    ASSERT_TRUE(mb) << mb.error().Message();
    EXPECT_EQ(mb->Size(), 1u);
    EXPECT_EQ(testutil::Text(*mb), sent);
  }
}

TEST_F(UdpSocketConnTest, ReadHonoursItsDeadline) {
  clock::ManualTime manual;
  ASSERT_FALSE(conn_->SetReadDeadline(clock::Now() + std::chrono::seconds(5)));
  auto read = testutil::Start(io.NewStrand(), conn_->ReadMultiBuffer());
  io.Drain();
  clock::Advance(std::chrono::seconds(5));
  auto mb = read.get();
  ASSERT_FALSE(mb);
  EXPECT_EQ(mb.error(), buf::ErrTimeout());
}

TEST_F(UdpSocketConnTest, TooLargeForThePathIsDroppedAndTheFlowGoesOn) {
  const uint64_t before = quarl::udp::OversizeDropped();
  std::string over(65508, 'o');
  auto n = io.Run(conn_->Write(std::as_bytes(std::span(over))));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, over.size());
  EXPECT_EQ(quarl::udp::OversizeDropped(), before + 1);
  const std::string next = "next";
  ASSERT_TRUE(io.Run(conn_->Write(std::as_bytes(std::span(next)))));
  std::array<char, 70000> in;
  EXPECT_EQ(std::string(in.data(), peer_.receive(asio::buffer(in))), "next");
}

TEST_F(UdpSocketConnTest, HandsItsSocketOverOnlyWhileItHoldsNoDatagram) {
  // A user that takes the socket to read it itself must not lose datagrams the connection has
  // already taken from the kernel.
  auto* cs = dynamic_cast<quarl::udp::ConnectedSocket*>(conn_.get());
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->ConnectedHandle(), conn_->socket().native_handle());
  EXPECT_FALSE(cs->ConnectedV6());
  for (const char* d : {"one", "two"}) peer_.send(asio::buffer(std::string(d)));
  std::string out(10, '\0');
  auto n = io.Run(conn_->Read(std::as_writable_bytes(std::span(out))));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(cs->ConnectedHandle(), -1);  // "two" waits in the connection
  n = io.Run(conn_->Read(std::as_writable_bytes(std::span(out))));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(out.substr(0, *n), "two");
  EXPECT_EQ(cs->ConnectedHandle(), conn_->socket().native_handle());
}

TEST_F(UdpSocketConnTest, QueuedDatagramsLeaveTheKernelTogetherAndComeOutInOrder) {
  // What a flow reads by buffer and what it reads by bytes come from the same batch, in order; a
  // byte read is cut to its room as a plain receive would cut it.
  struct Case {
    std::string name;
    size_t room;  // 0: read by buffer
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"by buffer", 0, {"one", "two", "three"}},
      {"by bytes", 100, {"one", "two", "three"}},
      {"by bytes, cut", 2, {"on", "tw", "th"}},
  };
  auto read = [this](size_t room) -> std::string {
    if (room == 0) {
      auto mb = io.Run(conn_->ReadMultiBuffer());
      EXPECT_TRUE(mb) << mb.error().Message();
      if (!mb) return "";
      EXPECT_EQ(mb->Size(), 1u);
      return testutil::Text(*mb);
    }
    std::string out(room, '\0');
    auto n = io.Run(conn_->Read(std::as_writable_bytes(std::span(out))));
    EXPECT_TRUE(n) << n.error().Message();
    out.resize(n ? *n : 0);
    return out;
  };
  const int fd = conn_->socket().native_handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"one", "two", "three"}) peer_.send(asio::buffer(std::string(d)));
    EXPECT_EQ(read(c.room), c.want[0]);
    // The first read took every queued datagram out of the kernel in one call.
    int queued = -1;
    ASSERT_EQ(::ioctl(fd, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(read(c.room), c.want[1]);
    EXPECT_EQ(read(c.room), c.want[2]);
  }
  // With the batch handed out and the kernel's queue empty, a read waits for the next datagram.
  auto later = testutil::Start(io.NewStrand(), conn_->ReadMultiBuffer());
  io.Drain();
  EXPECT_FALSE(testutil::Ready(later));
  peer_.send(asio::buffer(std::string("four")));
  auto mb = later.get();
  ASSERT_TRUE(mb) << mb.error().Message();
  EXPECT_EQ(testutil::Text(*mb), "four");
}

}  // namespace
}  // namespace quarl::transport
