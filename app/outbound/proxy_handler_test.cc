#include "app/outbound/proxy_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"

namespace quarl::outbound {
namespace {

// Where a session ended up, and with which destination and stream.
struct Seen {
  std::string who;  // "client flow", "client packet", "mux"
  net::Destination dst;
  const void* stream = nullptr;
};

class Recorder {
 public:
  void Add(Seen s) {
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
  }
  std::vector<Seen> Take() {
    std::lock_guard l(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class FakeClient final : public i::Handler, public common::Runnable {
 public:
  explicit FakeClient(Recorder* r) : r_(r) {}
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination dst,
                                           i::StreamPtr rw) override {
    r_->Add({"client flow", dst, rw.get()});
    co_return Error();
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination dst,
                                                 i::PacketStreamPtr rw) override {
    r_->Add({"client packet", dst, rw.get()});
    co_return Error();
  }
  Error Start() override {
    ++starts;
    return start_err;
  }
  Error Close() override {
    ++closes;
    return close_err;
  }
  std::atomic<int> starts{0}, closes{0};
  Error start_err, close_err;

 private:
  Recorder* r_;
};

class FakeMux final : public MuxClientManager {
 public:
  explicit FakeMux(Recorder* r) : r_(r) {}
  boost::asio::awaitable<Error> HandleReaderWriter(Context, net::Destination dst,
                                                   i::StreamPtr rw) override {
    r_->Add({"mux", dst, rw.get()});
    co_return Error();
  }
  void Cleanup() override { ++cleanups; }
  std::atomic<int> cleanups{0};

 private:
  Recorder* r_;
};

// Frames nothing; remembers which stream it made for which source and target.
class FakeUot final : public i::UotFraming {
 public:
  struct Made {
    const void* from;
    net::Destination target;
    i::StreamPtr stream;
  };
  i::StreamPtr WrapFlow(i::StreamPtr rw, net::Destination target) override {
    auto s = pipe::NewLinks(1024, false).first;
    made.push_back({rw.get(), target, s});
    return s;
  }
  i::StreamPtr WrapPacketConn(i::PacketStreamPtr conn, net::Destination target) override {
    auto s = pipe::NewLinks(1024, false).first;
    made.push_back({conn.get(), target, s});
    return s;
  }
  std::vector<Made> made;
};

const net::Destination kTcpTarget = net::TCPDestination(net::Address::Domain("example.com"), 443);
const net::Destination kUdpTarget = net::UDPDestination(net::Address::IPv4({192, 0, 2, 7}), 53);
const net::Destination kMuxCool = net::TCPDestination(net::Address::Domain("v1.mux.cool"), 9527);

TEST(ProxyHandler, RoutesEachSessionByItsSettings) {
  struct Case {
    std::string name;
    bool mux, uot, packet;
    net::Destination dst;
    std::string want_who;
    net::Destination want_dst;
    bool want_framed;  // the stream is the framing's, made for dst
  };
  const auto reserved = UotReservedDestination();
  std::vector<Case> cases = {
      {"plain tcp flow", false, false, false, kTcpTarget, "client flow", kTcpTarget, false},
      {"plain udp flow", false, false, false, kUdpTarget, "client flow", kUdpTarget, false},
      {"udp flow over tcp", false, true, false, kUdpTarget, "client flow", reserved, true},
      {"tcp flow with uot set", false, true, false, kTcpTarget, "client flow", kTcpTarget, false},
      {"tcp flow with mux", true, false, false, kTcpTarget, "mux", kTcpTarget, false},
      {"udp flow with mux, no uot", true, false, false, kUdpTarget, "mux", kUdpTarget, false},
      {"udp flow over tcp inside mux", true, true, false, kUdpTarget, "mux", reserved, true},
      {"mux.cool itself bypasses the mux", true, false, false, kMuxCool, "client flow", kMuxCool,
       false},
      {"packet session", false, false, true, kUdpTarget, "client packet", kUdpTarget, false},
      {"packet session with mux, no uot", true, false, true, kUdpTarget, "client packet",
       kUdpTarget, false},
      {"packet session over tcp", false, true, true, kUdpTarget, "client flow", reserved, true},
      {"packet session over tcp inside mux", true, true, true, kUdpTarget, "mux", reserved, true},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto client = std::make_shared<FakeClient>(&rec);
    auto mux = c.mux ? std::make_shared<FakeMux>(&rec) : nullptr;
    auto uot = c.uot ? std::make_shared<FakeUot>() : nullptr;
    testutil::IoThread io;
    ProxyHandler h("node", client, mux, uot, io.Executor());
    const void* given = nullptr;
    Error err;
    if (c.packet) {
      auto conn = udp::NewLink(16).first;
      given = conn.get();
      err = testutil::RunCo(h.HandlePacketConn(context::Background(), c.dst, conn));
    } else {
      auto rw = pipe::NewLinks(1024, false).first;
      given = rw.get();
      err = testutil::RunCo(h.HandleFlow(context::Background(), c.dst, rw));
    }
    EXPECT_FALSE(err) << c.name;
    auto seen = rec.Take();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].who, c.want_who) << c.name;
    EXPECT_EQ(seen[0].dst, c.want_dst) << c.name << ": " << seen[0].dst.String();
    if (c.want_framed) {
      ASSERT_EQ(uot->made.size(), 1u) << c.name;
      EXPECT_EQ(uot->made[0].from, given) << c.name;
      EXPECT_EQ(uot->made[0].target, c.dst) << c.name;
      EXPECT_EQ(seen[0].stream, uot->made[0].stream.get()) << c.name;
    } else {
      EXPECT_EQ(seen[0].stream, given) << c.name;
      if (uot) {
        EXPECT_TRUE(uot->made.empty()) << c.name;
      }
    }
  }
}

TEST(ProxyHandler, ReservedDestinationIsTcpPortZero) {
  auto d = UotReservedDestination();
  EXPECT_EQ(d.address.Domain(), "sp.v2.udp-over-tcp.arpa");
  EXPECT_EQ(d.port.Value(), 0);
  EXPECT_EQ(d.network, net::Network::TCP);
}

TEST(ProxyHandler, MuxCleanupRunsEveryTenSecondsUntilClosed) {
  clock::ManualTime time;
  testutil::IoThread io;
  Recorder rec;
  auto client = std::make_shared<FakeClient>(&rec);
  auto mux = std::make_shared<FakeMux>(&rec);
  ProxyHandler h("node", client, mux, nullptr, io.Executor());

  ASSERT_FALSE(h.Start());
  EXPECT_EQ(client->starts, 1);
  testutil::Advance(io, std::chrono::seconds(9));
  EXPECT_EQ(mux->cleanups, 0);
  testutil::Advance(io, std::chrono::seconds(1));
  EXPECT_EQ(mux->cleanups, 1);
  testutil::Advance(io, std::chrono::seconds(20));
  EXPECT_EQ(mux->cleanups, 3);

  ASSERT_FALSE(h.Close());
  EXPECT_EQ(client->closes, 1);
  testutil::Advance(io, std::chrono::seconds(30));
  EXPECT_EQ(mux->cleanups, 3);
}

TEST(ProxyHandler, StartedHandlerDroppedWithoutCloseClosesItself) {
  struct Case {
    std::string name;
    bool start, close;
    int want_closes;
  };
  for (const auto& c : std::vector<Case>{{"never started", false, false, 0},
                                         {"started, dropped", true, false, 1},
                                         {"started and closed", true, true, 1}}) {
    clock::ManualTime time;
    testutil::IoThread io;
    Recorder rec;
    auto client = std::make_shared<FakeClient>(&rec);
    auto mux = std::make_shared<FakeMux>(&rec);
    {
      ProxyHandler h("node", client, mux, nullptr, io.Executor());
      if (c.start) {
        ASSERT_FALSE(h.Start());
      }
      if (c.close) {
        ASSERT_FALSE(h.Close());
      }
    }
    EXPECT_EQ(client->closes, c.want_closes) << c.name;
    testutil::Advance(io, std::chrono::seconds(30));
    EXPECT_EQ(mux->cleanups, 0) << c.name;
  }
}

TEST(ProxyHandler, StartAndCloseReturnTheClientsErrors) {
  struct Case {
    std::string name;
    bool mux;
    bool fail;
  };
  for (const auto& c : std::vector<Case>{{"no mux, ok", false, false},
                                         {"no mux, failing client", false, true},
                                         {"mux, failing client", true, true}}) {
    testutil::IoThread io;
    Recorder rec;
    auto client = std::make_shared<FakeClient>(&rec);
    auto bad = errors::New("client down");
    if (c.fail) client->start_err = client->close_err = bad;
    ProxyHandler h("node", client, c.mux ? std::make_shared<FakeMux>(&rec) : nullptr, nullptr,
                   io.Executor());
    EXPECT_EQ(h.Start(), c.fail ? bad : Error()) << c.name;
    EXPECT_EQ(h.Close(), c.fail ? bad : Error()) << c.name;
  }
}

TEST(ProxyHandler, ClientWithoutLifecycleStartsAndClosesQuietly) {
  class Bare final : public i::Handler {
   public:
    boost::asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
      co_return Error();
    }
    boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                   i::PacketStreamPtr) override {
      co_return Error();
    }
  };
  testutil::IoThread io;
  ProxyHandler h("bare", std::make_shared<Bare>(), nullptr, nullptr, io.Executor());
  EXPECT_EQ(h.Tag(), "bare");
  EXPECT_FALSE(h.Start());
  EXPECT_FALSE(h.Close());
}

}  // namespace
}  // namespace quarl::outbound
