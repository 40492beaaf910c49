#include "hysteria/extras/realm/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <functional>
#include <mutex>

#include "common/testutil/testutil.h"
#include "hysteria/extras/realm/errors.h"
#include "hysteria/extras/realm/fake_transport.h"

namespace quarl::realm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::HeaderOf;

class ClientTest : public ::testing::Test {
 protected:
  Client Make(std::string base = "https://rv.example:8443/prefix/") {
    auto c = Client::New(base, "realm-token", transport_);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(ClientTest, EveryRequestItsPathBearerAndBody) {
  const std::string base = "https://rv.example:8443/prefix/v1/my%20realm";
  transport_->On("POST " + base, {200, R"({"session_id":"s-1","ttl":30})"});
  transport_->On("DELETE " + base, {204, ""});
  transport_->On("POST " + base + "/heartbeat", {200, R"({"ttl":40})"});
  transport_->On("POST " + base + "/connect",
                 {200, R"({"addresses":["192.0.2.1:1"],"nonce":"n","obfs":"o"})"});
  transport_->On("POST " + base + "/connects/att%2F1", {204, ""});
  Client c = Make();
  auto run = [&]() -> asio::awaitable<void> {
    auto ctx = context::Background();
    const std::vector<std::string> none;
    const std::vector<std::string> mine = {"203.0.113.1:2"};
    const std::vector<std::string> server = {"198.51.100.2:3"};
    auto reg = co_await c.Register(ctx, "my realm", none);
    EXPECT_TRUE(reg && reg->session_id == "s-1" && reg->ttl == 30);
    Error del = co_await c.Deregister(ctx, "my realm", "s-1");
    EXPECT_FALSE(del);
    auto hb = co_await c.Heartbeat(ctx, "my realm", "s-1", none);
    EXPECT_TRUE(hb && hb->ttl == 40);
    PunchMetadata meta{"n", "o"};
    auto conn = co_await c.Connect(ctx, "my realm", mine, meta);
    EXPECT_TRUE(conn && conn->addresses.size() == 1 && conn->nonce == "n");
    Error answered = co_await c.ConnectResponse(ctx, "my realm", "s-1", "att/1", server);
    EXPECT_FALSE(answered);
  };
  testutil::RunCo(run);
  auto reqs = transport_->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  struct Want {
    std::string method, url, bearer, body;
  };
  const std::vector<Want> want = {
      {"POST", base, "Bearer realm-token", R"({"addresses":[]})"},
      {"DELETE", base, "Bearer s-1", ""},
      {"POST", base + "/heartbeat", "Bearer s-1", "{}"},
      {"POST", base + "/connect", "Bearer realm-token",
       R"({"addresses":["203.0.113.1:2"],"nonce":"n","obfs":"o"})"},
      {"POST", base + "/connects/att%2F1", "Bearer s-1", R"({"addresses":["198.51.100.2:3"]})"},
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, want[i].method);
    EXPECT_EQ(reqs[i].url, want[i].url);
    EXPECT_EQ(HeaderOf(reqs[i], "Authorization"), want[i].bearer);
    EXPECT_EQ(reqs[i].body, want[i].body);
    EXPECT_EQ(HeaderOf(reqs[i], "Content-Type"), want[i].body.empty() ? "" : "application/json");
    EXPECT_EQ(reqs[i].headers.size(), want[i].body.empty() ? 1u : 2u);
  }
}

TEST_F(ClientTest, RefusalsCarryTheirStatus) {
  const std::string base = "http://rv/v1/r";
  transport_->On("POST " + base + "/heartbeat",
                 {404, R"({"error":"not_found","message":"no such session"})"});
  transport_->On("POST " + base, {500, "<html>"});
  transport_->On("DELETE " + base, {200, ""});
  transport_->On("POST " + base + "/connect", {200, "not json"});
  Client c = Make("http://rv");
  auto run = [&]() -> asio::awaitable<void> {
    auto ctx = context::Background();
    const std::vector<std::string> one = {"192.0.2.1:1"};
    const std::vector<std::string> none;
    auto hb = co_await c.Heartbeat(ctx, "r", "s", one);
    EXPECT_FALSE(hb);
    if (!hb) {
      EXPECT_EQ(hb.error().Message(), "realm server returned 404: not_found: no such session");
      EXPECT_EQ(StatusCodeOf(hb.error()), 404);
    }
    auto reg = co_await c.Register(ctx, "r", none);
    EXPECT_FALSE(reg);
    if (!reg) {
      EXPECT_EQ(reg.error().Message(), "realm server returned 500");
    }
    // 200 where 204 is the success: a refusal all the same.
    Error del = co_await c.Deregister(ctx, "r", "s");
    EXPECT_EQ(StatusCodeOf(del), 200);
    PunchMetadata meta{"n", "o"};
    auto conn = co_await c.Connect(ctx, "r", none, meta);
    EXPECT_FALSE(conn);
    Error bad_id = co_await c.Deregister(ctx, "a/b", "s");
    EXPECT_TRUE(AddrError.Of(bad_id));
  };
  testutil::RunCo(run);
  // The bad realm id was refused before anything was sent.
  EXPECT_EQ(transport_->Requests().size(), 4u);
}

TEST_F(ClientTest, ARequestNeverAnsweredEndsAtTheBound) {
  clock::ManualTime time;
  testutil::IoThread io;
  Client c = Make();
  auto call = [c]() -> asio::awaitable<Result<RegisterResponse>> {
    const std::vector<std::string> none;
    co_return co_await c.Register(context::Background(), "r", none);
  };
  auto f = asio::co_spawn(io.Executor(), call, asio::use_future);
  testutil::Advance(io, 9999ms);
  EXPECT_FALSE(testutil::Ready(f));
  testutil::Advance(io, 1ms);
  io.Drain();
  ASSERT_TRUE(testutil::Ready(f));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();
}

TEST_F(ClientTest, EventStreamReadsPunchEventsAndEnds) {
  transport_->On(
      "GET https://rv.example:8443/prefix/v1/r/events",
      {200,
       "event: ping\ndata: {}\n\n: comment\n"
       "event: punch\ndata: {\"addresses\":[\"192.0.2.9:7\"],\ndata: \"nonce\":\"n1\"}\n\n"});
  Client c = Make();
  auto run = [&]() -> asio::awaitable<void> {
    auto s = co_await c.Events(context::Background(), "r", "s-1", 0s);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto e = co_await (*s)->Next();
    EXPECT_TRUE(e && e->nonce == "n1" && e->addresses == std::vector<std::string>{"192.0.2.9:7"});
    auto end = co_await (*s)->Next();
    EXPECT_TRUE(!end && end.error() == errors::Eof());
  };
  testutil::RunCo(run);
  auto reqs = transport_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "Bearer s-1");
}

