#include "proxy/anytls/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "i/user.h"
#include "proxy/testing/link_dialer.h"

namespace quarl::anytls {
namespace {

using proxytest::FixedPort;
using proxytest::LinkDialer;
using proxytest::ServerEnd;

namespace asio = boost::asio;

constexpr std::string_view kPassword = "correct horse";

std::string Str(const buf::MultiBuffer& mb) {
  std::string s(size_t(mb.Len()), '\0');
  mb.Copy(std::as_writable_bytes(std::span(s.data(), s.size())));
  return s;
}

std::string U16(size_t n) { return {char(n >> 8), char(n & 0xff)}; }

struct Fr {
  uint8_t cmd = 0xff;
  uint32_t id = 0;
  std::string data;
};

// The server side of one connection, played by the test with its own reading of the frames.
class FakeServer {
 public:
  FakeServer(testutil::IoThread& io, ServerEnd end) : io_(io), end_(std::move(end)) {}

  std::string Read(size_t n) {
    while (held_.size() < n) {
      auto mb = io_.Run(end_.link->ReadMultiBuffer());
      if (!mb) {
        ADD_FAILURE() << "server read: " << mb.error().Message();
        return {};
      }
      held_ += Str(*mb);
      mb->Release();
    }
    std::string out = held_.substr(0, n);
    held_.erase(0, n);
    return out;
  }
  Fr ReadFrame() {
    const std::string h = Read(7);
    if (h.size() != 7) return {};
    Fr f;
    f.cmd = uint8_t(h[0]);
    f.id = (uint32_t(uint8_t(h[1])) << 24) | (uint32_t(uint8_t(h[2])) << 16) |
           (uint32_t(uint8_t(h[3])) << 8) | uint32_t(uint8_t(h[4]));
    f.data = Read((size_t(uint8_t(h[5])) << 8) | uint8_t(h[6]));
    return f;
  }
  // The next frame that is not padding.
  Fr ReadData() {
    for (;;) {
      Fr f = ReadFrame();
      if (f.cmd != kCmdWaste) return f;
      EXPECT_EQ(f.data, std::string(f.data.size(), '\0')) << "padding is zeros";
    }
  }
  void Send(uint8_t cmd, uint32_t id, const std::string& data = "") {
    std::string f = {char(cmd), char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
    f += U16(data.size()) + data;
    ASSERT_FALSE(io_.Run(end_.link->WriteMultiBuffer(
        buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(f.data(), f.size()))))));
  }
  // Whether the connection ends (after what is still queued).
  bool Ends() {
    for (;;) {
      auto mb = io_.Run(end_.link->ReadMultiBuffer());
      if (!mb) return true;
      mb->Release();
    }
  }
  std::vector<size_t> Writes() { return end_.sizes->Get(); }
  const ServerEnd& End() const { return end_; }
  size_t Held() const { return held_.size(); }

 private:
  testutil::IoThread& io_;
  ServerEnd end_;
  std::string held_;
};

std::string SecretBytes() {
  Secret s = SecretOf(kPassword);
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string SocksAddr(const std::string& domain, uint16_t port) {
  return std::string{3, char(domain.size())} + domain + U16(port);
}

struct Flow {
  std::shared_ptr<pipe::Link> user;
  std::future<Error> done;
};

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (client_) client_->Close();
    io_.RunUntilIdle();
  }
  std::shared_ptr<Client> NewTestClient(ClientConfig c = {}) {
    c.address = net::Address::Domain("server.example");
    c.port_picker = std::make_shared<FixedPort>(8443);
    c.password = std::string(kPassword);
    c.dialer = dialer_;
    client_ = NewClient(c);
    return client_;
  }
  Flow StartFlow(net::Destination dst) {
    auto [user, client_end] = pipe::NewLinks(1 << 22, false);
    auto done = testutil::Start(io_.NewStrand(),
                                client_->HandleFlow(context::Background(), dst, client_end));
    return {user, std::move(done)};
  }
  // The next connection the client dials, its authentication read and checked.
  FakeServer Accept(size_t padding = 30) {
    std::optional<ServerEnd> e;
    EXPECT_TRUE(testutil::Eventually([&] { return (e = dialer_->Next()).has_value(); }));
    if (!e) return FakeServer(io_, ServerEnd{});
    EXPECT_EQ(e->dst, net::TCPDestination(net::Address::Domain("server.example"), 8443));
    FakeServer s(io_, *e);
    EXPECT_EQ(s.Read(32 + 2 + padding), SecretBytes() + U16(padding) + std::string(padding, '\0'));
    return s;
  }
  // Reads the session's settings and the stream's SYN and target.
  void ExpectOpen(FakeServer& s, uint32_t id, const std::string& target, bool settings) {
    if (settings) {
      Fr f = s.ReadFrame();
      EXPECT_EQ(f.cmd, kCmdSettings);
      EXPECT_EQ(f.id, 0u);
      settings_text_ = f.data;
    }
    Fr syn = s.ReadData();
    EXPECT_EQ(syn.cmd, kCmdSyn);
    EXPECT_EQ(syn.id, id);
    EXPECT_EQ(syn.data, "");
    Fr psh = s.ReadData();
    EXPECT_EQ(psh.cmd, kCmdPsh);
    EXPECT_EQ(psh.id, id);
    EXPECT_EQ(psh.data, target);
  }
  void UserSend(Flow& f, const std::string& text) {
    ASSERT_FALSE(io_.Run(f.user->WriteMultiBuffer(testutil::MbOf({text}))));
  }
  std::string UserRead(Flow& f, size_t n) {
    std::string got;
    while (got.size() < n) {
      auto mb = io_.Run(f.user->ReadMultiBuffer());
      if (!mb) break;
      got += Str(*mb);
      mb->Release();
    }
    return got;
  }

