#include "hysteria/extras/realm/server_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log/log.h"
#include "common/testutil/testutil.h"
#include "hysteria/extras/realm/fake_natpmp_gateway.h"
#include "hysteria/extras/realm/fake_transport.h"
#include "hysteria/extras/realm/punch.h"

namespace quarl::realm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic::endpoint::PacketConn;
using quic::endpoint::PeerAddress;
using testing::FakeTransport;
using testing::HeaderOf;

const std::string kBase = "http://127.0.0.1:9/v1/r";
const std::string kRegister = "POST " + kBase;
const std::string kDelete = "DELETE " + kBase;
const std::string kHeartbeat = "POST " + kBase + "/heartbeat";
const std::string kEvents = "GET " + kBase + "/events";

// A STUN server on loopback that reports every asker at 203.0.113.10 with the asker's port.
asio::awaitable<void> ServeStun(std::shared_ptr<PacketConn> sock) {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    PeerAddress from;
    auto n = co_await sock->ReadFrom(buf, from);
    if (!n) co_return;
    auto m = DecodeStunMessage(std::span<const uint8_t>(buf.data(), *n));
    if (!m || m->type != kStunBindingRequest) continue;
    auto reply = BuildBindingSuccess(
        m->transaction_id, UdpAddr(asio::ip::make_address("203.0.113.10"), from.port()), true);
    co_await sock->WriteTo(reply, from);
  }
}

// What the QUIC server does to the shared socket once the runtime has started: read it.
asio::awaitable<void> Drain(std::shared_ptr<PunchPacketConn> conn) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    PeerAddress from;
    auto n = co_await conn->ReadFrom(buf, from);
    if (!n) co_return;
  }
}

class ServerRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loop = PeerAddress(asio::ip::make_address("127.0.0.1"), 0);
    stun_ = *quic::endpoint::ListenUdp(io_.Executor(), loop);
    asio::co_spawn(io_.Executor(), ServeStun(stun_), asio::detached);
    conn_ = *PunchPacketConn::New(*quic::endpoint::ListenUdp(io_.Executor(), loop));
    addr_ = *ParseAddr("realm+http://tok@127.0.0.1:9/r?stun=127.0.0.1:" +
                       std::to_string(stun_->LocalAddress().port()));
    transport_->On(kEvents, {200, "", true});
    transport_->On(kDelete, {204, ""});
  }
  void TearDown() override {
    if (runtime_) {
      auto rt = runtime_;
      io_.Run([rt]() -> asio::awaitable<Error> { co_return co_await rt->Close(); });
    }
    conn_->Close();
    stun_->Close();
    io_.RunUntilIdle();
  }

  Result<std::shared_ptr<ServerRuntime>> Start(ServerRuntimeConfig cfg = {}) {
    auto a = addr_;
    auto c = conn_;
    auto t = transport_;
    auto r = io_.Run([a, c, t, cfg]() -> asio::awaitable<Result<std::shared_ptr<ServerRuntime>>> {
      co_return co_await ServerRuntime::Start(context::Background(), a, c, AddrFamily::kAny, cfg,
                                              t);
    });
    if (r) {
      runtime_ = *r;
      asio::co_spawn(io_.Executor(), Drain(conn_), asio::detached);
      io_.RunUntilIdle();
    }
    return r;
  }
  void Advance(clock::Duration d) {
    testutil::Advance(io_, d);
    io_.RunUntilIdle();
  }
  // Waits for requests that the runtime makes after real socket traffic (a STUN refresh).
  bool CountReaches(const std::string& key, size_t n) {
    return testutil::Eventually([&] {
      io_.RunUntilIdle();
      return transport_->Count(key) >= n;
    });
  }

  clock::ManualTime time_;
  testutil::IoThread io_;
  std::shared_ptr<PacketConn> stun_;
  std::shared_ptr<PunchPacketConn> conn_;
  Addr addr_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<ServerRuntime> runtime_;
};

