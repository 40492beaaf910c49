#include "hysteria/core/hysteria2/udp.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <future>

#include "common/testutil/testutil.h"
#include "hysteria/core/hysteria2/errors.h"

namespace quarl::hysteria2 {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// QUIC's datagram side: what is sent is kept; what the test queues arrives; `max_size` is the
// largest datagram taken whole.
class FakeDatagrams : public DatagramIO {
 public:
  size_t max_size = 1200;
  std::vector<Bytes> sent;
  Error send_err;

  Error SendDatagram(std::span<const uint8_t> d) override {
    if (d.size() > max_size) return NewDatagramTooLarge(max_size);
    if (send_err) return send_err;
    sent.emplace_back(d.begin(), d.end());
    return Error();
  }
  asio::awaitable<Result<Bytes>> ReceiveDatagram() override {
    for (;;) {
      if (!incoming_.empty()) {
        Bytes d = std::move(incoming_.front());
        incoming_.pop_front();
        co_return d;
      }
      if (ended_) co_return Err(errors::New("connection lost"));
      co_await arrived_.Wait();
    }
  }
  void Arrive(Bytes d) {
    incoming_.push_back(std::move(d));
    arrived_.Signal();
  }
  void End() {
    ended_ = true;
    arrived_.Signal();
  }

 private:
  std::deque<Bytes> incoming_;
  bool ended_ = false;
  signal::Notifier arrived_;
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + n);
  return b;
}

// A server's reply: one whole message for `session`.
Bytes Reply(uint32_t session, const Bytes& payload, std::string from = "10.0.0.1:53") {
  hyprotocol::UDPMessage m;
  m.session_id = session;
  m.addr = std::move(from);
  m.data = payload;
  Bytes d(m.Size());
  m.Serialize(d);
  return d;
}

struct Fixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeDatagrams> dg = std::make_shared<FakeDatagrams>();
  std::shared_ptr<UDPSessionManager> mgr = UDPSessionManager::Start(io.get_executor(), dg);

  std::shared_ptr<UDPConn> New() {
    auto c = mgr->NewUDP();
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
  std::future<Result<UDPReceived>> StartReceive(std::shared_ptr<UDPConn> c) {
    auto recv = [c]() -> asio::awaitable<Result<UDPReceived>> { co_return co_await c->Receive(); };
    auto f = asio::co_spawn(io, recv, asio::use_future);
    testutil::RunUntilIdle(io);
    return f;
  }
  void TearDown() override {
    dg->End();
    testutil::RunUntilIdle(io);
  }
};

using UDPSessionTest = Fixture;

TEST_F(UDPSessionTest, IdentifiersCountFromOne) {
  auto a = New(), b = New();
  EXPECT_EQ(a->ID(), 1u);
  EXPECT_EQ(b->ID(), 2u);
  EXPECT_EQ(mgr->Count(), 2u);
  a->Close();
  a->Close();  // harmless
  EXPECT_EQ(mgr->Count(), 1u);
  EXPECT_EQ(New()->ID(), 3u);
}

TEST_F(UDPSessionTest, SmallMessageGoesWhole) {
  auto c = New();
  Bytes p = Pattern(100);
  ASSERT_FALSE(c->Send(p, "1.1.1.1:53"));
  ASSERT_EQ(dg->sent.size(), 1u);
  auto m = hyprotocol::ParseUDPMessage(dg->sent[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session_id, 1u);
  EXPECT_EQ(m->packet_id, 0);
  EXPECT_EQ(m->frag_count, 1);
  EXPECT_EQ(m->addr, "1.1.1.1:53");
  EXPECT_EQ(Bytes(m->data.begin(), m->data.end()), p);
}

// Payloads that the 4096-byte send buffer would have dropped travel fragmented and come back whole
// through a session's reassembly.
TEST_F(UDPSessionTest, LargePayloadsTravelFragmented) {
  auto c = New();
  for (size_t n : {1500, 4000, 4096, 9000, 60000, 65535}) {
    dg->sent.clear();
    Bytes p = Pattern(n);
    Error err = c->Send(p, "[2001:db8::1]:9000");
    ASSERT_FALSE(err) << n << ": " << err.Message();
    ASSERT_GT(dg->sent.size(), 1u) << n;
    uint16_t packet = 0;
    for (const auto& d : dg->sent) {
      EXPECT_LE(d.size(), dg->max_size);
      auto m = hyprotocol::ParseUDPMessage(d);
      ASSERT_TRUE(m);
      EXPECT_NE(m->packet_id, 0);
      if (packet == 0) packet = m->packet_id;
      EXPECT_EQ(m->packet_id, packet);
    }
    // The server echoes the fragments as they went out, last first.
    auto f = StartReceive(c);
    for (auto it = dg->sent.rbegin(); it != dg->sent.rend(); ++it) dg->Arrive(*it);
    testutil::RunUntilIdle(io);
    ASSERT_TRUE(testutil::Ready(f)) << n;
    auto got = f.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, p) << n;
    EXPECT_EQ(got->addr, "[2001:db8::1]:9000");
  }
}

