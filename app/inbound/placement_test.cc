// Where sessions run: every listener kind, on a core with two worker loops, serves its sessions on
// a worker loop, never on the control loop or its thread. The rows cover every transport and
// security layer that registers a listener; a kind registered without a row fails the test.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/buildclient/tun.h"
#include "app/inbound/gvisor/gvisor.h"
#include "app/inbound/system/fake_tun.h"
#include "app/inbound/system/system.h"
#include "app/inbound/system/test_packets.h"
#include "app/inbound/tcp_worker.h"
#include "app/inbound/test_servers.h"
#include "app/inbound/udp_worker.h"
#include "common/buf/io.h"
#include "common/gtcpip/gtcpip.h"
#include "common/task/task.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "kivo/transport/protocols/grpc/grpc.pb.h"
#include "kivo/transport/protocols/http/http.pb.h"
#include "kivo/transport/protocols/httpupgrade/httpupgrade.pb.h"
#include "kivo/transport/protocols/kcp/kcp.pb.h"
#include "kivo/transport/protocols/splithttp/splithttp.pb.h"
#include "kivo/transport/protocols/tcp/tcp.pb.h"
#include "kivo/transport/protocols/websocket/websocket.pb.h"
#include "kivo/transport/security/reality/reality.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "transport/builtin.h"
#include "transport/listener/listen.h"
#include "transport/security/reality/testing/reality_server.h"
#include "transport/security/tls/test_certs.h"
#include "transport/socket_setting.h"