  testutil::IoThread io_;
  std::shared_ptr<LinkDialer> dialer_ = std::make_shared<LinkDialer>();
  std::shared_ptr<Client> client_;
  std::string settings_text_;
};

TEST_F(ClientTest, FirstWritesAreShapedAndTheStreamRelays) {
  NewTestClient();
  auto [user, client_end] = pipe::NewLinks(1 << 22, false);
  // The user's first data is there before the flow starts; it still leaves as write 2.
  ASSERT_FALSE(io_.Run(user->WriteMultiBuffer(testutil::MbOf({"GET / HTTP/1.0\r\n\r\n"}))));
  Flow flow{user, testutil::Start(io_.NewStrand(),
                                  client_->HandleFlow(
                                      context::Background(),
                                      net::TCPDestination(net::Address::Domain("example.org"), 80),
                                      client_end))};
  FakeServer s = Accept();
  // Write 1: settings, SYN and the target, padded to 100-400 bytes.
  ExpectOpen(s, kFirstStreamId, SocksAddr("example.org", 80), true);
  EXPECT_EQ(settings_text_, fmt::format("v=2\nclient={}\npadding-md5={}", kClientVersion,
                                        "75cff2ad89aadf5e257059ee571ebe11"));
  // Write 1 is one piece of 100-400 bytes: the frames and a waste frame filling the piece, or the
  // frames alone when the room left was shorter than a frame header, or (a piece smaller than
  // the frames) the piece and the rest of the frames in a second connection write.
  const size_t frames = 7 + settings_text_.size() + 7 + 7 + 15;
  size_t write1 = frames;
  Fr data = s.ReadFrame();
  if (data.cmd == kCmdWaste) {
    EXPECT_EQ(data.data, std::string(data.data.size(), '\0'));
    write1 += 7 + data.data.size();
    EXPECT_GE(write1, frames + 7);
    EXPECT_LE(write1, 400u);
    data = s.ReadData();
  }
  auto writes = s.Writes();
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0], 64u);
  EXPECT_GE(writes[1], 100u);
  size_t next = 2;
  if (writes[1] != write1) {
    EXPECT_LT(writes[1], frames);
    EXPECT_EQ(writes[1] + writes[2], write1);
    next = 3;
  }

  // Write 2, the first user data: one piece of 400-500 bytes, then the check mark ends it.
  EXPECT_EQ(data.cmd, kCmdPsh);
  EXPECT_EQ(data.data, "GET / HTTP/1.0\r\n\r\n");
  s.ReadFrame();  // its padding
  writes = s.Writes();
  ASSERT_EQ(writes.size(), next + 1);
  EXPECT_GE(writes[next], 400u);
  EXPECT_LE(writes[next], 500u);

  // Write 3 (9 bytes, then 500-1000) cuts through frames: the server still reads them whole.
  const std::string big(3000, 'u');
  UserSend(flow, big);
  std::string got;
  while (got.size() < big.size()) {
    Fr f = s.ReadData();
    ASSERT_EQ(f.cmd, kCmdPsh);
    got += f.data;
  }
  EXPECT_EQ(got, big);
  writes = s.Writes();
  ASSERT_GE(writes.size(), next + 3);
  EXPECT_EQ(writes[next + 1], 9u);

  s.Send(kCmdPsh, 1, "HTTP/1.0 200 OK\r\n\r\nhi");
  s.Send(kCmdFin, 1);
  EXPECT_EQ(UserRead(flow, 100), "HTTP/1.0 200 OK\r\n\r\nhi")
      << "the server's FIN ends the download";
  ASSERT_FALSE(io_.Run(flow.user->CloseWrite()));
  EXPECT_FALSE(flow.done.get());
  io_.RunUntilIdle();
  EXPECT_EQ(client_->Sessions().IdleCount(), 1u);
}

