#include "app/dispatcher/hooks/idle_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher/variants/variants.h"
#include "app/policy/policy.h"
#include "common/buf/io.h"
#include "common/log/log.h"
#include "common/signal/activity_checker.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/packet.h"

namespace quarl::hooks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::BufferOf;
using testutil::MbOf;

// Every time-out its own value, so that the one chosen shows in when the session goes idle.
class Timeouts final : public i::TimeoutSetting {
 public:
  clock::Duration DnsIdleTimeout() const override { return dns; }
  clock::Duration DownLinkOnlyTimeout() const override { return 0s; }
  clock::Duration HandshakeTimeout() const override { return 4s; }
  clock::Duration SshIdleTimeout() const override { return ssh; }
  clock::Duration TcpIdleTimeout() const override { return tcp; }
  clock::Duration UdpIdleTimeout() const override { return udp; }
  clock::Duration UpLinkOnlyTimeout() const override { return 0s; }

  clock::Duration ssh = 3s, dns = 5s, tcp = 7s, udp = 11s;
};

// Client sides that always have one more buffer or packet and take every write.
class Stream : public buf::ReaderWriter {
 public:
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return MbOf({"x"});
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer) override { co_return Error(); }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
};

class DeadlineStream final : public buf::DdlReaderWriter {
 public:
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return MbOf({"x"});
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer) override { co_return Error(); }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint t) override {
    deadlines.push_back(t);
    return Error();
  }
  std::vector<clock::TimePoint> deadlines;
};

class Packets final : public udp::PacketReaderWriter {
 public:
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    co_return udp::Packet{BufferOf("x"), {}, {}};
  }
  boost::asio::awaitable<Error> WritePacket(udp::Packet) override { co_return Error(); }
};

net::Destination Target(uint16_t port, net::Network network) {
  return net::Destination{net::ParseIPFromString("203.0.113.9"), port, network};
}

class IdleHookTest : public testutil::IoThreadTest {
 protected:
  void TearDown() override {
    // What the dispatcher does at a session's end; it also lets go of the watch's action.
    info.CleanUp();
    testutil::IoThreadTest::TearDown();
  }

  dispatcher::HookResult Run(const i::TimeoutSetting& policy, i::SessionStream rw) {
    IdleHook hook(policy);
    return io.Run(hook.BeforeHandlerSelection(parent, info, std::move(rw)));
  }
  void Advance(clock::Duration d) { testutil::Advance(io, d); }

  clock::ManualTime time;
  Timeouts timeouts;
  session::Info info;
  Context parent = context::Background();
};

TEST_F(IdleHookTest, TimeoutFollowsPortThenNetwork) {
  struct Case {
    const char* name;
    uint16_t port;
    net::Network network;
    clock::Duration want;
  };
  const Case cases[] = {
      {"ssh over tcp", 22, net::Network::TCP, timeouts.ssh},
      {"ssh port over udp", 22, net::Network::UDP, timeouts.ssh},
      {"dns over udp", 53, net::Network::UDP, timeouts.dns},
      {"dns over tcp", 53, net::Network::TCP, timeouts.dns},
      {"other tcp", 443, net::Network::TCP, timeouts.tcp},
      {"other udp", 443, net::Network::UDP, timeouts.udp},
      {"unknown network counts as udp", 443, net::Network::Unknown, timeouts.udp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    info.target = Target(c.port, c.network);
    dispatcher::HookResult r = Run(timeouts, i::StreamPtr(std::make_shared<Stream>()));
    EXPECT_FALSE(r.err);
    ASSERT_TRUE(info.activity_checker);
    // The first check takes the start as activity; the second finds none.
    Advance(2 * c.want - 1ms);
    EXPECT_FALSE(r.ctx.Done());
    Advance(1ms);
    ASSERT_TRUE(r.ctx.Done());
    EXPECT_TRUE(errors::Is(r.ctx.Cause(), ErrIdle()));
    EXPECT_EQ(r.ctx.Cause().Message(), "Idle");
    // A protocol that watches its own relay (VLESS) ends with the same sentinel, which the
    // workers recognise through this one.
    EXPECT_TRUE(errors::Is(errors::Wrap("connection ends: {}", signal::ErrIdle()), ErrIdle()));
    EXPECT_FALSE(parent.Done()) << "only the session's own context ends";
    info.CleanUp();
  }
}

TEST_F(IdleHookTest, ZeroTimeoutLeavesTheSessionAlone) {
  timeouts.ssh = 0s;
  log::Capture logs;
  info.target = Target(22, net::Network::TCP);
  auto stream = std::make_shared<Stream>();
  dispatcher::HookResult r = Run(timeouts, i::StreamPtr(stream));
  EXPECT_EQ(std::get<i::StreamPtr>(r.rw), stream);
  EXPECT_EQ(r.ctx.state(), parent.state());
  EXPECT_FALSE(info.activity_checker);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], HasSubstr("no idle timeout"));
}

