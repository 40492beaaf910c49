// The system-stack TUN inbound against a real kernel. A client namespace holds the TUN with the
// manager's addresses and routes, the inbound, and a direct handler that dials out through the
// uplink (bound to it, as the core's direct outbound pins its sockets to the default interface);
// a peer namespace holds nginx and a UDP echo. curl in the client namespace downloads through the
// TUN byte for byte.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/inbound/system/system.h"
#include "app/tunmanage/tunmanage.h"
#include "common/buf/socket_conn.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer_lab.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "common/udp/packet.h"
#include "proxy/relay.h"
#include "tun/device.h"

namespace quarl::system {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs one io_context on threads that the namespace starts. On Linux a socket belongs to the
// network namespace of the thread that creates it, so coroutines spawned on Executor() open their
// sockets inside that namespace.
class NsIo {
 public:
  // The work guard exists before the first thread does. Without it, run() would find nothing to do
  // and return at once, and the threads would end before the test spawns anything.
  explicit NsIo(const testutil::Netns& ns, unsigned threads = 2) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) {
      auto t = ns.StartThread([this] { io_.run(); });
      if (t) threads_.push_back(std::move(*t));
    }
  }
  ~NsIo() { Stop(); }
  // Can be called twice: TearDown calls it, then the destructor does. Clearing threads_ is what
  // allows this, since joining a thread a second time throws. Handlers still pending after stop()
  // are not run; they are destroyed with io_.
  void Stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  task::Executor Executor() { return io_.get_executor(); }

 private:
  // Declared first because work_ is built from its executor, and so destroyed last, after the
  // guard that refers to it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Converts by family: four bytes are taken for IPv4, and for anything else the whole address is
// copied into Asio's 16-byte array.
asio::ip::address Asio(const net::Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4()) return asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]});
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return asio::ip::address_v6(b);
}

// Dials every flow and datagram session straight out of the uplink device.
class DirectHandler final : public i::Handler {
 public:
  explicit DirectHandler(std::string dev) : dev_(std::move(dev)) {}

  // Guards both lists below, which the io threads append to while the test thread reads them.
  std::mutex mu;
  std::vector<net::Destination> flows, packet_sessions;

  // The destination is recorded before the dial, so a flow whose connect fails still shows up in
  // flows.
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) override {
    {
      // The inner scope releases the lock before the first co_await. The coroutine may resume on
      // another of the io threads, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu);
      flows.push_back(dst);
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    const tcp::endpoint ep(Asio(dst.address), dst.port.Value());
    s.open(ep.protocol());
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, dev_.c_str(), dev_.size());
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::New(ec.message());
    buf::TcpConn out(std::move(s));
    // Each connection is passed twice because it serves as both reader and writer. The relay's
    // error is returned to the caller, so a broken flow can be told from one that ended normally.
    Error err = co_await proxy::Relay(ctx, *rw, *rw, out, out);
    out.Close();
    co_return err;
  }

  // dst decides the socket's family and is recorded; the datagram itself goes to the target that
  // its packet carries.
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination dst,
                                          i::PacketStreamPtr rw) override {
    {
      std::lock_guard lock(mu);
      packet_sessions.push_back(dst);
    }
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket s(ex);
    s.open(dst.address.IsIPv4() ? asio::ip::udp::v4() : asio::ip::udp::v6());
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, dev_.c_str(), dev_.size());
    // One datagram out, one back: enough for the echo this test makes.
    auto p = co_await rw->ReadPacket();
    if (!p) co_return p.error();
    const asio::ip::udp::endpoint to(Asio(p->target.address), p->target.port.Value());
    // A view into p's payload, so p has to stay alive until the send has completed.
    auto bytes = p->payload.Bytes();
    auto [ec1, n1] = co_await s.async_send_to(asio::buffer(bytes.data(), bytes.size()), to,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec1) co_return errors::New(ec1.message());
    udp::Packet reply;
    reply.payload = buf::Buffer::New();
    auto room = reply.payload.Writable();
    asio::ip::udp::endpoint from;
    auto [ec2, n2] = co_await s.async_receive_from(asio::buffer(room.data(), room.size()), from,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return errors::New(ec2.message());
    // The receive wrote into the buffer's free room, which does not count as content until it is
    // extended: "echo:hello" extends it by 10 bytes.
    reply.payload.Extend(int32_t(n2));
    // The reply carries the address the client asked and the port the answer really came from.
    reply.source = net::UDPDestination(p->target.address, from.port());
    co_return co_await rw->WritePacket(std::move(reply));
  }

 private:
  std::string dev_;
};

