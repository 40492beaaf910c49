// The imitating client: which names give a hello, how the ALPN modes and noSNI change it, and the
// handshake with openssl s_server as an independent peer (which knows no hybrid group, so the
// browser hellos fall back to their X25519 share).

#include "transport/security/tls/uclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/buf/socket_conn.h"
#include "common/clock/clock.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls/engine.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/fingerprint.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pb = kivo::transport::security::tls;
using asio::ip::tcp;
using testing::MakeCert;
using testing::TestCert;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialTcp(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(errors::New(ec.message()));
  co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
}

// The extension types of a hello, GREASE types as 0x0a0a.
std::vector<uint16_t> Types(const tls13::ClientHello& h) {
  std::vector<uint16_t> out;
  for (const auto& e : h.extensions) out.push_back(tls13::IsGrease(e.type) ? 0x0a0a : e.type);
  return out;
}

// The shape's extension types: as Types, without the padding extension, which a shape adds only
// when the hello's length (random GREASE payloads, key shares) falls in the padded range.
std::vector<uint16_t> ShapeTypes(const tls13::ClientHello& h) {
  std::vector<uint16_t> out = Types(h);
  std::erase(out, uint16_t{21});
  return out;
}

std::vector<std::string> AlpnOf(const tls13::ClientHello& h) {
  std::vector<std::string> out;
  const tls13::Extension* e = h.Find(tls13::kExtAlpn);
  if (e == nullptr) return out;
  tls13::Reader r(e->body);
  std::string_view list, p;
  r.Vec16(list);
  tls13::Reader l(list);
  while (l.Vec8(p)) out.emplace_back(p);
  return out;
}

class UClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("uclient-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "server.pem") << server_.cert_pem;
    std::ofstream(dir_ / "server.key") << server_.key_pem;
  }
  void TearDown() override { fs::remove_all(dir_); }

  pb::TlsConfig Settings(const std::string& imitate) {
    pb::TlsConfig c;
    c.set_disable_system_root(true);
    c.add_root_cas(ca_.cert_pem);
    c.set_server_name("a.test");
    c.set_imitate(imitate);
    return c;
  }

  // The hello the imitating client would send for `settings` with the transport's ALPN list.
  Result<tls13::ClientHello> HelloFor(const pb::TlsConfig& settings,
                                      std::vector<std::string> transport_alpn = {}) {
    auto built = GetTLSConfig(&settings);
    if (!built) return Err(built.error());
    Engine engine(settings, *built, nullptr);
    std::vector<security::Option> opts;
    if (!transport_alpn.empty()) opts.push_back(security::OptionWithALPN{transport_alpn});
    QUARL_ASSIGN_OR_RETURN(auto per_call, engine.GetTLSConfig(opts));
    QUARL_ASSIGN_OR_RETURN(auto c, UClientConfig(settings, *per_call));
    tls13::HelloParams p;
    p.server_name = c->server_name;
    p.alpn = c->alpn;
    std::vector<std::pair<uint16_t, uint16_t>> grease;
    return tls13::BuildHello(c->hello, p, grease);
  }

  std::unique_ptr<testutil::Process> SServer(uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {openssl_,  "s_server",
                                     "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   (dir_ / "server.pem").string(),
                                     "-key",    (dir_ / "server.key").string(),
                                     "-www",    "-tls1_3"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<testutil::Process>(args, dir_ / "s_server.log");
    EXPECT_TRUE(testutil::Eventually([port] { return testutil::TcpListening(port); }))
        << ReadFile(dir_ / "s_server.log");
    return p;
  }

  // Dials through the engine (the path a node with `imitate` takes) and returns the secured
  // connection, or the dial's error.
  Result<std::shared_ptr<UConn>> Dial(const pb::TlsConfig& settings, uint16_t port,
                                      std::vector<std::string> transport_alpn = {}) {
    auto engine = NewEngine(settings, nullptr, {});
    if (!engine) return Err(engine.error());
    return io_.Run([&]() -> asio::awaitable<Result<std::shared_ptr<UConn>>> {
      auto raw = co_await DialTcp(port);
      if (!raw) co_return Err(raw.error());
      std::vector<security::Option> opts;
      if (!transport_alpn.empty()) opts.push_back(security::OptionWithALPN{transport_alpn});
      auto c = co_await (*engine)->GetClientConn(*raw, opts);
      if (!c) {
        (*raw)->Close();
        co_return Err(c.error());
      }
      auto u = std::dynamic_pointer_cast<UConn>(*c);
      if (!u) co_return Err(errors::New("not the imitating client"));
      co_return u;
    });
  }

  std::string openssl_ = testutil::FindProgram("openssl");
  TestCert ca_ = MakeCert({.name = "Imitation Root", .ca = true});
  TestCert server_ = MakeCert({.name = "a.test"}, &ca_);
  fs::path dir_;
  testutil::IoThread io_{1};
};