TEST_F(ClientTest, NextFlowReusesTheIdleSessionWithTheNextStreamId) {
  NewTestClient();
  Flow one = StartFlow(net::TCPDestination(net::Address::IPv4({1, 2, 3, 4}), 443));
  FakeServer s = Accept();
  ExpectOpen(s, 1, std::string{1, 1, 2, 3, 4, 1, char(0xbb)}, true);
  // The user leaves first: the client ends the stream with a FIN.
  one.user->Close();
  one.done.get();
  Fr fin = s.ReadData();
  EXPECT_EQ(fin.cmd, kCmdFin);
  EXPECT_EQ(fin.id, 1u);
  io_.RunUntilIdle();
  ASSERT_EQ(client_->Sessions().IdleCount(), 1u);

  Flow two = StartFlow(net::TCPDestination(net::Address::Domain("b.example"), 80));
  ExpectOpen(s, 2, SocksAddr("b.example", 80), false);
  EXPECT_EQ(dialer_->Dials(), 1) << "one connection, one handshake";
  EXPECT_EQ(client_->Sessions().IdleCount(), 0u);
  two.user->Close();
  two.done.get();
}

TEST_F(ClientTest, UnreachableServerFailsTheFlow) {
  NewTestClient();
  dialer_->fail = true;
  Flow f = StartFlow(net::TCPDestination(net::Address::IPv4({1, 2, 3, 4}), 80));
  Error err = f.done.get();
  EXPECT_EQ(err.Message(), "connection refused");
}

TEST_F(ClientTest, VersionTwoAnswersHeartbeatsAndWaitsForSynAck) {
  clock::ManualTime manual;
  NewTestClient();
  Flow f = StartFlow(net::TCPDestination(net::Address::Domain("v2.example"), 80));
  FakeServer s = Accept();
  ExpectOpen(s, 1, SocksAddr("v2.example", 80), true);
  s.Send(kCmdServerSettings, 0, "v=2");
  s.Send(kCmdSynAck, 1);
  s.Send(kCmdHeartRequest, 0);
  Fr answer = s.ReadData();
  EXPECT_EQ(answer.cmd, kCmdHeartResponse);
  // Answered in time: the timeout passing changes nothing.
  testutil::Advance(io_, kSynAckTimeout + std::chrono::seconds(1));
  s.Send(kCmdPsh, 1, "still here");
  EXPECT_EQ(UserRead(f, 10), "still here");
  EXPECT_FALSE(testutil::Ready(f.done));
  f.user->Close();
  f.done.get();
}

TEST_F(ClientTest, VersionTwoWithoutSynAckClosesTheStuckSession) {
  clock::ManualTime manual;
  NewTestClient();
  Flow f = StartFlow(net::TCPDestination(net::Address::Domain("stuck.example"), 80));
  FakeServer s = Accept();
  ExpectOpen(s, 1, SocksAddr("stuck.example", 80), true);
  s.Send(kCmdServerSettings, 0, "v=2");
  io_.RunUntilIdle();
  testutil::Advance(io_, kSynAckTimeout - std::chrono::seconds(1));
  EXPECT_FALSE(testutil::Ready(f.done));
  testutil::Advance(io_, std::chrono::seconds(1));
  Error err = f.done.get();
  EXPECT_NE(err.Message().find("no SYNACK"), std::string::npos) << err.Message();
  EXPECT_TRUE(s.Ends());
  EXPECT_EQ(client_->Sessions().SessionCount(), 0u);
}

