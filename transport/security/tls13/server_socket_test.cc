// The client over a real loopback connection against the test server driven over the record
// layer: hybrid groups, a compressed certificate and application settings, then data both ways.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/buf/socket_conn.h"
#include "common/testutil/netns.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/conn.h"
#include "transport/security/tls13/record.h"
#include "transport/security/tls13/test_server.h"

namespace quarl::tls13 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string Concat(const buf::MultiBuffer& mb) {
  std::string s;
  for (const auto& b : mb) s.append(reinterpret_cast<const char*>(b.Bytes().data()), b.Len());
  return s;
}

// Connections served one at a time on a blocking socket until one carries its request through;
// what went wrong with the first that failed, or "" when one went well. A browser may give up a
// connection it opened and fetch over another, so one failed connection is not the test's verdict.
class SocketServer {
 public:
  explicit SocketServer(testing::ServerOptions o)
      : options_(std::move(o)), server_(std::make_unique<testing::Server>(options_)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 4);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { error = Serve(); });
  }
  ~SocketServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // Waits for the serving to end; called once the client is done, so a listener still waiting
  // for a further connection stops.
  void Join() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

  uint16_t port = 0;
  std::string error;
  std::string request;  // the first application data the client sent
  testing::Server& Handshake() { return *server_; }

 private:
  // The next record's type and contents.
  bool Record(int c, RecordLayer& rl, uint8_t& type, std::string& data) {
    while (true) {
      auto r = rl.Next();
      if (!r) return false;
      if (*r) {
        type = (*r)->type;
        data = Concat((*r)->data);
        return true;
      }
      buf::Buffer b = buf::Buffer::NewForMinWritable(4096);
      std::byte tmp[4096];
      ssize_t n = read(c, tmp, sizeof(tmp));
      if (n <= 0) return false;
      b.Write({tmp, size_t(n)});
      rl.Append(std::move(b));
    }
  }
  bool Send(int c, const buf::MultiBuffer& out) {
    std::string s = Concat(out);
    return write(c, s.data(), s.size()) == ssize_t(s.size());
  }

  std::string Serve() {
    std::string first;
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return first.empty() ? "accept failed" : first;
      server_ = std::make_unique<testing::Server>(options_);
      std::string err = Run(c);
      close(c);
      if (err.empty()) return "";
      if (first.empty()) first = err;
    }
  }

  std::string Run(int c) {
    RecordLayer rl;
    uint8_t type = 0;
    std::string ch;
    if (!Record(c, rl, type, ch) || type != 22) return "no client hello";
    std::string sh, flight;
    if (Error e = server_->Answer(ch, sh, flight)) return e.Message();
    const Suite& suite = *SuiteById(kAes128GcmSha256);
    buf::MultiBuffer out;
    rl.SealBytes(22, sh, out);
    rl.SealBytes(20, std::string(1, '\x01'), out);
    rl.SetWriteSecret(suite, server_->server_handshake);
    rl.SealBytes(22, flight, out);
    if (!Send(c, out)) return "write failed";
    rl.SetReadSecret(suite, server_->client_handshake);
    std::string second;
    while (second.size() < 36 || uint8_t(second[second.size() - 36]) != 20) {
      std::string data;
      if (!Record(c, rl, type, data)) return "no client finished";
      if (type == 20) continue;  // the client's change_cipher_spec
      if (type != 22) return "unexpected record";
      second += data;
    }
    if (Error e = server_->Finish(second)) return e.Message();
    rl.SetReadSecret(suite, server_->client_app);
    rl.SetWriteSecret(suite, server_->server_app);
    std::string ping;
    if (!Record(c, rl, type, ping) || type != 23) return "no data";
    request = ping;
    buf::MultiBuffer reply;
    if (ping.starts_with("GET ")) {
      std::string page = "<html><body>served-by-test-server</body></html>";
      rl.SealBytes(23,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                   "Content-Length: " +
                       std::to_string(page.size()) + "\r\n\r\n" + page,
                   reply);
    } else {
      rl.SealBytes(23, "pong:" + ping, reply);
    }
    if (!Send(c, reply)) return "write failed";
    return "";
  }

  testing::ServerOptions options_;
  std::unique_ptr<testing::Server> server_;  // the handshake of the connection served last
  int fd_ = -1;
  std::thread thread_;
};

