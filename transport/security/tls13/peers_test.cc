// The client against independent TLS 1.3 servers on loopback, started by the test: openssl
// s_server (each suite, a retry for P-256, tickets, key updates), nginx serving a large file, and
// stunnel4 in front of an echo. The refusals share their texts with the libssl client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/buf/socket_conn.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/conn.h"
#include "transport/security/tls13/trace_replay.h"

namespace quarl::tls13 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pb = kivo::transport::security::tls;
using asio::ip::tcp;
using tls::testing::MakeCert;
using tls::testing::TestCert;

using testutil::FindProgram;
using testutil::Process;

// Gives a freshly spawned server time to bind its port. Eventually repeats the check, and its
// verdict is returned, so a caller can attach the server's log to a failure. Without the wait, a
// dial made right after the spawn could be refused.
bool Listening(uint16_t port) {
  return testutil::Eventually([port] { return testutil::TcpListening(port); });
}

// A file that can't be opened yields an empty string rather than an error, so failure messages can
// stream a log that the server hasn't written yet. KeyLogMatchesServer needs its own lower bound
// on the line count for the same reason.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reinterprets the characters in place and copies nothing, so the string has to outlive the write
// that uses the span. The callers pass a literal or a local of the awaiting coroutine.
std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Connects on the executor of the awaiting coroutine. as_tuple delivers a failed connect as an
// error code instead of an exception, which lets the tests handle it like the other Result values.
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialTcp(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(errors::New(ec.message()));
  co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
}

// A leaf of another key type than the P-256 of MakeCert.
TestCert MakeLeaf(const char* type, const std::string& name, const TestCert& ca,
                  unsigned rsa_bits = 2048) {
  // MakeCert supplies the subject and the issuer. The steps below swap in the other key and then
  // bring the signature and both PEM texts into line with it.
  TestCert c = MakeCert({.name = name}, &ca);
  // RSA needs a size, which EVP_RSA_gen takes. Other types, such as ED25519, are fully described
  // by their name.
  EVP_PKEY* key = std::string_view(type) == "RSA" ? EVP_RSA_gen(rsa_bits)
                                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  X509_set_pubkey(c.x509, key);
  // The public key is part of the signed data, so replacing it invalidates the signature MakeCert
  // made. The CA signs again with its own key, whatever the type of the leaf's key is.
  X509_sign(c.x509, ca.key, EVP_sha256());
  // The certificate holds its own reference to the new key, so the old one can be released here
  // and c.key can take over the reference that the generator returned.
  EVP_PKEY_free(c.key);
  c.key = key;
  // cert_pem and key_pem still describe the certificate and key from MakeCert. Both are encoded
  // again, since s_server loads them as a pair and refuses a key that doesn't match.
  c.cert_pem = tls::testing::Pem(c.x509);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the text is copied out before
  // BIO_free.
  long len = BIO_get_mem_data(b, &p);
  c.key_pem.assign(p, size_t(len));
  BIO_free(b);
  return c;
}

// What a successful Get leaves behind. The connection is closed by then but kept alive, so a test
// can still inspect its negotiated parameters, handshake state and secrets.
struct Reply {
  std::string text;
  std::shared_ptr<Conn> conn;
};

