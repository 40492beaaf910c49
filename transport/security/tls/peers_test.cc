// The engine and the TLS listener against independent TLS peers on loopback: openssl s_server and
// s_client, and stunnel4 in front of or behind a plain TCP echo.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/buf/socket_conn.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "transport/dialer_factory.h"
#include "transport/listener/listen.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/engine.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
namespace pb = kivo::transport::security::tls;
namespace fs = std::filesystem;
using asio::ip::tcp;
using testing::MakeCert;
using testing::TestCert;

using testutil::FindProgram;
using testutil::Process;

// Runs the engine's client and the TLS listener against real openssl, stunnel and dante processes.
// A test writes its certificates and configuration into a fresh directory, starts the peer on a
// free port, waits with Accepting until it takes connections, and then exchanges data on io_.
// Client tests go through NewEngine or the dialer factory, listener tests through ListenTls. The
// peers' logs explain failures, and in some tests they are the evidence itself. A test whose
// program is not installed is skipped.
bool Accepting(uint16_t port) {
  // Each probe is a real connection that is dropped without a byte sent, so the peer sees it as a
  // client that left early. The connect is synchronous, which is why the local io_context is not
  // run.
  return testutil::Eventually([port] {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
  });
}

// A file that cannot be opened reads as an empty string, so a caller polling a log that does not
// exist yet simply finds no match.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A view without a copy: the text must stay alive until the write that uses it has completed,
// across its suspensions.
std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The order of the members matters: `ca` is initialized first because the two others are signed
// with it.
struct Pki {
  TestCert ca = MakeCert({.name = "Peer Root", .ca = true});
  TestCert server = MakeCert({.name = "a.test", .ip = "127.0.0.1"}, &ca);
  TestCert client = MakeCert({.name = "client.test"}, &ca);
};

// gtest creates a new fixture for each test, so each test has its own root and certificates. The
// process id in the directory name keeps test processes running side by side apart.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tls-peers-" + std::to_string(getpid()));
    // Clears what an interrupted run with the same process id may have left, so that old logs
    // cannot satisfy a check.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write("ca.pem", pki_.ca.cert_pem);
    Write("server.pem", pki_.server.cert_pem);
    Write("server.key", pki_.server.key_pem);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a peer is told its path.
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }

  // The socket is bound to the executor of the awaiting coroutine. A refused connection comes back
  // as an error value, because as_tuple keeps asio from throwing.
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialTcp(uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(errors::New(ec.message()));
    co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
  }

  // One request through the engine, and everything the server sends back until it closes.
  Result<std::string> Exchange(security::Engine& e, uint16_t port, std::string request) {
    // Run returns with the coroutine's result, so the captured references outlive every suspension
    // in it.
    return io_.Run([&, request]() -> asio::awaitable<Result<std::string>> {
      auto raw = co_await DialTcp(port);
      if (!raw) co_return Err(raw.error());
      // Named first: g++ 12 destroys a braced temporary of a co_await expression twice.
      security::Option opt =
          security::OptionWithDestination{net::TCPDestination(net::ParseAddress("a.test"), port)};
      auto c = co_await e.GetClientConn(*raw, std::move(opt));
      if (!c) co_return Err(c.error());
      auto w = co_await (*c)->Write(Bytes(request));
      if (!w) co_return Err(w.error());
      std::string got;
      std::byte buf[4096];
      while (true) {
        auto n = co_await (*c)->Read(buf);
        if (!n) {
          // The end of the stream is the normal way out; another error fails the exchange. The
          // server therefore has to close the connection after its answer, or this loop keeps
          // waiting.
          if (errors::Is(n.error(), errors::Eof())) break;
          co_return Err(n.error());
        }
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      (*c)->Close();
      co_return got;
    });
  }

  // Sets no server name: a caller supplies it through the destination option or sets it on the
  // configuration. Only the test root is trusted, so a peer with a certificate from elsewhere is
  // refused.
  pb::TlsConfig Client() {
    pb::TlsConfig c;
    c.set_disable_system_root(true);
    c.add_root_cas(pki_.ca.cert_pem);
    return c;
  }

  Pki pki_;
  fs::path dir_;
  testutil::IoThread io_{2};
};