TEST_F(ClientTest, VersionOneServerGetsNoVersionTwoBehaviour) {
  clock::ManualTime manual;
  NewTestClient();
  Flow f = StartFlow(net::TCPDestination(net::Address::Domain("v1.example"), 80));
  FakeServer s = Accept();
  ExpectOpen(s, 1, SocksAddr("v1.example", 80), true);
  // No server settings: no SYNACK is awaited and heartbeats are not answered.
  s.Send(kCmdHeartRequest, 0);
  testutil::Advance(io_, kSynAckTimeout * 3);
  s.Send(kCmdPsh, 1, "v1 data");
  EXPECT_EQ(UserRead(f, 7), "v1 data");
  UserSend(f, "up");
  Fr next = s.ReadData();
  EXPECT_EQ(next.cmd, kCmdPsh) << "no heart response before the user's data";
  EXPECT_EQ(next.data, "up");
  EXPECT_FALSE(testutil::Ready(f.done));
  f.user->Close();
  f.done.get();
}

TEST_F(ClientTest, SynAckWithErrorTextFailsTheStream) {
  NewTestClient();
  Flow f = StartFlow(net::TCPDestination(net::Address::Domain("refused.example"), 80));
  FakeServer s = Accept();
  ExpectOpen(s, 1, SocksAddr("refused.example", 80), true);
  s.Send(kCmdServerSettings, 0, "v=2");
  s.Send(kCmdSynAck, 1, "dial tcp: connection refused");
  Error err = f.done.get();
  EXPECT_NE(err.Message().find("dial tcp: connection refused"), std::string::npos) << err.Message();
  f.user->Close();
}

TEST_F(ClientTest, AlertEndsTheSession) {
  NewTestClient();
  Flow f = StartFlow(net::TCPDestination(net::Address::Domain("a.example"), 80));
  FakeServer s = Accept();
  ExpectOpen(s, 1, SocksAddr("a.example", 80), true);
  s.Send(kCmdAlert, 0, "client too old");
  Error err = f.done.get();
  EXPECT_NE(err.Message().find("client too old"), std::string::npos) << err.Message();
  EXPECT_TRUE(s.Ends());
  f.user->Close();
}

// A scheme past the bound (one that would pad every later session with megabytes) is refused with
// the connection, and the current scheme stays.
TEST_F(ClientTest, SchemePastTheBoundEndsTheSession) {
  NewTestClient();
  Flow f = StartFlow(net::TCPDestination(net::Address::Domain("a.example"), 80));
  FakeServer s = Accept();
  ExpectOpen(s, 1, SocksAddr("a.example", 80), true);
  std::string huge = "stop=3000\n";
  for (int i = 1; i < 3000; ++i) huge += std::to_string(i) + "=65535-65535\n";
  ASSERT_LT(huge.size(), 65535u);  // one frame
  s.Send(kCmdUpdatePaddingScheme, 0, huge);
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(f.done); }));
  Error err = f.done.get();
  EXPECT_NE(err.Message().find("anytls: padding scheme from server refused: "), std::string::npos)
      << err.Message();
  EXPECT_TRUE(s.Ends());
  EXPECT_EQ(client_->Padding()->Md5(), "75cff2ad89aadf5e257059ee571ebe11");
  f.user->Close();
}

TEST_F(ClientTest, ServerSchemeShapesTheNextSessionOnly) {
  NewTestClient();
  Flow one = StartFlow(net::TCPDestination(net::Address::Domain("one.example"), 80));
  FakeServer s1 = Accept();
  ExpectOpen(s1, 1, SocksAddr("one.example", 80), true);

  // Refused schemes leave the current one in force.
  struct Bad {
    std::string name;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {"size above 65535", "stop=2\n0=70000-70000\n1=10-10"},
      {"not a scheme", "hello world"},
      {"no stop", "0=10-10"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    s1.Send(kCmdUpdatePaddingScheme, 0, b.text);
    io_.RunUntilIdle();
    EXPECT_EQ(client_->Padding()->Md5(), "75cff2ad89aadf5e257059ee571ebe11");
  }

  const std::string scheme = "stop=3\n0=100-100\n1=700-700\n2=50-50";
  s1.Send(kCmdUpdatePaddingScheme, 0, scheme);
  io_.RunUntilIdle();
  EXPECT_EQ(client_->Padding()->Text(), scheme);

  // The busy session keeps its scheme; a new one follows the update from its first byte on.
  Flow two = StartFlow(net::TCPDestination(net::Address::Domain("two.example"), 80));
  FakeServer s2 = Accept(100);
  ExpectOpen(s2, 1, SocksAddr("two.example", 80), true);
  EXPECT_EQ(settings_text_,
            fmt::format("v=2\nclient={}\npadding-md5={}", kClientVersion, Md5Hex(scheme)));
  auto writes = s2.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], 134u);
  EXPECT_EQ(writes[1], 700u);
  one.user->Close();
  two.user->Close();
  one.done.get();
  two.done.get();
}