// Fixture that owns a private CA, a leaf for a.test signed by it, and a scratch directory where
// servers find their files and leave their logs. A typical test starts a server on a free port,
// derives a config from Settings, calls Get, and judges both the page text and the state of the
// returned connection.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, so leftovers are removed before the directory is created anew.
    dir_ = fs::temp_directory_path() / ("tls13-peers-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write("ca.pem", ca_.cert_pem);
    Write("server.pem", server_.cert_pem);
    Write("server.key", server_.key_pem);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a server started afterwards can open it.
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }

  // openssl s_server answering HTTP/1.0 with a page about the session.
  std::unique_ptr<Process> SServer(uint16_t port, std::vector<std::string> extra,
                                   const std::string& cert = "server") {
    // cert is the base name of a .pem and .key pair that must already be in dir_; "weak", for
    // example, selects weak.pem and weak.key. With -www the server answers a request with a status
    // page, whose text the tests search for the protocol, the cipher and "New" or "Reused".
    std::vector<std::string> args = {openssl_,  "s_server",
                                     "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   (dir_ / (cert + ".pem")).string(),
                                     "-key",    (dir_ / (cert + ".key")).string(),
                                     "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(args, dir_ / "s_server.log");
    // EXPECT rather than ASSERT, because the fatal form returns without a value and can't be used
    // in a function that returns one.
    EXPECT_TRUE(Listening(port)) << ReadFile(dir_ / "s_server.log");
    return p;
  }

  // With the system roots off, the test CA is the sole trust anchor, so the outcome doesn't depend
  // on the machine. The server name matches server_; tests for refusals change one of these
  // settings.
  pb::TlsConfig Settings() {
    pb::TlsConfig c;
    c.set_disable_system_root(true);
    c.add_root_cas(ca_.cert_pem);
    c.set_server_name("a.test");
    return c;
  }

  // This client's settings taken over from the libssl engine's configuration.
  std::shared_ptr<ClientConfig> Config(const pb::TlsConfig& settings) {
    auto built = tls::GetTLSConfig(&settings);
    EXPECT_TRUE(built) << built.error().Message();
    return FromTLSConfig(**built);
  }

  // One request, and everything the server sends back until it closes.
  Result<Reply> Get(std::shared_ptr<ClientConfig> config, uint16_t port,
                    std::function<asio::awaitable<Error>(Conn&)> before = {}) {
    // The lambda captures the parameters by reference. That holds because Run hands back the
    // coroutine's result, so this frame stays alive until the exchange is over.
    return io_.Run([&]() -> asio::awaitable<Result<Reply>> {
      auto raw = co_await DialTcp(port);
      if (!raw) co_return Err(raw.error());
      Reply r;
      r.conn = Conn::Client(*raw, config);
      if (Error e = co_await r.conn->Handshake()) co_return Err(e);
      // The hook runs between the handshake and the request. Whatever it does to the connection,
      // such as a key update, is therefore in force when the server's page is read.
      if (before) {
        if (Error e = co_await before(*r.conn)) co_return Err(e);
      }
      // An HTTP/1.0 request has the server close after its reply, so the end of the stream marks
      // the end of the page and no length has to be parsed.
      auto w = co_await r.conn->Write(Bytes("GET / HTTP/1.0\r\n\r\n"));
      if (!w) co_return Err(w.error());
      std::byte buf[4096];
      while (true) {
        auto n = co_await r.conn->Read(buf);
        if (!n) {
          // End of stream is the normal way out. Other read errors fail the whole call, and the
          // text received up to then is dropped.
          if (errors::Is(n.error(), errors::Eof())) break;
          co_return Err(n.error());
        }
        r.text.append(reinterpret_cast<char*>(buf), *n);
      }
      r.conn->Close();
      co_return r;
    });
  }

  // The handshake error of the libssl client with the same settings.
  Error LibsslError(const pb::TlsConfig& settings, uint16_t port) {
    // Builds the libssl configuration from the same settings, so both clients meet the server
    // under equal terms. An error in building it is returned in the same way as one from the
    // handshake.
    auto built = tls::GetTLSConfig(&settings);
    if (!built) return built.error();
    return io_.Run([&]() -> asio::awaitable<Error> {
      auto raw = co_await DialTcp(port);
      if (!raw) co_return raw.error();
      auto c = tls::Conn::Client(*raw, *built);
      Error e = co_await c->Handshake();
      c->Close();
      co_return e;
    });
  }

  // Empty when the program isn't found, which is what the tests check before they skip.
  std::string openssl_ = FindProgram("openssl");
  TestCert ca_ = MakeCert({.name = "Peer Root", .ca = true});
  // Members are initialised in order of declaration, so ca_ has to stay above this one, which is
  // signed with it. The IP name is there for the test that verifies an address instead of a host
  // name.
  TestCert server_ = MakeCert({.name = "a.test", .ip = "127.0.0.1"}, &ca_);
  fs::path dir_;
  // Declared last and so destroyed first, before the certificates and paths above it.
  testutil::IoThread io_{1};
};

TEST_F(PeersTest, OpensslServerEachSuite) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    uint16_t port = testutil::FreePort();
    // The server is limited to one suite per round, so a completed handshake proves that this
    // client can speak that suite.
    auto server = SServer(port, {"-tls1_3", "-ciphersuites", suite, "-alpn", "http/1.1"});
    auto settings = Settings();
    // The client lists h2 first but the server knows http/1.1 alone. The result checked below must
    // therefore come from the server's answer, not from the head of the client's list.
    settings.add_next_protocol("h2");
    settings.add_next_protocol("http/1.1");
    auto r = Get(Config(settings), port);
    ASSERT_TRUE(r) << r.error().Message() << ReadFile(dir_ / "s_server.log");
    EXPECT_NE(r->text.find(std::string("New, TLSv1.3, Cipher is ") + suite), std::string::npos)
        << r->text;
    // 0x0304 is the wire value of TLS 1.3.
    EXPECT_EQ(r->conn->Version(), 0x0304);
    EXPECT_EQ(r->conn->NegotiatedProtocol(), "http/1.1");
    EXPECT_FALSE(r->conn->HandshakeState().HelloRetried());
  }
}

