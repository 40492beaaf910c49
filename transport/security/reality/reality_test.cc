// The REALITY client: the configuration it completes, the session id it seals, and handshakes
// with the test REALITY server (testing/reality_server.h, on libssl) in front of an echo target,
// and with openssl s_server as the real site the server hands unknown clients to.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <future>
#include <thread>

#include "common/buf/socket_conn.h"
#include "common/buf/test_util.h"
#include "common/buf/writer.h"
#include "common/clock/clock.h"
#include "common/http2/http2.h"
#include "common/pipe/link.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "transport/security/reality/engine.h"
#include "transport/security/reality/spider.h"
#include "transport/security/reality/testing/reality_server.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::reality {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string Base64Url(std::string_view b, bool pad) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = uint8_t(b[i]) << 16 | uint8_t(b[i + 1]) << 8 | uint8_t(b[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(t[(v >> s) & 63]);
  }
  if (size_t r = b.size() - i; r > 0) {
    uint32_t v = uint8_t(b[i]) << 16 | (r == 2 ? uint8_t(b[i + 1]) << 8 : 0);
    out.push_back(t[(v >> 18) & 63]);
    out.push_back(t[(v >> 12) & 63]);
    if (r == 2) out.push_back(t[(v >> 6) & 63]);
    if (pad) out.append(r == 1 ? "==" : "=");
  }
  return out;
}