namespace quarl::inbound {
namespace {

namespace asio = boost::asio;
namespace gp = google::protobuf;
using TlsConfig = kivo::transport::security::tls::TlsConfig;

// Where one session's script ran.
struct Placement {
  bool session_loop = false;
  bool control_loop = false;
  bool control_thread = false;
};

// A TLS layer for the inbound (the certificate) or for the client (that certificate as its root).
std::shared_ptr<gp::Message> ServerTls(const tls::testing::TestCert& cert) {
  auto t = std::make_shared<TlsConfig>();
  auto* c = t->add_certificates();
  c->set_certificate(cert.cert_pem);
  c->set_key(cert.key_pem);
  return t;
}
std::shared_ptr<gp::Message> ClientTls(const tls::testing::TestCert& cert) {
  auto t = std::make_shared<TlsConfig>();
  t->set_server_name("a.test");
  t->add_root_cas(cert.cert_pem);
  return t;
}

// One listener kind: the inbound's transport, and the client's (the same protocol message, its
// own security layer).
struct Row {
  std::string name;
  // The registered message types this row covers.
  std::vector<std::string> kinds;
  std::shared_ptr<gp::Message> protocol;  // null: raw TCP
  bool server_tls = false;
  bool proxy_header = false;
  bool packet = false;   // a UDP destination (mKCP)
  bool reality = false;  // REALITY in place of TLS, on both sides
};

// A REALITY pair: the inbound's private key, names and short id, and the client that knows them.
struct RealityPair {
  std::shared_ptr<gp::Message> server;
  std::shared_ptr<gp::Message> client;
};
RealityPair MakeReality() {
  using kivo::transport::security::reality::RealityConfig;
  auto [priv, pub] = reality::testing::X25519Pair();
  auto server = std::make_shared<RealityConfig>();
  server->set_private_key(priv);
  server->add_server_names("a.test");
  server->add_short_ids(std::string("\x01\x02", 2));
  // Where clients without the key are relayed; an authenticated client never reaches it.
  server->set_dest("127.0.0.1:9");
  auto client = std::make_shared<RealityConfig>();
  client->set_server_name("a.test");
  client->set_public_key(pub);
  client->set_short_id(std::string("\x01\x02", 2));
  client->set_fingerprint("chrome");
  return {server, client};
}

std::shared_ptr<gp::Message> Xhttp(std::string mode) {
  auto m = std::make_shared<kivo::transport::protocols::splithttp::SplitHttpConfig>();
  m->set_path("/x");
  m->set_mode(std::move(mode));
  return m;
}

std::vector<Row> Rows() {
  using namespace kivo::transport;
  const std::string tcp = protocols::tcp::TcpConfig::descriptor()->full_name();
  const std::string tls = TlsConfig::descriptor()->full_name();
  const std::string ws = protocols::websocket::WebsocketConfig::descriptor()->full_name();
  const std::string hu = protocols::httpupgrade::HttpUpgradeConfig::descriptor()->full_name();
  const std::string grpc = protocols::grpc::GrpcConfig::descriptor()->full_name();
  const std::string h2 = protocols::http::HttpConfig::descriptor()->full_name();
  const std::string xh = protocols::splithttp::SplitHttpConfig::descriptor()->full_name();
  const std::string kcp = protocols::kcp::KcpConfig::descriptor()->full_name();
  const std::string reality =
      kivo::transport::security::reality::RealityConfig::descriptor()->full_name();
  auto websocket = std::make_shared<protocols::websocket::WebsocketConfig>();
  websocket->set_path("/ws");
  auto upgrade = std::make_shared<protocols::httpupgrade::HttpUpgradeConfig>();
  upgrade->mutable_config()->set_path("/up");
  auto grpc_config = std::make_shared<protocols::grpc::GrpcConfig>();
  grpc_config->set_service_name("probe");
  auto h2_config = std::make_shared<protocols::http::HttpConfig>();
  h2_config->set_path("/h2");
  return {
      {"raw tcp", {tcp}, nullptr},
      {"tls", {tcp, tls}, nullptr, true},
      {"proxy header", {tcp}, nullptr, false, true},
      {"websocket", {ws}, websocket},
      {"websocket over tls", {ws, tls}, websocket, true},
      {"http upgrade", {hu}, upgrade},
      {"grpc", {grpc, tls}, grpc_config, true},
      {"http/2", {h2, tls}, h2_config, true},
      {"xhttp packet-up", {xh}, Xhttp("packet-up")},
      {"xhttp stream-up", {xh, tls}, Xhttp("stream-up"), true},
      {"xhttp stream-one", {xh, tls}, Xhttp("stream-one"), true},
      {"mkcp", {kcp}, std::make_shared<protocols::kcp::KcpConfig>(), false, false, true},
      {"mkcp with tls",
       {kcp, tls},
       std::make_shared<protocols::kcp::KcpConfig>(),
       true,
       false,
       true},
      {"reality", {tcp, reality}, nullptr, false, false, false, true},
  };
}

// Dials the row's transport with the client side of the registries and echoes one message.
asio::awaitable<std::string> Exchange(Row row, std::shared_ptr<gp::Message> security, uint16_t port,
                                      std::string msg) {
  std::shared_ptr<gp::Message> protocol =
      row.protocol ? std::shared_ptr<gp::Message>(row.protocol->New())
                   : std::make_shared<kivo::transport::protocols::tcp::TcpConfig>();
  if (row.protocol) protocol->CopyFrom(*row.protocol);
  const auto* make = transport::BuiltinTransports().Find(*protocol);
  if (make == nullptr) co_return "<no dialer>";
  i::DialBuild b;
  b.protocol = protocol.get();
  b.security = security.get();
  b.engine = [security]() -> Result<std::shared_ptr<security::Engine>> {
    if (!security) return std::shared_ptr<security::Engine>();
    const auto* e = transport::BuiltinSecurity().Find(*security);
    if (e == nullptr) return Err(errors::New("no engine"));
    return (*e)(*security, i::SecurityBuild{});
  };
  b.socket = std::make_shared<transport::SocketSetting>();
  auto dialer = (*make)(*protocol, b);
  if (!dialer) co_return "<" + dialer.error().Message() + ">";
  const net::Destination dst = row.packet ? net::UDPDestination(net::Address::LocalHostIP(), port)
                                          : net::TCPDestination(net::Address::LocalHostIP(), port);
  auto conn = co_await (*dialer)->Dial(Context(), dst);
  if (!conn) co_return "<" + conn.error().Message() + ">";
  std::shared_ptr<buf::Conn> c = std::move(*conn);
  if (row.proxy_header) {
    const std::string header = "PROXY TCP4 192.0.2.7 127.0.0.1 4321 80\r\n";
    if (auto w = co_await c->Write(std::as_bytes(std::span(header))); !w)
      co_return "<header not written>";
  }
  if (auto w = co_await c->Write(std::as_bytes(std::span(msg))); !w)
    co_return "<" + w.error().Message() + ">";
  std::string back;
  std::array<std::byte, 2048> chunk;
  while (back.size() < msg.size()) {
    auto r = co_await c->Read(chunk);
    if (!r) break;
    back.append(reinterpret_cast<const char*>(chunk.data()), *r);
  }
  c->Close();
  co_return back;
}

// A server that records where each session's script runs.
class Recorder {
 public:
  explicit Recorder(task::CoreContext& core) : control_(&core.ControlContext()) {
    std::promise<std::thread::id> id;
    asio::post(core.Control(), [&id] { id.set_value(std::this_thread::get_id()); });
    control_thread_ = id.get_future().get();
  }

