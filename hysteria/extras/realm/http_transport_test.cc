#include "hysteria/extras/realm/http_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <mutex>

#include "common/testutil/testutil.h"
#include "hysteria/extras/realm/client.h"

namespace quarl::realm {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A rendezvous stand-in on loopback: it answers each connection with the next raw reply (written
// as given, so a reply can be streamed in pieces or never come) and keeps what it was asked.
class StandIn {
 public:
  explicit StandIn(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Pieces of one reply; an empty list never answers. `hold`: the connection stays open after
  // the pieces, as an event stream's does between events.
  void Reply(std::vector<std::string> pieces, bool hold = false) {
    holds_.push_back(hold);
    replies_.push_back(std::move(pieces));
  }
  std::vector<http::request<http::string_body>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  asio::awaitable<void> Serve() {
    for (size_t i = 0; i < replies_.size(); ++i) {
      auto& pieces = replies_[i];
      auto [ec, sock] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      auto [rec, n] = co_await http::async_read(sock, buf, req, kAwait);
      if (rec) co_return;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      if (pieces.empty()) {
        held_.push_back(std::move(sock));
        continue;
      }
      for (const auto& p : pieces) co_await asio::async_write(sock, asio::buffer(p), kAwait);
      if (holds_[i]) {
        held_.push_back(std::move(sock));
        continue;
      }
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  void Close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : held_) s.close(ec);
  }

 private:
  tcp::acceptor acceptor_;
  std::vector<std::vector<std::string>> replies_;
  std::vector<bool> holds_;
  std::mutex mu_;
  std::vector<http::request<http::string_body>> seen_;
  std::vector<tcp::socket> held_;
};

TEST(DirectHttpTransportTest, RegistersAndReadsAStreamedEventOverRealSockets) {
  testutil::IoThread io;
  StandIn server(io.Executor());
  auto sized = [](std::string status, std::string body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  auto chunk = [](std::string data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
  server.Reply({sized("200 OK", R"({"session_id":"s-1","ttl":30})")});
  // The event arrives in chunks cut inside its lines, as a proxy in between may cut it.
  server.Reply(
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk(": keep-alive\n"), chunk("event: punch\ndata: {\"addresses\":[\"192.0.2.1:9\"],\n"),
       chunk("data: \"nonce\":\"abc\"}\n\n"), "0\r\n\r\n"});
  server.Reply({sized("404 Not Found", R"({"error":"not_found","message":"no such one"})")});
  asio::co_spawn(io.Executor(), server.Serve(), asio::detached);
  auto c = *Client::New("http://127.0.0.1:" + std::to_string(server.Port()), "tok",
                        NewDirectHttpTransport(false));
  struct Out {
    Result<RegisterResponse> reg = Err(Error());
    Result<PunchEvent> event = Err(Error());
    Error end;
    Error refused;
  };
  Out out = io.Run([c]() -> asio::awaitable<Out> {
    Out o;
    const std::vector<std::string> addrs = {"203.0.113.1:5"};
    o.reg = co_await c.Register(context::Background(), "r", addrs);
    if (!o.reg) ADD_FAILURE() << "register: " << o.reg.error().Message();
    auto s = co_await c.Events(context::Background(), "r", "s-1", 0s);
    if (s) {
      o.event = co_await (*s)->Next();
      auto e = co_await (*s)->Next();
      o.end = e ? Error() : e.error();
    }
    o.refused = co_await c.Deregister(context::Background(), "r", "s-1");
    co_return o;
  });
  ASSERT_TRUE(out.reg) << out.reg.error().Message();
  EXPECT_EQ(out.reg->session_id, "s-1");
  ASSERT_TRUE(out.event) << out.event.error().Message();
  EXPECT_EQ(out.event->nonce, "abc");
  EXPECT_EQ(out.event->addresses, std::vector<std::string>{"192.0.2.1:9"});
  EXPECT_EQ(out.end, errors::Eof());
  EXPECT_EQ(out.refused.Message(), "realm server returned 404: not_found: no such one");

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method_string(), "POST");
  EXPECT_EQ(seen[0].target(), "/v1/r");
  EXPECT_EQ(seen[0][http::field::authorization], "Bearer tok");
  EXPECT_EQ(seen[0][http::field::content_type], "application/json");
  EXPECT_EQ(seen[0].body(), R"({"addresses":["203.0.113.1:5"]})");
  EXPECT_EQ(seen[1].method_string(), "GET");
  EXPECT_EQ(seen[1].target(), "/v1/r/events");
  EXPECT_EQ(seen[1][http::field::authorization], "Bearer s-1");
  EXPECT_EQ(seen[2].method_string(), "DELETE");
  server.Close();
}

TEST(DirectHttpTransportTest, AnEventArrivesWhileTheStreamStaysOpen) {
  testutil::IoThread io;
  StandIn server(io.Executor());
  auto chunk = [](std::string data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
  server.Reply(
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk("event: punch\ndata: {\"addresses\":[\"192.0.2.1:9\"],\"nonce\":\"abc\"}\n\n")},
      /*hold=*/true);
  asio::co_spawn(io.Executor(), server.Serve(), asio::detached);
  auto c = *Client::New("http://127.0.0.1:" + std::to_string(server.Port()), "tok",
                        NewDirectHttpTransport(false));
  auto read = [c]() -> asio::awaitable<Result<PunchEvent>> {
    auto s = co_await c.Events(context::Background(), "r", "s-1", 0s);
    if (!s) co_return Err(s.error());
    co_return co_await (*s)->Next();
  };
  auto got = asio::co_spawn(io.Executor(), read, asio::use_future);
  // A real socket: the event is there as soon as the bytes are, long before this limit.
  const bool arrived = got.wait_for(10s) == std::future_status::ready;
  server.Close();
  ASSERT_TRUE(arrived) << "the event waited for more bytes than it has";
  auto event = got.get();
  ASSERT_TRUE(event) << event.error().Message();
  EXPECT_EQ(event->nonce, "abc");
  EXPECT_EQ(event->addresses, std::vector<std::string>{"192.0.2.1:9"});
}

TEST(DirectHttpTransportTest, AServerThatNeverAnswersEndsAtTheBound) {
  clock::ManualTime time;
  testutil::IoThread io;
  StandIn server(io.Executor());
  server.Reply({});
  asio::co_spawn(io.Executor(), server.Serve(), asio::detached);
  auto c = *Client::New("http://127.0.0.1:" + std::to_string(server.Port()), "tok",
                        NewDirectHttpTransport(false));
  auto call = [c]() -> asio::awaitable<Result<HeartbeatResponse>> {
    const std::vector<std::string> none;
    co_return co_await c.Heartbeat(context::Background(), "r", "s", none);
  };
  auto f = asio::co_spawn(io.Executor(), call, asio::use_future);
  ASSERT_TRUE(testutil::Eventually([&] { return server.Seen().size() == 1; }));
  testutil::Advance(io, 9s);
  EXPECT_FALSE(testutil::Ready(f));
  testutil::Advance(io, 1s);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();
  server.Close();
}

TEST(DirectHttpTransportTest, ConnectionRefusedIsTheTransportError) {
  testutil::IoThread io;
  uint16_t port;
  {
    StandIn probe(io.Executor());
    port = probe.Port();
    probe.Close();
  }
  auto c = *Client::New("http://127.0.0.1:" + std::to_string(port), "tok",
                        NewDirectHttpTransport(false));
  auto r = io.Run([c]() -> asio::awaitable<Result<RegisterResponse>> {
    const std::vector<std::string> none;
    co_return co_await c.Register(context::Background(), "r", none);
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("realm rendezvous connect"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(StatusCodeOf(r.error()), 0);
}

}  // namespace
}  // namespace quarl::realm