// A server that takes the connection and never answers the hello: the imitated handshake ends at
// its time-out, not before.
TEST_F(UClientTest, SilentServerEndsTheHandshakeAtItsTimeOut) {
  clock::ManualTime time;
  asio::ip::tcp::acceptor silent(io_.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = silent.local_endpoint().port();
  auto engine = NewEngine(Settings("chrome"), nullptr, {});
  ASSERT_TRUE(engine) << engine.error().Message();
  std::atomic<bool> connected{false};
  auto dial = [e = *engine, port,
               &connected]() -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
    auto raw = co_await DialTcp(port);
    if (!raw) co_return Err(raw.error());
    connected = true;
    std::vector<security::Option> opts;
    co_return co_await security::Secure(*e, *raw, std::move(opts));
  };
  auto f = testutil::Start(io_.Context().get_executor(), dial());
  ASSERT_TRUE(testutil::Eventually([&] { return connected.load(); }));
  io_.Drain();
  time.Advance(security::kClientHandshakeTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  time.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto c = f.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "tls: failed to complete the imitated handshake: i/o timeout");
}

TEST_F(UClientTest, NamesSelectHellos) {
  struct Case {
    const char* name;
    const char* shape;  // empty: no hello, the no-preset error naming it
  };
  const Case cases[] = {
      {"", "chrome_133"},
      {"unknown", "chrome_133"},
      {"chrome", "chrome_133"},
      {"Chrome", ""},
      {"unsafe", ""},
      {"nosuchbrowser", ""},
      {"firefox", "firefox_120"},
      {"safari", "safari_16"},
      {"ios", "ios_14"},
      {"android", "android_11_okhttp"},
      {"edge", "chrome_83"},
      {"hellochrome_auto", "chrome_133"},
      {"hellochrome_120_pq", "chrome_120_pq"},
      {"hellofirefox_55", "firefox_99"},
      {"hellodefault", "default"},
      {"randomized", "randomized"},
      {"hellorandomizednoalpn", "randomized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = tls13::LookupFingerprint(c.name);
    pb::TlsConfig settings = Settings(c.name);
    auto built = GetTLSConfig(&settings);
    ASSERT_TRUE(built);
    auto u = UClientConfig(settings, **built);
    if (std::string_view(c.shape).empty()) {
      EXPECT_FALSE(id);
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().Message(),
                fmt::format("tls: no preset hello for the fingerprint \"{}\"", c.name));
      continue;
    }
    ASSERT_TRUE(id);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(tls13::ShapeOf(*id)->name, c.shape);
  }
}

// "random" is one versioned hello for the whole process; "randomized" one randomised shape for
// the process; "hellorandomized" a new shape for each connection.
TEST_F(UClientTest, RandomNamesKeepOrRedrawTheirShape) {
  auto r1 = tls13::LookupFingerprint("random");
  ASSERT_TRUE(r1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*tls13::LookupFingerprint("random"), *r1);
  bool versioned = false;
  for (const auto& n : tls13::VersionedFingerprintNames()) {
    versioned = versioned || *tls13::LookupFingerprint(n) == *r1;
  }
  EXPECT_TRUE(versioned);

  auto once = HelloFor(Settings("randomized"));
  ASSERT_TRUE(once);
  for (int i = 0; i < 4; ++i) {
    auto again = HelloFor(Settings("randomized"));
    ASSERT_TRUE(again);
    EXPECT_EQ(ShapeTypes(*again), ShapeTypes(*once));
    EXPECT_NE(again->random, once->random);
  }
  std::set<std::vector<uint16_t>> shapes;
  for (int i = 0; i < 8; ++i) shapes.insert(Types(*HelloFor(Settings("hellorandomized"))));
  EXPECT_GT(shapes.size(), 1u);
}

