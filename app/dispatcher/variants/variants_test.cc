#include "app/dispatcher/variants/variants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/policy/policy.h"
#include "common/buf/rw.h"
#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/udp/link.h"
#include "i/testing/testing.h"

namespace quarl::variants {
namespace {

using namespace std::chrono_literals;
using i::testing::Await;
using i::testing::FromText;
using i::testing::Text;
using i::testing::WaitUntil;

const auto* const kStopCore = ::testing::AddGlobalTestEnvironment(new i::testing::StopCoreAtExit);

void Step(clock::ManualTime& mt, clock::Duration total, clock::Duration step = 250ms) {
  for (clock::Duration d{}; d < total; d += step) {
    mt.Advance(step);
    std::this_thread::sleep_for(3ms);
  }
}

// A client side over a link: the test plays the client at `client`, the wrapper sits on `server`.
struct TimeoutFixture : ::testing::Test {
  clock::ManualTime mt;
  policy::Policy policy;
  std::atomic<int> idle{0};
  std::shared_ptr<signal::ActivityChecker> checker =
      signal::ActivityChecker::New([this] { idle++; });
  std::shared_ptr<pipe::Link> client, server;
  i::StreamPtr wrapped;

  // A checker keeps running after its owners let go until it is cancelled or has fired.
  ~TimeoutFixture() override { checker->Cancel(); }

  void Make(bool up_only, clock::Duration timeout) {
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    client = a;
    server = b;
    wrapped = std::get<i::StreamPtr>(
        WrapTimeout(i::StreamPtr(server), &policy, checker, up_only, Context()));
    checker->SetTimeout(timeout);
  }
  bool Idle() { return idle.load() > 0; }
  bool WaitIdle() {
    return WaitUntil([this] { return Idle(); }, 3000ms);
  }
};

TEST_F(TimeoutFixture, KeepsKindOfStream) {
  Make(false, 10s);
  EXPECT_NE(dynamic_cast<TimeoutDeadlineRW*>(wrapped.get()), nullptr);
  auto plain = std::make_shared<buf::RW>(server, server);
  auto w = std::get<i::StreamPtr>(WrapTimeout(i::StreamPtr(plain), &policy, checker, false, {}));
  EXPECT_NE(dynamic_cast<TimeoutReaderWriter*>(w.get()), nullptr);
  EXPECT_EQ(dynamic_cast<buf::DdlReaderWriter*>(w.get()), nullptr);
}

TEST_F(TimeoutFixture, ClientDataKeepsAliveSilenceEnds) {
  Make(false, 2s);
  for (int i = 0; i < 6; i++) {
    ASSERT_FALSE(Await(client->WriteMultiBuffer(FromText("ping"))));
    auto r = Await(wrapped->ReadMultiBuffer());
    ASSERT_TRUE(r);
    Step(mt, 1s);
  }
  EXPECT_FALSE(Idle());
  Step(mt, 5s);
  EXPECT_TRUE(WaitIdle());
}

// Reads that return only empty buffers.
class EmptyReads final : public buf::ReaderWriter {
 public:
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    buf::MultiBuffer mb;
    mb.PushBack(buf::Buffer::New());
    co_return mb;
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer) override { co_return Error(); }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
};

TEST_F(TimeoutFixture, EmptyReadsAreNoActivity) {
  Make(false, 2s);
  auto w = std::get<i::StreamPtr>(
      WrapTimeout(i::StreamPtr(std::make_shared<EmptyReads>()), &policy, checker, false, {}));
  for (int i = 0; i < 8 && !Idle(); i++) {
    ASSERT_TRUE(Await(w->ReadMultiBuffer()));
    Step(mt, 1s);
  }
  EXPECT_TRUE(WaitIdle());
}

TEST_F(TimeoutFixture, UdpTargetsIgnoreServerData) {
  // up_only: answers from the server do not keep the session alive.
  Make(true, 2s);
  for (int i = 0; i < 8 && !Idle(); i++) {
    ASSERT_FALSE(Await(wrapped->WriteMultiBuffer(FromText("answer"))));
    ASSERT_TRUE(Await(client->ReadMultiBuffer()));
    Step(mt, 1s);
  }
  EXPECT_TRUE(WaitIdle());
}

TEST_F(TimeoutFixture, UplinkOnlyTimeoutAfterServerFinished) {
  policy.SetUpLinkOnlyTimeout(2s);
  Make(false, 60s);
  ASSERT_FALSE(Await(wrapped->CloseWrite()));  // the server side has finished
  ASSERT_FALSE(Await(client->WriteMultiBuffer(FromText("last"))));
  ASSERT_TRUE(Await(wrapped->ReadMultiBuffer()));
  Step(mt, 1s);
  EXPECT_FALSE(Idle());
  Step(mt, 4s);
  EXPECT_TRUE(WaitIdle());
}

TEST_F(TimeoutFixture, DownlinkOnlyTimeoutAfterClientFinished) {
  struct Case {
    clock::Duration downlink_only;
    bool idle_after_10s;
  };
  for (Case c : {Case{3s, true}, Case{0s, false}}) {
    SCOPED_TRACE(c.downlink_only.count());
    idle = 0;
    checker = signal::ActivityChecker::New([this] { idle++; });
    policy.SetDownLinkOnlyTimeout(c.downlink_only);
    Make(false, 60s);
    ASSERT_FALSE(Await(client->CloseWrite()));
    auto r = Await(wrapped->ReadMultiBuffer());
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), errors::Eof()));
    Step(mt, 10s);
    if (c.idle_after_10s) {
      EXPECT_TRUE(WaitIdle());
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(Idle());
    }
    checker->Cancel();
  }
}