TEST_F(ServerRuntimeTest, RegistersTheStunAddressAndHeartbeatsAtHalfTheLifetime) {
  transport_->On(kRegister, {200, R"({"session_id":"s-1","ttl":30})"});
  transport_->On(kHeartbeat, {200, R"({"ttl":30})"});
  auto rt = Start();
  ASSERT_TRUE(rt) << rt.error().Message();
  const std::string mine = "203.0.113.10:" + std::to_string(conn_->LocalAddress().port());
  auto reqs = transport_->Requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"addresses":[")" + mine + R"("]})");
  EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "Bearer tok");
  EXPECT_TRUE((*rt)->Registered());
  EXPECT_EQ((*rt)->CurrentSession().id, "s-1");
  EXPECT_EQ((*rt)->CurrentAddrs(), std::vector<std::string>{mine});

  Advance(14s);
  EXPECT_EQ(transport_->Count(kHeartbeat), 0u);
  Advance(1s);
  ASSERT_EQ(transport_->Count(kHeartbeat), 1u);
  Advance(15s);
  EXPECT_EQ(transport_->Count(kHeartbeat), 2u);
  for (const auto& r : transport_->Requests()) {
    if (r.method + " " + r.url != kHeartbeat) continue;
    // Unchanged addresses are not sent again.
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(HeaderOf(r, "Authorization"), "Bearer s-1");
  }
}

TEST_F(ServerRuntimeTest, IntervalTable) {
  struct Case {
    const char* name;
    const char* ttl_reply;
    clock::Duration configured;
    clock::Duration first;
  };
  const Case cases[] = {
      {"ttl 0 gives 30 seconds", R"({"session_id":"s","ttl":0})", {}, 30s},
      {"configured 5 seconds", R"({"session_id":"s","ttl":30})", 5s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A socket of its own per case: the last one is read by its QUIC stand-in.
    conn_->Close();
    conn_ = *PunchPacketConn::New(*quic::endpoint::ListenUdp(
        io_.Executor(), PeerAddress(asio::ip::make_address("127.0.0.1"), 0)));
    transport_ = std::make_shared<FakeTransport>();
    transport_->On(kEvents, {200, "", true});
    transport_->On(kDelete, {204, ""});
    transport_->On(kRegister, {200, c.ttl_reply});
    transport_->On(kHeartbeat, {200, R"({"ttl":100})"});
    ServerRuntimeConfig cfg;
    cfg.heartbeat_interval = c.configured;
    ASSERT_TRUE(Start(cfg));
    Advance(c.first - 1ms);
    EXPECT_EQ(transport_->Count(kHeartbeat), 0u);
    Advance(1ms);
    EXPECT_EQ(transport_->Count(kHeartbeat), 1u);
    // A configured interval stays whatever the replies say.
    Advance(c.first);
    EXPECT_EQ(transport_->Count(kHeartbeat), c.configured > 0s ? 2u : 1u);
    auto rt = runtime_;
    io_.Run([rt]() -> asio::awaitable<Error> { co_return co_await rt->Close(); });
    runtime_.reset();
  }
}

TEST_F(ServerRuntimeTest, HeartbeatNotFoundLeadsToRegistrationAgain) {
  transport_->Next(kRegister, {200, R"({"session_id":"s-1","ttl":30})"});
  transport_->On(kRegister, {200, R"({"session_id":"s-2","ttl":30})"});
  transport_->On(kHeartbeat, {404, R"({"error":"not_found","message":"no such session"})"});
  ASSERT_TRUE(Start());
  Advance(15s);
  ASSERT_TRUE(CountReaches(kRegister, 2));
  EXPECT_EQ(runtime_->CurrentSession().id, "s-2");
  EXPECT_TRUE(runtime_->Registered());
}

TEST_F(ServerRuntimeTest, RefusedRegistrationStopsAndReportsNotRegistered) {
  transport_->Next(kRegister, {200, R"({"session_id":"s-1","ttl":30})"});
  transport_->On(kRegister, {400, R"({"error":"bad_request","message":"realm taken"})"});
  transport_->On(kHeartbeat, {404, ""});
  ASSERT_TRUE(Start());
  Advance(15s);
  ASSERT_TRUE(CountReaches(kRegister, 2));
  ASSERT_TRUE(testutil::Eventually([&] {
    io_.RunUntilIdle();
    return !runtime_->Registered();
  }));
  for (int i = 0; i < 10; ++i) Advance(60s);
  EXPECT_EQ(transport_->Count(kRegister), 2u);
}

TEST_F(ServerRuntimeTest, FailedRegistrationBacksOffUpToThirtyTwoSeconds) {
  transport_->Next(kRegister, {200, R"({"session_id":"s-1","ttl":30})"});
  transport_->On(kRegister, {503, ""});
  transport_->On(kHeartbeat, {404, ""});
  ASSERT_TRUE(Start());
  Advance(15s);
  ASSERT_TRUE(CountReaches(kRegister, 2));
  // Attempts after pauses of 1, 2, 4, 8, 16, 32, 32 seconds.
  size_t want = 2;
  for (int pause : {1, 2, 4, 8, 16, 32, 32}) {
    SCOPED_TRACE(pause);
    Advance(std::chrono::seconds(pause) - 1ms);
    EXPECT_EQ(transport_->Count(kRegister), want);
    Advance(1ms);
    ASSERT_TRUE(CountReaches(kRegister, ++want));
  }
  EXPECT_TRUE(runtime_->Registered());
}

TEST_F(ServerRuntimeTest, HeartbeatsFailingPastTheLifetimeLoseTheSession) {
  transport_->On(kRegister, {200, R"({"session_id":"s-1","ttl":30})"});
  transport_->On(kHeartbeat, {500, ""});
  ASSERT_TRUE(Start());
  Advance(15s);
  Advance(15s);
  EXPECT_EQ(transport_->Count(kHeartbeat), 2u);
  EXPECT_EQ(transport_->Count(kRegister), 1u);
  Advance(15s);
  // The third failure is more than 30 seconds after the last success.
  ASSERT_TRUE(CountReaches(kRegister, 2));
}

TEST_F(ServerRuntimeTest, CloseSendsOneDeleteWithTheSession) {
  transport_->On(kRegister, {200, R"({"session_id":"s-9","ttl":30})"});
  transport_->On(kDelete, {404, R"({"error":"not_found"})"});
  ASSERT_TRUE(Start());
  auto rt = runtime_;
  runtime_.reset();
  Error first = io_.Run([rt]() -> asio::awaitable<Error> { co_return co_await rt->Close(); });
  Error second = io_.Run([rt]() -> asio::awaitable<Error> { co_return co_await rt->Close(); });
  EXPECT_EQ(StatusCodeOf(first), 404);
  EXPECT_FALSE(second);
  EXPECT_EQ(transport_->Count(kDelete), 1u);
  for (const auto& r : transport_->Requests()) {
    if (r.method == "DELETE") {
      EXPECT_EQ(HeaderOf(r, "Authorization"), "Bearer s-9");
    }
  }
  // Nothing runs on after Close.
  size_t before = transport_->Requests().size();
  for (int i = 0; i < 5; ++i) Advance(60s);
  EXPECT_EQ(transport_->Requests().size(), before);
}

TEST_F(ServerRuntimeTest, StartFailures) {
  transport_->On(kRegister, {401, R"({"error":"unauthorized","message":"bad token"})"});
  auto r = Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to register: realm server returned 401: unauthorized: bad token");
  // STUN that nobody answers: the refresh fails once its time is up.
  addr_ = *ParseAddr("realm+http://tok@127.0.0.1:9/r?stun=127.0.0.1:9");
  auto a = addr_;
  auto c = conn_;
  auto t = transport_;
  ServerRuntimeConfig cfg;
  cfg.stun_timeout = 2s;
  auto f = asio::co_spawn(
      io_.Executor(),
      [a, c, t, cfg]() -> asio::awaitable<Result<std::shared_ptr<ServerRuntime>>> {
        co_return co_await ServerRuntime::Start(context::Background(), a, c, AddrFamily::kAny, cfg,
                                                t);
      },
      asio::use_future);
  io_.RunUntilIdle();
  Advance(2s);
  io_.Drain();
  auto failed = f.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("failed to refresh addrs: ", 0), 0u)
      << failed.error().Message();
}