TEST(RealityConfigTest, Completion) {
  const std::string key32(32, '\x7a');
  const std::string key31(31, '\x7a');
  struct Case {
    const char* name;
    std::function<void(RealityConfig&)> set;
    std::string want_error;  // empty: success, then `check`
    std::function<void(const RealityConfig&)> check;
  };
  const std::vector<int64_t> zeros(10, 0);
  auto y = [](const RealityConfig& c) {
    return std::vector<int64_t>(c.spider_y().begin(), c.spider_y().end());
  };
  const Case cases[] = {
      {"pbk with padding", [&](RealityConfig& c) { c.set_pbk(Base64Url(key32, true)); }, "",
       [&](const RealityConfig& c) { EXPECT_EQ(c.public_key(), key32); }},
      {"pbk without padding", [&](RealityConfig& c) { c.set_pbk(Base64Url(key32, false)); }, "",
       [&](const RealityConfig& c) { EXPECT_EQ(c.public_key(), key32); }},
      {"pbk of 31 bytes", [&](RealityConfig& c) { c.set_pbk(Base64Url(key31, false)); },
       "REALITY: key length is not 32", nullptr},
      {"pbk not Base64", [](RealityConfig& c) { c.set_pbk("a+b/c"); },
       "illegal base64 data at input byte 1", nullptr},
      {"public key given wins over pbk",
       [&](RealityConfig& c) {
         c.set_public_key(key32);
         c.set_pbk("!!");
       },
       "", [&](const RealityConfig& c) { EXPECT_EQ(c.public_key(), key32); }},
      {"sid abcd", [](RealityConfig& c) { c.set_sid("abcd"); }, "",
       [](const RealityConfig& c) { EXPECT_EQ(Hex(c.short_id()), "abcd000000000000"); }},
      {"sid of three digits", [](RealityConfig& c) { c.set_sid("abc"); },
       "encoding/hex: odd length hex string", nullptr},
      {"sid with a bad digit", [](RealityConfig& c) { c.set_sid("zz"); },
       "encoding/hex: invalid byte: U+007A 'z'", nullptr},
      {"sid of 16 digits", [](RealityConfig& c) { c.set_sid("0123456789abcdef"); }, "",
       [](const RealityConfig& c) { EXPECT_EQ(Hex(c.short_id()), "0123456789abcdef"); }},
      {"sid of 18 digits", [](RealityConfig& c) { c.set_sid("0123456789abcdef01"); },
       "REALITY: short id is longer than 8 bytes: 0123456789abcdef01", nullptr},
      {"short id of 9 bytes", [](RealityConfig& c) { c.set_short_id(std::string(9, '\1')); },
       "REALITY: short id is longer than 8 bytes", nullptr},
      {"spider_x with p and q", [](RealityConfig& c) { c.set_spider_x("/?p=10-20&q=1"); }, "",
       [&](const RealityConfig& c) {
         EXPECT_EQ(c.spider_x(), "/?q=1");
         EXPECT_EQ(y(c), (std::vector<int64_t>{10, 20, 0, 0, 0, 0, 0, 0, 0, 0}));
       }},
      {"spider_x with every key, sorted rest",
       [](RealityConfig& c) { c.set_spider_x("/a?z=1&r=500&c=2-4&b=x+y&t=3&i=bad&p=5-6-7"); }, "",
       [&](const RealityConfig& c) {
         EXPECT_EQ(c.spider_x(), "/a?b=x+y&z=1");
         EXPECT_EQ(y(c), (std::vector<int64_t>{5, 6, 2, 4, 3, 3, 0, 0, 500, 500}));
       }},
      {"spider_x empty", [](RealityConfig&) {}, "",
       [&](const RealityConfig& c) {
         EXPECT_EQ(c.spider_x(), "/");
         EXPECT_EQ(y(c), zeros);
       }},
      {"spider_x not a path", [](RealityConfig& c) { c.set_spider_x("index.html"); },
       "invalid \"spiderX\": index.html", nullptr},
      {"spider_x that does not parse", [](RealityConfig& c) { c.set_spider_x("/%zz"); },
       "invalid \"spiderX\": /%zz: invalid URL escape", nullptr},
      {"spider pair upside down", [](RealityConfig& c) { c.set_spider_x("/?c=5-2"); },
       "invalid \"spiderX\": /?c=5-2: the upper bound of \"c\" is below its lower bound", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealityConfig config;
    c.set(config);
    auto e = NewEngine(config);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().Message();
    c.check((*e)->Config);
  }
}

TEST(RealityConfigTest, SecondCompletionLosesTheSpiderNumbers) {
  RealityConfig c;
  c.set_spider_x("/?r=500");
  ASSERT_FALSE(CompleteConfig(c));
  EXPECT_EQ(c.spider_y(8), 500);
  ASSERT_FALSE(CompleteConfig(c));
  EXPECT_EQ(c.spider_x(), "/");
  EXPECT_EQ(c.spider_y(8), 0);
}

TEST(RealityConfigTest, ServerSettings) {
  RealityConfig c;
  c.add_short_ids(std::string("\xab\xcd", 2));
  c.add_short_ids(std::string("0123456789", 10));
  c.set_max_time_diff(1500);
  c.add_server_names("a.test");
  c.set_dest("127.0.0.1:443");
  ServerSettings s = GetREALITYConfig(c);
  std::set<std::array<uint8_t, 8>> want = {{0xab, 0xcd, 0, 0, 0, 0, 0, 0},
                                           {'0', '1', '2', '3', '4', '5', '6', '7'}};
  EXPECT_EQ(s.short_ids, want);
  EXPECT_EQ(s.max_time_diff, std::chrono::milliseconds(1500));
  EXPECT_EQ(s.network, "tcp");
  EXPECT_TRUE(s.next_protos.empty());
  EXPECT_TRUE(s.session_tickets_disabled);
  EXPECT_FALSE(s.key_log);
  EXPECT_EQ(s.server_names, std::set<std::string>{"a.test"});
}

TEST(RealityConfigTest, KeyLogFile) {
  fs::path dir = fs::temp_directory_path() / fmt::format("reality-keylog-{}", ::getpid());
  fs::create_directories(dir);
  RealityConfig c;
  c.set_master_key_log((dir / "keys.log").string());
  auto sink = KeyLogWriterFromConfig(c);
  ASSERT_TRUE(sink);
  sink("CLIENT_RANDOM aa bb");
  EXPECT_EQ(fs::status(dir / "keys.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // From a subscription: ignored.
  EXPECT_FALSE(KeyLogWriterFromConfig(c, false));
  // Never through a link.
  fs::create_symlink(dir / "elsewhere", dir / "link.log");
  c.set_master_key_log((dir / "link.log").string());
  EXPECT_FALSE(KeyLogWriterFromConfig(c));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  c.set_master_key_log("none");
  EXPECT_FALSE(KeyLogWriterFromConfig(c));
  fs::remove_all(dir);
}

TEST(SpiderTest, Links) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {R"(<a href="/a">x</a><a href="https://s.test/b">)", {"/a", "https://s.test/b"}},
      {R"(href="x" href="/ok")", {"/ok"}},
      {"href=\"/cut\nhere\" href=\"/next\"", {"/next"}},
      {R"(href="/" href="")", {"/"}},
      {R"(href="/unterminated)", {}},
      {R"(HREF="/upper" href='/single')", {}},
      {R"(href="href="/in")", {"href="}},
      {R"(href="/a"href="/b")", {"/a", "/b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = ExtractLinks(c.body);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want) << c.body;
  }
}

TEST(SpiderTest, PathsAreBounded) {
  SpiderPaths paths;
  SpiderLimits limits{.max_paths_per_site = 3, .max_sites = 2};
  EXPECT_EQ(paths.Pick("a", "/", limits), "/");
  std::vector<std::string_view> links = {"https://a/x", "/y", "/file.html", "/z", "/w"};
  paths.Learn("a", "https://a", links, "/", limits);
  auto got = paths.Paths("a");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/", "/x", "/y"}));
  paths.Pick("b", "/b", limits);
  // A third site is not kept; its own first path is used.
  EXPECT_EQ(paths.Pick("c", "/c", limits), "/c");
  EXPECT_TRUE(paths.Paths("c").empty());
  EXPECT_EQ(paths.Learn("c", "https://c", links, "/c", limits), "/c");
  // Every member can be picked.
  std::set<std::string> seen;
  for (int i = 0; i < 200 && seen.size() < 3; ++i) seen.insert(paths.Pick("a", "/", limits));
  EXPECT_EQ(seen.size(), 3u);
}

// Crawls at once are bounded: past the bound a failed flow's connection is closed without one, and
// each crawl gives its place back when it ends.
TEST(SpiderTest, CrawlsAtOnceAreBounded) {
  testutil::IoThread io;
  SpiderPaths paths;
  SpiderSettings s;
  s.server_name = "site.test";
  s.spider_x = "/";
  s.user_agent = "Chrome";
  s.paths = &paths;
  s.limits.max_crawls = 4;
  std::vector<std::shared_ptr<pipe::LinkConn>> sites;
  for (int i = 0; i < 5; ++i) {
    auto [near, far] = pipe::NewLinks(1 << 20, false);
    auto conn =
        std::make_shared<pipe::LinkConn>(near, net::Destination{}, net::Destination{}, false);
    sites.push_back(
        std::make_shared<pipe::LinkConn>(far, net::Destination{}, net::Destination{}, false));
    auto start = [conn, s]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      StartSpider(ex, conn, s);
    };
    io.Run(start());
  }
  EXPECT_EQ(paths.Crawls(), 4u);
  // The fifth site hears nothing but the end.
  auto fifth = io.Run([](std::shared_ptr<pipe::LinkConn> c) -> asio::awaitable<std::string> {
    std::string got;
    for (;;) {
      auto mb = co_await c->ReadMultiBuffer();
      if (!mb) co_return got;
      got += testutil::Text(*mb);
    }
  }(sites[4]));
  EXPECT_EQ(fifth, "");
  // Sites that end their connections end their crawls.
  for (int i = 0; i < 4; ++i) sites[size_t(i)]->Close();
  EXPECT_TRUE(testutil::Eventually([&] { return paths.Crawls() == 0; }));
}

// A site that answers every request with a body that never ends, over HTTP/2 (nghttp2's server
// session, fed from the far end of the crawl's connection). Counts what it sent.
struct EndlessSite {
  std::atomic<size_t> sent{0};
  std::atomic<int> closed_streams{0};

  static ssize_t Fill(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*,
                      nghttp2_data_source*, void* user) {
    auto* site = static_cast<EndlessSite*>(user);
    const size_t n = std::min<size_t>(length, 16 * 1024);
    std::memset(buf, 'a', n);
    site->sent += n;
    return ssize_t(n);  // never NGHTTP2_DATA_FLAG_EOF
  }

  asio::awaitable<void> Serve(std::shared_ptr<pipe::LinkConn> c) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session* s, const nghttp2_frame* f, void*) -> int {
          if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
            const nghttp2_nv head[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, 0},
                                       {(uint8_t*)"content-type", (uint8_t*)"text/html", 12, 9, 0}};
            nghttp2_data_provider body{};
            body.read_callback = Fill;
            nghttp2_submit_response(s, f->hd.stream_id, head, 2, &body);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t, uint32_t, void* user) -> int {
          ++static_cast<EndlessSite*>(user)->closed_streams;
          return 0;
        });
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    for (;;) {
      const uint8_t* out = nullptr;
      ssize_t n = 0;
      bool failed = false;
      while ((n = nghttp2_session_mem_send(session, &out)) > 0) {
        if (co_await buf::WriteAllBytes(*c, std::as_bytes(std::span(out, size_t(n))))) {
          failed = true;
          break;
        }
      }
      if (failed || n < 0) break;
      auto mb = co_await c->ReadMultiBuffer();
      if (!mb) break;
      const std::string in = testutil::Text(*mb);
      if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in.data()),
                                   in.size()) < 0) {
        break;
      }
    }
    nghttp2_session_del(session);
    c->Close();
  }
};