// Key shares for X25519 alone against a server that takes P-256 only: a HelloRetryRequest.
TEST_F(PeersTest, OpensslServerRetryForP256) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  auto server = SServer(port, {"-tls1_3", "-groups", "P-256"});
  auto config = Config(Settings());
  // Narrows the key shares and leaves supported_groups as configured. A retry may only ask for a
  // group listed there, so that list has to contain P-256 for this handshake to complete.
  config->hello.key_share_groups = {kX25519};
  auto r = Get(config, port);
  ASSERT_TRUE(r) << r.error().Message() << ReadFile(dir_ / "s_server.log");
  // Proves that the intended path ran. A success without a retry would mean the server had
  // accepted the first hello.
  EXPECT_TRUE(r->conn->HandshakeState().HelloRetried());
  EXPECT_NE(r->text.find("New, TLSv1.3"), std::string::npos) << r->text;
}

// A hello offering a hybrid post-quantum share beside X25519, as browsers send it, to a server
// that knows no hybrid group: the server takes the X25519 share, without a retry.
TEST_F(PeersTest, OpensslServerWithoutHybridTakesX25519Beside) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  for (uint16_t hybrid : {kX25519MLKEM768, kX25519Kyber768Draft00}) {
    SCOPED_TRACE(hybrid);
    uint16_t port = testutil::FreePort();
    auto server = SServer(port, {"-tls1_3"});
    auto config = Config(Settings());
    config->hello.supported_groups = {hybrid, kX25519, kSecp256r1, kSecp384r1};
    // Both groups get a key share in the first hello, so the server can pick the one it knows
    // straight away. The checks below confirm this: no retry, and X25519 as the group in use.
    config->hello.key_share_groups = {hybrid, kX25519};
    auto r = Get(config, port);
    ASSERT_TRUE(r) << r.error().Message() << ReadFile(dir_ / "s_server.log");
    EXPECT_NE(r->text.find("New, TLSv1.3"), std::string::npos) << r->text;
    EXPECT_FALSE(r->conn->HandshakeState().HelloRetried());
    EXPECT_EQ(r->conn->HandshakeState().KeyShareGroup(), kX25519);
  }
}

// Only the hybrid share: the server asks for X25519 by a HelloRetryRequest and the retry completes.
TEST_F(PeersTest, OpensslServerWithoutHybridAsksForX25519) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  for (uint16_t hybrid : {kX25519MLKEM768, kX25519Kyber768Draft00}) {
    SCOPED_TRACE(hybrid);
    uint16_t port = testutil::FreePort();
    // The server's own order decides what its retry asks for, and OpenSSL's default order changed
    // between 3.0 releases (3.0.22 puts P-256 first): name it, so the retry asks for X25519.
    auto server = SServer(port, {"-tls1_3", "-groups", "X25519:P-256"});
    auto config = Config(Settings());
    config->hello.supported_groups = {hybrid, kX25519, kSecp256r1};
    // X25519 is listed as supported but has no share. That is the situation in which a server has
    // to answer with a retry, and the second hello must then carry an X25519 share.
    config->hello.key_share_groups = {hybrid};
    auto r = Get(config, port);
    ASSERT_TRUE(r) << r.error().Message() << ReadFile(dir_ / "s_server.log");
    EXPECT_NE(r->text.find("New, TLSv1.3"), std::string::npos) << r->text;
    EXPECT_TRUE(r->conn->HandshakeState().HelloRetried());
    EXPECT_EQ(r->conn->HandshakeState().KeyShareGroup(), kX25519);
  }
}

// A server that asks for a client certificate without requiring one gets an empty Certificate.
TEST_F(PeersTest, OpensslServerAskingForClientCertificate) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  // Lower-case -verify requests a certificate and goes on without one, whereas -Verify would
  // require it.
  auto server = SServer(port, {"-tls1_3", "-verify", "1"});
  auto r = Get(Config(Settings()), port);
  ASSERT_TRUE(r) << r.error().Message() << ReadFile(dir_ / "s_server.log");
  // The status page prints this phrase when the client sent no certificate, so it shows the
  // server's view of the empty message.
  EXPECT_NE(r->text.find("no client certificate available"), std::string::npos) << r->text;
}

