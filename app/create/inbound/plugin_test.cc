// A server this build does not have, added by a test: its server, its translation and one
// registration line, nothing outside this file. Its configuration message is a string wrapper
// holding the greeting the server sends to each connection.

#include <arpa/inet.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "app/create/inbound/builtin.h"
#include "app/create/inbound/inbound.h"
#include "app/inbound/tcp_worker.h"
#include "app/policy/policy.h"
#include "common/serial/serial.h"
#include "common/task/task.h"
#include "i/handler.h"

namespace quarl::create::inbound {
namespace {

using Greeting = google::protobuf::StringValue;

// Sends its greeting and the port the connection arrived on, then ends the connection.
class GreetingServer final : public proxy::ProxyServer {
 public:
  // The greeting is fixed for the server's lifetime, so connections served at the same time can
  // read it without a lock.
  explicit GreetingServer(std::string greeting) : greeting_(std::move(greeting)) {}
  // TCP alone, so the inbound makes one TCP worker for the port and the test finds it at index 0.
  std::vector<net::Network> Network() const override { return {net::Network::TCP}; }
  boost::asio::awaitable<Error> Process(Context, proxy::ConnPtr conn) override {
    // `text` lives in the coroutine's frame, so the bytes that the span points to stay valid while
    // the write is suspended.
    const std::string text = greeting_ + " on " + std::to_string(conn->LocalAddr().port.Value());
    const auto bytes = std::as_bytes(std::span(text));
    auto n = co_await conn->Write(bytes);
    if (!n) co_return n.error();
    // Ending the write side is what lets ReadAll() finish; without it the client would wait until
    // its read timeout.
    co_return co_await conn->CloseWrite();
  }

 private:
  const std::string greeting_;
};

// The server's translation from its configuration message; "later" in the text asks it not to
// be run by this build.
Result<proxy::InboundProduct> BuildGreeting(const Greeting& m, const proxy::InboundBuild&) {
  // Three outcomes are possible: an error, a product that only names what cannot be run, and a
  // product with a server. For the second the caller adds the ending, so "greeting inbound"
  // becomes "greeting inbound is not supported yet".
  if (m.value().empty()) return Err(errors::New("greeting: nothing to say"));
  proxy::InboundProduct p;
  if (m.value() == "later") {
    p.not_supported = "greeting inbound";
  } else {
    p.server = std::make_shared<GreetingServer>(m.value());
  }
  return p;
}

// Fills the handler argument of NewInbound. The greeting server answers by itself and never opens
// a flow, so both methods just fail.
class Nowhere final : public i::Handler {
 public:
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return errors::New("nowhere");
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return errors::New("nowhere");
  }
};

kivo::inbound::ProxyInboundConfig GreetingInbound(std::string greeting) {
  Greeting m;
  m.set_value(std::move(greeting));
  kivo::inbound::ProxyInboundConfig c;
  c.set_tag("greeter");
  c.set_address("127.0.0.1");
  // Port 0 in the list lets the system choose, and the test reads the number from the worker after
  // the start.
  c.add_ports(0);
  *c.add_protocols() = serial::PackAny(m);
  return c;
}

// What a connection to `port` on loopback reads until the server ends it.
std::string ReadAll(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  // A failed connection gives an empty string, which no expected greeting matches.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[256];
    // Reads until the server ends the connection, a read fails or ten seconds pass without data;
    // the pieces are joined in order.
    for (ssize_t n; (n = recv(s, b, sizeof b, 0)) > 0;) in.append(b, size_t(n));
  }
  close(s);
  return in;
}

class InboundPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { core_.Start(); }
  void TearDown() override { core_.Stop(); }

  Result<std::shared_ptr<quarl::inbound::ProxyInbound>> Build(
      kivo::inbound::ProxyInboundConfig& c, const proxy::InboundRegistry& servers) {
    // Points to the default policy without owning it, so nothing is deleted when the last copy
    // goes away.
    std::shared_ptr<const i::TimeoutSetting> policy(std::shared_ptr<const i::TimeoutSetting>(),
                                                    &policy::Default());
    // The address of the test's registry replaces the built-in one, so a server added there is
    // known to this build only.
    return NewInbound(c, std::make_shared<Nowhere>(), policy, nullptr, nullptr, core_.Control(),
                      Context(), &servers);
  }

  // Each test has a core of its own, created with the fixture, started in SetUp and stopped in
  // TearDown.
  task::CoreContext core_{2};
};

TEST_F(InboundPluginTest, ATestServerIsOneRegistrationLineAway) {
  proxy::InboundRegistry servers;
  RegisterBuiltinInbounds(servers);
  auto config = GreetingInbound("hello");

  // Without its line the server is unknown, with the builder's usual text.
  auto missing = Build(config, servers);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unknown proxy server config: google.protobuf.StringValue");

  // The message type given here is the key: settings packed as a StringValue now go to
  // BuildGreeting, and the same configuration that failed above builds.
  servers.Add<Greeting>(&BuildGreeting);

  auto in = Build(config, servers);
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_FALSE((*in)->Start());
  auto worker = std::dynamic_pointer_cast<quarl::inbound::TcpWorker>((*in)->GetWorkers().at(0));
  ASSERT_NE(worker, nullptr);
  const uint16_t port = worker->Addr().port.Value();
  // The server reports the port it sees on the connection, so a match shows that the accepted
  // socket's local address reaches Process().
  EXPECT_EQ(ReadAll(port), "hello on " + std::to_string(port));
  EXPECT_FALSE((*in)->Close());
}

TEST_F(InboundPluginTest, TheServersOwnAnswersComeBackUnchanged) {
  proxy::InboundRegistry servers;
  // The built-in servers are not needed here: the registry holds this one translation, and both
  // answers come from it.
  servers.Add<Greeting>(&BuildGreeting);
  struct Case {
    std::string greeting;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "greeting: nothing to say"},
      {"later", "greeting inbound is not supported yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    auto config = GreetingInbound(c.greeting);
    auto in = Build(config, servers);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message(), c.want);
  }
}

TEST(BuiltinInbounds, EveryServerOfTheBuildIsListedOnce) {
  proxy::InboundRegistry servers;
  RegisterBuiltinInbounds(servers);
  EXPECT_EQ(servers.Size(), BuiltinInbounds().Size());
  // Four entries in total and the four names below all present leave no room for a fifth server. A
  // new built-in server needs both the number and the list changed.
  EXPECT_EQ(servers.Size(), 4u);
  for (const char* name :
       {"kivo.proxy.socks.SocksServerConfig", "kivo.proxy.http.HttpServerConfig",
        "kivo.proxy.dokodemo.DokodemoConfig", "kivo.proxy.hysteria.Hysteria2ServerConfig"}) {
    EXPECT_TRUE(BuiltinInbounds().Has(name)) << name;
  }
}

}  // namespace
}  // namespace quarl::create::inbound