TEST_F(ServerRuntimeTest, PunchEventsAnsweredWithFreshAddressesOrDropped) {
  transport_->On(kRegister, {200, R"({"session_id":"s-1","ttl":30})"});
  transport_->On("POST " + kBase + "/connects/00112233445566778899aabbccddeeff", {204, ""});
  transport_->On(kHeartbeat, {200, "{}"});
  ASSERT_TRUE(Start());
  auto stream = transport_->LastStream();
  ASSERT_TRUE(stream);
  // A malformed address drops the event: no answer.
  stream->Write(
      "event: punch\ndata: {\"addresses\":[\"nope\"],\"nonce\":\"aa\",\"obfs\":\"bb\"}\n\n");
  Advance(3s);
  // Three seconds after the refresh: the stored addresses, no STUN.
  stream->Write(
      "event: punch\ndata: {\"addresses\":[\"127.0.0.1:5\"],"
      "\"nonce\":\"00112233445566778899aabbccddeeff\",\"obfs\":\"" +
      std::string(64, 'a') + "\"}\n\n");
  const std::string answer = "POST " + kBase + "/connects/00112233445566778899aabbccddeeff";
  ASSERT_TRUE(CountReaches(answer, 1));
  EXPECT_EQ(transport_->Count(answer), 1u);
  const std::string mine = "203.0.113.10:" + std::to_string(conn_->LocalAddress().port());
  for (const auto& r : transport_->Requests()) {
    if (r.method + " " + r.url == answer) {
      EXPECT_EQ(r.body, R"({"addresses":[")" + mine + R"("]})");
      EXPECT_EQ(HeaderOf(r, "Authorization"), "Bearer s-1");
    }
  }
  size_t posts = 0;
  for (const auto& r : transport_->Requests())
    posts += r.url.find("/connects/") != std::string::npos;
  EXPECT_EQ(posts, 1u);
}