  std::shared_ptr<testing::ScriptServer> Server() {
    return std::make_shared<testing::ScriptServer>(
        [this](Context ctx, std::shared_ptr<buf::Conn> c) -> asio::awaitable<Error> {
          auto ex = co_await asio::this_coro::executor;
          Place(ex);
          co_return co_await testing::Echo(ctx, c);
        });
  }
  // Datagram sessions are read by buffer: each datagram goes back as it came.
  std::shared_ptr<testing::ScriptServer> PacketServer() {
    return std::make_shared<testing::ScriptServer>(
        [this](Context, std::shared_ptr<buf::Conn> c) -> asio::awaitable<Error> {
          auto ex = co_await asio::this_coro::executor;
          Place(ex);
          auto conn = std::dynamic_pointer_cast<MyUdpConn>(c);
          if (!conn) co_return errors::New("not a datagram session");
          auto mb = co_await conn->ReadMultiBuffer();
          if (!mb) co_return mb.error();
          co_return co_await conn->WriteMultiBuffer(std::move(*mb));
        },
        std::vector<net::Network>{net::Network::UDP});
  }

  void Place(const task::Executor& ex) {
    Placement p;
    p.session_loop = task::IsSessionLoop(ex);
    p.control_loop = &asio::query(ex, asio::execution::context) == control_;
    p.control_thread = std::this_thread::get_id() == control_thread_;
    std::lock_guard lock(mu_);
    seen_.push_back(p);
  }

  std::vector<Placement> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  asio::execution_context* control_;
  std::thread::id control_thread_;
  std::mutex mu_;
  std::vector<Placement> seen_;
};

void ExpectOnWorkers(const std::vector<Placement>& seen, size_t want) {
  ASSERT_EQ(seen.size(), want);
  for (const auto& p : seen) {
    EXPECT_TRUE(p.session_loop) << "not on a worker loop";
    EXPECT_FALSE(p.control_loop) << "on the control loop";
    EXPECT_FALSE(p.control_thread) << "on the control thread";
  }
}

// Every registered listener kind has a row below, so a new one cannot skip the probe.
TEST(Placement, EveryRegisteredListenerKindHasARow) {
  std::set<std::string> covered;
  for (const auto& r : Rows()) covered.insert(r.kinds.begin(), r.kinds.end());
  for (const auto& name : transport::BuiltinTransportListeners().Names()) {
    EXPECT_TRUE(covered.count(name)) << name << " listens, and no row probes it";
  }
  for (const auto& name : transport::BuiltinSecurityListeners().Names()) {
    EXPECT_TRUE(covered.count(name)) << name << " listens, and no row probes it";
  }
}

class PlacementTest : public ::testing::TestWithParam<Row> {};

// Two sessions per row, so that both worker loops take one in turn; each runs on the loop that
// accepted it, and none on the control loop.
TEST_P(PlacementTest, ServesOnWorkerLoops) {
  const Row& row = GetParam();
  const auto cert = tls::testing::MakeCert({.name = "a.test", .ip = "127.0.0.1"});
  task::CoreContext core(2);
  core.Start();
  Recorder rec(core);
  auto config = std::make_shared<transport::Config>();
  config->protocol = row.protocol;
  if (row.server_tls) config->security = ServerTls(cert);
  std::shared_ptr<gp::Message> client_security = row.server_tls ? ClientTls(cert) : nullptr;
  if (row.reality) {
    auto pair = MakeReality();
    config->security = pair.server;
    client_security = pair.client;
  }
  if (row.proxy_header) {
    auto s = std::make_shared<transport::SocketSetting>();
    s->accept_proxy_protocol = true;
    config->socket = s;
  }
  const uint16_t port = testutil::FreePort();
  auto w = std::make_shared<TcpWorker>(
      net::TCPDestination(net::Address::LocalHostIP(), port), rec.Server(), "probe-in",
      std::make_shared<transport::ConfigListener>(config), core.Control());
  ASSERT_FALSE(w->Start());
  testutil::IoThread client;
  const size_t sessions = 4;
  for (size_t i = 0; i < sessions; ++i) {
    const std::string msg = "hello " + std::to_string(i) + " through " + row.name;
    auto back = client.Run(Exchange(row, client_security, port, msg));
    EXPECT_EQ(back, msg);
  }
  EXPECT_TRUE(testutil::Eventually([&] { return rec.Seen().size() >= sessions; }));
  ExpectOnWorkers(rec.Seen(), sessions);
  EXPECT_FALSE(w->Close());
  core.Stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlacementTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string n;
                           for (char c : info.param.name) n += std::isalnum(c) ? c : '_';
                           return n;
                         });

// REALITY without its private key refuses the listen instead of serving in the clear.
TEST(Placement, RealityWithoutKeyFailsTheListen) {
  auto config = std::make_shared<transport::Config>();
  config->security = std::make_shared<kivo::transport::security::reality::RealityConfig>();
  auto l = testutil::RunCo(
      transport::Listen(net::TCPDestination(net::Address::LocalHostIP(), 0), config));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "REALITY: the private key is not 32 bytes");
}