// A hello with GREASE values in every list and its extensions put in reverse order by the hook
// (the pre-shared key extension excepted) is one that s_server completes a handshake with.
TEST_F(PeersTest, OpensslServerTakesGreaseAndReorderedHello) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  auto server = SServer(port, {"-tls1_3"});
  auto config = Config(Settings());
  auto& h = config->hello;
  // GREASE values are reserved code points that a server must ignore. Each is put at the front,
  // where an implementation that simply takes the first entry would trip over it.
  h.cipher_suites.insert(h.cipher_suites.begin(), 0x0a0a);
  h.supported_groups.insert(h.supported_groups.begin(), 0x2a2a);
  // The same value as in supported_groups, because a key share must belong to a group the hello
  // lists as supported.
  h.key_share_groups.insert(h.key_share_groups.begin(), 0x2a2a);
  h.key_share_groups.push_back(kSecp384r1);
  h.supported_versions.insert(h.supported_versions.begin(), 0x3a3a);
  h.signature_algorithms.insert(h.signature_algorithms.begin(), 0x4a4a);
  h.extensions.insert(h.extensions.begin(), ExtensionTemplate{0x5a5a});
  // One GREASE extension opens the list with an empty body and this one closes it with a body of a
  // single zero byte, so both forms are covered. The string is built by count because a literal
  // "\0" would give an empty one.
  h.extensions.push_back(ExtensionTemplate{0x6a6a, std::string(1, '\0')});
  int calls = 0;
  config->on_hello = [&calls](ClientHello& hello) -> Error {
    ++calls;
    // TLS 1.3 requires a pre-shared key extension to come last. This first connection has no
    // ticket to offer, so there is none for the reversal to misplace.
    std::reverse(hello.extensions.begin(), hello.extensions.end());
    // The hook has changed the parsed list, so the encoded hello must be made again. Otherwise the
    // new order would not be in the bytes that are sent.
    hello.Rebuild();
    return Error();
  };
  auto r = Get(config, port);
  ASSERT_TRUE(r) << r.error().Message() << ReadFile(dir_ / "s_server.log");
  // One hello was sent, so one call is expected; a second would point to a retry.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(r->text.find("New, TLSv1.3"), std::string::npos) << r->text;
  // Three shares: the GREASE one, the one already in the configuration, and P-384 added at the
  // end.
  EXPECT_EQ(r->conn->HandshakeState().Hello().key_shares.size(), 3u);
}

// An IP address as the server name is verified against the certificate's IP names and never sent.
TEST_F(PeersTest, IpAddressVerifiedNotSent) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  auto server = SServer(port, {"-tls1_3"});
  auto settings = Settings();
  settings.set_server_name("127.0.0.1");
  auto r = Get(Config(settings), port);
  ASSERT_TRUE(r) << r.error().Message();
  // The server_name extension is defined for host names and doesn't allow literal addresses, so it
  // must be missing from the hello.
  EXPECT_EQ(r->conn->HandshakeState().Hello().Find(kExtServerName), nullptr);
  settings.set_server_name("127.0.0.2");
  auto wrong = Get(Config(settings), port);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "tls: failed to verify certificate: IP address mismatch");
}

// Each signature kind of CertificateVerify the client verifies.
TEST_F(PeersTest, OpensslServerEachSignature) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  // The P-256 leaf of the other tests already covers ECDSA, which leaves these two kinds. The type
  // also serves as the base name of the files handed to SServer.
  for (const char* type : {"RSA", "ED25519"}) {
    SCOPED_TRACE(type);
    TestCert leaf = MakeLeaf(type, "a.test", ca_);
    Write(std::string(type) + ".pem", leaf.cert_pem);
    Write(std::string(type) + ".key", leaf.key_pem);
    uint16_t port = testutil::FreePort();
    auto server = SServer(port, {"-tls1_3"}, type);
    auto r = Get(Config(Settings()), port);
    ASSERT_TRUE(r) << r.error().Message() << ReadFile(dir_ / "s_server.log");
    EXPECT_NE(r->text.find("New, TLSv1.3"), std::string::npos) << r->text;
  }
}

// The second connection resumes with the ticket of the first.
TEST_F(PeersTest, OpensslServerResumesWithTicket) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  auto server = SServer(port, {"-tls1_3"});
  auto settings = Settings();
  settings.set_enable_session_resumption(true);
  // Both connections share this object, since the ticket from the first is kept in its sessions. A
  // config built afresh for the second call would have nothing to resume with.
  auto config = Config(settings);
  ASSERT_TRUE(config->sessions);
  // TLS 1.3 tickets arrive after the handshake, among the application data. Get reads to the end
  // of the stream, which gives the client the chance to take them in.
  auto first = Get(config, port);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(first->text.find("New, TLSv1.3"), std::string::npos) << first->text;
  EXPECT_FALSE(first->conn->SessionReused());
  // The same server process has to answer again, because it holds the keys that open its own
  // tickets.
  auto second = Get(config, port);
  ASSERT_TRUE(second) << second.error().Message() << ReadFile(dir_ / "s_server.log");
  EXPECT_NE(second->text.find("Reused, TLSv1.3"), std::string::npos) << second->text;
  EXPECT_TRUE(second->conn->SessionReused());
}