// openssl s_server sees the client certificate, resumes the second session, and logs the same
// secrets as the client's key log.
TEST_F(PeersTest, OpensslServer) {
  auto openssl = FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  auto server_keys = dir_ / "server.keys";
  // -Verify demands a client certificate, and -www answers a request with a status page that tells
  // whether the session was new or reused and describes the client's certificate. The checks below
  // search that page.
  Process server(
      {openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       (dir_ / "server.pem").string(), "-key", (dir_ / "server.key").string(), "-Verify", "1",
       "-CAfile", (dir_ / "ca.pem").string(), "-www", "-keylogfile", server_keys.string()},
      dir_ / "s_server.log");
  ASSERT_TRUE(server.Ok());
  ASSERT_TRUE(Accepting(port)) << ReadFile(dir_ / "s_server.log");

  auto config = Client();
  auto* cert = config.add_certificates();
  cert->set_certificate(pki_.client.cert_pem);
  cert->set_key(pki_.client.key_pem);
  // Set before NewEngine, since the engine's configuration is built once at its creation.
  config.set_enable_session_resumption(true);
  auto client_keys = dir_ / "client.keys";
  config.set_master_key_log(client_keys.string());
  auto engine = NewEngine(config, nullptr);
  ASSERT_TRUE(engine) << engine.error().Message();

  // Reading up to the server's close matters for the second exchange: TLS 1.3 session tickets
  // arrive after the handshake, so a client that stopped reading early could miss them and have
  // nothing to resume.
  auto first = Exchange(**engine, port, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(first->find("Client certificate"), std::string::npos) << *first;
  EXPECT_NE(first->find("client.test"), std::string::npos) << *first;
  EXPECT_NE(first->find("New, TLSv1.3"), std::string::npos) << *first;

  auto second = Exchange(**engine, port, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(second->find("Reused, TLSv1.3"), std::string::npos) << *second;

  // Every secret the client logged, with its client random, is one the server logged too.
  std::set<std::string> server_lines;
  std::istringstream sl(ReadFile(server_keys));
  for (std::string l; std::getline(sl, l);) server_lines.insert(l);
  std::istringstream cl(ReadFile(client_keys));
  int lines = 0;
  // A key log line holds a label, the client random and the secret, so comparing whole lines ties
  // each secret to its connection. The check goes one way: the server may log lines that the
  // client does not.
  for (std::string l; std::getline(cl, l); ++lines) {
    EXPECT_TRUE(server_lines.count(l)) << l;
  }
  // Without a lower bound an empty client log would pass, as the loop would have compared nothing.
  EXPECT_GE(lines, 8);  // four secrets per TLS 1.3 handshake, two handshakes
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Once the handshake is done the client seals and opens its records itself. openssl s_server (its
// protocol messages logged) sends its session tickets, then key updates with and without asking
// for one back, in each TLS 1.3 suite: data keeps flowing both ways across every update, so the
// client followed each of the server's keys, answered each request, and the server followed.
TEST_F(PeersTest, KeyUpdatesFromOpensslServer) {
  auto openssl = FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  for (std::string suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    uint16_t port = testutil::FreePort();
    // The server reads its commands and the data it sends from a FIFO this test writes.
    auto fifo = dir_ / ("stdin-" + suite);
    // The FIFO must exist before the shell starts, because the shell opens it as the server's
    // standard input.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening for reading and writing does not wait for the other end, as a write-only open would.
    // It also keeps a writer present, so the server sees no end of input between commands.
    // O_CLOEXEC keeps the descriptor out of the server process, leaving this test as the one that
    // decides when the input ends.
    int commands = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(commands, 0);
    auto log = dir_ / ("s_server-" + suite + ".log");
    // Line-buffered, so that each key update it reports shows as it happens.
    Process server({"/bin/sh", "-c",
                    "exec stdbuf -oL " + openssl +
                        " s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                        (dir_ / "server.pem").string() + " -key " + (dir_ / "server.key").string() +
                        " -msg -tls1_3 -ciphersuites " + suite + " < " + fifo.string()},
                   log);
    ASSERT_TRUE(server.Ok());
    ASSERT_TRUE(Accepting(port)) << ReadFile(log);
    auto engine = NewEngine(Client(), nullptr);
    ASSERT_TRUE(engine) << engine.error().Message();
    // The lines are far below the size a pipe writes in one piece, so a short count is treated as
    // failure and not continued.
    auto send = [commands](const std::string& line) {
      return write(commands, line.data(), line.size()) == ssize_t(line.size());
    };
    // `times` counts from the start of the log, which only grows, so a caller waiting for a
    // repeated message must ask for the running total.
    auto logged = [&log](const std::string& what, size_t times = 1) {
      return testutil::Eventually([&] { return Count(ReadFile(log), what) >= times; });
    };
    Error err = io_.Run([&]() -> asio::awaitable<Error> {
      auto raw = co_await DialTcp(port);
      if (!raw) co_return raw.error();
      security::Option opt =
          security::OptionWithDestination{net::TCPDestination(net::ParseAddress("a.test"), port)};
      auto c = co_await (*engine)->GetClientConn(*raw, std::move(opt));
      if (!c) co_return c.error();
      // s_server prints the data it receives, so finding the line in its log proves that it
      // decrypted the record with the client's current key. Each line must differ from the earlier
      // ones, or an old copy would satisfy the wait.
      auto up = [&](const std::string& line) -> asio::awaitable<Error> {
        auto w = co_await (*c)->Write(Bytes(line));
        if (!w) co_return w.error();
        if (!logged(line)) co_return errors::New("the server never got " + line);
        co_return Error();
      };
      const std::string hello = "hello\n";
      // The first write completes the handshake, and only after that can the next check tell
      // whether the client seals its own records.
      if (Error e = co_await up(hello)) co_return e;
      auto* tls = dynamic_cast<Conn*>(c->get());
      if (tls == nullptr || !tls->SealsOwnRecords()) {
        co_return errors::New("the client does not seal its own records");
      }
      std::string down;
      // s_server reads K as a key update that asks for one in return and k as one that does not.
      // Three K and one k therefore call for exactly three answers.
      const std::string updates[] = {"K", "k", "K", "K"};
      for (size_t i = 0; i < std::size(updates); ++i) {
        // The server reports each update it made; the line behind it goes out under the new key.
        if (!send(updates[i] + "\n") || !logged("SSL_do_handshake -> 1", i + 1)) {
          co_return errors::New("the server made no key update " + std::to_string(i));
        }
        // The round number keeps the search in `down`, which gathers all rounds, from matching a
        // line of an earlier one.
        const std::string line = "down " + std::to_string(i) + "\n";
        if (!send(line)) co_return errors::New("no command channel");
        // The key update precedes the line in the stream, so the client must have switched its
        // receiving key before the line can appear here. One read may bring only part of a line,
        // hence the loop.
        while (down.find(line) == std::string::npos) {
          std::byte buf[4096];
          auto n = co_await (*c)->Read(buf);
          if (!n) co_return n.error();
          down.append(reinterpret_cast<char*>(buf), *n);
        }
        const std::string reply = "up " + std::to_string(i) + "\n";
        // Sent after the client has processed the update: for a K round the server must first
        // follow the client's own new key to read it.
        if (Error e = co_await up(reply)) co_return e;
      }
      // Each update the server asked for was answered before the data behind it.
      const size_t answers =
          Count(ReadFile(log), "<<< TLS 1.3, Handshake [length 0005], KeyUpdate");
      // An exact count catches both a request left unanswered and an answer to the k update, which
      // asked for none.
      if (answers != 3) co_return errors::New(fmt::format("{} key updates answered", answers));
      (*c)->Close();
      co_return Error();
    });
    // Errors inside the coroutine come back as a value instead of ending the test, so the
    // descriptor is closed for them too. Closing it ends the server's input.
    close(commands);
    EXPECT_FALSE(err) << err.Message() << "\n" << ReadFile(log);
  }
}

// A plain TCP echo on loopback; serves until the object goes.
class Echo {
 public:
  // Port 0 lets the system choose, and Port() reads the choice back. The acceptor is already
  // listening when the constructor returns, so a peer may connect before Loop has first run.
  explicit Echo(testutil::IoThread& io)
      : acceptor_(io.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io.NewStrand(), Loop(), asio::detached);
  }
  // Closing the acceptor makes the pending accept finish with an error, which ends Loop. The
  // error_code overload keeps the destructor from throwing.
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
      // Each connection gets its own coroutine, so a slow one does not hold up the next accept. A
      // moved-from asio socket keeps its executor, so the order in which the two arguments are
      // evaluated does not matter.
      asio::co_spawn(s.get_executor(), Serve(std::move(s)), asio::detached);
    }
  }
  // Static and given the socket by value, so a connection depends on nothing in the Echo object
  // and may outlast it.
  static asio::awaitable<void> Serve(tcp::socket s) {
    char buf[16384];
    while (true) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // async_write completes only when all n bytes are out or it fails, so the buffer is free for
      // the next read.
      auto [wec, w] =
          co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ec;
    // Tells the client that no more will come, after the echoed bytes. The result is ignored,
    // since the client may already have gone.
    s.shutdown(tcp::socket::shutdown_send, ec);
  }
  tcp::acceptor acceptor_;
};

// Running in the foreground keeps stunnel the direct child of the Process object, and the empty
// pid turns its pid file off. These are global options, so they must stand before the first
// [section], which `body` opens.
fs::path StunnelConfig(const fs::path& dir, const std::string& name, const std::string& body) {
  std::ofstream(dir / name) << "foreground = yes\npid =\ndebug = 4\n" << body;
  return dir / name;
}

// The engine's client reaches a plain TCP echo through stunnel's server.
TEST_F(PeersTest, ClientThroughStunnelServer) {
  auto stunnel = FindProgram("stunnel4");
  if (stunnel.empty()) GTEST_SKIP() << "stunnel4 is not installed (scripts/packages.txt)";
  // Declared before the stunnel process, so it is destroyed after it and the target outlives the
  // proxy.
  Echo echo(io_);
  uint16_t port = testutil::FreePort();
  auto conf = StunnelConfig(dir_, "server.conf",
                            "[echo]\naccept = 127.0.0.1:" + std::to_string(port) +
                                "\nconnect = 127.0.0.1:" + std::to_string(echo.Port()) +
                                "\ncert = " + (dir_ / "server.pem").string() +
                                "\nkey = " + (dir_ / "server.key").string() + "\n");
  Process p({stunnel, conf.string()}, dir_ / "stunnel.log");
  ASSERT_TRUE(Accepting(port)) << ReadFile(dir_ / "stunnel.log");
  auto engine = NewEngine(Client(), nullptr);
  ASSERT_TRUE(engine);
  auto got = io_.Run([&]() -> asio::awaitable<Result<std::string>> {
    auto raw = co_await DialTcp(port);
    if (!raw) co_return Err(raw.error());
    // The TCP connection already exists, so a.test is not looked up here; it gives the engine the
    // name to present and verify.
    security::Option opt =
        security::OptionWithDestination{net::TCPDestination(net::ParseAddress("a.test"), port)};
    auto c = co_await (*engine)->GetClientConn(*raw, std::move(opt));
    if (!c) co_return Err(c.error());
    // A TLS record carries at most 16384 bytes, so 200000 bytes need at least 13 records in each
    // direction.
    std::string sent(200000, 'x');
    // The alphabet repeats every 26 bytes, and 16384 leaves a remainder of 4 when divided by 26. A
    // lost full record would thus shift the letters after it and show in the comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char('a' + i % 26);
    if (auto w = co_await (*c)->Write(Bytes(sent)); !w) co_return Err(w.error());
    std::string got;
    std::byte buf[8192];
    // Counts bytes instead of waiting for a close, since the echo ends its side only after the
    // client does.
    while (got.size() < sent.size()) {
      auto n = co_await (*c)->Read(buf);
      if (!n) co_return Err(n.error());
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    (*c)->Close();
    if (got != sent) co_return Err(errors::New("echo differs"));
    co_return got;
  });
  EXPECT_TRUE(got) << got.error().Message() << ReadFile(dir_ / "stunnel.log");
}

// The dialer factory's TCP dialer with TLS over it, as a handler dials: through stunnel to the
// echo, the server name taken from the configuration.
TEST_F(PeersTest, FactoryDialerThroughStunnelServer) {
  auto stunnel = FindProgram("stunnel4");
  if (stunnel.empty()) GTEST_SKIP() << "stunnel4 is not installed (scripts/packages.txt)";
  Echo echo(io_);
  uint16_t port = testutil::FreePort();
  auto conf = StunnelConfig(dir_, "server.conf",
                            "[echo]\naccept = 127.0.0.1:" + std::to_string(port) +
                                "\nconnect = 127.0.0.1:" + std::to_string(echo.Port()) +
                                "\ncert = " + (dir_ / "server.pem").string() +
                                "\nkey = " + (dir_ / "server.key").string() + "\n");
  Process p({stunnel, conf.string()}, dir_ / "stunnel.log");
  ASSERT_TRUE(Accepting(port)) << ReadFile(dir_ / "stunnel.log");
  transport::DialerFactoryImp factory({});
  auto config = std::make_shared<transport::Config>();
  auto tls = std::make_shared<pb::TlsConfig>(Client());
  // The dial below goes to an IP address, so the name has to come from here.
  tls->set_server_name("a.test");
  config->security = tls;
  auto dialer = factory.GetDialer(config);
  ASSERT_TRUE(dialer) << dialer.error().Message();
  auto got = io_.Run([&]() -> asio::awaitable<Result<std::string>> {
    auto c = co_await (*dialer)->Dial(Context(),
                                      net::TCPDestination(net::ParseAddress("127.0.0.1"), port));
    if (!c) co_return Err(c.error());
    if (auto w = co_await (*c)->Write(Bytes("through the factory")); !w) co_return Err(w.error());
    std::string got;
    std::byte buf[64];
    // 19 is the length of "through the factory"; the text may arrive in several pieces.
    while (got.size() < 19) {
      auto n = co_await (*c)->Read(buf);
      if (!n) co_return Err(n.error());
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    (*c)->Close();
    co_return got;
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "through the factory");
}

// SOCKS 5 carried by the factory's TLS dialer to stunnel4 in front of dante-server, which connects
// onwards to the echo. The SOCKS bytes are written here; the SOCKS client proper rides on the same
// dialer.
TEST_F(PeersTest, SocksThroughStunnelToDante) {
  auto stunnel = FindProgram("stunnel4");
  auto danted = FindProgram("danted");
  if (stunnel.empty() || danted.empty()) {
    GTEST_SKIP() << "stunnel4 or dante-server is not installed (scripts/packages.txt)";
  }
  Echo echo(io_);
  uint16_t socks_port = testutil::FreePort();
  // Dante checks a client twice, first the TCP connection against the client rules and then the
  // request against the socks rules, so both pass blocks are needed. The method none matches the
  // greeting sent below, which offers no authentication.
  std::ofstream(dir_ / "danted.conf")
      << "logoutput: stderr\n"
      << "internal: 127.0.0.1 port = " << socks_port << "\n"
      << "external: 127.0.0.1\n"
      << "socksmethod: none\nclientmethod: none\n"
      << "user.privileged: root\nuser.unprivileged: nobody\n"
      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
  Process dante({danted, "-f", (dir_ / "danted.conf").string(), "-N", "1", "-p",
                 (dir_ / "danted.pid").string()},
                dir_ / "danted.log");
  // Dante has to be up before stunnel, whose accepted connections are forwarded to it.
  ASSERT_TRUE(Accepting(socks_port)) << ReadFile(dir_ / "danted.log");
  uint16_t port = testutil::FreePort();
  auto conf = StunnelConfig(dir_, "server.conf",
                            "[socks]\naccept = 127.0.0.1:" + std::to_string(port) +
                                "\nconnect = 127.0.0.1:" + std::to_string(socks_port) +
                                "\ncert = " + (dir_ / "server.pem").string() +
                                "\nkey = " + (dir_ / "server.key").string() + "\n");
  Process p({stunnel, conf.string()}, dir_ / "stunnel.log");
  ASSERT_TRUE(Accepting(port)) << ReadFile(dir_ / "stunnel.log");

  transport::DialerFactoryImp factory({});
  auto config = std::make_shared<transport::Config>();
  auto tls = std::make_shared<pb::TlsConfig>(Client());
  tls->set_server_name("a.test");
  config->security = tls;
  auto dialer = factory.GetDialer(config);
  ASSERT_TRUE(dialer) << dialer.error().Message();
  const uint16_t target = echo.Port();
  auto got = io_.Run([&]() -> asio::awaitable<Result<std::string>> {
    auto c = co_await (*dialer)->Dial(Context(),
                                      net::TCPDestination(net::ParseAddress("127.0.0.1"), port));
    if (!c) co_return Err(c.error());
    // Reads exactly `want` bytes and caps each read at what is still missing, so bytes that belong
    // to the next answer stay in the connection.
    auto exchange = [&](std::string out, size_t want) -> asio::awaitable<Result<std::string>> {
      if (auto w = co_await (*c)->Write(Bytes(out)); !w) co_return Err(w.error());
      std::string in;
      std::byte buf[256];
      while (in.size() < want) {
        auto n =
            co_await (*c)->Read(std::span<std::byte>(buf, std::min(sizeof buf, want - in.size())));
        if (!n) co_return Err(n.error());
        in.append(reinterpret_cast<char*>(buf), *n);
      }
      co_return in;
    };
    // Version 5, one method, no authentication. The length is given because the text holds a zero
    // byte, at which a plain C string would end after two of the three bytes.
    auto greeting = co_await exchange(std::string("\x05\x01\x00", 3), 2);
    if (!greeting) co_return Err(greeting.error());
    if (*greeting != std::string("\x05\x00", 2)) co_return Err(errors::New("greeting refused"));
    // A connect request for an IPv4 address: version, command, a reserved zero, address type 1,
    // and then the four bytes of 127.0.0.1.
    std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // The port goes high byte first: 5555, for example, becomes 0x15 0xb3.
    connect.push_back(char(target >> 8));
    connect.push_back(char(target & 0xff));
    // With an IPv4 address the reply is 4 bytes of header, 4 of address and 2 of port. Reading
    // fewer would leave the rest in front of the echoed text.
    auto reply = co_await exchange(connect, 10);
    if (!reply) co_return Err(reply.error());
    // The second byte is the reply code, where 0 means that the onward connection was made.
    if ((*reply)[1] != 0) co_return Err(errors::New("connect refused"));
    auto echoed = co_await exchange("over tls and socks", 18);
    (*c)->Close();
    co_return echoed;
  });
  ASSERT_TRUE(got) << got.error().Message() << ReadFile(dir_ / "danted.log");
  EXPECT_EQ(*got, "over tls and socks");
}

// An accept loop over a listener that echoes on each connection (TLS server side included).
asio::awaitable<void> ServeEcho(std::shared_ptr<i::NetListener> l) {
  // Runs until Accept returns an error, which is how closing the listener ends it. A connection
  // that fails ends only its own coroutine.
  while (true) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    // The connection is passed as an argument, so it lives in the coroutine frame; a capture would
    // go with the temporary closure. All connections share the accept loop's executor.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<buf::Conn> c) -> asio::awaitable<void> {
          std::byte buf[8192];
          while (true) {
            auto n = co_await c->Read(buf);
            if (!n) break;
            if (!co_await c->Write(std::span<const std::byte>(buf, *n))) break;
          }
          c->Close();
        }(std::move(*c)),
        asio::detached);
  }
}

// Gives null when the listener cannot be opened, so callers assert on the result before using it.
// The accept loop holds its own reference, and callers end it by closing the listener.
std::shared_ptr<i::NetListener> ListenTls(testutil::IoThread& io, pb::TlsConfig tls) {
  auto config = std::make_shared<transport::Config>();
  config->security = std::make_shared<pb::TlsConfig>(std::move(tls));
  auto l =
      io.Run(transport::Listen(net::TCPDestination(net::ParseAddress("127.0.0.1"), 0), config));
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return nullptr;
  asio::co_spawn(io.NewStrand(), ServeEcho(*l), asio::detached);
  return *l;
}

// stunnel's client reaches an echo behind the TLS listener.
TEST_F(PeersTest, StunnelClientToTlsListener) {
  auto stunnel = FindProgram("stunnel4");
  if (stunnel.empty()) GTEST_SKIP() << "stunnel4 is not installed (scripts/packages.txt)";
  pb::TlsConfig tls;
  auto* cert = tls.add_certificates();
  cert->set_certificate(pki_.server.cert_pem);
  cert->set_key(pki_.server.key_pem);
  auto l = ListenTls(io_, tls);
  ASSERT_TRUE(l);
  uint16_t plain = testutil::FreePort();
  // stunnel itself checks the chain against the test root and the name a.test, so a wrong
  // certificate from the listener shows up as a failed read below.
  auto conf = StunnelConfig(dir_, "client.conf",
                            "[c]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(plain) +
                                "\nconnect = 127.0.0.1:" + std::to_string(l->Addr().port.Value()) +
                                "\nverifyChain = yes\nCAfile = " + (dir_ / "ca.pem").string() +
                                "\ncheckHost = a.test\nsni = a.test\n");
  Process p({stunnel, conf.string()}, dir_ / "stunnel.log");
  ASSERT_TRUE(Accepting(plain)) << ReadFile(dir_ / "stunnel.log");
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain));
  std::string msg = "hello through stunnel";
  asio::write(s, asio::buffer(msg));
  // Sized in advance, because asio::read fills the whole buffer or reports an error. The echo
  // keeps the connection open, so reading to its end would not return.
  std::string got(msg.size(), '\0');
  boost::system::error_code ec;
  asio::read(s, asio::buffer(got), ec);
  EXPECT_FALSE(ec) << ec.message() << ReadFile(dir_ / "stunnel.log");
  EXPECT_EQ(got, msg);
  l->Close();
}