// The UDP worker reads the port on every worker loop and runs each client's session where its
// datagrams are read.
TEST(Placement, UdpWorkerServesOnWorkerLoops) {
  task::CoreContext core(2);
  core.Start();
  Recorder rec(core);
  const uint16_t port = testutil::FreePort();
  auto w = std::make_shared<UdpWorker>(
      net::Address::LocalHostIP(), net::Port(port), rec.PacketServer(), "probe-in",
      std::make_shared<transport::SocketSetting>(), core.Control());
  ASSERT_FALSE(w->Start());
  asio::io_context cio;
  const size_t clients = 4;
  for (size_t i = 0; i < clients; ++i) {
    asio::ip::udp::socket s(cio, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const std::string msg = "datagram " + std::to_string(i);
    s.send_to(asio::buffer(msg), {asio::ip::make_address("127.0.0.1"), port});
    std::string back(msg.size(), '\0');
    asio::ip::udp::endpoint from;
    s.receive_from(asio::buffer(back), from);
    EXPECT_EQ(back, msg);
  }
  EXPECT_TRUE(testutil::Eventually([&] { return rec.Seen().size() >= clients; }));
  ExpectOnWorkers(rec.Seen(), clients);
  EXPECT_FALSE(w->Close());
  core.Stop();
}

// The TUN inbounds hand their flows to the dispatcher; this one records where each arrives.
class PlacingHandler final : public i::Handler {
 public:
  explicit PlacingHandler(Recorder& rec) : rec_(rec) {}
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    rec_.Place(co_await asio::this_coro::executor);
    auto mb = co_await rw->ReadMultiBuffer();
    if (mb) co_await rw->WriteMultiBuffer(std::move(*mb));
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }

 private:
  Recorder& rec_;
};

// The TCP fields of the next packet the stack writes into the device that `want` accepts.
struct Segment {
  uint16_t sport = 0, dport = 0;
  uint8_t flags = 0;
  uint32_t seq = 0;
};
std::optional<Segment> NextSegment(system::FakeTun& dev, std::function<bool(const Segment&)> want) {
  std::optional<Segment> got;
  testutil::Eventually([&] {
    for (auto& p : dev.TakeWritten()) {
      auto v = gtcpip::NewIPPacket(p);
      if (!v || v->TransportProtocol() != gtcpip::kProtocolTCP) continue;
      gtcpip::TCP t(v->Payload());
      Segment s{t.SourcePort(), t.DestinationPort(), t.Flags(), t.SequenceNumber()};
      if (want(s)) {
        got = s;
        return true;
      }
    }
    return false;
  });
  return got;
}

