/*
 * Builds inbounds from configuration messages and checks them in two ways. The NewInboundTest
 * cases never start what they build: they name its workers with Workers() or compare the error
 * text. The ServeTest cases start the shared core, let the inbound listen on loopback and speak
 * SOCKS, HTTP CONNECT or plain bytes to it through blocking sockets. A Recorder stands at the far
 * end of those flows, so a client that reads "hello" knows that its flow got through, and the
 * recorded destinations tell what the server asked for. An inbound is closed before the fixture
 * stops the core.
 */
#include "app/create/inbound/inbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/inbound/tcp_worker.h"
#include "app/inbound/udp_worker.h"
#include "app/policy/policy.h"
#include "common/buf/copy.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "common/testutil/buffers.h"
#include "i/handler.h"
#include "kivo/proxy/dokodemo/dokodemo.pb.h"
#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"

namespace quarl::create::inbound {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records the destinations of its flows and answers each with "hello".
class Recorder final : public i::Handler {
 public:
  // With no end given, end_ is an empty Error, which HandleFlow returns as success.
  Recorder() = default;
  // The flow's result after "hello", as a relay that ended so would give it.
  explicit Recorder(Error end) : end_(std::move(end)) {}
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination dst,
                                           i::StreamPtr rw) override {
    {
      // HandleFlow runs on the core's loops while the test thread reads the list, hence the mutex.
      // The inner block releases it before the co_await below, so the lock is never held while the
      // coroutine is suspended. Recording before the write also means that a client which has read
      // "hello" finds its destination in the list.
      std::lock_guard lock(mu_);
      dsts_.push_back(dst.NetAddr());
    }
    Error err = co_await rw->WriteMultiBuffer(testutil::FromText("hello"));
    // A failed write wins over the configured end, so a case that expects a certain ending does
    // not hide a "hello" that was never delivered.
    co_return err ? err : end_;
  }
  // Packet flows are refused, so a datagram test that gets "hello" back must have come through
  // HandleFlow.
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return errors::New("no packets here");
  }
  std::vector<std::string> Destinations() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock; the caller may compare it while other flows are still
    // being added.
    return dsts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dsts_;
  Error end_;
};

// With `password` the server knows one account, alice with the secret "secret". The SOCKS and HTTP
// exchanges further down log in with exactly this pair. Without it the auth type keeps the
// message's default, which the serving tests see as no login needed.
kivo::proxy::socks::SocksServerConfig Socks(bool udp, bool password = false) {
  kivo::proxy::socks::SocksServerConfig s;
  s.set_udp_enabled(udp);
  if (password) {
    s.set_auth_type(kivo::proxy::socks::PASSWORD);
    auto* a = s.add_accounts();
    a->set_id("alice");
    a->set_secret("secret");
  }
  return s;
}

// `port` is as wide as the message field, so a caller can pass a number beyond 16 bits, as 65536 +
// 53 below.
kivo::proxy::dokodemo::DokodemoConfig Door(const std::string& address, uint32_t port,
                                           std::vector<kivo::common::net::Network> networks) {
  kivo::proxy::dokodemo::DokodemoConfig d;
  d.set_address(address);
  d.set_port(port);
  for (auto n : networks) d.add_networks(n);
  return d;
}

// The core the inbounds of these tests run on; the serving tests start and stop it.
task::CoreContext& TestCore() {
  // Created at first use and then kept for the whole process, so the serving tests start and stop
  // the same object one after the other. Tests that only build an inbound take its executor
  // without starting it.
  static task::CoreContext core(2);
  return core;
}

Result<std::shared_ptr<quarl::inbound::ProxyInbound>> Build(kivo::inbound::ProxyInboundConfig& c,
                                                            std::shared_ptr<i::Handler> h = {}) {
  if (!h) h = std::make_shared<Recorder>();
  // The aliasing constructor with an empty owner gives a pointer that owns nothing: the default
  // policy is never deleted through it and has to outlive the inbound.
  std::shared_ptr<const i::TimeoutSetting> policy(std::shared_ptr<const i::TimeoutSetting>(),
                                                  &policy::Default());
  // Resolver and dialer factory may be null here because only a Hysteria 2 inbound uses them. The
  // registry argument is left out, so the built-in servers apply.
  return NewInbound(c, std::move(h), policy, nullptr, nullptr, TestCore().Control());
}