// A site that streams without end costs a failed flow's crawl at most the page it keeps (and the
// stream's window already in flight): the crawl closes the stream, ends and gives its place back.
TEST(SpiderTest, ASiteStreamingWithoutEndCostsAtMostTheKeptPage) {
  testutil::IoThread io;
  SpiderPaths paths;
  SpiderSettings s;
  s.server_name = "site.test";
  s.spider_x = "/";
  s.user_agent = "Chrome";
  s.paths = &paths;  // spider_y all 0: the first page only, no more crawls
  auto [near, far] = pipe::NewLinks(1 << 20, false);
  auto conn = std::make_shared<pipe::LinkConn>(near, net::Destination{}, net::Destination{}, false);
  auto site_end =
      std::make_shared<pipe::LinkConn>(far, net::Destination{}, net::Destination{}, false);
  EndlessSite site;
  auto served = testutil::Start(io.NewStrand(), site.Serve(site_end));
  auto start = [conn, s]() -> asio::awaitable<void> {
    StartSpider(co_await asio::this_coro::executor, conn, s);
  };
  io.Run(start());
  ASSERT_TRUE(testutil::Eventually([&] { return paths.Crawls() == 0; }, std::chrono::seconds(30)))
      << "the crawl did not end; the site sent " << site.sent.load();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the crawl kept its connection";
  EXPECT_GE(site.sent.load(), s.limits.max_scanned_body) << "sent " << site.sent.load() << " closed " << site.closed_streams.load();
  EXPECT_LE(site.sent.load(), s.limits.max_scanned_body + size_t(http2::kStreamWindow) + 65536);
}