TEST(TimeoutPacketConn, OnlyClientPacketsKeepAlive) {
  clock::ManualTime mt;
  std::atomic<int> idle{0};
  auto checker = signal::ActivityChecker::New([&] { idle++; });
  auto [client, server] = udp::NewLink(16);
  auto conn = std::get<i::PacketStreamPtr>(
      WrapTimeout(i::PacketStreamPtr(server), nullptr, checker, true, Context()));
  checker->SetTimeout(2s);
  for (int i = 0; i < 8 && idle.load() == 0; i++) {
    udp::Packet p{buf::Buffer::New(), {}, {}};
    ASSERT_FALSE(Await(conn->WritePacket(std::move(p))));
    ASSERT_TRUE(Await(client->ReadPacket()));
    Step(mt, 1s);
  }
  EXPECT_TRUE(WaitUntil([&] { return idle.load() > 0; }, 3000ms));
  checker->Cancel();
}

TEST(StatsWrappers, CountBothDirectionsAndKeepKind) {
  auto up = std::make_shared<std::atomic<uint64_t>>(0);
  auto down = std::make_shared<std::atomic<uint64_t>>(0);
  auto active = std::make_shared<ActiveTime>(0);
  auto [client, server] = pipe::NewLinks(64 * 1024, false);
  auto w = WrapStats(i::StreamPtr(server), std::make_shared<session::AtomicCounter>(up),
                     std::make_shared<session::AtomicCounter>(down), active);
  ASSERT_NE(dynamic_cast<StatsDeadlineRW*>(w.get()), nullptr);
  auto plain = WrapStats(i::StreamPtr(std::make_shared<buf::RW>(server, server)),
                         std::make_shared<session::AtomicCounter>(up),
                         std::make_shared<session::AtomicCounter>(down));
  EXPECT_NE(dynamic_cast<StatsReaderWriter*>(plain.get()), nullptr);

  ASSERT_FALSE(Await(client->WriteMultiBuffer(FromText("hello"))));
  auto r = Await(w->ReadMultiBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), "hello");
  ASSERT_FALSE(Await(w->WriteMultiBuffer(FromText("abc"))));
  EXPECT_EQ(up->load(), 5u);
  EXPECT_EQ(down->load(), 3u);
  EXPECT_GT(active->load(), 0);
}

TEST(StatsWrappers, PacketsCountPayloadsNotErrors) {
  auto up = std::make_shared<std::atomic<uint64_t>>(0);
  auto down = std::make_shared<std::atomic<uint64_t>>(0);
  auto [client, server] = udp::NewLink(16);
  auto conn = std::get<i::PacketStreamPtr>(WrapStats(
      i::SessionStream(i::PacketStreamPtr(server)), std::make_shared<session::AtomicCounter>(up),
      std::make_shared<session::AtomicCounter>(down)));
  buf::Buffer b = buf::Buffer::New();
  b.Write(std::as_bytes(std::span("1234567", 7)));
  ASSERT_FALSE(Await(client->WritePacket(udp::Packet{std::move(b), {}, {}})));
  ASSERT_TRUE(Await(conn->ReadPacket()));
  buf::Buffer c = buf::Buffer::New();
  c.Write(std::as_bytes(std::span("12", 2)));
  ASSERT_FALSE(Await(conn->WritePacket(udp::Packet{std::move(c), {}, {}})));
  client->Close();
  EXPECT_FALSE(Await(conn->ReadPacket()));
  EXPECT_EQ(up->load(), 7u);
  EXPECT_EQ(down->load(), 2u);
}

}  // namespace
}  // namespace quarl::variants