// The server a browser fetches its page from, in `ns`: the hybrid group first, a brotli-compressed
// certificate, HTTP/1.1. Null when the namespace could not run it.
std::unique_ptr<SocketServer> BrowserPageServer(const testutil::Netns& ns,
                                                const tls::testing::TestCert& leaf) {
  std::unique_ptr<SocketServer> server;
  auto made = ns.Run([&] {
    server = std::make_unique<SocketServer>(
        testing::ServerOptions{.groups = {kX25519MLKEM768, kX25519},
                               .compression = {kCertCompressionBrotli},
                               .alpn = "http/1.1",
                               .leaf_der = leaf.der,
                               .leaf_key = leaf.key});
  });
  return made ? std::move(server) : nullptr;
}

// Headless Chromium, in a namespace of its own, fetches a page from the test server over
// X25519MLKEM768 with a brotli-compressed certificate.
TEST(ServerSocketTest, ChromiumFetchesAPageOverX25519MLKEM768) {
  KIVO_SKIP_WITHOUT_NETNS();
  std::string chromium = testutil::FindProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  auto ca = tls::testing::MakeCert({.name = "Socket Root", .ca = true});
  auto leaf = tls::testing::MakeCert({.name = "a.test"}, &ca);
  auto ns = testutil::Netns::Create("fpsrv");
  ASSERT_TRUE(ns) << ns.error().Message();
  std::unique_ptr<SocketServer> server = BrowserPageServer(**ns, leaf);
  ASSERT_TRUE(server);
  std::string dir = "/tmp/fpsrv-chromium-" + std::to_string(getpid());
  auto out = (*ns)->Exec({"/usr/bin/timeout", "40", chromium, "--headless", "--no-sandbox",
                          "--disable-gpu", "--user-data-dir=" + dir, "--ignore-certificate-errors",
                          "--host-resolver-rules=MAP * 127.0.0.1", "--dump-dom",
                          "https://a.test:" + std::to_string(server->port) + "/"});
  std::filesystem::remove_all(dir);
  server->Join();
  EXPECT_EQ(server->error, "");
  EXPECT_EQ(server->Handshake().group, kX25519MLKEM768);
  EXPECT_EQ(server->Handshake().compressed_with, kCertCompressionBrotli);
  EXPECT_TRUE(server->request.starts_with("GET / HTTP/1.1")) << server->request;
  EXPECT_NE(out.output.find("served-by-test-server"), std::string::npos) << out.output;
}