// Every secret the client logs, with its client random, is one that s_server logs too. The key log
// goes to KIVO_TLS13_KEYLOG when it is set, for a capture decrypted by hand.
TEST_F(PeersTest, KeyLogMatchesServer) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  auto server_keys = dir_ / "server.keys";
  auto server = SServer(port, {"-tls1_3", "-keylogfile", server_keys.string()});
  fs::path client_keys = dir_ / "client.keys";
  if (const char* e = std::getenv("KIVO_TLS13_KEYLOG")) client_keys = e;
  auto settings = Settings();
  settings.set_master_key_log(client_keys.string());
  auto r = Get(Config(settings), port);
  ASSERT_TRUE(r) << r.error().Message();
  std::set<std::string> server_lines;
  std::istringstream sl(ReadFile(server_keys));
  // A set, because the two sides may log in a different order and the server may log lines the
  // client doesn't. Only the direction from client to server is checked.
  for (std::string l; std::getline(sl, l);) server_lines.insert(l);
  std::istringstream cl(ReadFile(client_keys));
  int lines = 0;
  for (std::string l; std::getline(cl, l); ++lines) EXPECT_TRUE(server_lines.count(l)) << l;
  // The loop above passes trivially on an empty or missing client log; this bound rules that out.
  EXPECT_GE(lines, 5);
}

// A key update that asks the server for one: the server's next records come under its new key.
TEST_F(PeersTest, OpensslServerAnswersKeyUpdate) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  auto server = SServer(port, {"-tls1_3"});
  std::string before_client, before_server;
  auto r = Get(Config(Settings()), port, [&](Conn& c) -> asio::awaitable<Error> {
    // The secrets are copied before the update, because the schedule reached through the
    // connection will hold the new ones afterwards.
    before_client = c.HandshakeState().KeySchedule().client_app;
    before_server = c.HandshakeState().KeySchedule().server_app;
    // The argument asks the peer to update as well. Without it only the client's sending secret
    // would change, and the check on server_app would fail.
    co_return co_await c.UpdateKeys(true);
  });
  ASSERT_TRUE(r) << r.error().Message() << ReadFile(dir_ / "s_server.log");
  EXPECT_NE(r->text.find("New, TLSv1.3"), std::string::npos) << r->text;
  const Secrets& s = r->conn->HandshakeState().KeySchedule();
  // The client's secret changes with its own update, the server's once its answering KeyUpdate has
  // been read. The page checked above was therefore read across that change of keys.
  EXPECT_NE(s.client_app, before_client);
  EXPECT_NE(s.server_app, before_server);
}