TEST_F(ClientTest, PacketSessionGoesAsPacketModeToTheReservedDomain) {
  NewTestClient();
  auto [user, session_end] = udp::NewLink(16);
  auto done = testutil::Start(
      io_.NewStrand(), client_->HandlePacketConn(
                           context::Background(),
                           net::UDPDestination(net::Address::IPv4({1, 2, 3, 4}), 53), session_end));
  udp::Packet out;
  out.payload = testutil::BufferOf("q");
  out.target = net::UDPDestination(net::Address::IPv4({1, 2, 3, 4}), 53);
  ASSERT_FALSE(io_.Run(user->WritePacket(std::move(out))));
  FakeServer s = Accept();
  ExpectOpen(s, 1, SocksAddr("sp.v2.udp-over-tcp.arpa", 0), true);
  // Packet mode: header 00 and the destination, then the datagram with its target.
  const std::string want =
      std::string{0, 0, 1, 2, 3, 4, 0, 53} + std::string{0, 1, 2, 3, 4, 0, 53} + U16(1) + "q";
  std::string got;
  while (got.size() < want.size()) {
    Fr f = s.ReadData();
    ASSERT_EQ(f.cmd, kCmdPsh);
    got += f.data;
  }
  EXPECT_EQ(got, want);
  s.Send(kCmdPsh, 1, std::string{0, 8, 8, 4, 4, 0, 53} + U16(2) + "ok");
  auto in = io_.Run(user->ReadPacket());
  ASSERT_TRUE(in);
  EXPECT_EQ(testutil::Text(in->payload), "ok");
  EXPECT_EQ(in->source, net::UDPDestination(net::Address::IPv4({8, 8, 4, 4}), 53));
  in->payload.Release();
  user->Close();
  client_->Close();
  done.get();
}

TEST_F(ClientTest, UdpFlowGoesInConnectModeWithItsPort) {
  NewTestClient();
  Flow f = StartFlow(net::UDPDestination(net::Address::IPv4({9, 9, 9, 9}), 53));
  UserSend(f, "query");
  FakeServer s = Accept();
  ExpectOpen(s, 1, SocksAddr("sp.v2.udp-over-tcp.arpa", 53), true);
  const std::string want = std::string{1, 0, 9, 9, 9, 9, 0, 53} + U16(5) + "query";
  std::string got;
  while (got.size() < want.size()) {
    Fr fr = s.ReadData();
    ASSERT_EQ(fr.cmd, kCmdPsh);
    got += fr.data;
  }
  EXPECT_EQ(got, want);
  s.Send(kCmdPsh, 1, U16(6) + "answer");
  EXPECT_EQ(UserRead(f, 6), "answer");
  f.user->Close();
  f.done.get();
}

TEST_F(ClientTest, CloseEndsEverySessionAndLaterFlowsFail) {
  NewTestClient();
  Flow busy = StartFlow(net::TCPDestination(net::Address::Domain("busy.example"), 80));
  FakeServer s1 = Accept();
  ExpectOpen(s1, 1, SocksAddr("busy.example", 80), true);
  Flow idle = StartFlow(net::TCPDestination(net::Address::Domain("idle.example"), 80));
  FakeServer s2 = Accept();
  ExpectOpen(s2, 1, SocksAddr("idle.example", 80), true);
  idle.user->Close();
  idle.done.get();
  io_.RunUntilIdle();
  ASSERT_EQ(client_->Sessions().IdleCount(), 1u);

  ASSERT_FALSE(client_->Close());
  EXPECT_TRUE(s1.Ends());
  EXPECT_TRUE(s2.Ends());
  EXPECT_TRUE(busy.done.get());
  EXPECT_EQ(client_->Sessions().SessionCount(), 0u);
  Flow late = StartFlow(net::TCPDestination(net::Address::Domain("late.example"), 80));
  EXPECT_EQ(late.done.get().Message(), "anytls: client closed");
  busy.user->Close();
  late.user->Close();
}

