// The dialer and the listener on loopback: streams both ways under each header kind and seed,
// TLS over mKCP, the conversation counter, the listener's table, and a failed security layer that
// must leave no socket behind.

#include <gtest/gtest.h>

#include <dirent.h>

#include <deque>
#include <mutex>

#include "common/log/log.h"
#include "common/serial/serial.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "kivo/transport/headers/srtp/srtp.pb.h"
#include "kivo/transport/headers/wechat/wechat.pb.h"
#include "kivo/transport/headers/wireguard/wireguard.pb.h"
#include "transport/protocols/kcp/connection.h"
#include "transport/protocols/kcp/dialer.h"
#include "transport/protocols/kcp/listener.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"
#include "transport/socket_setting.h"

namespace quarl::kcp {
namespace {

namespace asio = boost::asio;

// The connections a listener hands out, for the test thread to take.
class Accepted {
 public:
  ConnHandler Handler() {
    return [this](std::shared_ptr<buf::Conn> c) {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
    };
  }
  std::shared_ptr<buf::Conn> Take() {
    std::shared_ptr<buf::Conn> c;
    testutil::Eventually([&] {
      std::lock_guard lock(mu_);
      if (conns_.empty()) return false;
      c = conns_.front();
      conns_.pop_front();
      return true;
    });
    return c;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<buf::Conn>> conns_;
};

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

asio::awaitable<Error> WriteAll(buf::Conn& c, std::string data) {
  auto n = co_await c.Write(testutil::BytesOf(data));
  co_return n ? Error() : n.error();
}

asio::awaitable<std::string> ReadN(buf::Conn& c, size_t n) {
  std::string out;
  std::array<std::byte, 8192> chunk;
  while (out.size() < n) {
    auto r = co_await c.Read(chunk);
    if (!r) co_return out + "<" + r.error().Message() + ">";
    out.append(reinterpret_cast<const char*>(chunk.data()), *r);
  }
  co_return out;
}

class DialListenTest : public ::testing::Test {
 protected:
  std::shared_ptr<Listener> Listen(const KcpConfig& config,
                                   std::shared_ptr<const tls::Config> tls = nullptr,
                                   const net::Address& ip = net::Address::LocalHostIP()) {
    auto l = io.Run(Listener::Listen(Context(), net::UDPDestination(ip, 0), config, std::move(tls),
                                     nullptr, accepted.Handler()));
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : nullptr;
  }
  Result<std::shared_ptr<buf::Conn>> Dial(const Listener& l, const KcpConfig& config,
                                          std::shared_ptr<security::Engine> engine = nullptr) {
    return Dial(l.Addr(), config, std::move(engine));
  }
  Result<std::shared_ptr<buf::Conn>> Dial(const net::Destination& at, const KcpConfig& config,
                                          std::shared_ptr<security::Engine> engine = nullptr) {
    return io.Run(kcp::Dial(Context(), at, config, std::move(engine), socket));
  }

  // Ends the connections at once, so the loop has nothing left when the test ends (a close
  // handshake takes seconds). The listener closes first: a datagram of the client still on its
  // way when the server's side has ended would open a fresh connection, left in `accepted` for
  // the next case to take.
  void AbortAll(Listener& l, std::vector<std::shared_ptr<buf::Conn>> clients = {}) {
    const auto served = l.Connections();
    l.Close();
    for (auto& c : served) c->Abort();
    for (auto& c : clients) {
      if (auto k = std::dynamic_pointer_cast<Connection>(c)) k->Abort();
    }
    io.Drain();  // the ends the listener's close spawned
  }