TEST_F(ClientTest, EventStreamRefusedOrSilent) {
  transport_->On("GET https://rv.example:8443/prefix/v1/gone/events",
                 {401, R"({"error":"unauthorized"})"});
  transport_->On("GET https://rv.example:8443/prefix/v1/quiet/events", {200, "", true});
  clock::ManualTime time;
  testutil::IoThread io;
  Client c = Make();
  auto refused = io.Run([c]() -> asio::awaitable<int> {
    auto s = co_await c.Events(context::Background(), "gone", "s", 60s);
    co_return s ? 0 : StatusCodeOf(s.error());
  });
  EXPECT_EQ(refused, 401);

  // Open, then silent: comments keep it alive, silence past the idle limit ends it.
  auto next = [c]() -> asio::awaitable<Result<PunchEvent>> {
    auto s = co_await c.Events(context::Background(), "quiet", "s", 60s);
    if (!s) co_return Err(s.error());
    co_return co_await (*s)->Next();
  };
  auto f = asio::co_spawn(io.Executor(), next, asio::use_future);
  ASSERT_TRUE(testutil::Eventually([&] { return transport_->LastStream() != nullptr; }));
  testutil::Advance(io, 50s);
  transport_->LastStream()->Write(": ping\n");
  io.Drain();
  testutil::Advance(io, 50s);
  EXPECT_FALSE(testutil::Ready(f));
  testutil::Advance(io, 10s);
  io.Drain();
  ASSERT_TRUE(testutil::Ready(f));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "realm event stream idle");
  EXPECT_TRUE(transport_->LastStream()->Closed());
}

TEST(ClientConfigTest, RefusesIncompleteSettings) {
  auto t = std::make_shared<FakeTransport>();
  struct Case {
    const char* base;
    const char* token;
    const char* error;
  };
  const Case cases[] = {
      {"", "t", "invalid realm client config: base URL is nil"},
      {"ftp://h", "t", "invalid realm client config: base URL scheme must be http or https"},
      {"h:80", "t", "invalid realm client config: base URL scheme must be http or https"},
      {"https:///x", "t", "invalid realm client config: base URL host is required"},
      {"https://h", "", "invalid realm client config: token is required"},
  };
  for (const auto& c : cases) {
    auto r = Client::New(c.base, c.token, t);
    ASSERT_FALSE(r) << c.base;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(ClientConfigError.Of(r.error()));
  }
  auto none = Client::FromAddr(nullptr, t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid realm client config: addr is nil");
  auto a = *ParseAddr("realm+http://tok@[2001:db8::1]/r");
  auto from = Client::FromAddr(&a, t);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->Origin(), "http://[2001:db8::1]:80");
}

}  // namespace
}  // namespace quarl::realm