// Answers every query it is given with the same bytes, from the address that was asked.
class EchoDns final : public udp::PacketReaderWriter {
 public:
  std::mutex mu;
  std::vector<udp::Packet> pending;
  std::atomic<int> queries{0};
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    queries++;
    std::swap(p.source, p.target);
    std::lock_guard lock(mu);
    pending.push_back(std::move(p));
    co_return Error();
  }
  // Polls until there is a reply or the session is closed. The lock is dropped before each wait,
  // so WritePacket can add a reply in between.
  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
      {
        std::lock_guard lock(mu);
        // Checked ahead of the queue, so after closing, replies still pending are not delivered.
        if (closed) co_return tl::unexpected(errors::Eof());
        if (!pending.empty()) {
          udp::Packet p = std::move(pending.back());
          pending.pop_back();
          co_return p;
        }
      }
      asio::steady_timer t(ex, 2ms);  // a stand-in hijacker; the real one wakes on its queue
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  std::atomic<bool> closed{false};
};

// Builds the whole path for each test: namespaces, io threads, TUN device, addresses and routes,
// then the inbound. A skip or failed assertion can end SetUp at any of these steps, which is why
// most members are optional or pointers that TearDown tests first.
class SystemInboundNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_NETNS();
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    const std::string nginx = testutil::FindProgram("nginx");
    curl_ = testutil::FindProgram("curl");
    if (nginx.empty() || curl_.empty()) GTEST_SKIP() << "nginx or curl missing";
    ASSERT_TRUE(lab_.Create("tunsys"));

    io_.emplace(*lab_.client);
    // Created on a thread inside the client namespace, so that the interface appears there.
    ASSERT_TRUE(lab_.client->Run([&] {
      auto d = tun::NewTun("kvtun0", io_->Executor());
      ASSERT_TRUE(d) << d.error().Message();
      dev_ = *d;
    }));
    tun::TunOption o;
    o.name = "kvtun0";
    o.ip4 = *tun::ParsePrefix("172.19.0.1/30");
    o.ip6 = *tun::ParsePrefix("fdfe:dcba:9876::1/126");
    // Host routes for the peer's two addresses, so connections from the client namespace to them
    // enter the TUN.
    o.route4 = {*tun::ParsePrefix("10.98.0.2/32")};
    o.route6 = {*tun::ParsePrefix("fd98::2/128")};
    tunmanage::DnsSettings dns;
    dns.record = (lab_.dir / "dns-record.json").string();
    manager_.emplace(o, true, dns);
    Error err;
    ASSERT_TRUE(lab_.client->Run([&] { err = manager_->Start(); }));
    ASSERT_FALSE(err) << err.Message();

    handler_ = std::make_shared<DirectHandler>("up0");
    dns_ = std::make_shared<EchoDns>();
    inbound_ = TunSystemInbound::New(
        io_->Executor(),
        {WithTag("tun"), WithTun(dev_),
         With4(net::ParseIPFromString("172.19.0.2"), net::ParseIPFromString("172.19.0.1"), 0),
         With6(net::ParseIPFromString("fdfe:dcba:9876::2"),
               net::ParseIPFromString("fdfe:dcba:9876::1"), 0),
         WithHandler(handler_),
         WithDns(dns_, {net::UDPDestination(net::ParseIPFromString("172.19.0.2"), 53)})});
    ASSERT_TRUE(lab_.client->Run([&] { err = inbound_->Start(); }));
    ASSERT_FALSE(err) << err.Message();
  }

  // The inbound is closed first, and setting closed makes EchoDns end its read at the next 2 ms
  // check. The io threads are joined before the inbound and device are released, so no handler is
  // running on them by then; io_ goes last because both were given its executor.
  void TearDown() override {
    if (inbound_) inbound_->Close();
    if (dns_) dns_->closed = true;
    if (manager_ && lab_.client) lab_.client->Run([&] { manager_->Close(); });
    lab_.StopNginx();
    udp_echo_.reset();
    if (io_) io_->Stop();
    inbound_.reset();
    dev_.reset();
    io_.reset();
  }

  void StartNginx() {
    lab_.StartNginx({"10.98.0.2:8080", "[fd98::2]:8080"}, "http://10.98.0.2:8080/");
  }

  std::string curl_;
  testutil::PeerLab lab_;
  std::optional<NsIo> io_;
  std::shared_ptr<tun::TunDevice> dev_;
  std::optional<tunmanage::TunManager> manager_;
  std::shared_ptr<DirectHandler> handler_;
  std::shared_ptr<EchoDns> dns_;
  std::shared_ptr<TunSystemInbound> inbound_;
  // Holds the test's Python server, which in the reset test is a TCP one.
  std::optional<testutil::Process> udp_echo_;
};

