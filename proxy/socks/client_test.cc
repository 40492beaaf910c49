#include "proxy/socks/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/buf/socket_conn.h"
#include "common/net/endpoint.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"

namespace quarl::socks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto H = testutil::TextOfHex;

// ---- a dialer whose connections end at links the test drives ----

class LinkDialer final : public i::Dialer {
 public:
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination dst) override {
    std::lock_guard lock(mu);
    dialed.push_back(dst);
    if (dst.network == net::Network::UDP && fail_udp) co_return Err(errors::New("udp refused"));
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    peers.push_back(b);
    co_return std::shared_ptr<buf::Conn>(std::make_shared<pipe::LinkConn>(
        a, net::Destination{}, dst, dst.network == net::Network::UDP));
  }
  std::mutex mu;
  bool fail_udp = false;
  std::vector<net::Destination> dialed;
  std::vector<std::shared_ptr<pipe::Link>> peers;  // the server's ends, in dial order
};

class ScriptedTest : public testutil::IoThreadTest {
 protected:
  void TearDown() override {
    for (auto& p : dialer_->peers) p->Interrupt();
    testutil::IoThreadTest::TearDown();
  }
  std::shared_ptr<Client> NewClient(std::string user, std::string secret, bool delay) {
    return std::make_shared<Client>(ClientSettings{server_, std::move(user), std::move(secret),
                                                   nullptr, delay, nullptr, dialer_});
  }
  std::shared_ptr<pipe::Link> Peer(size_t i) {
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(dialer_->mu);
      return dialer_->peers.size() > i;
    }));
    std::lock_guard lock(dialer_->mu);
    return dialer_->peers.at(i);
  }
  // One write of the client, as the pipe keeps write boundaries.
  std::string NextWrite(const std::shared_ptr<pipe::Link>& p) {
    auto r = io.Run(p->ReadMultiBuffer());
    if (!r) return "<" + r.error().Message() + ">";
    std::string s = testutil::Text(*r);
    r->Release();
    return s;
  }
  void Answer(const std::shared_ptr<pipe::Link>& p, std::string_view bytes) {
    ASSERT_FALSE(io.Run(p->WriteMultiBuffer(testutil::FromText(bytes))));
  }

  net::Destination server_ = net::TCPDestination(net::ParseAddress("192.0.2.7"), 1080);
  std::shared_ptr<LinkDialer> dialer_ = std::make_shared<LinkDialer>();
};

const net::Destination kTarget = net::TCPDestination(net::ParseAddress("10.0.0.1"), 80);
const std::string kConnectReq = H("05 01 00 01 0a 00 00 01 00 50");
const std::string kOkReply = H("05 00 00 01 00 00 00 00 00 00");

TEST_F(ScriptedTest, GreetingAndCredentials) {
  struct Case {
    const char* name;
    std::string user, secret;
    bool delay;
    std::vector<std::string> writes;   // the client's writes up to the request
    std::vector<std::string> answers;  // the server's answers, one per client write
  };
  const std::vector<Case> cases = {
      {"credentials together",
       "user",
       "pass",
       false,
       {H("05 01 02 01 04") + "user" + H("04") + "pass", kConnectReq},
       {H("05 02 01 00"), kOkReply}},
      {"credentials after the method",
       "user",
       "pass",
       true,
       {H("05 01 02"), H("01 04") + "user" + H("04") + "pass", kConnectReq},
       {H("05 02"), H("01 00"), kOkReply}},
      {"secret alone counts as credentials",
       "",
       "pw",
       false,
       {H("05 01 02 01 00 02") + "pw", kConnectReq},
       {H("05 02 01 00"), kOkReply}},
      {"no credentials", "", "", false, {H("05 01 00"), kConnectReq}, {H("05 00"), kOkReply}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialer_ = std::make_shared<LinkDialer>();
    auto client = NewClient(c.user, c.secret, c.delay);
    auto done =
        testutil::Start(io.NewStrand(), client->ProxyDial(context::Background(), kTarget, {}));
    auto peer = Peer(0);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(NextWrite(peer), c.writes[i]) << i;
      Answer(peer, c.answers[i]);
    }
    auto conn = done.get();
    ASSERT_TRUE(conn) << conn.error().Message();
    (*conn)->Close();
    peer->Interrupt();
  }
}

TEST_F(ScriptedTest, RefusalsReachTheCaller) {
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> answers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"password demanded of an anonymous client", "", {H("05 02")}, "auth method not supported."},
      {"bad version", "", {H("04 00")}, "unexpected server version: 4"},
      {"account refused", "u", {H("05 02 01 01")}, "server rejects account: 1"},
      {"request refused",
       "",
       {H("05 00"), H("05 05 00 01 00 00 00 00 00 00")},
       "server rejects request: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialer_ = std::make_shared<LinkDialer>();
    auto client = NewClient(c.user, c.user, false);
    auto [l, r] = pipe::NewLinks(1024, false);
    auto done =
        testutil::Start(io.NewStrand(), client->HandleFlow(context::Background(), kTarget, l));
    auto peer = Peer(0);
    for (const auto& a : c.answers) {
      NextWrite(peer);
      Answer(peer, a);
    }
    Error err = done.get();
    EXPECT_THAT(err.Message(), StartsWith("failed to establish connection to server\n"));
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    // The control connection was closed.
    EXPECT_THAT(NextWrite(peer), StartsWith("<"));
  }
}