// Echoes what it reads, one connection at a time, on a thread.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = testutil::detail::Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    socklen_t l = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char b[16384];
          for (;;) {
            ssize_t n = ::recv(c, b, sizeof(b), 0);
            if (n <= 0 || ::send(c, b, size_t(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialTcp(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(errors::New(ec.message()));
  co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
}

std::shared_ptr<X509_STORE> StoreOf(X509* ca) {
  X509_STORE* s = X509_STORE_new();
  X509_STORE_add_cert(s, ca);
  return std::shared_ptr<X509_STORE>(s, tls13::X509StoreFree());
}

class RealityHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("reality-test-{}-{}", ::getpid(), ++count_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "site.pem") << site_.cert_pem;
    std::ofstream(dir_ / "site.key") << site_.key_pem;
    // A free port can be taken by another test before s_server binds it; s_server then exits,
    // and another port is tried.
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
      site_port_ = testutil::FreePort();
      site_proc_ = std::make_unique<testutil::Process>(
          std::vector<std::string>{testutil::FindProgram("openssl"), "s_server", "-accept",
                                   "127.0.0.1:" + std::to_string(site_port_), "-cert",
                                   (dir_ / "site.pem").string(), "-key",
                                   (dir_ / "site.key").string(), "-www", "-tls1_3"},
          dir_ / "s_server.log");
      bool exited = false;
      listening = testutil::Eventually(
          [&] {
            if (::waitpid(site_proc_->Pid(), nullptr, WNOHANG) == site_proc_->Pid()) exited = true;
            return exited || testutil::TcpListening(site_port_);
          },
          std::chrono::seconds(30));
      listening = listening && !exited;
    }
    ASSERT_TRUE(listening) << "openssl s_server did not listen";
    auto [priv, pub] = testing::NewX25519();
    pub_ = pub;
    testing::ServerOptions o;
    o.private_key = priv;
    o.short_ids = {std::string("\x12\x34\0\0\0\0\0\0", 8)};
    o.server_names = {"site.test"};
    o.dest = "127.0.0.1:" + std::to_string(site_port_);
    o.target = "127.0.0.1:" + std::to_string(echo_.port());
    o.max_time_diff_ms = 60000;
    server_ = std::make_unique<testing::Server>(o);
    port_ = server_->Listen();
    ASSERT_GT(port_, 0);
    server_->Start();
  }
  void TearDown() override {
    server_.reset();
    site_proc_.reset();
    fs::remove_all(dir_);
  }

  RealityConfig Config(std::string fingerprint = "chrome") {
    RealityConfig c;
    c.set_fingerprint(fingerprint);
    c.set_server_name("site.test");
    c.set_pbk(Base64Url(pub_, false));
    c.set_sid("1234");
    return c;
  }

  // Dials the server through the engine.
  std::future<Result<std::shared_ptr<buf::Conn>>> Dial(const RealityConfig& config,
                                                       UClientOptions opts = {}) {
    opts.roots = StoreOf(ca_.x509);
    opts.paths = &paths_;
    auto engine = NewEngine(config, {}, opts);
    EXPECT_TRUE(engine) << engine.error().Message();
    return testutil::Start(io_.NewStrand(), DialThrough(*engine, uint16_t(port_)));
  }

  static asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialThrough(std::shared_ptr<Engine> e,
                                                                         uint16_t port) {
    auto raw = co_await DialTcp(port);
    if (!raw) co_return raw;
    security::Option opt = security::OptionWithDestination{
        net::TCPDestination(net::Address::Domain("ignored.test"), 443)};
    co_return co_await e->GetClientConn(*raw, std::move(opt));
  }

  static inline int count_ = 0;
  tls::testing::TestCert ca_ = tls::testing::MakeCert({.name = "Site Root", .ca = true});
  tls::testing::TestCert site_ = tls::testing::MakeCert({.name = "site.test"}, &ca_);
  Echo echo_;
  fs::path dir_;
  uint16_t site_port_ = 0;
  std::unique_ptr<testutil::Process> site_proc_;
  std::string pub_;
  std::unique_ptr<testing::Server> server_;
  int port_ = 0;
  SpiderPaths paths_;
  testutil::IoThread io_{1};
};

TEST_F(RealityHandshakeTest, VerifiedServerCarriesTheStream) {
  for (const char* fp : {"chrome", "firefox", "safari", ""}) {
    SCOPED_TRACE(fp);
    auto c = Dial(Config(fp)).get();
    ASSERT_TRUE(c) << c.error().Message() << " / " << server_->LastReason();
    std::string msg = fmt::format("hello through {}", fp);
    auto echoed = io_.Run([conn = *c, msg]() -> asio::awaitable<Result<std::string>> {
      if (Error e = co_await buf::WriteAllBytes(*conn,
                                                std::as_bytes(std::span(msg.data(), msg.size())))) {
        co_return Err(e);
      }
      std::string got(msg.size(), '\0');
      size_t n = 0;
      while (n < got.size()) {
        auto r =
            co_await conn->Read(std::as_writable_bytes(std::span(got.data() + n, got.size() - n)));
        if (!r) co_return Err(r.error());
        n += *r;
      }
      conn->Close();
      co_return got;
    });
    ASSERT_TRUE(echoed) << echoed.error().Message();
    EXPECT_EQ(*echoed, msg);
  }
  EXPECT_EQ(server_->authenticated, 4);
  EXPECT_EQ(server_->fallbacks, 0);
}

TEST_F(RealityHandshakeTest, ServerNameFromTheLastDestination) {
  RealityConfig config = Config();
  config.clear_server_name();
  UClientOptions opts;
  opts.roots = StoreOf(ca_.x509);
  auto engine = NewEngine(config, {}, opts);
  ASSERT_TRUE(engine);
  auto e = *engine;
  uint16_t port = uint16_t(port_);
  // The server takes only site.test: the first destination's name would be handed to the site.
  auto c = io_.Run([](std::shared_ptr<Engine> e,
                      uint16_t port) -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
    auto raw = co_await DialTcp(port);
    if (!raw) co_return raw;
    std::vector<security::Option> opts = {
        security::OptionWithDestination{
            net::TCPDestination(net::Address::Domain("wrong.test"), 443)},
        security::OptionWithALPN{{"h2"}},
        security::OptionWithDestination{
            net::TCPDestination(net::Address::Domain("site.test"), 443)},
    };
    co_return co_await e->GetClientConn(*raw, std::move(opts));
  }(e, port));
  ASSERT_TRUE(c) << c.error().Message() << " / " << server_->LastReason();
  // The server counts the client once its own side of the handshake has ended.
  EXPECT_TRUE(testutil::Eventually([this] { return server_->authenticated == 1; }));
  (*c)->Close();
  EXPECT_EQ(server_->fallbacks, 0);
}