// The expected indexes follow the order of the URLs: the IPv4 download makes flows[0] and the IPv6
// one flows[1].
TEST_F(SystemInboundNetnsTest, CurlDownloads50MBOverIPv4AndIPv6ByteForByte) {
  const std::string sha = lab_.ServePatterned("big", 50);
  StartNginx();
  lab_.ExpectDownloads({"http://10.98.0.2:8080/big", "http://[fd98::2]:8080/big"}, sha);
  std::lock_guard lock(handler_->mu);
  ASSERT_GE(handler_->flows.size(), 2u);
  EXPECT_EQ(handler_->flows[0].NetAddr(), "10.98.0.2:8080") << "the destination asked for";
  EXPECT_EQ(handler_->flows[1].NetAddr(), "[fd98::2]:8080");
  EXPECT_GE(inbound_->NatTable().Size(), 2u) << "kept after the flows end";
}

TEST_F(SystemInboundNetnsTest, UdpGoesThroughAFullConeSessionAndDnsToTheHijacker) {
  const std::string py = testutil::FindProgram("python3");
  if (py.empty()) GTEST_SKIP() << "python3 missing";
  udp_echo_.emplace(
      std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab_.peer->Name(), py, "-c",
                               "import socket\n"
                               "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                               "s.bind(('10.98.0.2',5353))\n"
                               "while True:\n d,a=s.recvfrom(2048); s.sendto(b'echo:'+d,a)\n"},
      lab_.dir / "udp.out");
  // Waits for the echo's socket in the peer's table (no probe of our own binds it).
  ASSERT_TRUE(testutil::Eventually([&] {
    // /proc/net/udp prints ports in hexadecimal, and 5353 is 0x14E9.
    return lab_.peer->Exec({"/usr/bin/cat", "/proc/net/udp"}).output.find(":14E9") !=
           std::string::npos;
  }));
  // Sends one datagram from the client namespace and returns the answer. If nothing arrives within
  // 10 seconds the result is empty, so the comparison fails instead of the test hanging.
  auto ask = [&](const char* to, uint16_t port, const std::string& payload) {
    std::string got;
    EXPECT_TRUE(lab_.client->Run([&] {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      timeval tv{10, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, to, &a.sin_addr);
      ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      char buf[2048];
      ssize_t n = ::recv(s, buf, sizeof(buf), 0);
      if (n > 0) got.assign(buf, size_t(n));
      ::close(s);
    }));
    return got;
  };
  EXPECT_EQ(ask("10.98.0.2", 5353, "hello"), "echo:hello");
  // The missing "echo:" prefix shows that this answer came from EchoDns and not from the Python
  // server.
  EXPECT_EQ(ask("172.19.0.2", 53, "query"), "query") << "the TUN's DNS address is hijacked";
  EXPECT_EQ(dns_->queries.load(), 1);
  std::lock_guard lock(handler_->mu);
  ASSERT_EQ(handler_->packet_sessions.size(), 1u) << "DNS made no session";
  EXPECT_EQ(handler_->packet_sessions[0].NetAddr(), "10.98.0.2:5353");
}

// A server that breaks off mid-answer reaches the application as a reset, as it left the proxy:
// curl reports the reset (56), where an end of stream would read as a short body (18).
TEST_F(SystemInboundNetnsTest, AServerResetMidStreamReachesTheApplicationAsAReset) {
  const std::string py = testutil::FindProgram("python3");
  if (py.empty()) GTEST_SKIP() << "python3 missing";
  // The server announces 100000 bytes but sends 1000, so curl is still waiting for 99000 when the
  // connection breaks. SO_LINGER switched on with a time of zero makes close() send a reset
  // instead of an orderly end.
  udp_echo_.emplace(
      std::vector<std::string>{
          "/usr/sbin/ip", "netns", "exec", lab_.peer->Name(), py, "-c",
          "import socket,struct\n"
          "s=socket.socket()\n"
          "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
          "s.bind(('10.98.0.2',9090)); s.listen()\n"
          "while True:\n"
          " c,_=s.accept(); c.recv(4096)\n"
          " c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 100000\\r\\n\\r\\n'+b'x'*1000)\n"
          " c.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0)); c.close()\n"},
      lab_.dir / "reset.out");
  ASSERT_TRUE(testutil::Eventually([&] {
    // Reads the listening sockets without connecting, so the server's accept loop sees no client
    // but curl. With -n the port is printed as a number, which the search relies on.
    return lab_.peer->Exec({"/usr/bin/ss", "-Htln", "sport = :9090"}).output.find("9090") !=
           std::string::npos;
  }));
  // A stalled transfer would end after 30 seconds with curl's timeout code 28, so it cannot pass
  // for the expected 56.
  auto r = lab_.client->Exec(
      {curl_, "-s", "--max-time", "30", "-o", "/dev/null", "http://10.98.0.2:9090/"});
  EXPECT_EQ(r.exit_code, 56) << r.output;
}

}  // namespace
}  // namespace quarl::system