TEST_F(ScriptedTest, RelayBoundToAnyAddressIsReachedAtTheServer) {
  struct Case {
    std::string reply_addr;  // ATYP, address and port of the reply
    std::string want;
  };
  const std::vector<Case> cases = {
      {H("01 00 00 00 00 13 88"), "192.0.2.7:5000"},
      {H("04 00000000000000000000000000000000 13 88"), "192.0.2.7:5000"},
      {H("01 c6 33 64 05 13 88"), "198.51.100.5:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    dialer_ = std::make_shared<LinkDialer>();
    dialer_->fail_udp = true;
    auto client = NewClient("", "", false);
    auto done = testutil::Start(
        io.NewStrand(),
        client->ProxyDial(context::Background(),
                          net::UDPDestination(net::ParseAddress("10.0.0.1"), 53), {}));
    auto peer = Peer(0);
    NextWrite(peer);
    Answer(peer, H("05 00"));
    EXPECT_EQ(NextWrite(peer), H("05 03 00 01 00 00 00 00 00 00"));
    Answer(peer, H("05 00 00") + c.reply_addr);
    auto conn = done.get();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "udp refused");
    std::lock_guard lock(dialer_->mu);
    ASSERT_EQ(dialer_->dialed.size(), 2u);
    EXPECT_EQ(dialer_->dialed[1].NetAddr(), c.want);
    EXPECT_EQ(dialer_->dialed[1].network, net::Network::UDP);
    // The control connection is closed before the error returns.
    EXPECT_THAT(NextWrite(peer), StartsWith("<"));
  }
}

TEST_F(ScriptedTest, ProxyDialSendsInitialDataBeforeReturning) {
  auto client = NewClient("", "", false);
  auto done = testutil::Start(
      io.NewStrand(),
      client->ProxyDial(context::Background(), kTarget, testutil::FromText("GET / HTTP/1.1\r\n")));
  auto peer = Peer(0);
  NextWrite(peer);
  Answer(peer, H("05 00"));
  EXPECT_EQ(NextWrite(peer), kConnectReq);
  Answer(peer, kOkReply);
  EXPECT_EQ(NextWrite(peer), "GET / HTTP/1.1\r\n");
  auto conn = done.get();
  ASSERT_TRUE(conn);
  Answer(peer, "reply");
  auto r = io.Run((*conn)->ReadMultiBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(testutil::Text(*r), "reply");
  r->Release();
  (*conn)->Close();
}

TEST_F(ScriptedTest, ClosingListenPacketClosesBothConnections) {
  auto client = NewClient("", "", false);
  auto done = testutil::Start(
      io.NewStrand(), client->ListenPacket(context::Background(),
                                           net::UDPDestination(net::ParseAddress("10.0.0.1"), 53)));
  auto peer = Peer(0);
  NextWrite(peer);
  Answer(peer, H("05 00"));
  // The association does not know its source yet: zeros.
  EXPECT_EQ(NextWrite(peer), H("05 03 00 01 00 00 00 00 00 00"));
  Answer(peer, H("05 00 00 01 7f 00 00 01 13 88"));
  auto conn = done.get();
  ASSERT_TRUE(conn);
  auto relay = Peer(1);

  // A packet goes out with the header of its own target; one comes back with its source.
  quarl::udp::Packet p;
  p.payload = testutil::BufferOf("q");
  p.target = net::UDPDestination(net::ParseAddress("10.0.0.9"), 53);
  ASSERT_FALSE(io.Run((*conn)->WritePacket(std::move(p))));
  EXPECT_EQ(NextWrite(relay), H("00 00 00 01 0a 00 00 09 00 35") + "q");
  Answer(relay, H("00 00 00 01 0a 00 00 09 00 35") + "a");
  auto back = io.Run((*conn)->ReadPacket());
  ASSERT_TRUE(back);
  EXPECT_EQ(testutil::Text(back->payload), "a");
  EXPECT_EQ(back->source.NetAddr(), "10.0.0.9:53");
  back->payload.Release();

  (*conn)->Close();
  EXPECT_THAT(NextWrite(peer), StartsWith("<"));
  EXPECT_THAT(NextWrite(relay), StartsWith("<"));
}

TEST_F(ScriptedTest, SilentServerFailsAfterTheHandshakeTimeout) {
  clock::ManualTime manual;
  auto client = NewClient("", "", false);
  auto done =
      testutil::Start(io.NewStrand(), client->ProxyDial(context::Background(), kTarget, {}));
  auto peer = Peer(0);
  NextWrite(peer);
  testutil::Advance(io, std::chrono::milliseconds(3900));
  EXPECT_FALSE(testutil::Ready(done));
  testutil::Advance(io, std::chrono::milliseconds(200));
  auto conn = done.get();
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Message(), StartsWith("failed to establish connection to server\n"));
  EXPECT_TRUE(buf::IsTimeout(conn.error()));
}

TEST_F(ScriptedTest, MissingTargetIsRefused) {
  auto client = NewClient("", "", false);
  const std::string want = "socks.Client cannot process because there no outbound info in ctx";
  EXPECT_EQ(io.Run(client->ListenPacket(context::Background(), {})).error().Message(), want);
  EXPECT_EQ(io.Run(client->ProxyDial(context::Background(), {}, {})).error().Message(), want);
  EXPECT_EQ(io.Run(client->HandlePacketConn(context::Background(), {}, nullptr)).Message(), want);
  EXPECT_TRUE(dialer_->dialed.empty());
}

}  // namespace
}  // namespace quarl::socks