// Pool rules on the manual clock: newest idle first, checked every interval, idle timeout, the
// newest `min_idle` kept.
TEST_F(ClientTest, PoolRules) {
  clock::ManualTime manual;
  ClientConfig c;
  c.idle_session_check_interval = std::chrono::seconds(10);
  c.idle_session_timeout = std::chrono::seconds(25);
  c.min_idle_session = 2;
  NewTestClient(c);
  std::vector<Flow> flows;
  std::vector<FakeServer> servers;
  for (int i = 0; i < 4; ++i) {
    const std::string host = "h" + std::to_string(i) + ".example";
    flows.push_back(StartFlow(net::TCPDestination(net::Address::Domain(host), 80)));
    servers.push_back(Accept());
    ExpectOpen(servers.back(), 1, SocksAddr(host, 80), true);
  }
  // Sessions 1 and 2 go idle now, 3 and 4 ten seconds later.
  for (int i = 0; i < 4; ++i) {
    if (i == 2) testutil::Advance(io_, std::chrono::seconds(10));
    flows[size_t(i)].user->Close();
    flows[size_t(i)].done.get();
  }
  io_.RunUntilIdle();
  EXPECT_EQ(client_->Sessions().IdleSeqs(), (std::vector<uint64_t>{4, 3, 2, 1}));

  // t = 20 (check): idle for 20 and 10 seconds, all kept.
  testutil::Advance(io_, std::chrono::seconds(10));
  EXPECT_EQ(client_->Sessions().IdleCount(), 4u);
  // t = 30 (check): sessions 1 and 2 idle for 30 s > 25 s and not among the newest two: closed.
  testutil::Advance(io_, std::chrono::seconds(10));
  EXPECT_EQ(client_->Sessions().IdleSeqs(), (std::vector<uint64_t>{4, 3}));
  EXPECT_TRUE(servers[0].Ends());
  EXPECT_TRUE(servers[1].Ends());
  // Far later: the newest two stay, however long they idle.
  testutil::Advance(io_, std::chrono::minutes(5));
  EXPECT_EQ(client_->Sessions().IdleSeqs(), (std::vector<uint64_t>{4, 3}));

  // The next flow takes the newest idle session.
  Flow next = StartFlow(net::TCPDestination(net::Address::Domain("n.example"), 80));
  servers[3].ReadData();  // FIN of stream 1
  ExpectOpen(servers[3], 2, SocksAddr("n.example", 80), false);
  EXPECT_EQ(dialer_->Dials(), 4);
  EXPECT_EQ(client_->Sessions().IdleSeqs(), (std::vector<uint64_t>{3}));
  next.user->Close();
  next.done.get();
}

TEST_F(ClientTest, ZeroPoolSettingsRunWithTheDefaults) {
  clock::ManualTime manual;
  NewTestClient();
  EXPECT_EQ(client_->Sessions().Settings().check_interval, std::chrono::seconds(30));
  EXPECT_EQ(client_->Sessions().Settings().idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(client_->Sessions().Settings().min_idle, 5);
  std::vector<Flow> flows;
  std::vector<FakeServer> servers;
  for (int i = 0; i < 7; ++i) {
    const std::string host = "z" + std::to_string(i) + ".example";
    flows.push_back(StartFlow(net::TCPDestination(net::Address::Domain(host), 80)));
    servers.push_back(Accept());
    ExpectOpen(servers.back(), 1, SocksAddr(host, 80), true);
  }
  for (auto& f : flows) {
    f.user->Close();
    f.done.get();
  }
  io_.RunUntilIdle();
  // First check at 30 s: idle for exactly the timeout, not longer; the second closes two.
  testutil::Advance(io_, std::chrono::seconds(30));
  EXPECT_EQ(client_->Sessions().IdleCount(), 7u);
  testutil::Advance(io_, std::chrono::seconds(30));
  EXPECT_EQ(client_->Sessions().IdleSeqs(), (std::vector<uint64_t>{7, 6, 5, 4, 3}));
}

}  // namespace
}  // namespace quarl::anytls