// nginx with TLS 1.3 only serves a large file; every byte arrives as written. The size is
// KIVO_TLS13_BIG_MB megabytes (16 unless set; a manual run takes 1024).
TEST_F(PeersTest, NginxLargeFile) {
  auto nginx = FindProgram("nginx");
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (scripts/packages.txt)";
  size_t mb = 16;
  if (const char* e = std::getenv("KIVO_TLS13_BIG_MB")) mb = std::strtoul(e, nullptr, 10);
  // Shifting by 20 turns megabytes into bytes: 16 becomes 16777216. The size is a whole number of
  // 1 MiB chunks, so the loop below writes exactly this much.
  const size_t size = mb << 20;
  // The expected byte is a function of its offset, so the receiver needs no copy of the file.
  // Offset 10 gives 310 % 251 = 59. Offset 8192 gives (253952 + 1) % 251 = 192 where offset 0
  // gives 0, so data displaced by one 8 KiB block shows up as a mismatch.
  auto pattern = [](size_t i) { return char((i * 31 + (i >> 13)) % 251); };
  fs::create_directories(dir_ / "www");
  {
    // The enclosing block closes the stream, so the file is complete on disk before nginx starts.
    std::ofstream f(dir_ / "www" / "big", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t off = 0; off < size; off += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(off + i);
      f.write(chunk.data(), std::streamsize(chunk.size()));
    }
  }
  uint16_t port = testutil::FreePort();
  std::string d = dir_.string();
  // "daemon off" keeps nginx as the child that Process started instead of letting it detach. The
  // temp paths point into the scratch directory because the built-in ones may not be writable for
  // an ordinary user. The user line is added for root alone, as nginx gives it no effect
  // otherwise.
  std::ofstream(dir_ / "nginx.conf")
      << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\ndaemon off;\npid " << d
      << "/nginx.pid;\nerror_log " << d << "/error.log;\nevents { worker_connections 64; }\n"
      << "http {\n access_log off;\n client_body_temp_path " << d << "/cb;\n proxy_temp_path " << d
      << "/px;\n fastcgi_temp_path " << d << "/fc;\n uwsgi_temp_path " << d
      << "/uw;\n scgi_temp_path " << d << "/sc;\n server {\n  listen 127.0.0.1:" << port
      << " ssl;\n  ssl_certificate " << d << "/server.pem;\n  ssl_certificate_key " << d
      << "/server.key;\n  ssl_protocols TLSv1.3;\n  root " << d << "/www;\n }\n}\n";
  Process p({nginx, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, dir_ / "nginx.out");
  ASSERT_TRUE(Listening(port)) << ReadFile(dir_ / "nginx.out") << ReadFile(dir_ / "error.log");

  auto config = Config(Settings());
  auto got = io_.Run([&]() -> asio::awaitable<Result<size_t>> {
    auto raw = co_await DialTcp(port);
    if (!raw) co_return Err(raw.error());
    auto c = Conn::Client(*raw, config);
    // "Connection: close" makes the server end the stream after the body, so the loop can run to
    // end of stream without reading Content-Length.
    std::string req = "GET /big HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
    if (auto w = co_await c->Write(Bytes(req)); !w) co_return Err(w.error());
    std::string head;
    size_t body = 0;
    bool in_body = false;
    while (true) {
      // This mb is the result of the read and hides the outer mb, the size in megabytes.
      auto mb = co_await c->ReadMultiBuffer();
      if (!mb) {
        if (errors::Is(mb.error(), errors::Eof())) break;
        co_return Err(mb.error());
      }
      for (auto& b : *mb) {
        std::string_view bytes(reinterpret_cast<const char*>(b.Bytes().data()), b.Bytes().size());
        if (!in_body) {
          // The response header may be split over several buffers, so it is gathered until the
          // blank line appears. Until then the buffers are treated as header alone.
          head.append(bytes);
          auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          // On a status other than 200 the header itself becomes the error text, which shows in
          // the test's output what nginx answered.
          if (head.find(" 200 ") == std::string::npos) co_return Err(errors::New(head));
          // The buffer that completes the header may also hold the first body bytes. The view
          // moves to what follows the four bytes of the blank line, and stays valid because head
          // isn't touched again once in_body is set.
          bytes = std::string_view(head).substr(end + 4);
          in_body = true;
        }
        for (char ch : bytes) {
          // body counts the bytes matched so far, so the error names the first offset that
          // differs.
          if (ch != pattern(body)) co_return Err(errors::New("byte " + std::to_string(body)));
          ++body;
        }
      }
    }
    c->Close();
    co_return body;
  });
  ASSERT_TRUE(got) << got.error().Message() << ReadFile(dir_ / "error.log");
  // The loop checks content but not length; a body cut short at a matching byte is caught here.
  EXPECT_EQ(*got, size);
}

// A plain TCP echo on loopback; serves until the object goes.
class Echo {
 public:
  // Port 0 lets the system choose a free port, which Port then reads back from the bound acceptor.
  explicit Echo(testutil::IoThread& io)
      : acceptor_(io.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io.NewStrand(), Loop(), asio::detached);
  }
  ~Echo() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Loop() {
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so accepting goes on while earlier ones are
      // served. The socket is moved into that coroutine, which owns it until it ends.
      asio::co_spawn(s.get_executor(), Serve(std::move(s)), asio::detached);
    }
  }
  // Static, so a connection being served uses its own socket and buffer and doesn't refer to the
  // Echo object.
  static asio::awaitable<void> Serve(tcp::socket s) {
    char buf[16384];
    while (true) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // async_write finishes when all n bytes are out, so buf can be reused for the next read.
      auto [wec, w] =
          co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ec;
    // Reached when the peer ends its stream or an operation fails. Closing the sending side tells
    // the peer that no more echo follows, and the error code overload keeps an already broken
    // socket from throwing.
    s.shutdown(tcp::socket::shutdown_send, ec);
  }
  tcp::acceptor acceptor_;
};

