#include "proxy/uot/uot.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "proxy/relay.h"

namespace quarl::uot {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const buf::MultiBuffer& mb) {
  Bytes out(size_t(mb.Len()));
  mb.Copy(std::as_writable_bytes(std::span(out)));
  return out;
}

buf::MultiBuffer MbOfBytes(const Bytes& b) {
  return buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(b)));
}

const net::Destination kTarget = net::UDPDestination(net::Address::IPv4({1, 2, 3, 4}), 53);

// A buffer stream that keeps what is written to it, each buffer one datagram.
class CaptureStream final : public buf::ReaderWriter {
 public:
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return Err(errors::Eof());
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (const buf::Buffer& b : mb) datagrams.push_back(testutil::Text(b));
    mb.Release();
    co_return Error();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  std::vector<std::string> datagrams;
};

class CaptureSession final : public udp::PacketReaderWriter {
 public:
  asio::awaitable<Result<udp::Packet>> ReadPacket() override { co_return Err(errors::Eof()); }
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    packets.emplace_back(p.source, testutil::Text(p.payload));
    p.payload.Release();
    co_return Error();
  }
  std::vector<std::pair<net::Destination, std::string>> packets;
};

class UotTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(buf::LiveCount(), live_); }
  int64_t live_ = buf::LiveCount();
};

TEST_F(UotTest, RequestHeaders) {
  struct Case {
    bool connect;
    net::Destination target;
    Bytes want;
  };
  for (const Case& c : std::vector<Case>{
           {false, kTarget, {0, 0, 1, 2, 3, 4, 0, 0x35}},
           {true, kTarget, {1, 0, 1, 2, 3, 4, 0, 0x35}},
           {false,
            net::UDPDestination(net::Address::Domain("a.io"), 443),
            {0, 2, 4, 'a', '.', 'i', 'o', 1, 0xBB}},
           {true,
            net::UDPDestination(
                net::Address::IPv6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1),
            {1, 1, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
       }) {
    auto h = RequestHeader(c.connect, c.target);
    ASSERT_TRUE(h);
    EXPECT_EQ(ToBytes(buf::MultiBuffer(std::move(*h))), c.want) << c.target.String();
  }
}

TEST_F(UotTest, ConnectReplySplitAnywhereIsDeliveredIntact) {
  // Three datagrams, one of them empty, which delivers nothing.
  const Bytes wire = {0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 'd', 'e'};
  const std::vector<std::string> want = {"abc", "de"};
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    auto capture = std::make_shared<CaptureStream>();
    UotReaderWriter rw(capture, kTarget);
    Bytes first(wire.begin(), wire.begin() + long(cut));
    Bytes rest(wire.begin() + long(cut), wire.end());
    ASSERT_FALSE(testutil::RunCo(rw.WriteMultiBuffer(MbOfBytes(first))));
    ASSERT_FALSE(testutil::RunCo(rw.WriteMultiBuffer(MbOfBytes(rest))));
    EXPECT_EQ(capture->datagrams, want) << "cut at " << cut;
  }
  // And one byte at a time.
  auto capture = std::make_shared<CaptureStream>();
  UotReaderWriter rw(capture, kTarget);
  for (uint8_t b : wire) ASSERT_FALSE(testutil::RunCo(rw.WriteMultiBuffer(MbOfBytes({b}))));
  EXPECT_EQ(capture->datagrams, want);
}

TEST_F(UotTest, PacketReplySplitAnywhereIsDeliveredIntact) {
  // From an IPv4, a domain and an IPv6 source, an empty datagram, and a stray type byte.
  const Bytes wire = {0,  9, 9,   9,   9,   0, 53, 0, 2, 'h', 'i',  // 9.9.9.9:53 "hi"
                      2,  3, 'x', '.', 'y', 1, 0,  0, 1, '!',       // x.y:256 "!"
                      0,  1, 1,   1,   1,   0, 7,  0, 0,            // empty
                      77,                                           // not a type
                      1,  0, 0,   0,   0,   0, 0,  0, 0, 0,   0,   0,
                      0,  0, 0,   0,   1,   0, 80, 0, 3, 'v', '6', '!'};  // [::1]:80 "v6!"
  using P = std::pair<net::Destination, std::string>;
  const std::vector<P> want = {
      {net::UDPDestination(net::Address::IPv4({9, 9, 9, 9}), 53), "hi"},
      {net::UDPDestination(net::Address::Domain("x.y"), 256), "!"},
      {net::UDPDestination(net::Address::LocalHostIPv6(), 80), "v6!"},
  };
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    auto capture = std::make_shared<CaptureSession>();
    UotPacketReaderWriter rw(capture, kTarget);
    Bytes first(wire.begin(), wire.begin() + long(cut));
    Bytes rest(wire.begin() + long(cut), wire.end());
    ASSERT_FALSE(testutil::RunCo(rw.WriteMultiBuffer(MbOfBytes(first))));
    ASSERT_FALSE(testutil::RunCo(rw.WriteMultiBuffer(MbOfBytes(rest))));
    EXPECT_EQ(capture->packets, want) << "cut at " << cut;
  }
  auto capture = std::make_shared<CaptureSession>();
  UotPacketReaderWriter rw(capture, kTarget);
  for (uint8_t b : wire) ASSERT_FALSE(testutil::RunCo(rw.WriteMultiBuffer(MbOfBytes({b}))));
  EXPECT_EQ(capture->packets, want);
}

