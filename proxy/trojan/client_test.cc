#include "proxy/trojan/client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/buf/rw.h"
#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/pipe/pipe.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "proxy/testing/link_dialer.h"

namespace quarl::trojan {
namespace {

using proxytest::FixedPort;
using proxytest::LinkDialer;
using proxytest::ServerEnd;

namespace asio = boost::asio;
using testutil::TextOfHex;

constexpr char kPassword[] = "password";
constexpr char kKey[] = "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01";

class FixedUser final : public i::User {
 public:
  std::string Uid() const override { return {}; }
  std::string Secret() const override { return kPassword; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return nullptr; }
};

net::Destination Target() { return net::TCPDestination(net::Address::IPv4({192, 0, 2, 1}), 443); }
net::Destination Dns() { return net::UDPDestination(net::Address::IPv4({192, 0, 2, 1}), 53); }

// The header's tail after the key for Target() and Dns().
const std::string kTargetHeader = std::string(kKey) + TextOfHex("0d0a 01 01 c0000201 01bb 0d0a");
const std::string kDnsHeader = std::string(kKey) + TextOfHex("0d0a 03 01 c0000201 0035 0d0a");
const std::string kDnsPacketHead = TextOfHex("01 c0000201 0035");

std::string Packet(const std::string& address_port, const std::string& payload) {
  return address_port + char(payload.size() >> 8) + char(payload.size() & 0xFF) + "\r\n" + payload;
}

class TrojanClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewClient(bool vision = false) {
    return std::make_shared<Client>(
        ClientSettings{net::Address::IPv4({198, 51, 100, 7}), std::make_shared<FixedPort>(443),
                       NewMemoryAccount(std::make_shared<FixedUser>()), dialer_, vision});
  }
  std::optional<ServerEnd> WaitDial() { return dialer_->WaitDial(); }
  std::string ReadAtLeast(pipe::Link& link, size_t n) {
    std::string got;
    while (got.size() < n) {
      auto mb = io_.Run(link.ReadMultiBuffer());
      if (!mb) {
        ADD_FAILURE() << "server read: " << mb.error().Message();
        break;
      }
      got += testutil::Text(*mb);
      mb->Release();
    }
    return got;
  }
  std::string ReadToEnd(buf::Reader& r) {
    std::string got;
    for (;;) {
      auto mb = io_.Run(r.ReadMultiBuffer());
      if (!mb) break;
      got += testutil::Text(*mb);
      mb->Release();
    }
    return got;
  }

  std::shared_ptr<LinkDialer> dialer_ =
      std::make_shared<LinkDialer>(LinkDialer::Options{.bytes_only = true});
  testutil::IoThread io_;
};

TEST_F(TrojanClientTest, StreamFlowSendsHeaderAndFirstDataInOneWrite) {
  auto client = NewClient();
  auto [user_end, client_end] = pipe::NewLinks(1 << 22, false);
  ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"GET / HTTP/1.0\r\n\r\n"}))));
  auto done = testutil::Start(io_.NewStrand(),
                              client->HandleFlow(context::Background(), Target(), client_end));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->dst, net::TCPDestination(net::Address::IPv4({198, 51, 100, 7}), 443));
  const std::string want = kTargetHeader + "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(ReadAtLeast(*server->link, want.size()), want);
  EXPECT_EQ(server->writes->load(), 1) << "header and first data in one write";

  // The user's half close reaches the server; the server's answer and end reach the user.
  ASSERT_FALSE(io_.Run(user_end->CloseWrite()));
  auto end = io_.Run(server->link->ReadMultiBuffer());
  ASSERT_FALSE(end);
  const std::string reply(20000, 'z');
  ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(testutil::FromText(reply))));
  ASSERT_FALSE(io_.Run(server->link->CloseWrite()));
  EXPECT_EQ(ReadToEnd(*user_end), reply);
  Error err = done.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(server->closed->load());
}

TEST_F(TrojanClientTest, FailedFirstReadEndsTheFlowAndClosesTheConnection) {
  auto client = NewClient();
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  user_end->Close();
  Error err = io_.Run(client->HandleFlow(context::Background(), Target(), client_end));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("copy once timeout: ", 0), 0u) << err.Message();
  auto server = WaitDial();
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->closed->load());
  EXPECT_EQ(server->writes->load(), 0);
}