TEST_F(PeersTest, StunnelInFrontOfEcho) {
  auto stunnel = FindProgram("stunnel4");
  if (stunnel.empty()) GTEST_SKIP() << "stunnel4 is not installed (scripts/packages.txt)";
  // Constructed before stunnel's configuration is written, since its port goes into the connect
  // line.
  Echo echo(io_);
  uint16_t port = testutil::FreePort();
  // "foreground = yes" keeps stunnel as the child that Process started, and the empty pid value
  // turns off its pid file.
  std::ofstream(dir_ / "stunnel.conf")
      << "foreground = yes\npid =\ndebug = 4\n[echo]\naccept = 127.0.0.1:" << port
      << "\nconnect = 127.0.0.1:" << echo.Port() << "\ncert = " << (dir_ / "server.pem").string()
      << "\nkey = " << (dir_ / "server.key").string() << "\nsslVersionMin = TLSv1.3\n";
  Process p({stunnel, (dir_ / "stunnel.conf").string()}, dir_ / "stunnel.log");
  ASSERT_TRUE(Listening(port)) << ReadFile(dir_ / "stunnel.log");
  auto config = Config(Settings());
  auto got = io_.Run([&]() -> asio::awaitable<Result<std::string>> {
    auto raw = co_await DialTcp(port);
    if (!raw) co_return Err(raw.error());
    auto c = Conn::Client(*raw, config);
    std::string sent(1 << 20, 'x');
    // Replaces the filler with a repeating alphabet (offset 27 holds 'b'), so that most misplaced
    // data fails the comparison where a single repeated letter would hide it.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char('a' + i % 26);
    if (auto w = co_await c->Write(Bytes(sent)); !w) co_return Err(w.error());
    std::string got;
    std::byte buf[8192];
    // The echo doesn't close first, so the loop stops on the number of bytes sent instead of
    // waiting for end of stream.
    while (got.size() < sent.size()) {
      auto n = co_await c->Read(buf);
      if (!n) co_return Err(n.error());
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    c->Close();
    if (got != sent) co_return Err(errors::New("echo differs"));
    co_return got;
  });
  EXPECT_TRUE(got) << got.error().Message() << ReadFile(dir_ / "stunnel.log");
}

// A server that takes the hello and never answers: the read deadline of the connection underneath
// ends the handshake.
TEST_F(PeersTest, HandshakeHonoursReadDeadline) {
  // The test moves the clock by hand, so it needs no real five-second wait. It is set up before
  // the handshake computes its deadline from clock::Now.
  clock::ManualTime time;
  tcp::acceptor acceptor(io_.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  // Atomic because the coroutine sets it on the I/O thread while the test thread polls it.
  std::atomic<bool> got_hello{false};
  tcp::socket held(io_.Context());
  // The coroutines read their captures through the lambda objects: those must outlive them, so
  // they are named rather than temporaries of the spawning statement.
  auto take_hello = [&]() -> asio::awaitable<void> {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    char buf[512];
    auto [rec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Moving the socket out keeps the connection open after this coroutine ends. If it closed, the
    // client would see the stream end instead of running into its deadline.
    held = std::move(s);
    got_hello = !rec && n > 0;
  };
  asio::co_spawn(io_.NewStrand(), take_hello(), asio::detached);
  auto config = Config(Settings());
  auto handshake = [&]() -> asio::awaitable<Error> {
    auto raw = co_await DialTcp(port);
    if (!raw) co_return raw.error();
    auto c = Conn::Client(*raw, config);
    c->SetReadDeadline(clock::Now() + std::chrono::seconds(5));
    co_return co_await c->Handshake();
  };
  auto done = testutil::Start(io_.NewStrand(), handshake());
  // The hello shows that the deadline has already been set. Advancing the clock earlier could put
  // the deadline at five seconds after the new time, and it would then not expire.
  ASSERT_TRUE(testutil::Eventually([&] { return got_hello.load(); }));
  // Six seconds pass the deadline of five.
  time.Advance(std::chrono::seconds(6));
  // Waiting for readiness first turns a handshake that hangs into a failed assertion; get alone
  // would block the test.
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(done); }));
  Error err = done.get();
  EXPECT_TRUE(buf::IsTimeout(err)) << err.Message();
  // The sockets are closed on the context that runs their operations. The handler refers to locals
  // of this test, hence the Drain before they go out of scope.
  asio::post(io_.Context(), [&] {
    boost::system::error_code ec;
    acceptor.close(ec);
    held.close(ec);
  });
  io_.Drain();
}

