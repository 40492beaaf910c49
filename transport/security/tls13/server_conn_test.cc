// The own server over a real loopback connection, configured from TLS settings as a listener
// configures it, against openssl s_client: each group (one of them by a retry request) and each
// suite, and a TLS 1.2-only client refused.

#include "transport/security/tls13/server_conn.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/buf/socket_conn.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::tls13 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What ServeOne saw on the server's side. The fields after err are filled only once the handshake
// has succeeded, so after a refusal they keep their defaults and err alone tells the outcome.
struct Served {
  Error err;
  uint16_t suite = 0;
  uint16_t group = 0;
  bool retried = false;
  std::string alpn;
  std::string name;
};

// Serves a single connection: accept, handshake, one greeting line, and then a wait for the client
// to finish. The acceptor is taken by reference, so the caller must keep it alive until the
// returned future is ready, while cfg is shared by the coroutine itself.
asio::awaitable<Served> ServeOne(tcp::acceptor& acc, std::shared_ptr<const ServerConfig> cfg) {
  Served out;
  // as_tuple delivers an accept error as a value. Closing the acceptor from Run therefore ends
  // this wait with an error in the result, not with an exception that comes out of the future.
  auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    out.err = errors::New(ec.message());
    co_return out;
  }
  auto conn = ServerConn::Server(std::make_shared<buf::TcpConn>(std::move(s)), cfg);
  out.err = co_await conn->Handshake();
  if (!out.err) {
    const ServerHandshake& hs = conn->HandshakeState();
    out.suite = hs.CipherSuite()->id;
    out.group = hs.KeyShareGroup();
    out.retried = hs.HelloRetried();
    out.alpn = hs.Alpn();
    out.name = hs.ServerName();
    std::string hello = "hello from the own server\n";
    auto w = co_await conn->Write(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(hello.data()), hello.size()));
    if (!w) out.err = w.error();
    // The write side is ended before the read below, so the client learns that nothing follows the
    // greeting. Waiting first would leave both ends waiting for each other.
    co_await conn->CloseWrite();
    std::byte b[256];
    co_await conn->Read(b);  // the client's close
  }
  conn->Close();
  co_return out;
}

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// in the test and not as an exception.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own root, a leaf for a.test signed by it, and server settings built from
// that leaf. Run joins an in-process server to an s_client process and returns what both sides
// reported.
class ServerConnPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openssl_ = testutil::FindProgram("openssl");
    // The skip returns from SetUp before dir_ is set, and gtest then leaves out the test body.
    // This holds for LibsslClient as well, which starts no s_client.
    if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
    // The process id keeps the directories of test processes that run at the same time apart.
    dir_ =
        std::filesystem::temp_directory_path() / ("tls13-server-conn-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before s_client is told to read it.
    std::ofstream(dir_ / "ca.pem") << ca_.cert_pem;
    kivo::transport::security::tls::TlsConfig settings;
    auto* cert = settings.add_certificates();
    cert->set_certificate(leaf_.cert_pem);
    cert->set_key(leaf_.key_pem);
    auto built = tls::GetTLSConfig(&settings, {}, tls::BuildOptions{.user_written = true});
    ASSERT_TRUE(built) << built.error().Message();
    tls_ = *built;
  }
  void TearDown() override {
    // dir_ is still empty when SetUp skipped the test, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Serves one connection of s_client with `args`; the server's outcome and the client's output.
  std::pair<Served, std::string> Run(std::shared_ptr<const ServerConfig> cfg,
                                     std::vector<std::string> args) {
    testutil::IoThread io(1);
    // Port 0 lets the system choose a free port. The constructor also binds and listens, so a
    // client that connects before async_accept has started waits in the backlog and is not
    // refused.
    tcp::acceptor acc(io.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = acc.local_endpoint().port();
    auto served = asio::co_spawn(io.Executor(), ServeOne(acc, cfg), asio::use_future);
    // The client trusts the test root through -CAfile, and -verify_return_error turns a
    // verification error into a failed handshake. -ign_eof keeps it running when its own input
    // ends, and -brief prints the summary lines that the tests search for.
    std::vector<std::string> argv = {openssl_,
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-servername",
                                     "a.test",
                                     "-CAfile",
                                     (dir_ / "ca.pem").string(),
                                     "-verify_return_error",
                                     "-ign_eof",
                                     "-brief"};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::Process p(argv, dir_ / "s_client.log");
    EXPECT_TRUE(p.Ok());
    // After 30 seconds without an outcome the acceptor is closed, which ends an accept that is
    // still pending when the client never connected. The close is posted because an asio acceptor
    // must not be used from two threads at once.
    if (served.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      asio::post(io.Executor(), [&acc] { acc.close(); });
    }
    Served got = served.get();
    // The client ends once the server has closed; a bounded wait for it.
    for (int i = 0; i < 1000; ++i) {
      siginfo_t info{};
      // WNOWAIT leaves the child to be reaped later, so p still finds it in Stop. With WNOHANG the
      // call also returns 0 when the child is still running, hence the zeroed info and the check
      // of si_pid.
      if (waitid(P_PID, id_t(p.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid != 0) {
        break;
      }
      // openssl s_client is a process of its own: its end is polled, bounded by the loop.
      usleep(10000);
    }
    p.Stop(std::chrono::milliseconds(200));
    // The handler refers to acc, so Join has to come before acc goes out of scope at the return.
    asio::post(io.Executor(), [&acc] { acc.close(); });
    io.Join();
    return {got, ReadFile(dir_ / "s_client.log")};
  }

  std::string openssl_;
  std::filesystem::path dir_;
  // ca_ must stay declared before leaf_: members are initialised in the order of their
  // declaration, and leaf_ is signed with ca_.
  tls::testing::TestCert ca_ = tls::testing::MakeCert({.name = "Own Server Root", .ca = true});
  tls::testing::TestCert leaf_ = tls::testing::MakeCert({.name = "a.test"}, &ca_);
  std::shared_ptr<tls::Config> tls_;
};

// Each row holds the client's options, the server's groups (an empty list leaves those of the
// config) and the suite, group and retry flag that the server must report.
TEST_F(ServerConnPeersTest, GroupsAndSuites) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<uint16_t> server_groups;
    uint16_t suite, group;
    bool retried;
  } rows[] = {
      // s_client's order puts AES-256-GCM first, and the server follows the client's order.
      {"x25519", {"-tls1_3", "-groups", "X25519"}, {}, kAes256GcmSha384, kX25519, false},
      {"p-256", {"-tls1_3", "-groups", "P-256"}, {}, kAes256GcmSha384, kSecp256r1, false},
      // s_client sends a share for its first group only: a server without X25519 asks again.
      {"retry to p-256",
       {"-tls1_3", "-groups", "X25519:P-256"},
       {kSecp256r1, kSecp384r1},
       kAes256GcmSha384,
       kSecp256r1,
       true},
      {"p-384", {"-tls1_3", "-groups", "P-384"}, {}, kAes256GcmSha384, kSecp384r1, false},
      {"aes-128-gcm",
       {"-tls1_3", "-groups", "X25519", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
       {},
       kAes128GcmSha256,
       kX25519,
       false},
      {"aes-256-gcm",
       {"-tls1_3", "-groups", "X25519", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       {},
       kAes256GcmSha384,
       kX25519,
       false},
      {"chacha20",
       {"-tls1_3", "-groups", "X25519", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       {},
       kChacha20Poly1305Sha256,
       kX25519,
       false},
      {"alpn",
       {"-tls1_3", "-groups", "X25519", "-alpn", "spdy/1,h2"},
       {},
       kAes256GcmSha384,
       kX25519,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = ServerFromTLSConfig(tls_);
    ASSERT_TRUE(made);
    auto cfg = *made;
    // Rows without -alpn offer no protocol, and the server then picks none and goes on. The alpn
    // row offers spdy/1 and h2, of which only h2 is in this list.
    cfg->alpn = {"h2", "http/1.1"};
    if (!row.server_groups.empty()) cfg->groups = row.server_groups;
    auto [served, log] = Run(cfg, row.args);
    ASSERT_FALSE(served.err) << served.err.Message() << "\n" << log;
    EXPECT_EQ(served.suite, row.suite);
    EXPECT_EQ(served.group, row.group);
    EXPECT_EQ(served.retried, row.retried);
    EXPECT_EQ(served.name, "a.test");
    EXPECT_NE(log.find("Protocol version: TLSv1.3"), std::string::npos) << log;
    EXPECT_NE(log.find("Verification: OK"), std::string::npos) << log;
    EXPECT_NE(log.find("hello from the own server"), std::string::npos) << log;
    if (std::string_view(row.name) == "alpn") EXPECT_EQ(served.alpn, "h2");
  }
}

TEST_F(ServerConnPeersTest, Refusals) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* server_error;
    const char* client_says;
  } rows[] = {
      {"tls 1.2 only",
       {"-tls1_2"},
       "tls: client offered only unsupported versions",
       "protocol version"},
      {"alpn mismatch",
       {"-tls1_3", "-alpn", "spdy/1"},
       "tls: client requested unsupported application protocols",
       "no application protocol"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = ServerFromTLSConfig(tls_);
    ASSERT_TRUE(made);
    auto cfg = *made;
    cfg->alpn = {"h2"};
    auto [served, log] = Run(cfg, row.args);
    ASSERT_TRUE(served.err) << log;
    // The server appends the offered versions or protocols in brackets, so the expected text is
    // searched for and not compared as a whole.
    EXPECT_NE(served.err.Message().find(row.server_error), std::string::npos)
        << served.err.Message();
    EXPECT_NE(log.find(row.client_says), std::string::npos) << log;
  }
}

// Client certificates, asked for by settings with verify_client_certificate as a listener
// builds them: s_client with a certificate from the client CA passes, the others are refused.
TEST_F(ServerConnPeersTest, ClientCertificates) {
  // Both client certificates carry the same name and differ in their issuer, so a different
  // outcome for the two comes from the chain check and not from the name.
  tls::testing::TestCert client_ca = tls::testing::MakeCert({.name = "Client Root", .ca = true});
  tls::testing::TestCert good = tls::testing::MakeCert({.name = "client.test"}, &client_ca);
  tls::testing::TestCert other_ca = tls::testing::MakeCert({.name = "Other Root", .ca = true});
  tls::testing::TestCert other = tls::testing::MakeCert({.name = "client.test"}, &other_ca);
  std::ofstream(dir_ / "good.pem") << good.cert_pem;
  std::ofstream(dir_ / "good.key") << good.key_pem;
  std::ofstream(dir_ / "other.pem") << other.cert_pem;
  std::ofstream(dir_ / "other.key") << other.key_pem;
  kivo::transport::security::tls::TlsConfig settings;
  auto* cert = settings.add_certificates();
  cert->set_certificate(leaf_.cert_pem);
  cert->set_key(leaf_.key_pem);
  settings.add_root_cas(client_ca.cert_pem);
  settings.set_verify_client_certificate(true);
  auto built = tls::GetTLSConfig(&settings, {}, tls::BuildOptions{.user_written = true});
  ASSERT_TRUE(built) << built.error().Message();
  auto made = ServerFromTLSConfig(*built);
  ASSERT_TRUE(made) << made.error().Message();
  std::string d = dir_.string();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* server_error;  // null: served
    const char* client_says;
  } rows[] = {
      {"from the client ca",
       {"-tls1_3", "-cert", d + "/good.pem", "-key", d + "/good.key"},
       nullptr,
       "hello from the own server"},
      {"from another ca",
       {"-tls1_3", "-cert", d + "/other.pem", "-key", d + "/other.key"},
       "tls: failed to verify certificate: unable to get local issuer certificate",
       "unknown ca"},
      {"none", {"-tls1_3"}, "tls: client didn't provide a certificate", "certificate required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One server config serves the three rows, as no row changes it.
    auto [served, log] = Run(*made, row.args);
    if (row.server_error == nullptr) {
      EXPECT_FALSE(served.err) << served.err.Message() << "\n" << log;
    } else {
      ASSERT_TRUE(served.err) << log;
      EXPECT_EQ(served.err.Message(), row.server_error);
    }
    // In TLS 1.3 the client has finished its own part before the server judges its certificate, so
    // a refusal reaches it as a later alert, whose name s_client writes to the log.
    EXPECT_NE(log.find(row.client_says), std::string::npos) << log;
  }
}

// The engine's libssl client against the own server.
TEST_F(ServerConnPeersTest, LibsslClient) {
  testutil::IoThread io(1);
  tcp::acceptor acc(io.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  auto made = ServerFromTLSConfig(tls_);
  ASSERT_TRUE(made);
  auto served = asio::co_spawn(io.Executor(), ServeOne(acc, *made), asio::use_future);
  kivo::transport::security::tls::TlsConfig client_settings;
  // Without the system's roots the test root is the one anchor the client can verify the server
  // against.
  client_settings.set_disable_system_root(true);
  client_settings.add_root_cas(ca_.cert_pem);
  client_settings.set_server_name("a.test");
  auto client = tls::GetTLSConfig(&client_settings);
  ASSERT_TRUE(client);
  // The captures live in the lambda object and not in the coroutine frame, so dial has to be a
  // named local that outlives the coroutine. Errors come back as text too, so a failure shows its
  // reason in the comparison below.
  auto dial = [&]() -> asio::awaitable<std::string> {
    tcp::socket sock(co_await asio::this_coro::executor);
    auto [ec] =
        co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec.message();
    auto c = tls::Conn::Client(std::make_shared<buf::TcpConn>(std::move(sock)), *client);
    if (Error e = co_await c->Handshake()) co_return e.Message();
    std::byte b[64];
    auto n = co_await c->Read(b);
    // Closing here ends the read in which ServeOne waits for the client, and so lets the served
    // future become ready.
    c->Close();
    if (!n) co_return n.error().Message();
    co_return std::string(reinterpret_cast<char*>(b), *n);
  };
  auto dialled = asio::co_spawn(io.Executor(), dial(), asio::use_future);
  // The client's future is awaited first because the server's part finishes only after the client
  // has closed.
  ASSERT_EQ(dialled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(dialled.get(), "hello from the own server\n");
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Served got = served.get();
  EXPECT_FALSE(got.err) << got.err.Message();
  asio::post(io.Executor(), [&acc] { acc.close(); });
  io.Join();
}

}  // namespace
}  // namespace quarl::tls13