TEST_F(TrojanClientTest, ErrorsNameTheirCause) {
  auto client = NewClient();
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  for (net::Destination bad : {net::Destination{}, net::Destination{Target().address, Target().port,
                                                                    net::Network::Unknown}}) {
    Error e = io_.Run(client->HandleFlow(context::Background(), bad, client_end));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "target not specified");
    auto r = io_.Run(client->ProxyDial(context::Background(), bad, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "target not specified");
  }
  EXPECT_FALSE(dialer_->Next()) << "nothing was dialled";

  dialer_->fail = true;
  Error e = io_.Run(client->HandleFlow(context::Background(), Target(), client_end));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "failed to find an available destination, connection refused");
  auto [packet_user, packet_session] = udp::NewLink(4);
  e = io_.Run(client->HandlePacketConn(context::Background(), Dns(), packet_session));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "failed to find an available destination, connection refused");
  auto listened = io_.Run(client->ListenPacket(context::Background(), Dns()));
  ASSERT_FALSE(listened);
}

TEST_F(TrojanClientTest, StreamFlowToUdpTargetCarriesPackets) {
  auto client = NewClient();
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"query"}))));
  auto done = testutil::Start(io_.NewStrand(),
                              client->HandleFlow(context::Background(), Dns(), client_end));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  const std::string want = kDnsHeader + Packet(kDnsPacketHead, "query");
  EXPECT_EQ(ReadAtLeast(*server->link, want.size()), want);
  EXPECT_EQ(server->writes->load(), 1);

  // Two answers on the stream, the second cut across writes: the user reads both payloads.
  const std::string answers = Packet(kDnsPacketHead, "answer-1") + Packet(kDnsPacketHead, "a2");
  ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(testutil::FromText(answers.substr(0, 20)))));
  ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(testutil::FromText(answers.substr(20)))));
  EXPECT_EQ(ReadAtLeast(*user_end, 10), "answer-1a2");
  server->link->Close();
  user_end->Close();
  done.get();
}

TEST_F(TrojanClientTest, PacketSessionAddressesEachDatagram) {
  auto client = NewClient();
  auto [user_end, session_end] = udp::NewLink(16);
  auto done = testutil::Start(io_.NewStrand(),
                              client->HandlePacketConn(context::Background(), Dns(), session_end));
  udp::Packet out;
  out.payload = testutil::BufferOf("question");
  out.target = net::UDPDestination(net::Address::Domain("dns.example"), 5353);
  ASSERT_FALSE(io_.Run(user_end->WritePacket(std::move(out))));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  const std::string want =
      kDnsHeader + Packet(TextOfHex("03 0b") + "dns.example" + TextOfHex("14e9"), "question");
  EXPECT_EQ(ReadAtLeast(*server->link, want.size()), want);
  EXPECT_EQ(server->writes->load(), 2) << "the header in a write of its own, then the packet";

  const std::string from = TextOfHex("01 09090909 0035");
  ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(testutil::FromText(Packet(from, "answer")))));
  auto in = io_.Run(user_end->ReadPacket());
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(testutil::Text(in->payload), "answer");
  EXPECT_EQ(in->source, net::UDPDestination(net::Address::IPv4({9, 9, 9, 9}), 53));
  in->payload.Release();
  user_end->Close();
  EXPECT_TRUE(done.get());  // a session always ends with the reason it ended
  EXPECT_TRUE(server->closed->load());
}

TEST_F(TrojanClientTest, ProxyDialSendsTheHeaderBeforeReturning) {
  auto client = NewClient();
  struct Case {
    std::string name;
    std::string initial;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"with data", "EHLO"}}) {
    SCOPED_TRACE(c.name);
    buf::MultiBuffer initial;
    if (!c.initial.empty()) initial = testutil::MbOf({c.initial});
    auto conn = io_.Run(client->ProxyDial(context::Background(), Target(), std::move(initial)));
    ASSERT_TRUE(conn) << conn.error().Message();
    auto server = WaitDial();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->writes->load(), 1);
    const std::string want = kTargetHeader + c.initial;
    EXPECT_EQ(ReadAtLeast(*server->link, want.size()), want);
    ASSERT_FALSE(io_.Run((*conn)->WriteMultiBuffer(testutil::MbOf({"more"}))));
    EXPECT_EQ(ReadAtLeast(*server->link, 4), "more");
    ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(testutil::MbOf({"220"}))));
    auto mb = io_.Run((*conn)->ReadMultiBuffer());
    ASSERT_TRUE(mb);
    EXPECT_EQ(testutil::Text(*mb), "220");
    mb->Release();
    ASSERT_FALSE(io_.Run((*conn)->CloseWrite()));
    EXPECT_FALSE(io_.Run(server->link->ReadMultiBuffer())) << "the half close went through";
    EXPECT_FALSE((*conn)->Close());
    EXPECT_TRUE(server->closed->load());
  }
}