// The system stack: its packet loop runs on the core's packet loop, and each connection the
// kernel delivers to its listener is served on a worker loop. The kernel's part is played by a
// client socket bound to the translation's address and port.
TEST(Placement, TunSystemStackServesOnWorkerLoops) {
  task::CoreContext core(2);
  core.Start();
  Recorder rec(core);
  auto dev = std::make_shared<system::FakeTun>();
  // Placed as the build places it.
  auto in = buildclient::PlaceSystemStack(
      core,
      {system::WithTun(dev), system::WithHandler(std::make_shared<PlacingHandler>(rec)),
       system::With4(net::ParseIPFromString("127.0.0.2"), net::ParseIPFromString("127.0.0.1"), 0)});
  ASSERT_FALSE(in->Start());
  asio::io_context cio;
  const size_t flows = 4;
  for (size_t i = 0; i < flows; ++i) {
    SCOPED_TRACE(i);
    const uint16_t app_port = static_cast<uint16_t>(40000 + i);
    dev->Push(system::testing::Packet("10.0.0.1", app_port, "1.1.1.1", 443, gtcpip::kProtocolTCP,
                                      gtcpip::kTCPFlagSyn, 1000));
    auto syn = NextSegment(*dev, [&](const Segment& s) { return s.dport == in->ListenPort4(); });
    ASSERT_TRUE(syn);
    asio::ip::tcp::socket c(cio);
    c.open(asio::ip::tcp::v4());
    c.set_option(asio::socket_base::reuse_address(true));
    c.bind({asio::ip::make_address("127.0.0.2"), syn->sport});
    c.connect({asio::ip::make_address("127.0.0.1"), in->ListenPort4()});
    const std::string msg = "flow " + std::to_string(i);
    asio::write(c, asio::buffer(msg));
    std::string back(msg.size(), '\0');
    asio::read(c, asio::buffer(back));
    EXPECT_EQ(back, msg);
  }
  EXPECT_TRUE(testutil::Eventually([&] { return rec.Seen().size() >= flows; }));
  ExpectOnWorkers(rec.Seen(), flows);
  in->Close();
  core.Stop();
}

// The user-space stack: lwIP and the link run on the core's packet loop, and each TCP connection
// it terminates is served on a worker loop.
TEST(Placement, TunUserSpaceStackServesOnWorkerLoops) {
  task::CoreContext core(2);
  core.Start();
  Recorder rec(core);
  auto dev = std::make_shared<system::FakeTun>();
  const net::Address tun4 = net::ParseIPFromString("172.19.0.1");
  gvisor::GvisorInboundOption opt;
  opt.handler = std::make_shared<PlacingHandler>(rec);
  // Placed as the build places it.
  auto in = buildclient::PlaceUserSpaceStack(
      core, tun::NewTunDeviceWithInfo(dev, tun4, net::ParseIPFromString("fdfe::1"), {}), 0,
      std::move(opt));
  ASSERT_FALSE(in->Start());
  const size_t flows = 4;
  for (size_t i = 0; i < flows; ++i) {
    SCOPED_TRACE(i);
    const uint16_t port = static_cast<uint16_t>(40000 + i);
    dev->Push(system::testing::Packet("172.19.0.1", port, "10.99.0.2", 80, gtcpip::kProtocolTCP,
                                      gtcpip::kTCPFlagSyn, 1000));
    auto synack = NextSegment(*dev, [&](const Segment& s) {
      return s.dport == port && s.flags == (gtcpip::kTCPFlagSyn | gtcpip::kTCPFlagAck);
    });
    ASSERT_TRUE(synack);
    dev->Push(system::testing::Packet("172.19.0.1", port, "10.99.0.2", 80, gtcpip::kProtocolTCP,
                                      gtcpip::kTCPFlagAck | 0x08, 1001, synack->seq + 1, "ping"));
    ASSERT_TRUE(testutil::Eventually([&] { return rec.Seen().size() >= i + 1; }));
  }
  ExpectOnWorkers(rec.Seen(), flows);
  in->Close();
  core.Stop();
}

}  // namespace
}  // namespace quarl::inbound