TEST_F(UotTest, LargeReplyIsDeliveredInALargerBuffer) {
  auto capture = std::make_shared<CaptureStream>();
  UotReaderWriter rw(capture, kTarget);
  Bytes wire = {0x27, 0x10};  // 10000 bytes
  wire.resize(2 + 10000, 'L');
  ASSERT_FALSE(testutil::RunCo(rw.WriteMultiBuffer(MbOfBytes(wire))));
  ASSERT_EQ(capture->datagrams.size(), 1u);
  EXPECT_EQ(capture->datagrams[0], std::string(10000, 'L'));
}

TEST_F(UotTest, PacketModeFramesEachPacketWithItsTarget) {
  auto [user_end, session_end] = udp::NewLink(8);
  UotPacketReaderWriter rw(session_end, kTarget);
  struct Case {
    net::Destination target;
    std::string payload;
    Bytes want;  // the frame in front of the payload
  };
  const std::vector<Case> cases = {
      {net::UDPDestination(net::Address::Domain("dns.example"), 53),
       "q1",
       {2, 11, 'd', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 53, 0, 2}},
      {kTarget, "q2", {0, 1, 2, 3, 4, 0, 53, 0, 2}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    udp::Packet p;
    p.payload = testutil::BufferOf(cases[i].payload);
    p.target = cases[i].target;
    ASSERT_FALSE(testutil::RunCo(user_end->WritePacket(std::move(p))));
    auto mb = testutil::RunCo(rw.ReadMultiBuffer());
    ASSERT_TRUE(mb);
    Bytes want;
    if (i == 0) want = Bytes{0, 0, 1, 2, 3, 4, 0, 0x35};  // header once
    want.reserve(want.size() + cases[i].want.size() + cases[i].payload.size());
    want.insert(want.end(), cases[i].want.begin(), cases[i].want.end());
    want.insert(want.end(), cases[i].payload.begin(), cases[i].payload.end());
    EXPECT_EQ(ToBytes(*mb), want) << i;
  }
  // A domain too long for its length byte: the packet is refused and its payload released.
  udp::Packet p;
  p.payload = testutil::BufferOf("x");
  p.target = net::UDPDestination(net::Address::Domain(std::string(256, 'd')), 1);
  ASSERT_FALSE(testutil::RunCo(user_end->WritePacket(std::move(p))));
  auto mb = testutil::RunCo(rw.ReadMultiBuffer());
  ASSERT_FALSE(mb);
  EXPECT_EQ(mb.error().Message().rfind("super long domain is not supported: ddd", 0), 0u);
}

TEST_F(UotTest, ServeRefusesBadHeaders) {
  struct Case {
    std::string name;
    Bytes wire;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", {}, "failed to read isConnect flag: EOF"},
           {"no destination", {1}, "failed to read destination: EOF"},
           {"cut address", {1, 0, 1, 2}, "failed to read destination: unexpected EOF"},
           {"bad type",
            {0, 7, 1, 2, 3, 4, 0, 53},
            "failed to read destination: unknown address type: 111"},
           {"bad domain",
            {0, 2, 3, 'a', ' ', 'b', 0, 53},
            "failed to read destination: invalid domain name: a b"},
       }) {
    auto [client, server] = pipe::NewLinks(1 << 16, false);
    if (!c.wire.empty()) {
      ASSERT_FALSE(testutil::RunCo(client->WriteMultiBuffer(MbOfBytes(c.wire))));
    }
    ASSERT_FALSE(testutil::RunCo(client->CloseWrite()));
    Error e = testutil::RunCo(Serve(context::Background(), server, nullptr));
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Message(), c.want) << c.name;
  }
}

