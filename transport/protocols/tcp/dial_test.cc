// The TCP transport's dial against servers that never finish a handshake, on loopback.

#include "transport/protocols/tcp/dial.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>

#include "common/clock/clock.h"
#include "common/testutil/testutil.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "transport/http1/test_peer.h"
#include "transport/security/tls/engine.h"

namespace quarl::tcp {
namespace {

namespace asio = boost::asio;

// A flow that ends while the engine's own handshake (an imitated hello) waits for a server that
// never answers ends the dial at once, without waiting for the handshake's time-out.
TEST(TcpDialTest, EndedFlowEndsAHandshakeInProgress) {
  clock::ManualTime time;  // the handshake's own time-out never comes
  testutil::IoThread io{1};
  asio::ip::tcp::acceptor silent(io.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = silent.local_endpoint().port();
  kivo::transport::security::tls::TlsConfig tls;
  tls.set_server_name("a.test");
  tls.set_imitate("chrome");
  auto engine = tls::NewEngine(tls, nullptr);
  ASSERT_TRUE(engine) << engine.error().Message();
  auto socket = std::make_shared<http1::testing::LoopbackDialer>();
  auto [ctx, cancel] = context::WithCancel(Context());
  auto f = testutil::Start(io.Context().get_executor(),
                           Dial(ctx, net::TCPDestination(net::Address::Domain("a.test"), port),
                                TcpConfig(), *engine, socket));
  ASSERT_TRUE(testutil::Eventually([&] { return socket->Dials() == 1; }));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel(errors::New("the client closed its connection"));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto c = f.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "context canceled") << c.error().Message();
}

}  // namespace
}  // namespace quarl::tcp