TEST_F(ServerRuntimeTest, APunchEventPunchesAndCountsThePeer) {
  transport_->On(kRegister, {200, R"({"session_id":"s-1","ttl":30})"});
  transport_->On(kHeartbeat, {200, "{}"});
  ASSERT_TRUE(Start());
  auto client = *quic::endpoint::ListenUdp(io_.Executor(),
                                           PeerAddress(asio::ip::make_address("127.0.0.1"), 0));
  auto meta = *NewPunchMetadata();
  transport_->On("POST " + kBase + "/connects/" + meta.nonce, {204, ""});
  const std::string client_text = AddrText(client->LocalAddress());
  // The client punches towards the server's socket while the server answers the event.
  std::vector<UdpAddr> to_server = {conn_->LocalAddress()};
  auto punched =
      asio::co_spawn(io_.Executor(), Punch(context::Background(), client, {}, to_server, meta, {}),
                     asio::use_future);
  transport_->LastStream()->Write("event: punch\ndata: {\"addresses\":[\"" + client_text +
                                  "\"],\"nonce\":\"" + meta.nonce + "\",\"obfs\":\"" + meta.obfs +
                                  "\"}\n\n");
  auto r = punched.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->peer_addr, conn_->LocalAddress());
  const std::set<UdpAddr> connected = {client->LocalAddress()};
  ASSERT_TRUE(testutil::Eventually([&] {
    io_.RunUntilIdle();
    return runtime_->ActivePunchedPeers(connected) == 1;
  }));
  // Disconnected: counted no more, and forgotten.
  EXPECT_EQ(runtime_->ActivePunchedPeers({}), 0);
  EXPECT_EQ(runtime_->ActivePunchedPeers(connected), 0);
  client->Close();
}

TEST_F(ServerRuntimeTest, WarnsOnceWhenTheTokenTravelsUnprotected) {
  struct Case {
    const char* scheme;
    bool insecure;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"realm+http", false, "realm rendezvous over plain HTTP"},
      {"realm", true, "realm rendezvous certificate not verified"},
      {"realm", false, nullptr},
  };
  std::mutex mu;
  std::vector<std::string> warnings;
  auto saved = log::GetSinks();
  auto saved_level = log::GetLevel();
  log::SetLevel(log::Level::kWarn);
  log::SetSinks({log::NewCallbackSink([&](log::Level level, std::string_view line) {
    if (level != log::Level::kWarn) return;
    std::lock_guard lock(mu);
    warnings.emplace_back(line);
  })});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.insecure ? " insecure" : ""));
    {
      std::lock_guard lock(mu);
      warnings.clear();
    }
    conn_->Close();
    conn_ = *PunchPacketConn::New(*quic::endpoint::ListenUdp(
        io_.Executor(), PeerAddress(asio::ip::make_address("127.0.0.1"), 0)));
    const std::string stun = "127.0.0.1:" + std::to_string(stun_->LocalAddress().port());
    addr_ = *ParseAddr(std::string(c.scheme) + "://tok@127.0.0.1:9/r?stun=" + stun);
    const std::string base =
        std::string(c.scheme == std::string("realm") ? "https" : "http") + "://127.0.0.1:9/v1/r";
    transport_ = std::make_shared<FakeTransport>();
    transport_->On("POST " + base, {200, R"({"session_id":"s","ttl":30})"});
    transport_->On("GET " + base + "/events", {200, "", true});
    transport_->On("DELETE " + base, {204, ""});
    ServerRuntimeConfig cfg;
    cfg.insecure = c.insecure;
    ASSERT_TRUE(Start(cfg));
    std::vector<std::string> got;
    {
      std::lock_guard lock(mu);
      got = warnings;
    }
    if (c.warning) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(got[0].find(c.warning), std::string::npos) << got[0];
      EXPECT_EQ(got[0].find("tok@"), std::string::npos);
    } else {
      EXPECT_TRUE(got.empty());
    }
    auto rt = runtime_;
    io_.Run([rt]() -> asio::awaitable<Error> { co_return co_await rt->Close(); });
    runtime_.reset();
  }
  log::SetSinks(saved);
  log::SetLevel(saved_level);
}