// Sends what the session gives to a real UDP socket and hands the replies back.
class UdpForwarder final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination dst, i::StreamPtr rw) override {
    flows.push_back(dst);
    asio::ip::udp::socket s(co_await asio::this_coro::executor, asio::ip::udp::v4());
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), dst.port.Value());
    std::vector<char> b(65536);
    for (;;) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) co_return errors::Is(mb.error(), errors::Eof()) ? Error() : mb.error();
      for (const buf::Buffer& d : *mb) {
        co_await s.async_send_to(asio::buffer(d.Bytes().data(), d.Bytes().size()), to,
                                 asio::use_awaitable);
        asio::ip::udp::endpoint from;
        size_t n = co_await s.async_receive_from(asio::buffer(b), from, asio::use_awaitable);
        buf::MultiBuffer reply =
            buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(b.data(), n)));
        if (Error e = co_await rw->WriteMultiBuffer(std::move(reply))) co_return e;
      }
    }
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination dst,
                                          i::PacketStreamPtr rw) override {
    flows.push_back(dst);
    asio::ip::udp::socket s(co_await asio::this_coro::executor, asio::ip::udp::v4());
    std::vector<char> b(65536);
    for (;;) {
      auto p = co_await rw->ReadPacket();
      if (!p) co_return errors::Is(p.error(), errors::Eof()) ? Error() : p.error();
      const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), p->target.port.Value());
      co_await s.async_send_to(asio::buffer(p->payload.Bytes().data(), p->payload.Len()), to,
                               asio::use_awaitable);
      p->payload.Release();
      asio::ip::udp::endpoint from;
      size_t n = co_await s.async_receive_from(asio::buffer(b), from, asio::use_awaitable);
      udp::Packet reply;
      reply.payload = buf::Buffer::New();
      reply.payload.Write(std::as_bytes(std::span(b.data(), n)));
      reply.source = net::UDPDestination(net::Address::LocalHostIP(), from.port());
      if (Error e = co_await rw->WritePacket(std::move(reply))) co_return e;
    }
  }
  std::vector<net::Destination> flows;
};

// Echoes every datagram to its sender until it is destroyed.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char b[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fd_, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) sendto(fd_, b, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UotEndToEnd : public UotTest {
 protected:
  // The client stream relayed to Serve over a link, as a proxy would carry it.
  std::future<Error> Carry(i::StreamPtr client_stream) {
    auto [to_server, server_side] = pipe::NewLinks(1 << 20, false);
    to_server_ = to_server;
    auto handler = forwarder_;
    served_ = testutil::Start(io_.NewStrand(),
                              Serve(context::Background(), server_side, std::move(handler)));
    return testutil::Start(io_.NewStrand(), RelayTo(client_stream, to_server));
  }
  // The streams are parameters, so the coroutine frame owns them.
  static asio::awaitable<Error> RelayTo(i::StreamPtr client, std::shared_ptr<pipe::Link> link) {
    co_return co_await proxy::Relay(context::Background(), *client, *client, *link, *link);
  }

  UdpEcho echo_;
  std::shared_ptr<UdpForwarder> forwarder_ = std::make_shared<UdpForwarder>();
  std::shared_ptr<pipe::Link> to_server_;
  std::future<Error> served_;
  testutil::IoThread io_{2};
};

TEST_F(UotEndToEnd, ConnectModeCarriesDatagrams) {
  const net::Destination target = net::UDPDestination(net::Address::LocalHostIP(), echo_.Port());
  auto [user_end, flow_end] = pipe::NewLinks(1 << 20, false);
  Framing framing;
  auto relay = Carry(framing.WrapFlow(flow_end, target));
  for (int i = 0; i < 4; ++i) {
    const std::string text = "connect " + std::to_string(i) + std::string(size_t(i) * 700, '.');
    ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({text}))));
    std::string got;
    while (got.size() < text.size()) {
      auto mb = io_.Run(user_end->ReadMultiBuffer());
      ASSERT_TRUE(mb) << mb.error().Message();
      got += testutil::Text(*mb);
    }
    EXPECT_EQ(got, text);
  }
  ASSERT_FALSE(io_.Run(user_end->CloseWrite()));
  EXPECT_FALSE(served_.get());
  to_server_->Close();
  user_end->Close();
  relay.get();
  ASSERT_EQ(forwarder_->flows.size(), 1u);
  EXPECT_EQ(forwarder_->flows[0], target);
}

