// Encrypted Client Hello of our TLS 1.3 client against a server on BoringSSL's libssl, a separate
// program started by the test with a key made by ExecuteECH: the server takes the inner hello
// (also after a retry request for P-256), data flows, nothing on the wire names the inner name,
// and a configuration of another key is refused with the server's retry configurations.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/dispatcher/packet/packet_dispatcher.h"
#include "app/dns/concurrent.h"
#include "app/dns/resolver.h"
#include "app/util/keys.h"
#include "common/buf/socket_conn.h"
#include "common/log/log.h"
#include "common/testutil/netns.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "common/testutil/unbound.h"
#include "proxy/freedom/freedom.h"
#include "transport/dialer_factory.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/engine.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/conn.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pb = kivo::transport::security::tls;
using asio::ip::tcp;

#ifdef KIVO_BSSL_ECH_SERVER
constexpr const char* kServer = KIVO_BSSL_ECH_SERVER;
#else
constexpr const char* kServer = "";
#endif

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// BoringSSL's server refuses a configuration that names a suite it lacks (HKDF-SHA384 and -512
// among ExecuteECH's nine), so the server and the client are given the key set with only the
// HKDF-SHA256 suites: the same key, id and public name.
util::ECHKeySet OnlySha256Suites(const util::ECHKeySet& set) {
  std::string_view key(reinterpret_cast<const char*>(set.key.data()), set.key.size());
  size_t klen = size_t(uint8_t(key[0])) << 8 | uint8_t(key[1]);
  std::string config(key.substr(2 + klen + 2));
  // version(2) length(2) id(1) kem(2) key<2> suites<2> ...
  size_t pk = size_t(uint8_t(config[7])) << 8 | uint8_t(config[8]);
  size_t at = 9 + pk;
  size_t n = size_t(uint8_t(config[at])) << 8 | uint8_t(config[at + 1]);
  std::string suites;
  for (size_t i = 0; i < n; i += 4) {
    if (config[at + 2 + i] == 0 && config[at + 3 + i] == 1) suites += config.substr(at + 2 + i, 4);
  }
  std::string out = config.substr(0, at);
  out.push_back(char(suites.size() >> 8));
  out.push_back(char(suites.size()));
  out += suites + config.substr(at + 2 + n);
  size_t len = out.size() - 4;
  out[2] = char(len >> 8);
  out[3] = char(len);
  util::ECHKeySet trimmed;
  trimmed.config_list = {uint8_t(out.size() >> 8), uint8_t(out.size())};
  trimmed.config_list.insert(trimmed.config_list.end(), out.begin(), out.end());
  trimmed.key.assign(set.key.begin(), set.key.begin() + long(2 + klen));
  trimmed.key.push_back(uint8_t(out.size() >> 8));
  trimmed.key.push_back(uint8_t(out.size()));
  trimmed.key.insert(trimmed.key.end(), out.begin(), out.end());
  return trimmed;
}

// A connection that keeps a copy of everything the client sends.
class Recording final : public buf::Conn {
 public:
  Recording(std::shared_ptr<buf::Conn> inner, std::shared_ptr<std::string> sent)
      : inner_(std::move(inner)), sent_(std::move(sent)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    return inner_->Read(dst);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    sent_->append(reinterpret_cast<const char*>(src.data()), src.size());
    return inner_->Write(src);
  }
  Error Close() override { return inner_->Close(); }
  asio::awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<buf::Conn> inner_;
  std::shared_ptr<std::string> sent_;
};

// A resolver with a scripted answer that counts its look-ups.
class ScriptedECH final : public i::ECHResolver {
 public:
  explicit ScriptedECH(Result<std::vector<uint8_t>> answer) : answer_(std::move(answer)) {}
  asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context, std::string domain) override {
    ++lookups;
    last_domain = domain;
    co_return answer_;
  }
  std::atomic<int> lookups{0};
  std::string last_domain;

 private:
  Result<std::vector<uint8_t>> answer_;
};