// A certificate issued on the fly is what openssl s_client sees for the name it asks.
TEST_F(PeersTest, IssuedCertificateSeenByOpensslClient) {
  auto openssl = FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  pb::TlsConfig tls;
  // No ready certificate is configured, only an issuing one with its key, so whatever the client
  // is shown has to be made for the name it sends.
  auto* ca = tls.add_issue_cas();
  ca->set_certificate(pki_.ca.cert_pem);
  ca->set_key(pki_.ca.key_pem);
  auto l = ListenTls(io_, tls);
  ASSERT_TRUE(l);
  Process client({openssl, "s_client", "-connect",
                  "127.0.0.1:" + std::to_string(l->Addr().port.Value()), "-servername", "x.test",
                  "-CAfile", (dir_ / "ca.pem").string(), "-verify_hostname", "x.test"},
                 dir_ / "s_client.log");
  // The log is read only after s_client has exited, when its output is complete.
  client.Wait();
  std::string out = ReadFile(dir_ / "s_client.log");
  // The subject shows that the certificate was made for the requested name and the issuer that the
  // test root signed it. The return code adds openssl's own verdict on the chain and the host
  // name.
  EXPECT_NE(out.find("subject=CN = x.test"), std::string::npos) << out;
  EXPECT_NE(out.find("issuer=CN = Peer Root"), std::string::npos) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  l->Close();
}

}  // namespace
}  // namespace quarl::tls