TEST_F(UotEndToEnd, PacketModeCarriesDatagramsWithTheirAddresses) {
  const net::Destination target = net::UDPDestination(net::Address::LocalHostIP(), echo_.Port());
  auto [user_end, session_end] = udp::NewLink(16);
  Framing framing;
  auto relay = Carry(framing.WrapPacketConn(session_end, target));
  for (int i = 0; i < 4; ++i) {
    udp::Packet p;
    p.payload = testutil::BufferOf("packet " + std::to_string(i));
    p.target = target;
    ASSERT_FALSE(io_.Run(user_end->WritePacket(std::move(p))));
    auto back = io_.Run(user_end->ReadPacket());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(testutil::Text(back->payload), "packet " + std::to_string(i));
    EXPECT_EQ(back->source, target);
  }
  user_end->Close();
  to_server_->Close();
  served_.get();
  relay.get();
  ASSERT_EQ(forwarder_->flows.size(), 1u);
  EXPECT_EQ(forwarder_->flows[0], target);
}

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// unbound on loopback answering one name from local data, started and ended by the test.
class Unbound {
 public:
  Unbound() {
    char tmpl[] = "/tmp/uot-unbound-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = testutil::FreePort();
    const std::string conf = dir_ + "/unbound.conf";
    FILE* f = fopen(conf.c_str(), "w");
    fprintf(f,
            "server:\n  interface: 127.0.0.1\n  port: %u\n  do-daemonize: no\n  username: \"\"\n"
            "  chroot: \"\"\n  directory: \"%s\"\n  pidfile: \"\"\n  use-syslog: no\n"
            "  do-ip6: no\n  local-zone: \"kivo.test.\" static\n"
            "  local-data: \"a.kivo.test. IN A 10.1.2.3\"\n",
            unsigned(port_), dir_.c_str());
    fclose(f);
    pid_ = fork();
    if (pid_ == 0) {
      int log = open((dir_ + "/unbound.log").c_str(), O_WRONLY | O_CREAT, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execlp("unbound", "unbound", "-d", "-c", conf.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Unbound() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }
  uint16_t Port() const { return port_; }
  std::string Log() const {
    std::string out;
    FILE* f = fopen((dir_ + "/unbound.log").c_str(), "r");
    if (!f) return out;
    char b[256];
    while (fgets(b, sizeof(b), f)) out += b;
    fclose(f);
    return out;
  }
  // Whether it answers (polled; unbound takes a moment to bind).
  bool Answers() {
    return testutil::Eventually([&] { return !Query().empty(); });
  }
  std::string Query() const { return Kdig(port_, 2); }
  // One query, no retry (a second copy would be one query too many for the relay below), waiting
  // `timeout_s` for the answer: through the relay that is long, since under emulation or beside
  // other load the emulated relay takes its time; the polled probe of unbound itself keeps it
  // short.
  static std::string Kdig(uint16_t port, int timeout_s) {
    const std::string cmd = "kdig @127.0.0.1 -p " + std::to_string(port) +
                            " a.kivo.test A +short +notcp +timeout=" + std::to_string(timeout_s) +
                            " +retry=0 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char b[256];
    while (fgets(b, sizeof(b), p)) out += b;
    pclose(p);
    return out;
  }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A UDP port that kdig queries: each query goes into the session stream towards `target`, and the
// answer back to kdig. Connect mode carries the payload alone, packet mode a packet.
asio::awaitable<void> ServeQueries(std::shared_ptr<asio::ip::udp::socket> s,
                                   std::shared_ptr<pipe::Link> flow,
                                   std::shared_ptr<udp::PacketLink> session,
                                   net::Destination target, int queries) {
  std::vector<char> b(65536);
  for (int i = 0; i < queries; ++i) {
    asio::ip::udp::endpoint from;
    auto [ec, n] =
        co_await s->async_receive_from(asio::buffer(b), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string answer;
    if (flow) {
      buf::MultiBuffer q =
          buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(b.data(), n)));
      if (co_await flow->WriteMultiBuffer(std::move(q))) co_return;
      auto mb = co_await flow->ReadMultiBuffer();
      if (!mb) co_return;
      answer = testutil::Text(*mb);
    } else {
      udp::Packet p;
      p.payload = buf::Buffer::New();
      p.payload.Write(std::as_bytes(std::span(b.data(), n)));
      p.target = target;
      if (co_await session->WritePacket(std::move(p))) co_return;
      auto r = co_await session->ReadPacket();
      if (!r) co_return;
      answer = testutil::Text(r->payload);
    }
    co_await s->async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
  }
}

TEST_F(UotEndToEnd, KdigThroughBothModesReachesUnbound) {
  if (!HaveProgram("kdig") || !HaveProgram("unbound")) {
    GTEST_SKIP() << "kdig (knot-dnsutils) or unbound is not installed";
  }
  Unbound unbound;
  ASSERT_TRUE(unbound.Answers()) << "unbound did not answer directly: " << unbound.Log();
  const net::Destination target = net::UDPDestination(net::Address::LocalHostIP(), unbound.Port());
  for (bool connect : {true, false}) {
    SCOPED_TRACE(connect ? "connect mode" : "packet mode");
    Framing framing;
    std::shared_ptr<pipe::Link> user_flow;
    std::shared_ptr<udp::PacketLink> user_session;
    std::future<Error> relay;
    if (connect) {
      auto [user_end, flow_end] = pipe::NewLinks(1 << 20, false);
      user_flow = user_end;
      relay = Carry(framing.WrapFlow(flow_end, target));
    } else {
      auto [user_end, session_end] = udp::NewLink(16);
      user_session = user_end;
      relay = Carry(framing.WrapPacketConn(session_end, target));
    }
    auto socket = std::make_shared<asio::ip::udp::socket>(
        io_.Context(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = socket->local_endpoint().port();
    auto served =
        testutil::Start(io_.NewStrand(), ServeQueries(socket, user_flow, user_session, target, 2));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Unbound::Kdig(port, 30), "10.1.2.3\n") << i;
    served.get();
    if (user_flow) {
      user_flow->Close();
    } else {
      user_session->Close();
    }
    to_server_->Close();
    served_.get();
    relay.get();
  }
  EXPECT_EQ(forwarder_->flows.size(), 2u);
}

TEST(SingBridge, AddressConversions) {
  struct Case {
    std::string name;
    singbridge::Socksaddr in;
    net::Address want;
  };
  const auto v6 =
      net::Address::IPv6({0x20, 0x01, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, "eth0");
  for (const Case& c : std::vector<Case>{
           {"domain", {{}, "example.com", 443}, net::Address::Domain("example.com")},
           {"domain wins over ip",
            {net::Address::IPv4({1, 1, 1, 1}), "a.b", 1},
            net::Address::Domain("a.b")},
           {"digits and dots are no name",
            {net::Address::IPv4({1, 1, 1, 1}), "1.2.3.4", 1},
            net::Address::IPv4({1, 1, 1, 1})},
           {"bad name falls back",
            {net::Address::IPv4({2, 2, 2, 2}), "a b", 1},
            net::Address::IPv4({2, 2, 2, 2})},
           {"ipv6 without its zone",
            {v6, "", 1},
            net::Address::IPv6({0x20, 0x01, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})},
           {"nothing", {{}, "", 7}, net::Address()},
       }) {
    net::Destination d = singbridge::ToDestination(c.in, net::Network::UDP);
    EXPECT_EQ(d.address, c.want) << c.name;
    EXPECT_EQ(d.port.Value(), c.in.port) << c.name;
    EXPECT_EQ(d.network, net::Network::UDP) << c.name;
  }
  auto back = singbridge::ToSocksaddr(net::UDPDestination(net::Address::Domain("x.org"), 53));
  EXPECT_EQ(back.fqdn, "x.org");
  EXPECT_EQ(back.port, 53);
  back = singbridge::ToSocksaddr(net::UDPDestination(net::Address::IPv4({3, 3, 3, 3}), 5));
  EXPECT_EQ(back.addr, net::Address::IPv4({3, 3, 3, 3}));
  EXPECT_TRUE(back.fqdn.empty());
}

// Short labels, `n` characters in all.
std::string LongName(size_t n) {
  std::string s;
  while (s.size() < n) s += "abc.";
  s.resize(n);
  if (s.back() == '.') s.back() = 'z';
  return s;
}

TEST(SingBridge, HostNames) {
  struct Case {
    std::string name;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"example.com", true},
                                         {"_srv.example", true},
                                         {"a-b.c", true},
                                         {std::string(63, 'a') + ".b", true},
                                         {std::string(64, 'a') + ".b", false},
                                         {LongName(253), true},
                                         {LongName(254), false},
                                         {"1.2.3.4", false},
                                         {"", false},
                                         {"a..b", false},
                                         {"a b", false}}) {
    EXPECT_EQ(singbridge::IsDomainName(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarl::uot