// The lines logged at `level` or above while it lives.
class LogLines {
 public:
  explicit LogLines(log::Level level) : saved_(log::GetSinks()) {
    log::SetLevel(log::Level::kDebug);
    log::SetSinks({log::NewCallbackSink([this, level](log::Level l, std::string_view line) {
      std::lock_guard lock(mu_);
      if (l >= level) lines_.emplace_back(line);
    })});
  }
  ~LogLines() {
    log::SetSinks(saved_);
    log::SetLevel(log::Level::kFatal);
  }
  bool Has(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<log::SinkPtr> saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Counts the look-ups that reach a real resolver.
class CountingECH final : public i::ECHResolver {
 public:
  explicit CountingECH(std::shared_ptr<i::ECHResolver> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context ctx,
                                                          std::string domain) override {
    ++lookups;
    auto r = co_await inner_->LookupECH(std::move(ctx), std::move(domain));
    co_return r;
  }
  std::atomic<int> lookups{0};

 private:
  std::shared_ptr<i::ECHResolver> inner_;
};

// The core's upstream resolver asking one DNS server over UDP, 127.0.0.1:`port`, directly.
Result<std::shared_ptr<i::DnsResolver>> UpstreamResolver(const asio::any_io_executor& ex,
                                                         uint16_t port) {
  transport::DialerFactoryImp factory({});
  auto config = std::make_shared<transport::Config>();
  auto dialer = factory.GetDialer(config);
  if (!dialer) return Err(dialer.error());
  auto listener = factory.GetPacketListener(config);
  if (!listener) return Err(listener.error());
  auto direct = std::make_shared<freedom::FreedomHandler>("freedom", *dialer, *listener, nullptr);
  auto pd = dispatcher::NewPacketDispatcher(ex, context::Background(), direct);
  dns::DnsServerConcurrent::Options o;
  o.name = "unbound";
  o.dests = {net::AddressPort{net::ParseAddress("127.0.0.1"), port}};
  o.handler = direct;
  o.dispatcher =
      std::make_shared<dns::DispatcherAdapter<dispatcher::PacketDispatcher>>(std::move(pd));
  o.cache = std::make_shared<dns::RRCache>(0, std::chrono::seconds(30));
  auto server = dns::DnsServerConcurrent::New(ex, std::move(o));
  return std::shared_ptr<i::DnsResolver>(std::make_shared<dns::DnsServerToResolver>(
      std::vector<dns::DnsServerPtr>{std::move(server)}, std::chrono::seconds(4)));
}

std::string Base64(const std::vector<uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
  out.resize(size_t(n));
  return out;
}

struct Outcome {
  Error err;
  bool accepted = false;
  std::string echoed;
  std::string sent;  // every byte the client wrote
};

class ECHPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(kServer).empty()) GTEST_SKIP() << "android-libboringssl-dev is needed";
    dir_ = fs::temp_directory_path() / ("ech-peers-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "public.pem") << public_.cert_pem;
    std::ofstream(dir_ / "public.key") << public_.key_pem;
    std::ofstream(dir_ / "inner.pem") << inner_.cert_pem;
    std::ofstream(dir_ / "inner.key") << inner_.key_pem;
    auto set = util::ExecuteECH("public.test");
    ASSERT_TRUE(set) << set.error().Message();
    keys_ = OnlySha256Suites(*set);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The server with `keys` (hex of a key set list); true once it listens.
  bool StartServer(const std::string& keys, bool p256 = false) {
    port_ = testutil::FreePort();
    std::vector<std::string> args = {kServer,
                                     std::to_string(port_),
                                     (dir_ / "public.pem").string(),
                                     (dir_ / "public.key").string(),
                                     (dir_ / "inner.pem").string(),
                                     (dir_ / "inner.key").string(),
                                     keys};
    if (p256) args.push_back("--p256");
    server_ = std::make_unique<testutil::Process>(args, dir_ / "server.log");
    return testutil::Eventually([this] { return testutil::TcpListening(port_); });
  }

  std::string ServerLog() { return ReadFile(dir_ / "server.log"); }

  std::shared_ptr<tls13::ClientConfig> Client(const std::vector<uint8_t>& ech) {
    auto c = std::make_shared<tls13::ClientConfig>();
    c->server_name = "secret.test";
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca_.x509);
    c->roots = std::shared_ptr<X509_STORE>(store, tls13::X509StoreFree());
    c->ech_config_list = ech;
    return c;
  }

  // Through the engine of `settings` (its server name secret.test, our roots).
  Outcome DialEngine(pb::TlsConfig settings, std::shared_ptr<i::ECHResolver> resolver) {
    settings.set_server_name("secret.test");
    settings.set_disable_system_root(true);
    settings.add_root_cas(ca_.cert_pem);
    auto engine = NewEngine(settings, std::move(resolver));
    if (!engine) return Outcome{engine.error()};
    return Dial(nullptr, *engine);
  }