// The dispatcher's first try: the same watch, started without a coroutine.
TEST_F(IdleHookTest, AtOnceWatchesAsTheAwaitableFormDoes) {
  IdleHook hook(timeouts);
  info.target = Target(443, net::Network::TCP);
  auto stream = std::make_shared<Stream>();
  i::SessionStream rw = i::StreamPtr(stream);
  std::optional<dispatcher::HookResult> r =
      hook.BeforeHandlerSelectionAtOnce(parent, info, rw, io.NewStrand());
  ASSERT_TRUE(r) << "the idle watch never waits";
  EXPECT_FALSE(r->err);
  ASSERT_TRUE(info.activity_checker);
  auto wrapped = std::get<i::StreamPtr>(r->rw);
  ASSERT_TRUE(wrapped);
  EXPECT_NE(wrapped, stream) << "traffic has to count as activity";
  Advance(2 * timeouts.tcp - 1ms);
  EXPECT_FALSE(r->ctx.Done());
  Advance(1ms);
  ASSERT_TRUE(r->ctx.Done());
  EXPECT_TRUE(errors::Is(r->ctx.Cause(), ErrIdle()));
  EXPECT_FALSE(parent.Done());
  info.CleanUp();

  // Without a time-out the session goes on as it came.
  timeouts.tcp = 0s;
  session::Info plain;
  plain.target = Target(443, net::Network::TCP);
  i::SessionStream same = i::StreamPtr(stream);
  std::optional<dispatcher::HookResult> none =
      hook.BeforeHandlerSelectionAtOnce(parent, plain, same, io.NewStrand());
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<i::StreamPtr>(none->rw), stream);
  EXPECT_EQ(none->ctx.state(), parent.state());
  EXPECT_FALSE(plain.activity_checker);
}

TEST_F(IdleHookTest, BuiltInPolicy) {
  policy::Policy built_in;
  {
    SCOPED_TRACE("ssh has none");
    info.target = Target(22, net::Network::TCP);
    Run(built_in, i::StreamPtr(std::make_shared<Stream>()));
    EXPECT_FALSE(info.activity_checker);
  }
  {
    SCOPED_TRACE("dns over udp: 16 s, not the udp time-out");
    info.target = Target(53, net::Network::UDP);
    dispatcher::HookResult r = Run(built_in, i::PacketStreamPtr(std::make_shared<Packets>()));
    Advance(32s - 1ms);
    EXPECT_FALSE(r.ctx.Done());
    Advance(1ms);
    EXPECT_TRUE(r.ctx.Done());
  }
}