TEST_F(UDPSessionTest, UnsendableMessagesFailAndSendNothing) {
  auto c = New();
  EXPECT_TRUE(c->Send(Pattern(65536), "a.example:1"));
  dg->max_size = 20;  // no room for a payload byte beside the header
  EXPECT_TRUE(errors::As<DatagramTooLarge>(c->Send(Pattern(100), "a.example:1")));
  dg->max_size = 30;  // room for 256 bytes takes more than 255 fragments
  EXPECT_TRUE(c->Send(Pattern(5000), "a.example:1"));
  EXPECT_TRUE(dg->sent.empty());
  dg->max_size = 1200;
  dg->send_err = errors::New("stream closed");
  EXPECT_EQ(c->Send(Pattern(10), "a.example:1"), dg->send_err);
}

TEST_F(UDPSessionTest, IncomingDatagramsReachTheirSessionOnly) {
  auto a = New(), b = New();
  auto fa = StartReceive(a), fb = StartReceive(b);
  dg->Arrive(Bytes{1, 2, 3});        // does not parse
  dg->Arrive(Reply(9, Pattern(5)));  // no such session
  dg->Arrive(Reply(2, Pattern(7), "8.8.8.8:53"));
  testutil::RunUntilIdle(io);
  EXPECT_FALSE(testutil::Ready(fa));
  ASSERT_TRUE(testutil::Ready(fb));
  auto got = fb.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, Pattern(7));
  EXPECT_EQ(got->addr, "8.8.8.8:53");
  a->Close();  // a pending Receive ends
  testutil::RunUntilIdle(io);
  ASSERT_TRUE(testutil::Ready(fa));
  auto end = fa.get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), errors::Eof());
}

TEST_F(UDPSessionTest, FullQueueDropsWithoutStallingOthers) {
  auto slow = New(), other = New();
  for (size_t i = 0; i < kUDPQueueSize + 10; ++i) dg->Arrive(Reply(1, Bytes{uint8_t(i)}));
  dg->Arrive(Reply(2, Pattern(3)));
  testutil::RunUntilIdle(io);
  auto fo = StartReceive(other);
  ASSERT_TRUE(testutil::Ready(fo));
  for (size_t i = 0; i < kUDPQueueSize; ++i) {
    auto f = StartReceive(slow);
    ASSERT_TRUE(testutil::Ready(f)) << i;
    EXPECT_EQ(f.get()->payload, Bytes{uint8_t(i)});
  }
  auto rest = StartReceive(slow);
  EXPECT_FALSE(testutil::Ready(rest));  // the ten beyond the queue were dropped
  slow->Close();
  testutil::RunUntilIdle(io);
  ASSERT_TRUE(testutil::Ready(rest));
}

TEST_F(UDPSessionTest, ConnectionEndClosesEverySession) {
  auto c = New();
  auto f = StartReceive(c);
  dg->End();
  testutil::RunUntilIdle(io);
  ASSERT_TRUE(testutil::Ready(f));
  EXPECT_EQ(f.get().error(), errors::Eof());
  EXPECT_EQ(mgr->Count(), 0u);
  auto again = mgr->NewUDP();
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::As<ClosedError>(again.error()));
  EXPECT_EQ(again.error().Message(), "connection closed");
  auto late = StartReceive(c);
  ASSERT_TRUE(testutil::Ready(late));
  EXPECT_EQ(late.get().error(), errors::Eof());
}

}  // namespace
}  // namespace quarl::hysteria2