// The mode is applied before the hello is built: a padded hello (Edge's) still comes out at
// exactly 512 bytes when the ALPN list changed its length.
TEST_F(UClientTest, ForceAlpnModes) {
  struct Case {
    const char* what;
    pb::ForceALPN mode;
    std::vector<std::string> transport;
    std::vector<std::string> sent;  // empty: no ALPN extension
  };
  const Case cases[] = {
      {"transport list replaces the preset",
       pb::TRANSPORT_PREFERENCE_TAKE_PRIORITY,
       {"http/1.1"},
       {"http/1.1"}},
      {"equal list leaves the hello as it is",
       pb::TRANSPORT_PREFERENCE_TAKE_PRIORITY,
       {"h2", "http/1.1"},
       {"h2", "http/1.1"}},
      {"no transport list: the engine's default",
       pb::TRANSPORT_PREFERENCE_TAKE_PRIORITY,
       {},
       {"h2", "http/1.1"}},
      {"no ALPN at all", pb::NO_ALPN, {"http/1.1"}, {}},
      {"browser's own list", pb::UTLS_PRESET, {"http/1.1"}, {"h2", "http/1.1"}},
  };
  for (const char* name : {"chrome", "edge"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      auto settings = Settings(name);
      settings.set_force_alpn(c.mode);
      auto h = HelloFor(settings, c.transport);
      ASSERT_TRUE(h) << h.error().Message();
      EXPECT_EQ(AlpnOf(*h), c.sent);
      EXPECT_EQ(h->Find(tls13::kExtAlpn) != nullptr, !c.sent.empty());
      if (std::string_view(name) == "edge") {
        EXPECT_EQ(h->Encoded().size(), 512u);
      }
    }
  }
}

// Each current browser hello against s_server: the handshake completes before the dial returns,
// on the X25519 share when the hello also carries a hybrid one.
TEST_F(UClientTest, BrowserHellosCompleteWithOpensslServer) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  auto server = SServer(port, {"-alpn", "h2,http/1.1"});
  for (const char* name :
       {"chrome", "hellochrome_131", "hellochrome_120", "hellochrome_120_pq", "firefox", "safari",
        "ios", "edge", "android", "randomized", "hellodefault"}) {
    SCOPED_TRACE(name);
    auto u = Dial(Settings(name), port, {"h2", "http/1.1"});
    ASSERT_TRUE(u) << u.error().Message() << ReadFile(dir_ / "s_server.log");
    EXPECT_TRUE((*u)->HandshakeState().Done());
    EXPECT_EQ((*u)->HandshakeState().KeyShareGroup(), tls13::kX25519);
    EXPECT_FALSE((*u)->HandshakeState().HelloRetried());
    EXPECT_EQ((*u)->NegotiatedProtocol(), "h2");
    auto proto = io_.Run((*u)->GetConnectionApplicationProtocol());
    ASSERT_TRUE(proto);
    EXPECT_EQ(*proto, "h2");
    (*u)->Close();
  }
}

// noSNI: no server name goes out, and the certificate is still checked against the name.
TEST_F(UClientTest, NoSniStillVerifiesTheName) {
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  auto server = SServer(port);
  auto settings = Settings("chrome");
  settings.set_nosni(true);
  auto u = Dial(settings, port);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ((*u)->HandshakeState().Hello().Find(tls13::kExtServerName), nullptr);
  (*u)->Close();
  settings.set_server_name("b.test");
  auto wrong = Dial(settings, port);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("tls: failed to complete the imitated handshake: "
                                         "tls: failed to verify certificate"),
            std::string::npos)
      << wrong.error().Message();
}

// A name with no hello fails the dial, not the engine's construction.
TEST_F(UClientTest, UnsafeFailsTheDial) {
  auto engine = NewEngine(Settings("unsafe"), nullptr, {});
  ASSERT_TRUE(engine) << engine.error().Message();
  if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  uint16_t port = testutil::FreePort();
  auto server = SServer(port);
  auto u = Dial(Settings("unsafe"), port);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "tls: no preset hello for the fingerprint \"unsafe\"");
}

}  // namespace
}  // namespace quarl::tls