// Firefox ESR fetches a page the same way. Firefox has no switch to skip certificate checks, so
// the test root goes into a fresh NSS database of its profile, as a user importing it would do.
TEST(ServerSocketTest, FirefoxFetchesAPageOverX25519MLKEM768) {
  KIVO_SKIP_WITHOUT_NETNS();
  std::string firefox = testutil::FindProgram("firefox-esr");
  std::string certutil = testutil::FindProgram("certutil");
  if (firefox.empty() || certutil.empty()) GTEST_SKIP() << "firefox-esr and certutil are needed";
  auto ca = tls::testing::MakeCert({.name = "Socket Root", .ca = true});
  auto leaf = tls::testing::MakeCert({.name = "a.test"}, &ca);
  std::filesystem::path dir = "/tmp/fpsrv-firefox-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "profile");
  std::ofstream(dir / "root.pem") << ca.cert_pem;
  std::ofstream(dir / "profile" / "user.js")
      << "user_pref(\"network.dns.localDomains\", \"a.test\");\n"
         "user_pref(\"network.dns.disableIPv6\", true);\n"
         "user_pref(\"network.proxy.type\", 0);\n";
  std::string db = "sql:" + (dir / "profile").string();
  auto made_db = testutil::RunProgram(certutil, {"-N", "-d", db, "--empty-password"});
  ASSERT_EQ(made_db.exit_code, 0) << made_db.output;
  auto added = testutil::RunProgram(certutil, {"-A", "-d", db, "-n", "Socket Root", "-t", "C,,",
                                               "-i", (dir / "root.pem").string()});
  ASSERT_EQ(added.exit_code, 0) << added.output;

  auto ns = testutil::Netns::Create("fpsrvff");
  ASSERT_TRUE(ns) << ns.error().Message();
  std::unique_ptr<SocketServer> server = BrowserPageServer(**ns, leaf);
  ASSERT_TRUE(server);
  auto out =
      (*ns)->Exec({"/usr/bin/timeout", "60", firefox, "--headless", "--no-remote", "--profile",
                   (dir / "profile").string(), "--screenshot", (dir / "page.png").string(),
                   "https://a.test:" + std::to_string(server->port) + "/"});
  server->Join();
  bool shot = std::filesystem::exists(dir / "page.png");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(server->error, "") << out.output;
  EXPECT_EQ(server->Handshake().group, kX25519MLKEM768);
  EXPECT_TRUE(server->request.starts_with("GET / HTTP/1.1")) << server->request;
  EXPECT_TRUE(shot) << out.output;
}

TEST(ServerSocketTest, BrowserHelloOverTheRecordLayer) {
  auto ca = tls::testing::MakeCert({.name = "Socket Root", .ca = true});
  auto leaf = tls::testing::MakeCert({.name = "a.test"}, &ca);
  struct Case {
    const char* version;
    uint16_t group;
    uint16_t compression;
  };
  const Case cases[] = {
      {"133", kX25519MLKEM768, kCertCompressionBrotli},
      {"120_PQ", kX25519Kyber768Draft00, kCertCompressionBrotli},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    SocketServer server({.groups = {c.group, kX25519},
                         .compression = {c.compression},
                         .alps = true,
                         .leaf_der = leaf.der,
                         .leaf_key = leaf.key});
    HelloID id;
    id.client = "Chrome";
    id.version = c.version;
    auto shape = ShapeOf(id);
    ASSERT_TRUE(shape);
    auto config = std::make_shared<ClientConfig>();
    config->server_name = "a.test";
    config->roots.reset(X509_STORE_new(), X509StoreFree());
    X509_STORE_add_cert(config->roots.get(), ca.x509);
    config->hello = shape->tmpl;
    config->alpn = shape->alpn;
    config->alps_settings = {{"h2", ChromeH2Settings()}};
    testutil::IoThread io(1);
    auto got = io.Run([&]() -> asio::awaitable<Result<std::string>> {
      tcp::socket s(co_await asio::this_coro::executor);
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.port);
      auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Err(errors::New(ec.message()));
      auto conn = Conn::Client(std::make_shared<buf::TcpConn>(std::move(s)), config);
      std::string ping = "ping";
      auto w = co_await conn->Write(
          std::span<const std::byte>(reinterpret_cast<const std::byte*>(ping.data()), 4));
      if (!w) co_return Err(w.error());
      std::byte buf[64];
      auto n = co_await conn->Read(buf);
      if (!n) co_return Err(n.error());
      EXPECT_EQ(conn->HandshakeState().KeyShareGroup(), c.group);
      EXPECT_EQ(conn->HandshakeState().AlpsCodePoint(),
                std::string_view(c.version) == "133" ? kExtAlpsNew : kExtAlpsOld);
      conn->Close();
      co_return std::string(reinterpret_cast<char*>(buf), *n);
    });
    server.Join();
    ASSERT_TRUE(got) << got.error().Message() << " / server: " << server.error;
    EXPECT_EQ(*got, "pong:ping");
    EXPECT_EQ(server.error, "");
    EXPECT_EQ(server.Handshake().compressed_with, c.compression);
  }
}

}  // namespace
}  // namespace quarl::tls13