TEST_F(TrojanClientTest, ListenPacketSendsTheHeaderWithTheFirstPacket) {
  auto client = NewClient();
  auto conn = io_.Run(client->ListenPacket(context::Background(), Dns()));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto server = WaitDial();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->writes->load(), 0);
  udp::Packet out;
  out.payload = testutil::BufferOf("q");
  out.target = Dns();
  ASSERT_FALSE(io_.Run((*conn)->WritePacket(std::move(out))));
  const std::string want = kDnsHeader + Packet(kDnsPacketHead, "q");
  EXPECT_EQ(ReadAtLeast(*server->link, want.size()), want);
  ASSERT_FALSE(
      io_.Run(server->link->WriteMultiBuffer(testutil::FromText(Packet(kDnsPacketHead, "")))));
  auto in = io_.Run((*conn)->ReadPacket());
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_TRUE(in->payload.IsEmpty());
  EXPECT_EQ(in->source, Dns());
  in->payload.Release();
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE(server->closed->load());
}

std::string VisionFrame(uint8_t flags, const std::string& content, size_t padding) {
  return std::string(1, char(flags)) + char(content.size() >> 8) + char(content.size() & 0xFF) +
         char(padding >> 8) + char(padding & 0xFF) + content + std::string(padding, '\0');
}

// A user that sends nothing at first, as the client of a server that speaks first (SMTP, FTP):
// after the 10 ms wait the header leaves alone, so that the server can open the target, and the
// target's banner reaches the user before the user has sent a byte. The wait ends in either of two
// ways: a stream with a time-out read fails it, one with read deadlines only comes back empty.
TEST_F(TrojanClientTest, HeaderLeavesAloneAfterTenMillisecondsOfSilence) {
  struct Case {
    const char* name;
    bool deadline_only;
    bool vision;
  } cases[] = {
      {"time-out read", false, false},
      {"read deadline", true, false},
      {"time-out read, Vision", false, true},
      {"read deadline, Vision", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualTime manual;
    auto client = NewClient(c.vision);
    auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
    i::StreamPtr inbound = client_end;
    if (c.deadline_only) inbound = std::make_shared<buf::RWD>(client_end, client_end, client_end);
    auto done = testutil::Start(io_.NewStrand(),
                                client->HandleFlow(context::Background(), Target(), inbound));
    auto server = WaitDial();
    ASSERT_TRUE(server);
    testutil::Advance(io_, std::chrono::milliseconds(9));
    io_.Drain();
    EXPECT_EQ(server->writes->load(), 0);
    testutil::Advance(io_, std::chrono::milliseconds(1));
    if (!testutil::Eventually([&] { return server->writes->load() > 0; })) {
      ADD_FAILURE() << "nothing reached the server after the wait";
      server->link->Close();
      user_end->Close();
      done.get();
      continue;
    }
    const std::string header =
        c.vision ? std::string(kKey) + TextOfHex("0d0a 01 01 c0000201 01bb 0000") : kTargetHeader;
    EXPECT_EQ(ReadAtLeast(*server->link, header.size()).substr(0, header.size()), header);
    EXPECT_EQ(server->writes->load(), 1);

    const std::string banner = "220 mail.example ESMTP\r\n";
    const std::string answer = c.vision ? VisionFrame(0x80, banner, 7) : banner;
    ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(testutil::FromText(answer))));
    EXPECT_EQ(ReadAtLeast(*user_end, banner.size()), banner);
    if (!c.vision) {
      ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"later"}))));
      EXPECT_EQ(ReadAtLeast(*server->link, 5), "later");
      EXPECT_EQ(server->writes->load(), 2);
    }
    server->link->Close();
    user_end->Close();
    done.get();
  }
}