// Refusals, each with the text of the libssl client given the same settings where that client
// can meet the case.
TEST_F(PeersTest, Refusals) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  TestCert other_ca = MakeCert({.name = "Other Root", .ca = true});
  // Negative offsets put both ends of the validity in the past. Name and issuer are right, which
  // leaves the expiry as the reason for refusal.
  TestCert expired = MakeCert({.name = "a.test", .not_before = -7200, .not_after = -3600}, &ca_);
  Write("expired.pem", expired.cert_pem);
  Write("expired.key", expired.key_pem);
  // Signed by the trusted CA and issued for the right name, so the 1024-bit key is what the client
  // objects to.
  TestCert weak = MakeLeaf("RSA", "a.test", ca_, 1024);
  Write("weak.pem", weak.cert_pem);
  Write("weak.key", weak.key_pem);
  uint16_t weak_port = testutil::FreePort();
  // s_server itself refuses such a key at the default security level.
  auto weak_server = SServer(weak_port, {"-tls1_3", "-cipher", "DEFAULT:@SECLEVEL=0"}, "weak");
  uint16_t good = testutil::FreePort();
  auto good_server = SServer(good, {"-tls1_3"});
  uint16_t old = testutil::FreePort();
  auto old_server = SServer(old, {"-tls1_3"}, "expired");
  uint16_t v12 = testutil::FreePort();
  auto v12_server = SServer(v12, {"-tls1_2"});

  // One refusal: which server to meet, how to alter the settings, and the error expected. An empty
  // want stands for a text that is checked by its prefix. Cases with a scripted server leave port
  // and edit unset.
  struct Case {
    const char* name;
    uint16_t port;
    std::function<void(pb::TlsConfig&)> edit;
    std::string want;
    bool libssl;  // the libssl client meets the same case
    std::function<void(ClientConfig&)> edit13 = {};
    // A server played from the 1-RTT trace instead of s_server, and the libssl reason its text
    // carries.
    std::string scripted = {};
    int reason = 0;
  };
  std::vector<Case> cases = {
      {"wrong host name", good, [](pb::TlsConfig& c) { c.set_server_name("b.test"); },
       "tls: failed to verify certificate: hostname mismatch", true},
      {"untrusted root", good,
       [&](pb::TlsConfig& c) {
         // The roots are cleared first; merely adding the other CA would leave the real issuer
         // trusted and the handshake would succeed.
         c.clear_root_cas();
         c.add_root_cas(other_ca.cert_pem);
       },
       "tls: failed to verify certificate: unable to get local issuer certificate", true},
      {"expired certificate", old, [](pb::TlsConfig&) {},
       "tls: failed to verify certificate: certificate has expired", true},
      {"key too weak", weak_port, [](pb::TlsConfig&) {},
       "tls: failed to verify certificate: EE certificate key too weak", true},
      {"pinning mismatch", good,
       [](pb::TlsConfig& c) {
         // The pin has the 32-byte length of a SHA-256 digest but matches no certificate here, so
         // the refusal comes from the pin check.
         c.set_allow_insecure(true);
         c.add_pinned_peer_certificate_chain_sha256(std::string(32, '\x01'));
       },
       "", true},
      {"server chooses TLS 1.2", v12, [](pb::TlsConfig&) {},
       "tls: handshake: unsupported protocol: server selected TLS 1.2, this client speaks TLS "
       "1.3 only",
       false,
       [](ClientConfig& c) {
         // TLS 1.2 offered too, as browsers' hellos do, so that a TLS 1.2 server can choose it.
         c.hello.supported_versions = {0x0304, 0x0303};
         // TLS 1.3 suites can't be used with TLS 1.2, so the hello needs older suites as well.
         // Otherwise the server would fail for want of a common suite before choosing a version
         // this client can refuse.
         c.hello.cipher_suites.push_back(0xc02b);
         c.hello.cipher_suites.push_back(0xc02f);
         // The length is given explicitly because the body contains a zero byte, at which a plain
         // C string would end.
         c.hello.extensions.insert(
             c.hello.extensions.begin(),
             ExtensionTemplate{kExtEcPointFormats, std::string("\x01\x00", 2)});
       }},
      // Bytes of the trace's flight: 485 starts CertificateVerify, 621 starts Finished.
      {"tampered CertificateVerify",
       0,
       {},
       "tls: handshake: bad signature",
       false,
       {},
       testing::TamperedOneRttServer(500),
       SSL_R_BAD_SIGNATURE},
      {"tampered Finished",
       0,
       {},
       "tls: handshake: digest check failed",
       false,
       {},
       testing::TamperedOneRttServer(630),
       SSL_R_DIGEST_CHECK_FAILED},
  };
  // Loads the texts behind the SSL reason codes. ERR_reason_error_string below returns null for a
  // code whose text isn't loaded.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Scripted cases need neither port nor settings and leave through the continue below. Their
    // edit function is empty, and calling it would throw.
    if (!tc.scripted.empty()) {
      auto conn = Conn::Client(std::make_shared<testing::ScriptedConn>(tc.scripted),
                               testing::OneRttConfig());
      Error err = testutil::RunCo(conn->Handshake());
      EXPECT_EQ(err.Message(), tc.want);
      // Checks the table itself against the library: the prefix plus OpenSSL's text for the
      // reason, such as "bad signature", must give the expected message. If the library's wording
      // changes, this line shows it.
      EXPECT_EQ(tc.want, std::string("tls: handshake: ") +
                             ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, tc.reason)));
      continue;
    }
    auto settings = Settings();
    tc.edit(settings);
    auto config = Config(settings);
    // Applied after the conversion because it changes the hello of this client, which the shared
    // settings don't describe. The case that uses it is marked as not comparable with libssl.
    if (tc.edit13) tc.edit13(*config);
    auto r = Get(config, tc.port);
    ASSERT_FALSE(r) << r->text;
    std::string got = r.error().Message();
    if (tc.want.empty()) {
      // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
      // the message is left open.
      EXPECT_EQ(got.rfind("peer cert is unrecognized: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, tc.want);
    }
    if (tc.libssl) {
      // Dials the same server again with the libssl client and requires the identical text, so
      // callers see the same message from either engine.
      EXPECT_EQ(LibsslError(settings, tc.port).Message(), got);
    }
  }
}

}  // namespace
}  // namespace quarl::tls13