  Outcome Dial(std::shared_ptr<const tls13::ClientConfig> config,
               std::shared_ptr<Engine> engine = nullptr) {
    return io_.Run([&]() -> asio::awaitable<Outcome> {
      Outcome o;
      tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] =
          co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                   asio::as_tuple(asio::use_awaitable));
      if (ec) {
        o.err = errors::New(ec.message());
        co_return o;
      }
      auto sent = std::make_shared<std::string>();
      auto raw = std::make_shared<Recording>(std::make_shared<buf::TcpConn>(std::move(s)), sent);
      std::shared_ptr<tls13::Conn> conn;
      if (engine) {
        std::vector<security::Option> opts;
        auto made = co_await engine->GetClientConn(raw, std::move(opts));
        if (!made) {
          o.err = made.error();
          co_return o;
        }
        conn = std::dynamic_pointer_cast<tls13::Conn>(*made);
        if (!conn) {
          o.err = errors::New("the engine did not dial with our TLS 1.3 client");
          (*made)->Close();
          co_return o;
        }
      } else {
        conn = tls13::Conn::Client(raw, config);
      }
      o.err = co_await conn->Handshake();
      if (!o.err) {
        o.accepted = conn->HandshakeState().ECHAccepted();
        const std::string msg = "hello through the encrypted hello";
        auto w = co_await conn->Write(
            std::span(reinterpret_cast<const std::byte*>(msg.data()), msg.size()));
        while (w && o.echoed.size() < msg.size()) {
          std::byte b[256];
          auto n = co_await conn->Read(b);
          if (!n) break;
          o.echoed.append(reinterpret_cast<const char*>(b), *n);
        }
      }
      conn->Close();
      o.sent = *sent;
      co_return o;
    });
  }

  testing::TestCert ca_ = testing::MakeCert({.name = "ECH Root", .ca = true});
  testing::TestCert public_ = testing::MakeCert({.name = "public.test"}, &ca_);
  testing::TestCert inner_ = testing::MakeCert({.name = "secret.test"}, &ca_);
  util::ECHKeySet keys_;
  fs::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testutil::Process> server_;
  testutil::IoThread io_{1};
};