TEST_F(TrojanClientTest, VisionFramesTheStreamBehindAHeaderEndingInZeros) {
  auto client = NewClient(true);
  auto [user_end, client_end] = pipe::NewLinks(1 << 22, false);
  ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"GET / HTTP/1.0\r\n\r\n"}))));
  auto done = testutil::Start(io_.NewStrand(),
                              client->HandleFlow(context::Background(), Target(), client_end));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  const std::string header = std::string(kKey) + TextOfHex("0d0a 01 01 c0000201 01bb 0000");
  std::string got = ReadAtLeast(*server->link, header.size() + 5);
  ASSERT_EQ(got.substr(0, header.size()), header);
  const auto* f = reinterpret_cast<const uint8_t*>(got.data()) + header.size();
  const size_t content = size_t(f[1]) << 8 | f[2];
  const size_t padding = size_t(f[3]) << 8 | f[4];
  EXPECT_EQ(f[0], 0x80) << "plain HTTP: the first frame is the last";
  EXPECT_EQ(content, 18u);
  const size_t frame_end = header.size() + 5 + content + padding;
  if (got.size() < frame_end) got += ReadAtLeast(*server->link, frame_end - got.size());
  EXPECT_EQ(got.substr(header.size() + 5, content), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(server->writes->load(), 1) << "header and first frame in one write";

  // The server answers in frames, a last one without direct copy, then unframed.
  const std::string reply =
      VisionFrame(0x00, "HTTP/1.0 200 OK\r\n", 20) + VisionFrame(0x80, "\r\nbody", 3) + "-rest";
  ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(testutil::FromText(reply))));
  ASSERT_FALSE(io_.Run(server->link->CloseWrite()));
  EXPECT_EQ(ReadToEnd(*user_end), "HTTP/1.0 200 OK\r\n\r\nbody-rest");
  // After its last frame the client writes unframed.
  ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"tail"}))));
  EXPECT_EQ(ReadAtLeast(*server->link, 4), "tail");
  ASSERT_FALSE(io_.Run(user_end->CloseWrite()));
  EXPECT_FALSE(done.get());
}

TEST_F(TrojanClientTest, VisionPacketSessionSendsTheHeaderInAnEmptyFrame) {
  auto client = NewClient(true);
  auto [user_end, session_end] = udp::NewLink(16);
  auto done = testutil::Start(io_.NewStrand(),
                              client->HandlePacketConn(context::Background(), Dns(), session_end));
  udp::Packet out;
  out.payload = testutil::BufferOf("q");
  out.target = Dns();
  ASSERT_FALSE(io_.Run(user_end->WritePacket(std::move(out))));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  const std::string header = std::string(kKey) + TextOfHex("0d0a 03 01 c0000201 0035 0000");
  std::string got = ReadAtLeast(*server->link, header.size() + 5);
  ASSERT_EQ(got.substr(0, header.size()), header);
  auto frame_at = [&got](size_t at) {
    const auto* f = reinterpret_cast<const uint8_t*>(got.data()) + at;
    return std::array<size_t, 3>{f[0], size_t(f[1]) << 8 | f[2], size_t(f[3]) << 8 | f[4]};
  };
  const auto first = frame_at(header.size());
  EXPECT_EQ(first[0], 0u);
  EXPECT_EQ(first[1], 0u) << "the header alone: a frame without content";
  const size_t second_at = header.size() + 5 + first[2];
  auto read_to = [&](size_t n) {
    if (got.size() < n) got += ReadAtLeast(*server->link, n - got.size());
  };
  read_to(second_at + 5);
  const auto second = frame_at(second_at);
  EXPECT_EQ(second[0], 0x80u) << "a DNS packet is no ClientHello: the last frame";
  const std::string packet = Packet(kDnsPacketHead, "q");
  EXPECT_EQ(second[1], packet.size());
  read_to(second_at + 5 + second[1] + second[2]);
  EXPECT_EQ(got.substr(second_at + 5, second[1]), packet);
  user_end->Close();
  done.get();
}

TEST_F(TrojanClientTest, ProxyDialNeverUsesVision) {
  auto client = NewClient(true);
  auto conn = io_.Run(client->ProxyDial(context::Background(), Target(), testutil::MbOf({"x"})));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto server = WaitDial();
  ASSERT_TRUE(server);
  EXPECT_EQ(ReadAtLeast(*server->link, kTargetHeader.size() + 1), kTargetHeader + "x");
  (*conn)->Close();
}

}  // namespace
}  // namespace quarl::trojan
