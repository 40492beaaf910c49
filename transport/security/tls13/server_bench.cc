// Full TLS 1.3 server handshakes per second on loopback (X25519, TLS_AES_128_GCM_SHA256), the
// own server beside openssl s_server, both answering the libssl client of the engine from one
// thread. Figures only: nothing here fails on timing.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "common/buf/socket_conn.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/server_conn.h"

namespace quarl::tls13 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// A free coroutine: its argument lives in the frame (a lambda's captures would not).
asio::awaitable<void> HandshakeAndClose(std::shared_ptr<ServerConn> conn) {
  // Results are dropped on purpose of the loop above it: a failed handshake still reaches Close,
  // and CloseWrite sends close_notify only when the handshake succeeded. The shared_ptr in the
  // frame keeps the connection alive until the last line.
  co_await conn->Handshake();
  co_await conn->CloseWrite();
  conn->Close();
}

// Holds the acceptor by reference, so the acceptor must outlive this coroutine. Each connection
// gets a coroutine of its own, and a slow client does not hold up the next accept.
asio::awaitable<void> ServeForever(tcp::acceptor& acc, std::shared_ptr<const ServerConfig> cfg) {
  while (true) {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor completes the pending accept with an error, which is how the loop ends.
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    auto conn = ServerConn::Server(std::make_shared<buf::TcpConn>(std::move(s)), cfg);
    asio::co_spawn(acc.get_executor(), HandshakeAndClose(std::move(conn)), asio::detached);
  }
}

// Both servers and the client settings they share. The default member initializers run before the
// constructor body, so the certificates exist by the time they are written to disk.
struct Servers {
  Servers() {
    dir = fs::temp_directory_path() / ("tls13-server-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "server.pem") << leaf.cert_pem;
    std::ofstream(dir / "server.key") << leaf.key_pem;
    ssl_port = testutil::FreePort();
    peer = std::make_unique<testutil::Process>(
        std::vector<std::string>{
            "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(ssl_port),
            "-cert", (dir / "server.pem").string(), "-key", (dir / "server.key").string(),
            "-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "X25519", "-naccept",
            "1000000", "-quiet"},
        dir / "s_server.log");
    // Waits until s_server accepts connections, since the process starts well before its port is
    // open. Only the openssl side is covered by this flag.
    ok = peer->Ok() && testutil::Eventually([this] { return testutil::TcpListening(ssl_port); });

    kivo::transport::security::tls::TlsConfig server_settings;
    auto* cert = server_settings.add_certificates();
    cert->set_certificate(leaf.cert_pem);
    cert->set_key(leaf.key_pem);
    auto built = tls::GetTLSConfig(&server_settings, {}, tls::BuildOptions{.user_written = true});
    // The result is still mutable here, so it is narrowed to one group and one suite, the same as
    // on the s_server command line. Both servers then do the same key exchange and record
    // protection.
    auto own = ServerFromTLSConfig(*built);
    (*own)->groups = {kX25519};
    (*own)->cipher_suites = {kAes128GcmSha256};
    // Port 0 lets the kernel pick a free port. This constructor binds and listens at once, so
    // local_endpoint() below already gives the real number.
    acc = std::make_unique<tcp::acceptor>(io.Context(),
                                          tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    own_port = acc->local_endpoint().port();
    asio::co_spawn(io.Executor(), ServeForever(*acc, *own), asio::detached);

    // The client is given the root that signed the leaf and asks for the name the leaf carries, so
    // both servers pass with the same client settings.
    kivo::transport::security::tls::TlsConfig client_settings;
    client_settings.set_disable_system_root(true);
    client_settings.add_root_cas(ca.cert_pem);
    client_settings.set_server_name("a.test");
    client = *tls::GetTLSConfig(&client_settings);
  }
  ~Servers() {
    asio::post(io.Executor(), [this] { acc->close(); });
    // The process is let go before the directory that holds its certificate, key and log is
    // removed.
    peer.reset();
    fs::remove_all(dir);
  }
  // Must stay above `leaf`, whose initializer signs with it: members are initialized in the order
  // of declaration.
  tls::testing::TestCert ca = tls::testing::MakeCert({.name = "Bench Root", .ca = true});
  tls::testing::TestCert leaf = tls::testing::MakeCert({.name = "a.test"}, &ca);
  fs::path dir;
  uint16_t ssl_port = 0, own_port = 0;
  std::unique_ptr<testutil::Process> peer;
  bool ok = false;
  // Declared before `acc`, so that it is destroyed after it: an acceptor needs its io context
  // alive.
  testutil::IoThread io{1};
  std::unique_ptr<tcp::acceptor> acc;
  std::shared_ptr<tls::Config> client;
};

// Built at the first call and kept until exit, so both benchmark arguments run against the same
// two servers.
Servers& TheServers() {
  static Servers s;
  return s;
}

// Argument 1 measures the own server, argument 0 openssl. One iteration is a TCP connect and a
// client handshake, one after the other, never overlapping.
void BM_ServerHandshakes(benchmark::State& state) {
  Servers& s = TheServers();
  if (!s.ok) {
    state.SkipWithError("openssl s_server did not start");
    return;
  }
  bool own = state.range(0) == 1;
  state.SetLabel(own ? "own TLS 1.3 server" : "openssl s_server");
  uint16_t port = own ? s.own_port : s.ssl_port;
  testutil::IoThread io(1);
  for (auto _ : state) {
    // The lambda captures by reference, which holds because Run hands back the coroutine's result
    // before the iteration ends.
    Error err = io.Run([&]() -> asio::awaitable<Error> {
      tcp::socket sock(co_await asio::this_coro::executor);
      auto [ec] =
          co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return errors::New(ec.message());
      sock.set_option(tcp::no_delay(true));
      auto c = tls::Conn::Client(std::make_shared<buf::TcpConn>(std::move(sock)), s.client);
      Error e = co_await c->Handshake();
      c->Close();
      co_return e;
    });
    // The first failure ends the run with its message, so a figure never mixes good and failed
    // handshakes.
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  // One item per iteration makes the reported items per second the handshakes per second.
  state.SetItemsProcessed(int64_t(state.iterations()));
}
// Wall time is needed because the work happens on other threads and in another process, which the
// CPU time of the benchmark thread would leave out.
BENCHMARK(BM_ServerHandshakes)->Arg(0)->Arg(1)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace quarl::tls13