TEST_F(ServerRuntimeTest, PortMappingAddsTheMappedAddressAndRemovesItAtClose) {
  testing::NatPmpGatewayStandIn gateway;
  if (!gateway.Start()) GTEST_SKIP() << "127.0.0.1:5351 is taken on this machine";
  gateway.SetExternal("198.51.100.77");
  transport_->On(kRegister, {200, R"({"session_id":"s-1","ttl":30})"});
  std::mutex mu;
  std::vector<std::string> lines;
  auto saved = log::GetSinks();
  auto saved_level = log::GetLevel();
  log::SetLevel(log::Level::kDebug);
  log::SetSinks({log::NewCallbackSink([&](log::Level, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  })});
  ServerRuntimeConfig cfg;
  cfg.port_mapping = true;
  cfg.natpmp_gateway = asio::ip::make_address_v4("127.0.0.1");
  auto rt = Start(cfg);
  log::SetSinks(saved);
  log::SetLevel(saved_level);
  ASSERT_TRUE(rt) << rt.error().Message();
  const uint16_t port = conn_->LocalAddress().port();
  const std::string mapped = "198.51.100.77:" + std::to_string(port + 1000);
  const std::string stun = "203.0.113.10:" + std::to_string(port);
  EXPECT_EQ(transport_->Requests().at(0).body,
            R"({"addresses":[")" + mapped + R"(",")" + stun + R"("]})");
  EXPECT_EQ(runtime_->CurrentAddrs(), (std::vector<std::string>{mapped, stun}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("realm port mapping added") != std::string::npos;
                            }),
              1);
  }
  auto r = runtime_;
  runtime_.reset();
  io_.Run([r]() -> asio::awaitable<Error> { co_return co_await r->Close(); });
  auto deleted = [&] {
    for (const auto& q : gateway.Requests()) {
      if (q.op == 1 && q.lifetime == 0 && q.internal == port) return true;
    }
    return false;
  };
  EXPECT_TRUE(testutil::Eventually([&] {
    io_.RunUntilIdle();
    return deleted();
  }));
}

TEST_F(ServerRuntimeTest, NoGatewayLeavesTheStunAddressesAlone) {
  transport_->On(kRegister, {200, R"({"session_id":"s-1","ttl":30})"});
  ServerRuntimeConfig cfg;
  cfg.port_mapping = true;
  // Nothing answers NAT-PMP on loopback here: the refusal comes back at once.
  {
    testing::NatPmpGatewayStandIn probe;
    if (!probe.Start()) GTEST_SKIP() << "127.0.0.1:5351 is taken on this machine";
  }
  cfg.natpmp_gateway = asio::ip::make_address_v4("127.0.0.1");
  ASSERT_TRUE(Start(cfg));
  EXPECT_EQ(
      runtime_->CurrentAddrs(),
      std::vector<std::string>{"203.0.113.10:" + std::to_string(conn_->LocalAddress().port())});
}

TEST(PunchedPeersTest, CountsConnectedPeersAndForgetsTheRest) {
  Addr a = *ParseAddr("realm://tok@h/r");
  asio::io_context io;
  auto conn = *PunchPacketConn::New(*quic::endpoint::ListenUdp(
      io.get_executor(), PeerAddress(asio::ip::make_address("127.0.0.1"), 0)));
  auto client = *Client::FromAddr(&a, std::make_shared<FakeTransport>());
  ServerRuntime rt(a, conn, AddrFamily::kAny, {}, client);
  rt.AddPunchedPeer(*ParseAddrText("192.0.2.1:1000"));
  rt.AddPunchedPeer(*ParseAddrText("[::ffff:192.0.2.2]:2000"));
  std::set<UdpAddr> connected = {*ParseAddrText("192.0.2.2:2000"),
                                 *ParseAddrText("198.51.100.1:1")};
  EXPECT_EQ(rt.ActivePunchedPeers(connected), 1);
  // The peer that was not connected is forgotten even if it connects later.
  connected.insert(*ParseAddrText("192.0.2.1:1000"));
  EXPECT_EQ(rt.ActivePunchedPeers(connected), 1);
}

}  // namespace
}  // namespace quarl::realm