  testutil::IoThread io;
  Accepted accepted;
  std::shared_ptr<i::Dialer> socket = std::make_shared<transport::SocketSetting>();
};

TEST_F(DialListenTest, StreamsBothWaysForEachHeaderAndSeed) {
  struct Case {
    const char* name;
    google::protobuf::Message* header;  // null: none
    const char* seed;
  };
  kivo::transport::headers::srtp::Config srtp;
  kivo::transport::headers::wechat::VideoConfig wechat;
  kivo::transport::headers::wireguard::WireguardConfig wireguard;
  const Case cases[] = {
      {"plain", nullptr, ""},        {"seed", nullptr, "a seed"},
      {"srtp", &srtp, ""},           {"wechat and seed", &wechat, "s"},
      {"wireguard", &wireguard, ""},
  };
  std::string up(300000, 'u');
  std::string down(500000, 'd');
  for (size_t i = 0; i < up.size(); i += 7) up[i] = char(i);
  for (size_t i = 0; i < down.size(); i += 5) down[i] = char(i * 3);
  for (const auto& c : cases) {
    KcpConfig config;
    if (c.header) *config.mutable_header_config() = serial::PackAny(*c.header);
    config.set_seed(c.seed);
    auto l = Listen(config);
    ASSERT_NE(l, nullptr);
    auto client = Dial(*l, config);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_FALSE(io.Run(WriteAll(**client, up))) << c.name;
    auto server = accepted.Take();
    ASSERT_NE(server, nullptr) << c.name;
    EXPECT_EQ(io.Run(ReadN(*server, up.size())), up) << c.name;
    ASSERT_FALSE(io.Run(WriteAll(*server, down))) << c.name;
    EXPECT_EQ(io.Run(ReadN(**client, down.size())), down) << c.name;
    EXPECT_EQ(l->ActiveConnections(), 1u);
    AbortAll(*l, {*client});
    EXPECT_EQ(accepted.Size(), 0u) << c.name << ": one dial, one connection";
  }
}

// A listener on a wildcard address answers from the address the client wrote to: a client at
// 127.0.0.2 (the loopback's route would pick 127.0.0.1) takes only datagrams from there.
TEST_F(DialListenTest, WildcardListenerAnswersFromTheAddressDialled) {
  KcpConfig config;
  auto l = Listen(config, nullptr, net::Address::AnyIP());
  ASSERT_NE(l, nullptr);
  auto client = Dial(net::UDPDestination(net::ParseAddress("127.0.0.2"), l->Addr().port), config);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_FALSE(io.Run(WriteAll(**client, "ping")));
  auto server = accepted.Take();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(io.Run(ReadN(*server, 4)), "ping");
  ASSERT_FALSE(io.Run(WriteAll(*server, std::string(5000, 'p'))));
  EXPECT_EQ(io.Run(ReadN(**client, 5000)), std::string(5000, 'p'));
  AbortAll(*l, {*client});
}

TEST_F(DialListenTest, TlsOverMkcp) {
  using tls::testing::MakeCert;
  auto ca = MakeCert({.name = "Kcp Root", .ca = true});
  auto leaf = MakeCert({.name = "kcp.test"}, &ca);
  tls::TlsConfig server_pb;
  auto* cert = server_pb.add_certificates();
  cert->set_certificate(leaf.cert_pem);
  cert->set_key(leaf.key_pem);
  auto server_tls = tls::GetTLSConfig(&server_pb);
  ASSERT_TRUE(server_tls) << server_tls.error().Message();
  tls::TlsConfig client_pb;
  client_pb.set_disable_system_root(true);
  client_pb.add_root_cas(ca.cert_pem);
  client_pb.set_server_name("kcp.test");
  auto client_tls = tls::GetTLSConfig(&client_pb);
  ASSERT_TRUE(client_tls);

  KcpConfig config;
  auto l = Listen(config, *server_tls);
  auto raw = Dial(*l, config);
  ASSERT_TRUE(raw);
  auto client = tls::Conn::Client(*raw, *client_tls);
  // The handshake needs the server to read: the write runs beside it.
  auto written = testutil::Start(io.NewStrand(), WriteAll(*client, "hello over tls"));
  auto server = accepted.Take();
  ASSERT_NE(server, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<tls::Conn>(server), nullptr)
      << "the handler gets the TLS server connection";
  EXPECT_EQ(io.Run(ReadN(*server, 14)), "hello over tls");
  EXPECT_FALSE(written.get());
  ASSERT_EQ(l->ActiveConnections(), 1u);
  AbortAll(*l, {*raw});
}

class FailingEngine final : public security::Engine {
 public:
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> GetClientConn(
      std::shared_ptr<buf::Conn>, std::vector<security::Option>) override {
    co_return Err(errors::New("handshake refused"));
  }
  Result<std::shared_ptr<tls::Config>> GetTLSConfig(std::vector<security::Option>) override {
    return std::shared_ptr<tls::Config>();
  }
};

TEST_F(DialListenTest, FailedSecurityLayerLeavesNoDescriptor) {
  KcpConfig config;
  auto l = Listen(config);
  const int before = OpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    auto r = Dial(*l, config, std::make_shared<FailingEngine>());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "handshake refused");
  }
  io.Drain();
  EXPECT_EQ(OpenDescriptors(), before);
  l->Close();
}

TEST_F(DialListenTest, ConversationCounter) {
  SetConversationCounter(65533);
  EXPECT_EQ(NextConversation(), 65534);
  EXPECT_EQ(NextConversation(), 65535);
  EXPECT_EQ(NextConversation(), 0);
  KcpConfig config;
  auto l = Listen(config);
  SetConversationCounter(99);
  auto a = Dial(*l, config);
  auto b = Dial(*l, config);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::dynamic_pointer_cast<Connection>(*a)->Conversation(), 100);
  EXPECT_EQ(std::dynamic_pointer_cast<Connection>(*b)->Conversation(), 101);
  AbortAll(*l, {*a, *b});
}

