// The security step of every transport dialer, seen from the socket it dialled: an engine that
// fails leaves the socket closed; an engine that keeps the connection (REALITY's crawl of the real
// site after an unverified handshake) has it left open, by every transport.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/testutil/testutil.h"
#include "transport/protocols/grpc/grpc.h"
#include "transport/protocols/http/http.h"
#include "transport/protocols/httpupgrade/httpupgrade.h"
#include "transport/protocols/kcp/dialer.h"
#include "transport/protocols/splithttp/dialer.h"
#include "transport/protocols/tcp/dial.h"
#include "transport/protocols/websocket/websocket.h"
#include "transport/security/engine.h"
#include "transport/security/tls/config.h"
#include "transport/test_fakes.h"

namespace quarl::transport {
namespace {

namespace asio = boost::asio;

// Fails every handshake; with `hand_over`, as REALITY does after an unverified one: the error
// matches ErrConnHandedOver and the engine holds on to the connection.
class ProbeEngine final : public security::Engine {
 public:
  explicit ProbeEngine(bool hand_over) : hand_over_(hand_over) {}

  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> GetClientConn(
      std::shared_ptr<buf::Conn> conn, std::vector<security::Option>) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (!hand_over_) co_return Err(errors::New("probe handshake failed"));
    kept_.push_back(std::move(conn));
    co_return Err(errors::Wrap("probe: {}", security::ErrConnHandedOver()));
  }
  Result<std::shared_ptr<tls::Config>> GetTLSConfig(std::vector<security::Option>) override {
    auto c = std::make_shared<tls::Config>();
    c->server_name = "probe.test";
    return c;
  }

  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    kept_.clear();
  }

 private:
  const bool hand_over_;
  std::mutex mu_;
  int calls_ = 0;
  std::vector<std::shared_ptr<buf::Conn>> kept_;
};

using DialVia = std::function<asio::awaitable<Result<std::shared_ptr<buf::Conn>>>(
    std::shared_ptr<security::Engine>, std::shared_ptr<testing::FakeDialer>)>;

const net::Destination kServer =
    net::TCPDestination(net::ParseAddress("127.0.0.1"), net::Port(443));

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> ThroughDialer(std::shared_ptr<i::Dialer> d) {
  co_return co_await d->Dial(context::Background(), kServer);
}

struct Row {
  const char* transport;
  DialVia dial;
  // XHTTP hands out its connection before the request that carries it has a socket: a failure
  // shows at the connection's first read instead.
  bool fails_at_dial = true;
};

std::vector<Row> Rows() {
  return {
      {"tcp",
       [](auto engine, auto socket) -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
         const tcp::TcpConfig config;  // the dial borrows it
         co_return co_await tcp::Dial(context::Background(), kServer, config, engine, socket);
       }},
      {"websocket",
       [](auto engine, auto socket) {
         return ThroughDialer(
             std::make_shared<websocket::Dialer>(websocket::WebsocketConfig(), engine, socket));
       }},
      {"httpupgrade",
       [](auto engine, auto socket) {
         return ThroughDialer(std::make_shared<httpupgrade::Dialer>(
             httpupgrade::HttpUpgradeConfig(), engine, socket));
       }},
      {"grpc",
       [](auto engine, auto socket) {
         return ThroughDialer(
             std::make_shared<grpctransport::Dialer>(grpctransport::GrpcConfig(), engine, socket));
       }},
      {"http2",
       [](auto engine, auto socket) {
         return ThroughDialer(
             std::make_shared<httptransport::Dialer>(httptransport::HttpConfig(), engine, socket));
       }},
      {"xhttp",
       [](auto engine, auto socket) -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
         splithttp::SplitHttpConfig config;
         config.set_mode("stream-one");
         auto d = splithttp::NewXhttpDialer(config, engine, socket, nullptr);
         if (!d) co_return Err(d.error());
         co_return co_await ThroughDialer(*d);
       },
       /*fails_at_dial=*/false},
      {"mkcp",
       [](auto engine, auto socket) -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
         const kcp::KcpConfig config;  // the dial borrows it
         co_return co_await kcp::Dial(context::Background(), kServer, config, engine, socket);
       }},
  };
}

class SecureStepTest : public ::testing::Test {
 protected:
  // Dials through `row` with `engine` and returns the sockets it dialled, once the loop has come
  // to rest (every attempt the dial made is done; back-off waits stand still on the manual
  // clock).
  std::vector<std::shared_ptr<testing::FakeConn>> Dial(const Row& row,
                                                       std::shared_ptr<ProbeEngine> engine) {
    auto socket = std::make_shared<testing::FakeDialer>();
    socket->Set("127.0.0.1", testing::Script{testing::Script::kConnect});
    auto dialed = testutil::Start(io_.NewStrand(), row.dial(engine, socket));
    EXPECT_TRUE(io_.RunUntilIdle());
    if (testutil::Ready(dialed)) {
      auto r = dialed.get();
      if (row.fails_at_dial) {
        EXPECT_FALSE(r) << "a failed security layer gives a connection";
      }
      if (r) (*r)->Close();
    }
    EXPECT_GE(engine->Calls(), 1) << "the dial never reached the security layer";
    return socket->Conns();
  }

  // The multiplexed transports keep their clients, and mKCP its connection's timers, waiting on
  // the manual clock: what is still waiting goes with the loop.
  void TearDown() override {
    httptransport::CloseCachedClients();
    io_.Context().stop();
    io_.Join();
  }

  clock::ManualTime time_;
  testutil::IoThread io_;
};

TEST_F(SecureStepTest, EveryTransportClosesTheSocketOnlyWhenTheEngineDidNotKeepIt) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.transport);
    {
      auto engine = std::make_shared<ProbeEngine>(/*hand_over=*/true);
      auto sockets = Dial(row, engine);
      ASSERT_FALSE(sockets.empty());
      for (const auto& s : sockets) EXPECT_FALSE(s->closed) << "a socket the engine kept";
      engine->Release();
    }
    {
      auto engine = std::make_shared<ProbeEngine>(/*hand_over=*/false);
      auto sockets = Dial(row, engine);
      ASSERT_FALSE(sockets.empty());
      for (const auto& s : sockets) EXPECT_TRUE(s->closed) << "a socket left open after a failure";
    }
    httptransport::CloseCachedClients();
  }
}

}  // namespace
}  // namespace quarl::transport