// "tcp:1080", "udp:1080" for each worker in order.
std::vector<std::string> Workers(const quarl::inbound::ProxyInbound& in) {
  std::vector<std::string> out;
  for (const auto& w : in.GetWorkers()) {
    // Before the start Addr() still shows the configured port, which is what the build tests
    // compare. A worker that is neither of the two types, such as the one wrapped around an open
    // proxy's TCP worker, is listed as "other".
    if (auto t = std::dynamic_pointer_cast<quarl::inbound::TcpWorker>(w)) {
      out.push_back("tcp:" + std::to_string(t->Addr().port.Value()));
    } else if (auto u = std::dynamic_pointer_cast<quarl::inbound::UdpWorker>(w)) {
      out.push_back("udp:" + std::to_string(u->Port().Value()));
    } else {
      out.push_back("other");
    }
  }
  return out;
}

// The single port comes first, then the list in its own order, and on each port TCP stands before
// UDP. Repeats are kept: 1080 with the list 1081, 1080 gives three TCP workers. That works here
// because nothing is bound before the start.
TEST(NewInboundTest, WorkersFollowThePortListAndTheNetworksOfTheServers) {
  struct Case {
    const char* name;
    uint32_t port;
    std::vector<uint32_t> ports;
    std::vector<kivo::proxy::socks::SocksServerConfig> servers;
    std::vector<std::string> want;
  } cases[] = {
      {"repeated port", 1080, {1081, 1080}, {Socks(false)}, {"tcp:1080", "tcp:1081", "tcp:1080"}},
      {"udp", 1080, {1081}, {Socks(true)}, {"tcp:1080", "udp:1080", "tcp:1081", "udp:1081"}},
      {"no single port", 0, {2000}, {Socks(false)}, {"tcp:2000"}},
      {"low 16 bits", 0, {65536 + 2001}, {Socks(false)}, {"tcp:2001"}},
      {"udp from any server", 3000, {}, {Socks(false), Socks(true)}, {"tcp:3000", "udp:3000"}},
      {"no port", 0, {}, {Socks(true)}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kivo::inbound::ProxyInboundConfig c;
    c.set_tag("in");
    c.set_address("127.0.0.1");
    c.set_port(tc.port);
    // Port numbers are cut to 16 bits by the build: 65536 + 2001 = 67537 becomes 2001. The value 0
    // in `port` means no single port, so that case has only the worker from the list.
    for (uint32_t p : tc.ports) c.add_ports(p);
    for (const auto& s : tc.servers) c.add_protocols()->PackFrom(s);
    auto in = Build(c);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ((*in)->Tag(), "in");
    EXPECT_EQ(Workers(**in), tc.want);
  }
}

// A Hysteria 2 inbound comes first and takes UDP on every port: the SOCKS server beside it keeps
// only its TCP workers.
TEST(NewInboundTest, Hysteria2InboundServesUdpOfEveryPort) {
  kivo::inbound::ProxyInboundConfig c;
  c.set_address("127.0.0.1");
  c.set_port(1080);
  c.add_ports(1081);
  c.add_protocols()->PackFrom(Socks(true));
  c.add_protocols()->PackFrom(kivo::proxy::hysteria::Hysteria2ServerConfig());
  auto in = Build(c);
  ASSERT_TRUE(in) << in.error().Message();
  // One "other" stands for both ports, where the SOCKS server needs one worker per port. The
  // loopback address matters: on an open address the SOCKS server's TCP workers would be wrapped
  // and show up as "other" too.
  EXPECT_EQ(Workers(**in), (std::vector<std::string>{"other", "tcp:1080", "tcp:1081"}));
}

TEST(NewInboundTest, WorkersOfHttpAndPortForwardServers) {
  using kivo::common::net::TCP;
  using kivo::common::net::UDP;
  // Packed once and copied into each case's configuration, since the build changes the
  // configuration it is given.
  google::protobuf::Any http, socks, socks_udp, door_tcp, door_udp, door_both;
  http.PackFrom(kivo::proxy::http::HttpServerConfig());
  socks.PackFrom(Socks(false));
  socks_udp.PackFrom(Socks(true));
  door_tcp.PackFrom(Door("10.0.0.1", 53, {TCP}));
  door_udp.PackFrom(Door("10.0.0.1", 53, {UDP}));
  door_both.PackFrom(Door("10.0.0.1", 65536 + 53, {TCP, UDP}));
  // What a port gets is the union of the networks of its servers. HTTP brings TCP only, so with a
  // UDP port forward beside it the port has both workers, while the UDP port forward alone leaves
  // the port without a TCP worker.
  struct Case {
    const char* name;
    std::vector<const google::protobuf::Any*> servers;
    std::vector<std::string> want;
  } cases[] = {
      {"http alone", {&http}, {"tcp:1080"}},
      {"socks and http share the port", {&socks, &http}, {"tcp:1080"}},
      {"udp only from socks", {&http, &socks_udp}, {"tcp:1080", "udp:1080"}},
      {"port forward over tcp", {&door_tcp}, {"tcp:1080"}},
      {"port forward over udp", {&door_udp}, {"udp:1080"}},
      {"port forward over both", {&door_both}, {"tcp:1080", "udp:1080"}},
      {"port forward without networks", {&http, &door_udp}, {"tcp:1080", "udp:1080"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kivo::inbound::ProxyInboundConfig c;
    c.set_address("127.0.0.1");
    c.set_port(1080);
    for (const auto* s : tc.servers) *c.add_protocols() = *s;
    auto in = Build(c);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(Workers(**in), tc.want);
  }
}

TEST(NewInboundTest, ConfigurationGetsItsDefaultsWrittenBack) {
  kivo::inbound::ProxyInboundConfig c;
  c.set_port(1080);
  c.add_protocols()->PackFrom(Socks(false));
  // The server with UDP sits in `protocol` and the one without in `protocols`, so the UDP worker
  // below can only come from the entry that the build moved over.
  c.mutable_protocol()->PackFrom(Socks(true));
  auto in = Build(c);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(c.address(), "0.0.0.0");
  // `protocol` follows `protocols`; the second server brings the UDP worker.
  ASSERT_EQ(c.protocols_size(), 2);
  EXPECT_THAT(Workers(**in), ElementsAre("other", "udp:1080"));

  kivo::inbound::ProxyInboundConfig local;
  local.set_address("localhost");
  local.set_port(1080);
  local.mutable_protocol()->PackFrom(Socks(false));
  in = Build(local);
  ASSERT_TRUE(in) << in.error().Message();
  // "localhost" counts as loopback, so the worker is a plain TcpWorker and the cast succeeds even
  // though the server has no password.
  auto t = std::dynamic_pointer_cast<quarl::inbound::TcpWorker>((*in)->GetWorkers().at(0));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Addr().address, net::Address::LocalHostIP());
}

TEST(NewInboundTest, OpenProxiesAreTheOnesThatWarn) {
  struct Case {
    const char* address;
    bool password;
    bool http;
    bool wrapped;
  } cases[] = {
      {"0.0.0.0", false, false, true},
      {"0.0.0.0", true, false, false},
      {"192.0.2.1", false, false, true},
      {"127.0.0.1", false, false, false},
      {"::1", false, false, false},
      {"::", false, false, true},
      {"0.0.0.0", false, true, true},
      {"127.0.0.1", false, true, false},
      // Behind a SOCKS server with a password, the HTTP server takes its users.
      {"0.0.0.0", true, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.address << " " << tc.password << " " << tc.http);
    kivo::inbound::ProxyInboundConfig c;
    c.set_address(tc.address);
    c.set_port(1080);
    // The HTTP server goes into `protocols` and the SOCKS server into `protocol`, which joins
    // behind it. The last case thus also shows that the HTTP server gets the password of a SOCKS
    // server that comes later in the order.
    if (tc.http) c.add_protocols()->PackFrom(kivo::proxy::http::HttpServerConfig());
    c.mutable_protocol()->PackFrom(Socks(false, tc.password));
    auto in = Build(c);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(Workers(**in).at(0) == "other", tc.wrapped);
  }
}

TEST(NewInboundTest, SettingsThatMakeNoServerFailTheBuild) {
  google::protobuf::Any bad;
  // No message type of this name is linked in, so the settings already fail to decode. The VMess
  // settings below do decode, and fail one step later because no inbound server is registered for
  // their type.
  bad.set_type_url("type.googleapis.com/kivo.NoSuchConfig");
  google::protobuf::Any vmess, hysteria, odd_auth;
  vmess.PackFrom(kivo::proxy::vmess::VmessServerConfig());
  kivo::proxy::hysteria::Hysteria2ServerConfig realm;
  // The realm address carries no token, which the Hysteria 2 settings need. The error shows that
  // the address is checked while building, not at the start.
  realm.mutable_realm()->set_realm_addr("realm://rendezvous.example/home");
  hysteria.PackFrom(realm);
  auto socks = Socks(false);
  // An enum field can hold a number that has no name, so the build has to reject such a value
  // itself instead of taking it for one of the known auth types.
  socks.set_auth_type(static_cast<kivo::proxy::socks::AuthType>(7));
  odd_auth.PackFrom(socks);
  struct Case {
    const google::protobuf::Any* settings;
    const char* address;
    const char* want;
  } cases[] = {
      {&bad, "127.0.0.1", "failed to get instance of ProxyServerConfig: "},
      {&vmess, "127.0.0.1", "unknown proxy server config: kivo.proxy.vmess.VmessServerConfig"},
      {&hysteria, "127.0.0.1", "invalid realm address: realm token is required"},
      {&odd_auth, "127.0.0.1", "unknown socks auth type: 7"},
      {nullptr, "proxy.example", "cannot listen on proxy.example: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    kivo::inbound::ProxyInboundConfig c;
    c.set_address(tc.address);
    c.set_port(1080);
    // A case without settings gets a valid SOCKS server, so the listen address is the only thing
    // left that can fail.
    if (tc.settings) {
      *c.add_protocols() = *tc.settings;
    } else {
      c.add_protocols()->PackFrom(Socks(false));
    }
    auto in = Build(c);
    ASSERT_FALSE(in);
    // Only the start of the text is compared, because some of these messages end with the wording
    // of a lower layer.
    EXPECT_THAT(in.error().Message(), StartsWith(tc.want));
  }
}

// ---- served connections ----

class ServeTest : public ::testing::Test {
 protected:
  // The core runs for the length of one test. Each test closes its inbound before TearDown stops
  // the loops that serve it.
  void SetUp() override { TestCore().Start(); }
  void TearDown() override { TestCore().Stop(); }
};

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
int Connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  // A read waits ten seconds at most, so a server that never answers gives a short result and a
  // failed check, not a test that hangs.
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Sends `out`, or only reads when it is empty, and returns up to `want` bytes. Fewer come back
// when the peer ends the connection, the read fails or the timeout passes, so callers compare the
// result with the full answer they expect.
std::string Exchange(int s, const std::string& out, size_t want) {
  if (!out.empty() && send(s, out.data(), out.size(), 0) != ssize_t(out.size())) return "";
  std::string in;
  char b[256];
  while (in.size() < want) {
    // Never asks for more than is still wanted. The bytes of the next step stay in the socket:
    // after a SOCKS reply of 10 bytes, "hello" is still there for the next call.
    ssize_t n = recv(s, b, std::min(sizeof b, want - in.size()), 0);
    if (n <= 0) break;
    in.append(b, size_t(n));
  }
  return in;
}

// A SOCKS 5 CONNECT to example.com:80, optionally with a user name and password; "hello" back
// means the flow reached the handler.
std::string Socks5(uint16_t port, const std::string& user, const std::string& pass) {
  int s = Connect(port);
  if (s < 0) return "no connection";
  std::string result;
  // Version 5, one method offered: 0 for no login, 2 for user name and password. The first literal
  // needs its length of 3 spelled out, because a string built from the bare literal would end at
  // the zero byte.
  std::string method = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x01\x02");
  std::string reply = Exchange(s, method, 2);
  if (!user.empty() && reply == "\x05\x02") {
    // The login message is version 1, then the name and the password, each behind a length of one
    // byte. For alice and secret that is 1 + 1 + 5 + 1 + 6 = 14 bytes.
    std::string auth = "\x01" + std::string(1, char(user.size())) + user +
                       std::string(1, char(pass.size())) + pass;
    reply = Exchange(s, auth, 2);
    if (reply != std::string("\x01\x00", 2)) {
      close(s);
      return "auth refused";
    }
  } else if (reply != std::string("\x05\x00", 2)) {
    close(s);
    return "method refused";
  }
  // CONNECT with a domain name: 0x0b is the length 11 of "example.com", and 0x00 0x50 is port 80.
  // The length is a literal of its own, since in "\x0bexample.com" the "e" would be read as part
  // of the hex escape.
  std::string req =
      std::string("\x05\x01\x00\x03", 4) + "\x0b" + "example.com" + std::string("\x00\x50", 2);
  // Ten bytes are a reply with an IPv4 address: four of header, four of address, two of port. The
  // second byte is the result, 0 for success.
  std::string head = Exchange(s, req, 10);
  if (head.size() < 2 || head[1] != 0) {
    close(s);
    return "request refused";
  }
  result = Exchange(s, "", 5);
  close(s);
  return result;
}

// Call this after Start(): for a configured port 0 the system picks the number when the listener
// opens. A wrapped first worker gives 0, so the tests that use this listen on loopback, where no
// wrapper is added.
uint16_t StartedPort(const quarl::inbound::ProxyInbound& in) {
  auto t = std::dynamic_pointer_cast<quarl::inbound::TcpWorker>(in.GetWorkers().at(0));
  return t ? t->Addr().port.Value() : 0;
}

TEST_F(ServeTest, SocksServerServesTheWorkersConnections) {
  struct Case {
    const char* name;
    std::vector<kivo::proxy::socks::SocksServerConfig> servers;
    std::string user, pass, want;
  } cases[] = {
      {"open", {Socks(false)}, "", "", "hello"},
      {"password", {Socks(false, true)}, "alice", "secret", "hello"},
      {"wrong password", {Socks(false, true)}, "alice", "guess", "auth refused"},
      {"no password offered", {Socks(false, true)}, "", "", "method refused"},
      // Two servers on one port see the connection through the replaying wrapper, which passes
      // the socket's ends on.
      {"shared port", {Socks(false, true), Socks(false)}, "alice", "secret", "hello"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto handler = std::make_shared<Recorder>();
    kivo::inbound::ProxyInboundConfig c;
    c.set_tag("in");
    c.set_address("127.0.0.1");
    // A 0 in the port list makes a worker that listens on a port the system chooses; a 0 in `port`
    // would make no worker.
    c.add_ports(0);
    for (const auto& s : tc.servers) c.add_protocols()->PackFrom(s);
    auto in = Build(c, handler);
    ASSERT_TRUE(in) << in.error().Message();
    // Start() and Close() return an Error, which is true when something failed, so a false result
    // means success.
    ASSERT_FALSE((*in)->Start());
    EXPECT_EQ(Socks5(StartedPort(**in), tc.user, tc.pass), tc.want);
    if (tc.want == "hello") {
      EXPECT_THAT(handler->Destinations(), ElementsAre("example.com:80"));
    } else {
      // A client that fails the login must not cause a flow at all; a refusal on the SOCKS side
      // alone would not show that.
      EXPECT_TRUE(handler->Destinations().empty());
    }
    EXPECT_FALSE((*in)->Close());
  }
}

// A SOCKS connection is served from accept to the handler's answer on the worker loop that took
// it: the flow goes through while the control loop is held up.
TEST_F(ServeTest, SocksFlowNeedsNoControlLoop) {
  auto handler = std::make_shared<Recorder>();
  kivo::inbound::ProxyInboundConfig c;
  c.set_tag("in");
  c.set_address("127.0.0.1");
  c.add_ports(0);
  c.add_protocols()->PackFrom(Socks(false));
  auto in = Build(c, handler);
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_FALSE((*in)->Start());
  // `held` tells the test that the control loop is blocked, and `release` lets it go on. Without
  // the wait for `held`, the SOCKS exchange could finish before the block begins and the test
  // would show nothing.
  std::promise<void> release, held;
  boost::asio::post(TestCore().Control(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const std::string got = Socks5(StartedPort(**in), "", "");
  // The loop is freed before the checks and before Close(), so neither a wrong result nor the
  // shutdown has to deal with a blocked control loop.
  release.set_value();
  EXPECT_EQ(got, "hello");
  EXPECT_THAT(handler->Destinations(), ElementsAre("example.com:80"));
  EXPECT_FALSE((*in)->Close());
}

// An HTTP CONNECT to example.com:443, with "Proxy-Authorization: Basic <basic>" when `basic` is
// set: the status line, then what came through the tunnel.
std::string HttpConnect(uint16_t port, const std::string& basic) {
  int s = Connect(port);
  if (s < 0) return "no connection";
  std::string req = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n";
  if (!basic.empty()) req += "Proxy-Authorization: Basic " + basic + "\r\n";
  req += "\r\n";
  // Twelve bytes are just "HTTP/1.1 200", the shortest piece that shows the status. The rest of
  // the head is read byte by byte, so that nothing from the tunnel behind the blank line is taken
  // along.
  std::string got = Exchange(s, req, 12);
  std::string head = got;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string more = Exchange(s, "", 1);
    if (more.empty()) break;
    head += more;
  }
  std::string status = head.substr(0, head.find("\r\n"));
  // Only an accepted tunnel carries the handler's greeting, so the result becomes "HTTP/1.1 200
  // Connection established hello". For a refusal the status line stands alone.
  if (status.find(" 200 ") != std::string::npos) status += " " + Exchange(s, "", 5);
  close(s);
  return status;
}

// How the connection ends after "hello": "end" (FIN), "reset", or what else came.
std::string Ending(int s) {
  char b[16];
  // recv gives 0 for an orderly end and fails with ECONNRESET for a reset. A timeout shows up as
  // "error ...", so a connection left open is not mistaken for either.
  ssize_t n = recv(s, b, sizeof b, 0);
  if (n == 0) return "end";
  if (n < 0 && errno == ECONNRESET) return "reset";
  return n < 0 ? std::string("error ") + std::strerror(errno) : std::string(b, size_t(n));
}

// A broken downlink reaches the application as a reset, never as the end of a whole stream: the
// server side failing mid-stream (a reset, a record that failed authentication) would otherwise
// look like a complete download. Every other ending stays a FIN.
TEST_F(ServeTest, ABrokenDownlinkEndsTheApplicationsConnectionWithAReset) {
  // The three broken cases share this cause, whose text speaks of a reset. The outcome can
  // therefore depend only on the direction and on whether reading or writing failed: only a failed
  // read on the way to the application gives "reset".
  const Error cause = errors::New("read tcp: connection reset by peer");
  struct Case {
    const char* name;
    Error end;
    const char* want;
  } cases[] = {
      {"whole", Error(), "end"},
      {"server side broke",
       errors::RightToLeftError.Wrap(buf::NewReadError(cause), "relay rightToLeft: "), "reset"},
      {"the application stopped reading",
       errors::RightToLeftError.Wrap(buf::NewWriteError(cause), "relay rightToLeft: "), "end"},
      {"the application's upload broke",
       errors::LeftToRightError.Wrap(buf::NewReadError(cause), "relay leftToRight: "), "end"},
  };
  google::protobuf::Any http, socks;
  http.PackFrom(kivo::proxy::http::HttpServerConfig());
  socks.PackFrom(Socks(false));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto handler = std::make_shared<Recorder>(tc.end);
    // Both servers share one port, so the reset also has to pass through the wrapper that lets two
    // servers look at the same connection.
    kivo::inbound::ProxyInboundConfig c;
    c.set_address("127.0.0.1");
    c.add_ports(0);
    *c.add_protocols() = socks;
    *c.add_protocols() = http;
    auto in = Build(c, handler);
    ASSERT_TRUE(in) << in.error().Message();
    ASSERT_FALSE((*in)->Start());
    const uint16_t port = StartedPort(**in);
    {
      int s = Connect(port);
      ASSERT_GE(s, 0);
      // The handshake is written out because Socks5() closes its socket after "hello", and this
      // test needs the socket open to see how the connection ends.
      ASSERT_EQ(Exchange(s, std::string("\x05\x01\x00", 3), 2), std::string("\x05\x00", 2));
      std::string req =
          std::string("\x05\x01\x00\x03", 4) + "\x0b" + "example.com" + std::string("\x00\x50", 2);
      ASSERT_EQ(Exchange(s, req, 10).substr(0, 2), std::string("\x05\x00", 2));
      ASSERT_EQ(Exchange(s, "", 5), "hello");
      EXPECT_EQ(Ending(s), tc.want) << "socks";
      close(s);
    }
    {
      int s = Connect(port);
      ASSERT_GE(s, 0);
      std::string got =
          Exchange(s, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 12);
      ASSERT_EQ(got, "HTTP/1.1 200");
      std::string head = got;
      // The head must be consumed up to its blank line; otherwise the next read would return
      // header bytes instead of "hello".
      while (head.find("\r\n\r\n") == std::string::npos) {
        std::string more = Exchange(s, "", 1);
        ASSERT_FALSE(more.empty());
        head += more;
      }
      ASSERT_EQ(Exchange(s, "", 5), "hello");
      EXPECT_EQ(Ending(s), tc.want) << "http";
      close(s);
    }
    EXPECT_FALSE((*in)->Close());
  }
}

TEST_F(ServeTest, HttpServerAloneAndBehindSocks) {
  // "alice:secret" and "alice:guess" in Base64.
  const std::string right = "YWxpY2U6c2VjcmV0";
  const std::string wrong = "YWxpY2U6Z3Vlc3M=";
  const std::string ok = "HTTP/1.1 200 Connection established hello";
  const std::string refused = "HTTP/1.1 407 Proxy Authentication Required";
  struct Case {
    const char* name;
    std::vector<google::protobuf::Any> servers;
    std::string basic;
    std::string want_http;
    std::string want_socks;  // empty: no SOCKS exchange
  };
  google::protobuf::Any http, open_socks, locked_socks;
  http.PackFrom(kivo::proxy::http::HttpServerConfig());
  open_socks.PackFrom(Socks(false));
  locked_socks.PackFrom(Socks(false, true));
  std::vector<Case> cases = {
      {"http alone", {http}, "", ok, ""},
      {"http alone ignores credentials", {http}, wrong, ok, ""},
      {"shared port without a password", {open_socks, http}, "", ok, "hello"},
      {"shared port, the socks user", {locked_socks, http}, right, ok, "hello"},
      {"shared port, a wrong password", {locked_socks, http}, wrong, refused, ""},
      {"shared port, no credentials", {locked_socks, http}, "", refused, ""},
      // The HTTP server takes the users of every SOCKS server of its port, also of those
      // configured after it.
      {"http first, the socks user", {http, locked_socks}, right, ok, ""},
      {"http first, no credentials", {http, locked_socks}, "", refused, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto handler = std::make_shared<Recorder>();
    kivo::inbound::ProxyInboundConfig c;
    c.set_address("127.0.0.1");
    c.add_ports(0);
    for (const auto& s : tc.servers) *c.add_protocols() = s;
    auto in = Build(c, handler);
    ASSERT_TRUE(in) << in.error().Message();
    ASSERT_FALSE((*in)->Start());
    const uint16_t port = StartedPort(**in);
    EXPECT_EQ(HttpConnect(port, tc.basic), tc.want_http);
    std::vector<std::string> want_dsts;
    if (tc.want_http == ok) want_dsts.push_back("example.com:443");
    if (!tc.want_socks.empty()) {
      // The SOCKS login is used when the first server is the one with the password. That is enough
      // here, as the cases with a SOCKS exchange list the SOCKS server first.
      const bool locked =
          tc.servers.front().Is<kivo::proxy::socks::SocksServerConfig>() && tc.basic == right;
      EXPECT_EQ(Socks5(port, locked ? "alice" : "", locked ? "secret" : ""), tc.want_socks);
      want_dsts.push_back("example.com:80");
    }
    // The HTTP exchange runs before the SOCKS one, so the order of the destinations is fixed. A
    // refused CONNECT adds no entry.
    EXPECT_EQ(handler->Destinations(), want_dsts);
    EXPECT_FALSE((*in)->Close());
  }
}

// A free port for both TCP and UDP on loopback at the time of the call.
uint16_t FreeTcpUdpPort() {
  // The system picks a TCP port, and the same number is then tried for UDP while the TCP socket
  // still holds it. When UDP is taken the next round gets a new number; 0 comes back after 50
  // rounds without a match.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    const bool free = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const uint16_t port = ntohs(a.sin_port);
    close(t);
    close(u);
    if (free) return port;
  }
  return 0;
}

TEST_F(ServeTest, PortForwardCarriesTcpAndUdpToItsTarget) {
  using kivo::common::net::TCP;
  using kivo::common::net::UDP;
  auto handler = std::make_shared<Recorder>();
  const uint16_t port = FreeTcpUdpPort();
  ASSERT_NE(port, 0);
  kivo::inbound::ProxyInboundConfig c;
  c.set_address("127.0.0.1");
  c.set_port(port);
  c.mutable_protocol()->PackFrom(Door("10.0.0.1", 53, {TCP, UDP}));
  auto in = Build(c, handler);
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_FALSE((*in)->Start());

  int s = Connect(port);
  ASSERT_GE(s, 0);
  // A port forward has no handshake: the first bytes are already payload, and the destination
  // comes from the configuration.
  EXPECT_EQ(Exchange(s, "query", 5), "hello");
  close(s);

  int u = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{10, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(u, "query", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  char b[64];
  ssize_t n = recv(u, b, sizeof b, 0);
  close(u);
  EXPECT_EQ(std::string(b, n > 0 ? size_t(n) : 0), "hello");
  // One entry is from the TCP connection and one from the datagram, both with the configured
  // target instead of the port the client used.
  EXPECT_THAT(handler->Destinations(), ElementsAre("10.0.0.1:53", "10.0.0.1:53"));
  EXPECT_FALSE((*in)->Close());
}

// An address of no interface here: the listener cannot open, so nothing is exposed, but the
// warning comes first.
TEST_F(ServeTest, OpenProxyWarnsWhenItStarts) {
  struct Case {
    const char* name;
    bool socks;
    bool password;
    bool http;
    bool warns;
  } cases[] = {
      {"open socks", true, false, false, true},
      {"socks with a password", true, true, false, false},
      {"http alone", false, false, true, true},
      {"http behind socks with a password", true, true, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kivo::inbound::ProxyInboundConfig c;
    c.set_address("192.0.2.1");
    c.set_port(1080);
    if (tc.socks) c.add_protocols()->PackFrom(Socks(false, tc.password));
    if (tc.http) c.add_protocols()->PackFrom(kivo::proxy::http::HttpServerConfig());
    auto in = Build(c);
    ASSERT_TRUE(in) << in.error().Message();
    std::vector<std::string> lines;
    {
      // The capture covers the start alone, so a warning logged while building would not count.
      // Start() is expected to fail here, because the address cannot be bound.
      log::Capture cap(log::Level::kWarn);
      EXPECT_TRUE((*in)->Start());
      lines = cap.Lines();
    }
    bool warned = false;
    for (const auto& l : lines) {
      // The HTTP server behind a SOCKS server with a password takes over its users, so neither of
      // the two is open and the line must be missing.
      if (l.find("proxy reachable beyond loopback without authentication") != std::string::npos) {
        warned = true;
      }
    }
    EXPECT_EQ(warned, tc.warns);
  }
}

}  // namespace
}  // namespace quarl::create::inbound