// Datagrams fed to the listener as if they came from a peer.
TEST_F(DialListenTest, ListenerTable) {
  KcpConfig config;
  auto l = Listen(config);
  SimpleAuthenticator auth;
  auto datagram = [&](Command cmd, uint16_t conv) {
    std::string seg(16, '\0');
    if (cmd == CommandAck) {
      AckSegment a;
      a.Conv = conv;
      seg.assign(size_t(a.ByteSize()), '\0');
      Serialize(a, std::as_writable_bytes(std::span(seg.data(), seg.size())));
    } else {
      CmdOnlySegment s;
      s.Conv = conv;
      s.Cmd = cmd;
      Serialize(s, std::as_writable_bytes(std::span(seg.data(), seg.size())));
    }
    buf::Buffer b = buf::Buffer::New();
    auto n = auth.Seal(b.Writable(), {}, testutil::BytesOf(seg));
    b.Extend(int32_t(*n));
    return b;
  };
  const net::Destination peer = net::UDPDestination(net::Address::LocalHostIP(), net::Port(40000));
  struct Step {
    Command cmd;
    uint16_t conv;
    size_t table;
  };
  const Step steps[] = {
      {CommandTerminate, 1, 0},  // a terminate makes nothing
      {CommandAck, 1, 1},        // an ack makes a connection
      {CommandPing, 1, 1},       // the same key goes to it
      {CommandPing, 2, 2},       // another conversation, another connection
  };
  for (const auto& s : steps) {
    l->OnReceive(datagram(s.cmd, s.conv), peer);
    EXPECT_EQ(l->ActiveConnections(), s.table) << int(s.cmd) << " " << s.conv;
  }
  EXPECT_EQ(accepted.Size(), 2u);

  {
    log::Capture capture(log::Level::kWarn);
    l->OnReceive(testutil::BufferOf("not a datagram"), peer);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("discarding empty payload"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("127.0.0.1:40000"), std::string::npos) << lines[0];
  }

  // A terminated connection leaves the table; its key then makes a fresh one.
  auto first = l->Find(ConnectionID{peer.address, peer.port, 1});
  ASSERT_NE(first, nullptr);
  first->Terminate();
  EXPECT_EQ(l->ActiveConnections(), 1u);
  l->OnReceive(datagram(CommandPing, 1), peer);
  auto fresh = l->Find(ConnectionID{peer.address, peer.port, 1});
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, first);
  first->Abort();
  AbortAll(*l);
  EXPECT_EQ(l->ActiveConnections(), 0u);
}

// Pings with 10,000 conversation numbers make at most the bound of unverified connections; one
// that has sent data stays through the flood, and unverified ones end when their life is over.
TEST_F(DialListenTest, UnverifiedConnectionsAreBoundedAndExpire) {
  clock::ManualTime time;
  KcpConfig config;
  auto l = Listen(config);
  SimpleAuthenticator auth;
  auto seal = [&](const std::string& seg) {
    buf::Buffer b = buf::Buffer::New();
    auto n = auth.Seal(b.Writable(), {}, testutil::BytesOf(seg));
    b.Extend(int32_t(*n));
    return b;
  };
  auto ping = [&](uint16_t conv) {
    CmdOnlySegment s;
    s.Conv = conv;
    s.Cmd = CommandPing;
    std::string seg(size_t(s.ByteSize()), '\0');
    Serialize(s, std::as_writable_bytes(std::span(seg.data(), seg.size())));
    return seal(seg);
  };
  const net::Destination peer = net::UDPDestination(net::Address::LocalHostIP(), net::Port(40000));
  {
    DataSegment d;
    d.Conv = 60000;
    d.Number = 0;
    d.payload = testutil::BufferOf("hello");
    std::string seg(size_t(d.ByteSize()), '\0');
    Serialize(d, std::as_writable_bytes(std::span(seg.data(), seg.size())));
    l->OnReceive(seal(seg), peer);
  }
  l->SetUnverifiedLimits(1024, std::chrono::seconds(10));
  size_t most = 0;
  for (uint32_t conv = 1; conv <= 10000; ++conv) {
    l->OnReceive(ping(uint16_t(conv)), peer);
    most = std::max(most, l->ActiveConnections());
  }
  io.Drain();
  EXPECT_EQ(most, 1025u);  // the bound, and the connection that sent data
  EXPECT_EQ(l->UnverifiedConnections(), 1024u);
  EXPECT_NE(l->Find(ConnectionID{peer.address, peer.port, 60000}), nullptr);
  EXPECT_NE(l->Find(ConnectionID{peer.address, peer.port, 10000}), nullptr);
  EXPECT_EQ(l->Find(ConnectionID{peer.address, peer.port, 1}), nullptr);
  time.Advance(std::chrono::seconds(10));
  l->OnReceive(ping(20000), peer);
  io.Drain();
  EXPECT_EQ(l->UnverifiedConnections(), 1u);
  EXPECT_EQ(l->ActiveConnections(), 2u);
  AbortAll(*l);
}

}  // namespace
}  // namespace quarl::kcp