TEST_F(RealityHandshakeTest, SessionIdBeforeSealing) {
  std::string plain;
  UClientOptions opts;
  opts.on_session_id = [&](std::string_view p) { plain = std::string(p); };
  int64_t before = clock::UnixSeconds();
  auto c = Dial(Config(), opts).get();
  ASSERT_TRUE(c) << c.error().Message();
  (*c)->Close();
  ASSERT_EQ(plain.size(), 16u);
  EXPECT_EQ(Hex(plain.substr(0, 4)), "1a090900");
  int64_t t = int64_t(uint8_t(plain[4])) << 24 | uint8_t(plain[5]) << 16 | uint8_t(plain[6]) << 8 |
              uint8_t(plain[7]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, clock::UnixSeconds());
  EXPECT_EQ(Hex(plain.substr(8)), "1234000000000000");
}

TEST_F(RealityHandshakeTest, UnknownClientsReachTheSiteAndFailAfterTheDelay) {
  clock::ManualTime manual;
  struct Case {
    const char* name;
    std::function<void(RealityConfig&)> edit;
  } cases[] = {
      {"wrong public key",
       [](RealityConfig& c) { c.set_pbk(Base64Url(std::string(32, '\x09'), false)); }},
      {"wrong short id", [](RealityConfig& c) { c.set_sid("9999"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealityConfig config = Config();
    c.edit(config);
    config.set_spider_x("/?r=500");
    auto delaying = std::make_shared<std::atomic<bool>>(false);
    UClientOptions opts;
    opts.on_delay = [delaying] { *delaying = true; };
    auto f = Dial(config, opts);
    // The handshake with the site completes in real time; the dial then waits on the clock.
    ASSERT_TRUE(testutil::Eventually([&] { return delaying->load(); }));
    ASSERT_NE(f.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "returned before the delay";
    testutil::Advance(io_, std::chrono::milliseconds(499));
    EXPECT_NE(f.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
    testutil::Advance(io_, std::chrono::milliseconds(1));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "REALITY: processed invalid connection");
    EXPECT_TRUE(errors::Is(r.error(), security::ErrConnHandedOver()));
    // s_server serves one connection at a time, and the crawl's HTTP/2 preface gets no answer
    // that ends it: the crawl's lifetime bound lets the connection go, so the next case gets in.
    testutil::Advance(io_, std::chrono::seconds(60));
  }
}

TEST_F(RealityHandshakeTest, SiteWithAnUntrustedCertificateFailsTheHandshake) {
  RealityConfig config = Config();
  config.set_sid("9999");
  UClientOptions opts;
  auto engine = NewEngine(config, {}, opts);
  ASSERT_TRUE(engine);
  // The system's roots do not know the test CA.
  auto e = *engine;
  uint16_t port = uint16_t(port_);
  auto r = io_.Run([e, port]() -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
    auto raw = co_await DialTcp(port);
    if (!raw) co_return raw;
    security::Option opt =
        security::OptionWithDestination{net::TCPDestination(net::Address::Domain("x.test"), 443)};
    auto c = co_await e->GetClientConn(*raw, std::move(opt));
    (*raw)->Close();
    co_return c;
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << r.error().Message();
}

// An ordinary site's chain is checked against the server name like any TLS client's: a name that
// cannot be set as the identity fails instead of leaving the chain checked without one.
TEST(RealityVerifyTest, OrdinarySiteNamesFailClosed) {
  tls::testing::TestCert ca = tls::testing::MakeCert({.name = "Site Root", .ca = true});
  tls::testing::TestCert leaf = tls::testing::MakeCert({.name = "a.test", .ip = "::1"}, &ca);
  struct Case {
    std::string name;
    std::string want;  // empty: verified
  } cases[] = {
      {"::1", ""},
      {"[::2]", "tls: failed to verify certificate: IP address mismatch"},
      {"fe80::1%eth0",
       "tls: failed to verify certificate: cannot check a certificate for \"fe80::1%eth0\""},
      {"b.test", "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UConn u;
    u.ServerName = c.name;
    u.roots = StoreOf(ca.x509);
    Error e = u.VerifyPeerCertificate({leaf.der});
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_FALSE(u.Verified);
  }
}

// A server that takes the connection and never answers the hello: the handshake ends at its
// time-out, not before.
TEST(RealityEngineTest, SilentServerEndsTheHandshakeAtItsTimeOut) {
  clock::ManualTime time;
  testutil::IoThread io{1};
  asio::ip::tcp::acceptor silent(io.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = silent.local_endpoint().port();
  RealityConfig config;
  config.set_fingerprint("chrome");
  config.set_server_name("a.test");
  config.set_public_key(std::string(32, '\x09'));
  auto engine = NewEngine(config);
  ASSERT_TRUE(engine);
  std::atomic<bool> connected{false};
  auto dial = [e = *engine, port,
               &connected]() -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(errors::New(ec.message()));
    connected = true;
    std::vector<security::Option> opts;
    opts.push_back(
        security::OptionWithDestination{net::TCPDestination(net::Address::Domain("a.test"), 443)});
    co_return co_await security::Secure(*e, std::make_shared<buf::TcpConn>(std::move(s)),
                                        std::move(opts));
  };
  auto f = testutil::Start(io.Context().get_executor(), dial());
  ASSERT_TRUE(testutil::Eventually([&] { return connected.load(); }));
  io.Drain();
  time.Advance(security::kClientHandshakeTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  time.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto c = f.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(buf::IsTimeout(c.error())) << c.error().Message();
}

TEST(RealityEngineTest, DialErrors) {
  testutil::IoThread io{1};
  struct Case {
    const char* name;
    std::function<void(RealityConfig&)> edit;
    bool with_destination;
    std::string want;
  } cases[] = {
      {"no destination", [](RealityConfig&) {}, false, "REALITY: no destination provided"},
      {"unknown fingerprint", [](RealityConfig& c) { c.set_fingerprint("nosuch"); }, true,
       "REALITY: failed to get fingerprint: nosuch"},
      {"public key not X25519", [](RealityConfig& c) { c.set_public_key("short"); }, true,
       "REALITY: failed to parse the public key: invalid X25519 public key of 5 bytes"},
      {"low-order public key", [](RealityConfig& c) { c.set_public_key(std::string(32, '\0')); },
       true, "REALITY: SharedKey == nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealityConfig config;
    config.set_server_name("a.test");
    config.set_public_key(std::string(32, '\x09'));
    c.edit(config);
    auto engine = NewEngine(config);
    ASSERT_TRUE(engine);
    auto e = *engine;
    bool with = c.with_destination;
    auto r = io.Run([e, with]() -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
      // A connection that takes the hello and never answers: errors come before any reply.
      auto pair = std::make_shared<buf::TcpConn>(tcp::socket(co_await asio::this_coro::executor));
      std::vector<security::Option> opts;
      if (with) {
        opts.push_back(security::OptionWithDestination{
            net::TCPDestination(net::Address::Domain("a.test"), 443)});
      }
      co_return co_await e->GetClientConn(pair, std::move(opts));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace quarl::reality