TEST_F(IdleHookTest, WrapperByKindOfClientSide) {
  info.target = Target(443, net::Network::TCP);
  {
    SCOPED_TRACE("a stream with read deadlines keeps them");
    auto stream = std::make_shared<DeadlineStream>();
    dispatcher::HookResult r = Run(timeouts, i::StreamPtr(stream));
    auto wrapped = std::get<i::StreamPtr>(r.rw);
    ASSERT_NE(wrapped, stream);
    auto* deadliner = dynamic_cast<buf::DdlReaderWriter*>(wrapped.get());
    ASSERT_NE(deadliner, nullptr);
    const clock::TimePoint t = clock::Now() + 1s;
    EXPECT_FALSE(deadliner->SetReadDeadline(t));
    EXPECT_THAT(stream->deadlines, ElementsAre(t));
  }
  {
    SCOPED_TRACE("a plain stream");
    auto stream = std::make_shared<Stream>();
    dispatcher::HookResult r = Run(timeouts, i::StreamPtr(stream));
    auto wrapped = std::get<i::StreamPtr>(r.rw);
    ASSERT_NE(wrapped, stream);
    EXPECT_EQ(dynamic_cast<buf::ReadDeadliner*>(wrapped.get()), nullptr);
  }
  {
    SCOPED_TRACE("a packet session");
    auto packets = std::make_shared<Packets>();
    dispatcher::HookResult r = Run(timeouts, i::PacketStreamPtr(packets));
    auto* wrapped =
        dynamic_cast<variants::TimeoutPacketConn*>(std::get<i::PacketStreamPtr>(r.rw).get());
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->Inner(), packets);
  }
  {
    SCOPED_TRACE("nothing to wrap");
    dispatcher::HookResult r = Run(timeouts, i::StreamPtr());
    EXPECT_EQ(std::get<i::StreamPtr>(r.rw), nullptr);
    EXPECT_TRUE(info.activity_checker) << "the session is still watched";
  }
}

TEST_F(IdleHookTest, WhatKeepsASessionAlive) {
  struct Case {
    const char* name;
    net::Network network;
    bool packets;
    bool write;  // else read
    bool alive;
  };
  const Case cases[] = {
      {"tcp stream read", net::Network::TCP, false, false, true},
      {"tcp stream write", net::Network::TCP, false, true, true},
      {"udp stream read", net::Network::UDP, false, false, true},
      {"udp stream write: only the client keeps it", net::Network::UDP, false, true, false},
      {"packet read", net::Network::UDP, true, false, true},
      {"packet write", net::Network::UDP, true, true, false},
  };
  timeouts.tcp = timeouts.udp = 10s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    info.target = Target(443, c.network);
    i::SessionStream rw = c.packets
                              ? i::SessionStream(i::PacketStreamPtr(std::make_shared<Packets>()))
                              : i::SessionStream(i::StreamPtr(std::make_shared<Stream>()));
    dispatcher::HookResult r = Run(timeouts, std::move(rw));
    for (int round = 0; round < 3; ++round) {
      Advance(10s);
      if (c.packets) {
        auto& p = std::get<i::PacketStreamPtr>(r.rw);
        if (c.write) {
          EXPECT_FALSE(io.Run(p->WritePacket(udp::Packet{BufferOf("y"), {}, {}})));
        } else {
          EXPECT_TRUE(io.Run(p->ReadPacket()));
        }
      } else {
        auto& s = std::get<i::StreamPtr>(r.rw);
        if (c.write) {
          EXPECT_FALSE(io.Run(s->WriteMultiBuffer(MbOf({"y"}))));
        } else {
          EXPECT_TRUE(io.Run(s->ReadMultiBuffer()));
        }
      }
    }
    Advance(10s);
    EXPECT_EQ(r.ctx.Done(), !c.alive);
    info.CleanUp();
  }
}

TEST_F(IdleHookTest, CleanUpStopsTheWatch) {
  info.target = Target(443, net::Network::TCP);
  dispatcher::HookResult r = Run(timeouts, i::StreamPtr(std::make_shared<Stream>()));
  info.CleanUp();
  Advance(10 * timeouts.tcp);
  EXPECT_FALSE(r.ctx.Done());
}

TEST_F(IdleHookTest, IdleEndIsLogged) {
  log::Capture logs;
  info.target = Target(443, net::Network::TCP);
  dispatcher::HookResult r = Run(timeouts, i::StreamPtr(std::make_shared<Stream>()));
  Advance(2 * timeouts.tcp);
  ASSERT_TRUE(r.ctx.Done());
  io.Drain();
  std::vector<std::string> lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("idle timeout"));
}

}  // namespace
}  // namespace quarl::hooks