TEST_F(ECHPeersTest, ServerTakesTheInnerHello) {
  struct Case {
    const char* name;
    bool p256_only;  // the server asks for a P-256 share in a retry request
  } cases[] = {{"first hello", false}, {"after a retry request", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(StartServer(Hex(keys_.key), tc.p256_only)) << ServerLog();
    auto config = Client(keys_.config_list);
    // Only an X25519 share: a server limited to P-256 must ask again.
    config->hello.key_share_groups = {tls13::kX25519};
    Outcome o = Dial(config);
    ASSERT_FALSE(o.err) << o.err.Message() << "\n" << ServerLog();
    EXPECT_TRUE(o.accepted);
    EXPECT_EQ(o.echoed, "hello through the encrypted hello");
    EXPECT_TRUE(testutil::Eventually([&] {
      return ServerLog().find("accepted ech=1 sni=secret.test") != std::string::npos;
    })) << ServerLog();
    if (tc.p256_only) {
      EXPECT_NE(ServerLog().find("group=23"), std::string::npos) << ServerLog();
    }
    // The wire names the public name only.
    EXPECT_NE(o.sent.find("public.test"), std::string::npos);
    EXPECT_EQ(o.sent.find("secret.test"), std::string::npos);
    server_.reset();
  }
}

TEST_F(ECHPeersTest, WrongKeyIsRefusedWithRetryConfigs) {
  // The server holds another key for the same public name and configuration id.
  auto made = util::ExecuteECH("public.test");
  ASSERT_TRUE(made);
  auto other = std::make_optional(OnlySha256Suites(*made));
  ASSERT_TRUE(StartServer(Hex(other->key))) << ServerLog();
  Outcome o = Dial(Client(keys_.config_list));
  ASSERT_TRUE(o.err) << "the handshake went through";
  const auto* rejection = errors::As<tls13::ECHRejection>(o.err);
  ASSERT_NE(rejection, nullptr) << o.err.Message();
  EXPECT_EQ(rejection->retry_configs, other->config_list);
  EXPECT_EQ(o.sent.find("secret.test"), std::string::npos);
  // The server saw our ech_required alert.
  EXPECT_TRUE(testutil::Eventually([&] { return ServerLog().find("failed") != std::string::npos; }))
      << ServerLog();
  // The retry configurations work on a new connection.
  Outcome again = Dial(Client(rejection->retry_configs));
  ASSERT_FALSE(again.err) << again.err.Message() << "\n" << ServerLog();
  EXPECT_TRUE(again.accepted);
}

std::string AsString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The engine keeps what a refusing server offered: the refused connection fails, and the next one
// through the same engine encrypts to the server's new configuration and is accepted.
TEST_F(ECHPeersTest, EngineRetriesWithTheServersNewConfiguration) {
  auto made = util::ExecuteECH("public.test");
  ASSERT_TRUE(made);
  auto other = std::make_optional(OnlySha256Suites(*made));
  ASSERT_TRUE(StartServer(Hex(other->key))) << ServerLog();
  pb::TlsConfig settings;
  settings.set_server_name("secret.test");
  settings.set_disable_system_root(true);
  settings.add_root_cas(ca_.cert_pem);
  settings.set_ech_config(AsString(keys_.config_list));
  auto engine = NewEngine(settings, nullptr);
  ASSERT_TRUE(engine) << engine.error().Message();
  LogLines infos(log::Level::kInfo);
  Outcome refused = Dial(nullptr, *engine);
  ASSERT_TRUE(refused.err) << "the stale configuration was accepted";
  ASSERT_NE(errors::As<tls13::ECHRejection>(refused.err), nullptr) << refused.err.Message();
  EXPECT_TRUE(infos.Has("the server replaced its ECH configuration"));
  Outcome again = Dial(nullptr, *engine);
  ASSERT_FALSE(again.err) << again.err.Message() << "\n" << ServerLog();
  EXPECT_TRUE(again.accepted);
  EXPECT_EQ(again.echoed, "hello through the encrypted hello");
  EXPECT_EQ(again.sent.find("secret.test"), std::string::npos);
}

TEST_F(ECHPeersTest, RefusalStillVerifiesThePublicName) {
  // A server whose outer certificate is not for the public name: the client gives the
  // certificate error, not the refusal (the retry configurations would not be trustworthy).
  std::ofstream(dir_ / "public.pem") << inner_.cert_pem;
  std::ofstream(dir_ / "public.key") << inner_.key_pem;
  auto made = util::ExecuteECH("public.test");
  ASSERT_TRUE(made);
  auto other = std::make_optional(OnlySha256Suites(*made));
  ASSERT_TRUE(StartServer(Hex(other->key))) << ServerLog();
  Outcome o = Dial(Client(keys_.config_list));
  ASSERT_TRUE(o.err);
  EXPECT_EQ(errors::As<tls13::ECHRejection>(o.err), nullptr) << o.err.Message();
  EXPECT_NE(o.err.Message().find("tls: failed to verify certificate"), std::string::npos)
      << o.err.Message();
}

// The engine's ECH list: the configured one without asking the resolver, else one look-up of the
// server name per connection; a failed look-up is logged and the connection goes on without ECH.
TEST_F(ECHPeersTest, EngineTakesTheListFromSettingsOrTheResolver) {
  ASSERT_TRUE(StartServer(Hex(keys_.key))) << ServerLog();
  {
    SCOPED_TRACE("configured list");
    auto resolver = std::make_shared<ScriptedECH>(keys_.config_list);
    pb::TlsConfig settings;
    settings.set_ech_config(AsString(keys_.config_list));
    settings.set_enable_ech(true);
    Outcome o = DialEngine(settings, resolver);
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_TRUE(o.accepted);
    EXPECT_EQ(resolver->lookups, 0);
  }
  {
    SCOPED_TRACE("looked up");
    auto resolver = std::make_shared<ScriptedECH>(keys_.config_list);
    pb::TlsConfig settings;
    settings.set_enable_ech(true);
    for (int i = 1; i <= 2; ++i) {
      Outcome o = DialEngine(settings, resolver);
      ASSERT_FALSE(o.err) << o.err.Message();
      EXPECT_TRUE(o.accepted);
      EXPECT_EQ(o.sent.find("secret.test"), std::string::npos);
      EXPECT_EQ(resolver->lookups, i);
      EXPECT_EQ(resolver->last_domain, "secret.test");
    }
  }
  struct Case {
    const char* name;
    std::shared_ptr<i::ECHResolver> resolver;
    const char* log;
  } cases[] = {
      {"failed look-up",
       std::make_shared<ScriptedECH>(Err(errors::New("no ech found in response"))),
       "failed to lookup ECH config"},
      {"no resolver", nullptr, "dns server is not set"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogLines errors_logged(log::Level::kError);
    pb::TlsConfig settings;
    settings.set_enable_ech(true);
    Outcome o = DialEngine(settings, tc.resolver);
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.echoed, "hello through the encrypted hello");
    EXPECT_TRUE(errors_logged.Has(tc.log));
    // Without ECH the name goes in the clear.
    EXPECT_NE(o.sent.find("secret.test"), std::string::npos);
  }
}

// A server without ECH (openssl s_server with the public name's certificate) answers the outer
// hello: the client verifies it, then refuses the connection with ech_required and no retry
// configurations instead of going on under the public name.
TEST_F(ECHPeersTest, ServerWithoutECHIsNoQuietFallback) {
  std::string openssl = testutil::FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  port_ = testutil::FreePort();
  testutil::Process s_server(
      {openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
       (dir_ / "public.pem").string(), "-key", (dir_ / "public.key").string(), "-tls1_3", "-www"},
      dir_ / "s_server.log");
  ASSERT_TRUE(testutil::Eventually([this] { return testutil::TcpListening(port_); }));
  Outcome o = Dial(Client(keys_.config_list));
  ASSERT_TRUE(o.err) << "the connection went on without ECH";
  const auto* rejection = errors::As<tls13::ECHRejection>(o.err);
  ASSERT_NE(rejection, nullptr) << o.err.Message();
  EXPECT_TRUE(rejection->retry_configs.empty());
  EXPECT_EQ(o.sent.find("secret.test"), std::string::npos);
}

// The capture of an accepted connection, read by tshark: the hello names the public name only and
// carries the encrypted_client_hello extension; the inner name is nowhere in the captured bytes.
TEST_F(ECHPeersTest, CaptureShowsOnlyThePublicName) {
  KIVO_SKIP_WITHOUT_NETNS();
  std::string tshark = testutil::FindProgram("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  auto ns = testutil::Netns::Create("echcap");
  ASSERT_TRUE(ns) << ns.error().Message();
  const uint16_t port = 8443;
  auto in_ns = [&](std::vector<std::string> argv, const std::string& log) {
    std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec", (*ns)->Name()};
    args.insert(args.end(), argv.begin(), argv.end());
    return std::make_unique<testutil::Process>(args, dir_ / log);
  };
  auto server = in_ns({kServer, std::to_string(port), (dir_ / "public.pem").string(),
                       (dir_ / "public.key").string(), (dir_ / "inner.pem").string(),
                       (dir_ / "inner.key").string(), Hex(keys_.key)},
                      "server.log");
  ASSERT_TRUE(testutil::Eventually([&] {
    return ServerLog().find("listening") != std::string::npos;
  })) << ServerLog();
  fs::path cap = dir_ / "ech.pcap";
  auto capture =
      in_ns({tshark, "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", cap.string()},
            "tshark.log");
  ASSERT_TRUE(testutil::Eventually([&] {
    return ReadFile(dir_ / "tshark.log").find("Capture started") != std::string::npos;
  })) << ReadFile(dir_ / "tshark.log");
  Outcome o;
  auto ran = (*ns)->Run([&] {
    testutil::IoThread io(1);
    o = io.Run([&]() -> asio::awaitable<Outcome> {
      Outcome out;
      tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) {
        out.err = errors::New(ec.message());
        co_return out;
      }
      auto conn = tls13::Conn::Client(std::make_shared<buf::TcpConn>(std::move(s)),
                                      Client(keys_.config_list));
      out.err = co_await conn->Handshake();
      out.accepted = !out.err && conn->HandshakeState().ECHAccepted();
      conn->Close();
      co_return out;
    });
  });
  ASSERT_TRUE(ran);
  ASSERT_FALSE(o.err) << o.err.Message() << "\n" << ServerLog();
  EXPECT_TRUE(o.accepted);
  // Waits for the hello to be in the capture file, then ends the capture.
  std::vector<std::string> args = {"-r", cap.string(),
                                   "-Y", "tls.handshake.type == 1",
                                   "-T", "fields",
                                   "-e", "tls.handshake.extensions_server_name",
                                   "-e", "tls.handshake.extension.type"};
  testutil::CommandResult out;
  EXPECT_TRUE(testutil::Eventually([&] {
    out = testutil::RunProgram(tshark, args);
    return out.output.find("public.test") != std::string::npos;
  })) << out.output
      << testutil::RunProgram(tshark, {"-r", cap.string()}).output << ReadFile(dir_ / "tshark.log");
  capture.reset();
  out = testutil::RunProgram(tshark, args);
  EXPECT_EQ(out.output.find("secret.test"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("65037"), std::string::npos)
      << out.output << testutil::RunProgram(tshark, {"-r", cap.string()}).output;
  EXPECT_EQ(ReadFile(cap).find("secret.test"), std::string::npos)
      << testutil::RunProgram(tshark, {"-r", cap.string()}).output << ReadFile(dir_ / "tshark.log");
  EXPECT_NE(ServerLog().find("accepted ech=1 sni=secret.test"), std::string::npos) << ServerLog();
}

// enable_ech against unbound serving the name's HTTPS record with an "ech" parameter, through the
// core's upstream resolver: one look-up per connection; a name without the record goes on
// without ECH and logs the failed look-up.
TEST_F(ECHPeersTest, EnableEchLooksUpTheHttpsRecordOfUnbound) {
  if (!testutil::UnboundPeer::Installed()) GTEST_SKIP() << "unbound is not installed";
  ASSERT_TRUE(StartServer(Hex(keys_.key))) << ServerLog();
  uint16_t dns_port = testutil::FreePort();
  testutil::UnboundPeer unbound;
  std::ostringstream lines;
  lines << "  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
        << "  local-zone: \"test.\" static\n"
        << "  local-data: \"secret.test. 300 IN HTTPS 1 . alpn=h2 ech=" << Base64(keys_.config_list)
        << "\"\n"
        << "  local-data: \"plain.test. 300 IN A 127.0.0.1\"\n";
  ASSERT_TRUE(unbound.Start("127.0.0.1", dns_port, lines.str()));
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::UdpPortBound(dns_port); }));
  auto upstream = UpstreamResolver(io_.Executor(), dns_port);
  ASSERT_TRUE(upstream) << upstream.error().Message();
  auto resolver = std::make_shared<CountingECH>(*upstream);
  pb::TlsConfig settings;
  settings.set_enable_ech(true);
  for (int i = 1; i <= 2; ++i) {
    Outcome o = DialEngine(settings, resolver);
    ASSERT_FALSE(o.err) << o.err.Message();
    EXPECT_TRUE(o.accepted);
    EXPECT_EQ(o.sent.find("secret.test"), std::string::npos);
    EXPECT_EQ(resolver->lookups, i);
  }
  // A name without the record: the log line and a hello in the clear (the handshake then stops
  // at the server's certificate, which is secret.test's).
  LogLines errors_logged(log::Level::kError);
  settings.set_server_name("plain.test");
  settings.set_disable_system_root(true);
  settings.add_root_cas(ca_.cert_pem);
  auto engine = NewEngine(settings, resolver);
  ASSERT_TRUE(engine);
  Outcome o = Dial(nullptr, *engine);
  EXPECT_FALSE(o.accepted);
  EXPECT_EQ(resolver->lookups, 3);
  EXPECT_TRUE(errors_logged.Has("failed to lookup ECH config"));
  EXPECT_NE(o.sent.find("plain.test"), std::string::npos);
}

// A server given ECH keys checks them and keeps them for the own server; a broken list fails.
TEST_F(ECHPeersTest, ServerKeysAreCheckedAndKept) {
  LogLines warnings(log::Level::kWarn);
  pb::TlsConfig settings;
  settings.set_ech_key(AsString(keys_.key));
  auto built = GetTLSConfig(&settings);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_FALSE(warnings.Has("server-side ECH is not available"));
  EXPECT_EQ((*built)->ech_key_set.size(), keys_.key.size());
  std::string cut = AsString(keys_.key);
  cut.pop_back();
  settings.set_ech_key(cut);
  auto broken = GetTLSConfig(&settings);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("failed to unmarshal ECHKeySetList: ", 0), 0u);
}

}  // namespace
}  // namespace quarl::tls
