// The transports whose servers keep the connections they serve (HTTP/2, gRPC, XHTTP) close them
// with their listener, each on the loop that serves it: a socket is driven by that loop alone, and
// a close from the thread that closes the listener met the loop inside the socket's own calls.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/buf/socket_conn.h"
#include "common/http2/http2.h"
#include "common/testutil/noting_conn.h"
#include "common/testutil/testutil.h"
#include "transport/listener/listen.h"
#include "transport/listener/test_util.h"
#include "transport/protocols/grpc/grpc.h"
#include "transport/protocols/http/http.h"
#include "transport/protocols/splithttp/listener.h"

namespace quarl::transport {
namespace {

namespace asio = boost::asio;

// The inner listener of a transport's server: hands out what the test puts in.
class HandedListener final : public i::Listener {
 public:
  asio::awaitable<Result<std::shared_ptr<i::NetListener>>> Listen(Context,
                                                                  net::Destination) override {
    co_return std::shared_ptr<i::NetListener>(adapter);
  }
  std::shared_ptr<ListenerAdapter> adapter = std::make_shared<ListenerAdapter>();
};

// One transport's server, started over `inner` on the calling coroutine's loop; gives its close.
using Closer = std::function<Error()>;
using Serve = std::function<asio::awaitable<Result<Closer>>(std::shared_ptr<i::Listener>)>;

template <class L>
Result<Closer> CloserOf(Result<std::shared_ptr<L>> l) {
  if (!l) return Err(l.error());
  return Closer([l = *l] { return l->Close(); });
}

// What the servers hand on is not the test's concern.
void Drop(std::shared_ptr<buf::Conn> c) { c->Close(); }

asio::awaitable<Result<Closer>> ServeHttp2(std::shared_ptr<i::Listener> inner) {
  auto l = co_await httptransport::Listen(Context(), testing::Loopback(),
                                          httptransport::HttpConfig(), std::move(inner), Drop);
  co_return CloserOf(std::move(l));
}
asio::awaitable<Result<Closer>> ServeGrpc(std::shared_ptr<i::Listener> inner) {
  auto l = co_await grpctransport::Listen(Context(), testing::Loopback(),
                                          grpctransport::GrpcConfig(), std::move(inner), Drop);
  co_return CloserOf(std::move(l));
}
asio::awaitable<Result<Closer>> ServeXhttp(std::shared_ptr<i::Listener> inner) {
  auto l = co_await splithttp::ListenXH(Context(), testing::Loopback(),
                                        splithttp::SplitHttpConfig(), std::move(inner), Drop);
  co_return CloserOf(std::move(l));
}

struct Row {
  std::string name;
  Serve serve;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Row kRows[] = {
    {"http/2", ServeHttp2},
    {"grpc", ServeGrpc},
    {"xhttp", ServeXhttp},
};

class ServedCloseTest : public ::testing::TestWithParam<Row> {};

// The listener is closed from the test's thread while its loop serves an HTTP/2 connection: the
// connection's close runs on that loop, before Close returns, and the client sees the end.
TEST_P(ServedCloseTest, ClosingTheListenerClosesEachConnectionOnItsLoop) {
  testutil::IoThread server;
  testutil::IoThread client;
  auto inner = std::make_shared<HandedListener>();
  const Row& row = GetParam();
  auto close = server.Run(row.serve(inner));
  ASSERT_TRUE(close) << close.error().Message();

  asio::ip::tcp::acceptor acceptor(server.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  asio::ip::tcp::socket ours(client.Context());
  ours.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::thread::id loop = server.Run(
      []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
  auto served = std::make_shared<testutil::NotingConn>(
      std::make_shared<buf::TcpConn>(acceptor.accept()), loop);
  inner->adapter->HandleConn(served);

  auto session =
      http2::Session::Client(std::make_shared<buf::TcpConn>(std::move(ours)), client.NewStrand());
  ASSERT_TRUE(session) << session.error().Message();
  // The server reads the preface: its session is up.
  ASSERT_TRUE(testutil::Eventually([&] { return served->reads.load() > 0; }));

  EXPECT_FALSE((*close)());
  EXPECT_GE(served->closes.load(), 1);
  EXPECT_TRUE(served->on_loop.load()) << "closed on the thread that closed the listener";
  // The end reaches the client.
  client.Run((*session)->Wait());
  EXPECT_TRUE((*session)->Closed());
}

INSTANTIATE_TEST_SUITE_P(Transports, ServedCloseTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string n;
                           for (char c : info.param.name) n += std::isalnum(c) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace quarl::transport
