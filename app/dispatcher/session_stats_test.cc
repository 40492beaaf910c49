// The session counters against the real relay over loopback TCP: every byte the relay moves, by
// buffer copy or by the kernel copy it switches to once the layers above the sockets can be
// peeled off, is counted once in the session record by the time the end hooks read it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "app/dispatcher/dispatcher.h"
#include "app/dispatcher/dispatcher_test_doubles.h"
#include "app/dispatcher/variants/variants.h"
#include "common/buf/socket_conn.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "common/testutil/testutil.h"
#include "proxy/relay.h"

namespace quarl::dispatcher {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Journal;
using testing::ScriptedRouter;
using testing::ScriptOutbound;

// Switches KIVO_ENABLE_SPLICE for one test and puts the old value back, each time telling the relay
// to read it again.
class SpliceEnv {
 public:
  explicit SpliceEnv(bool on) {
    if (const char* v = getenv(kName)) old_ = v;
    if (on) {
      setenv(kName, "1", 1);
    } else {
      unsetenv(kName);
    }
    proxy::ReloadSpliceSwitch();
  }
  ~SpliceEnv() {
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
    proxy::ReloadSpliceSwitch();
  }

 private:
  static constexpr const char* kName = "KIVO_ENABLE_SPLICE";
  std::optional<std::string> old_;
};

// What the end hooks saw, read while they run.
class CounterSnapshot final : public SessionEndHook {
 public:
  void FlowSessionEnd(const Context&, session::Info& info, const Error&) override {
    up.set_value(info.session_up_counter.load(std::memory_order_relaxed));
    down.set_value(info.session_down_counter.load(std::memory_order_relaxed));
  }
  void PacketConnSessionEnd(const Context&, session::Info&, const Error&) override {}

  std::promise<uint64_t> up;
  std::promise<uint64_t> down;
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

std::string ReadAll(tcp::socket& s) {
  std::string out;
  char chunk[65536];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(chunk), ec);
    out.append(chunk, n);
    if (ec) return out;
  }
}

void SendAll(tcp::socket& s, const std::string& data) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(data), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
}

// Buffer copy (false) and kernel copy (true).
class SessionStatsRelayTest : public ::testing::TestWithParam<bool> {
 protected:
  // One loopback connection: the end the relay uses, on the relay's threads, and the test's own.
  struct TcpPair {
    std::shared_ptr<buf::TcpConn> relay_end;
    std::unique_ptr<tcp::socket> peer;
  };

  TcpPair MakePair() {
    tcp::acceptor acc(peer_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto peer = std::make_unique<tcp::socket>(peer_io_);
    peer->connect(acc.local_endpoint());
    tcp::socket s(io_.Context());
    acc.accept(s);
    return {std::make_shared<buf::TcpConn>(std::move(s)), std::move(peer)};
  }

  void TearDown() override { io_.Join(); }

  SpliceEnv env_{GetParam()};
  asio::io_context peer_io_;
  testutil::IoThread io_{2};
};

INSTANTIATE_TEST_SUITE_P(Modes, SessionStatsRelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pulled" : "Buffers"; });

TEST_P(SessionStatsRelayTest, SessionCountersEqualTheBytesMovedBothWays) {
  auto client = MakePair();  // the inbound's accepted connection and the user's end
  auto server = MakePair();  // the outbound's connection and the remote server's end
  auto d = std::make_shared<Dispatcher>();
  d->session_stats = true;
  auto router = std::make_shared<ScriptedRouter>(std::make_shared<Journal>());
  d->router = router;
  auto snapshot = std::make_shared<CounterSnapshot>();
  d->AddSessionEndHook(snapshot);

  // The outbound wraps the stream once more with counters of its own, as per-handler statistics
  // do: each layer must count every byte once, however the relay moves it.
  auto handler_up = std::make_shared<std::atomic<uint64_t>>(0);
  auto handler_down = std::make_shared<std::atomic<uint64_t>>(0);
  auto remote = server.relay_end;
  router->handler = std::make_shared<ScriptOutbound>(
      "proxy", [&](ScriptOutbound&, Context ctx, i::StreamPtr rw) -> asio::awaitable<Error> {
        i::StreamPtr outer =
            variants::WrapStats(std::move(rw), std::make_shared<session::AtomicCounter>(handler_up),
                                std::make_shared<session::AtomicCounter>(handler_down));
        Error err = co_await proxy::Relay(ctx, *outer, *outer, *remote, *remote);
        remote->Close();
        co_return err;
      });

  log::Capture capture;
  const auto dst = net::TCPDestination(net::Address::Domain("example.com"), 80);
  auto run = testutil::Start(io_.NewStrand(), d->HandleFlow(Context(), dst, client.relay_end));

  const std::string up = RandomBytes(6 << 20, 1);
  const std::string down = RandomBytes(9 << 20, 2);
  std::thread send_up(SendAll, std::ref(*client.peer), std::cref(up));
  std::thread send_down(SendAll, std::ref(*server.peer), std::cref(down));
  auto got_up = std::async(std::launch::async, [&] { return ReadAll(*server.peer); });
  auto got_down = std::async(std::launch::async, [&] { return ReadAll(*client.peer); });
  send_up.join();
  send_down.join();
  ASSERT_EQ(got_up.get(), up);
  ASSERT_EQ(got_down.get(), down);
  EXPECT_FALSE(run.get());
  client.relay_end->Close();

  EXPECT_EQ(snapshot->up.get_future().get(), up.size());
  EXPECT_EQ(snapshot->down.get_future().get(), down.size());
  EXPECT_EQ(handler_up->load(), up.size());
  EXPECT_EQ(handler_down->load(), down.size());

  // The kernel copy case must really have left the buffers, or it proves nothing.
  bool pulled = false;
  for (const auto& l : capture.Lines()) {
    if (l.find("readFrom") != std::string::npos) pulled = true;
  }
  EXPECT_EQ(pulled, GetParam());
}

}  // namespace
}  // namespace quarl::dispatcher
