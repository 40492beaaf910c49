// Our "chrome" and "firefox" hellos beside the hellos of Debian's Chromium and Firefox ESR, all
// captured by tshark on the loopback of a network namespace the test makes, compared field by
// field in the dissector's view. The browsers are newer than the shapes this client makes; the
// fields where a newer browser is allowed to differ are listed in `kAllowed` and printed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/buf/socket_conn.h"
#include "common/testutil/netns.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls/engine.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls/uclient.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pb = kivo::transport::security::tls;
using asio::ip::tcp;

const char* kFields[] = {"tls.handshake.extensions_server_name",
                         "tls.handshake.ciphersuite",
                         "tls.handshake.extension.type",
                         "tls.handshake.extensions_supported_group",
                         "tls.handshake.sig_hash_alg",
                         "tls.handshake.extensions_alpn_str",
                         "tls.handshake.extensions_key_share_group",
                         "tls.compress_certificate.algorithm",
                         "tls.handshake.extensions.supported_version"};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// A value list with GREASE values written as "GREASE" (tshark prints numbers in decimal or hex).
std::vector<std::string> Normalize(const std::string& field) {
  std::vector<std::string> out;
  if (field.empty()) return out;
  for (auto v : Split(field, ',')) {
    unsigned long n = std::strtoul(v.c_str(), nullptr, 0);
    if (!v.empty() && std::isdigit(uint8_t(v[0])) && (n & 0x0f0f) == 0x0a0a && n <= 0xffff) {
      v = "GREASE";
    }
    out.push_back(v);
  }
  return out;
}

using Hello = std::map<std::string, std::vector<std::string>>;

// What the browsers of Debian 12 (Chromium 156, Firefox ESR 153) send beyond the versions this
// client imitates (Chrome 133, Firefox 120): values dropped from both sides before comparing.
struct Allowed {
  const char* browser;
  const char* field;
  std::set<std::string> values;
};
const Allowed kAllowed[] = {
    // A newer extension (0xca34) and ML-DSA signature algorithms with a GREASE value among them.
    {"chromium.test", "tls.handshake.extension.type", {"51764"}},
    {"chromium.test", "tls.handshake.sig_hash_alg", {"GREASE", "0x0904", "0x0905", "0x0906"}},
    // Firefox dropped one CBC suite, added signed certificate timestamps and leads with
    // X25519MLKEM768 since version 132.
    {"firefox.test", "tls.handshake.ciphersuite", {"0xc009"}},
    {"firefox.test", "tls.handshake.extension.type", {"18"}},
    {"firefox.test", "tls.handshake.extensions_supported_group", {"0x11ec"}},
    {"firefox.test", "tls.handshake.extensions_key_share_group", {"4588"}},
};

class BrowserCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fpcap-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "server.pem") << server_.cert_pem;
    std::ofstream(dir_ / "server.key") << server_.key_pem;
  }
  void TearDown() override { fs::remove_all(dir_); }

  testutil::Process InNs(const testutil::Netns& ns, std::vector<std::string> argv,
                         const std::string& log) {
    std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec", ns.Name()};
    args.insert(args.end(), argv.begin(), argv.end());
    return testutil::Process(args, dir_ / log);
  }

  fs::path dir_;
  testing::TestCert ca_ = testing::MakeCert({.name = "Capture Root", .ca = true});
  testing::TestCert server_ = testing::MakeCert({.name = "a.test"}, &ca_);
};

TEST_F(BrowserCaptureTest, OurHellosMatchTheBrowsers) {
  KIVO_SKIP_WITHOUT_NETNS();
  std::string chromium = testutil::FindProgram("chromium");
  std::string firefox = testutil::FindProgram("firefox-esr");
  std::string tshark = testutil::FindProgram("tshark");
  std::string openssl = testutil::FindProgram("openssl");
  if (chromium.empty() || firefox.empty() || tshark.empty() || openssl.empty()) {
    GTEST_SKIP() << "chromium, firefox-esr, tshark and openssl are needed";
  }
  auto ns = testutil::Netns::Create("fpcap");
  ASSERT_TRUE(ns) << ns.error().Message();
  const uint16_t port = 8443;
  const std::string p = std::to_string(port);
  auto server = InNs(**ns,
                     {openssl, "s_server", "-accept", p, "-cert", (dir_ / "server.pem").string(),
                      "-key", (dir_ / "server.key").string(), "-www", "-alpn", "h2,http/1.1"},
                     "s_server.log");
  fs::path cap = dir_ / "hellos.pcap";
  {
    auto capture =
        InNs(**ns, {tshark, "-i", "lo", "-f", "tcp port " + p, "-w", cap.string()}, "tshark.log");
    ASSERT_TRUE(testutil::Eventually([&] {
      return ReadFile(dir_ / "tshark.log").find("Capturing on") != std::string::npos;
    })) << ReadFile(dir_ / "tshark.log");
    // Chromium: every name to the loopback.
    auto c = (*ns)->Exec({"/usr/bin/timeout", "40", chromium, "--headless", "--no-sandbox",
                          "--disable-gpu", "--user-data-dir=" + (dir_ / "chromium").string(),
                          "--host-resolver-rules=MAP * 127.0.0.1", "--dump-dom",
                          "https://chromium.test:" + p + "/"});
    // Firefox: a fresh profile that resolves its test name to the loopback.
    fs::create_directories(dir_ / "firefox");
    std::ofstream(dir_ / "firefox" / "user.js")
        << "user_pref(\"network.dns.localDomains\", \"firefox.test\");\n";
    auto f = (*ns)->Exec({"/usr/bin/timeout", "40", firefox, "--headless", "--profile",
                          (dir_ / "firefox").string(), "--screenshot", (dir_ / "ff.png").string(),
                          "https://firefox.test:" + p + "/"});
    // Ours, from a thread inside the namespace.
    for (const char* name : {"chrome", "firefox"}) {
      pb::TlsConfig settings;
      settings.set_disable_system_root(true);
      settings.add_root_cas(ca_.cert_pem);
      settings.set_server_name(std::string("ours-") + name + ".test");
      settings.set_imitate(name);
      auto engine = NewEngine(settings, nullptr, {});
      ASSERT_TRUE(engine);
      auto ran = (*ns)->Run([&] {
        testutil::IoThread io(1);
        io.Run([&]() -> asio::awaitable<void> {
          tcp::socket s(co_await asio::this_coro::executor);
          tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
          auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          std::shared_ptr<buf::Conn> raw = std::make_shared<buf::TcpConn>(std::move(s));
          std::vector<security::Option> opts;
          auto conn = co_await (*engine)->GetClientConn(raw, opts);
          if (conn) (*conn)->Close();
        });
      });
      ASSERT_TRUE(ran);
    }
    sleep(1);  // lets tshark write the last packets before it is stopped
  }
  std::vector<std::string> args = {"-r", cap.string(),   "-Y", "tls.handshake.type == 1",
                                   "-T", "fields",       "-E", "separator=|",
                                   "-E", "occurrence=a", "-E", "aggregator=,"};
  for (const char* f : kFields) {
    args.push_back("-e");
    args.push_back(f);
  }
  auto out = testutil::RunProgram(tshark, args);
  ASSERT_EQ(out.exit_code, 0) << out.output;
  std::map<std::string, Hello> hellos;
  for (const auto& line : Split(out.output, '\n')) {
    auto cols = Split(line, '|');
    if (cols.size() != std::size(kFields)) continue;
    Hello h;
    for (size_t i = 1; i < cols.size(); ++i) h[kFields[i]] = Normalize(cols[i]);
    hellos.emplace(cols[0], h);  // the first hello of each name
  }
  std::ostringstream report;
  for (auto [browser, ours] : {std::pair{"chromium.test", "ours-chrome.test"},
                               std::pair{"firefox.test", "ours-firefox.test"}}) {
    ASSERT_TRUE(hellos.count(browser)) << "no hello from " << browser << "\n" << out.output;
    ASSERT_TRUE(hellos.count(ours)) << "no hello from " << ours << "\n" << out.output;
    Hello b = hellos[browser], o = hellos[ours];
    bool chrome = std::string_view(browser) == "chromium.test";
    for (const char* f : kFields) {
      if (std::string_view(f) == kFields[0]) continue;
      auto bv = b[f], ov = o[f];
      if (std::string_view(f) == "tls.handshake.extension.type") {
        // Padding depends on the hello's length; Chrome permutes its extensions.
        std::erase(bv, "21");
        std::erase(ov, "21");
        if (chrome) {
          std::sort(bv.begin(), bv.end());
          std::sort(ov.begin(), ov.end());
        }
      }
      for (const auto& a : kAllowed) {
        if (std::string_view(a.browser) != browser || std::string_view(a.field) != f) continue;
        auto dropped = [&a](std::vector<std::string>& v) {
          size_t before = v.size();
          std::erase_if(v, [&a](const std::string& x) { return a.values.count(x) > 0; });
          return before != v.size();
        };
        if (dropped(bv) || dropped(ov)) {
          report << browser << " " << f << ": newer browser, expected difference\n";
        }
      }
      EXPECT_EQ(bv, ov) << browser << " " << f;
      if (bv != ov) {
        report << browser << " " << f << ":\n  browser: ";
        for (auto& x : bv) report << x << " ";
        report << "\n  ours:    ";
        for (auto& x : ov) report << x << " ";
        report << "\n";
      }
    }
  }
  std::cout << "Field comparison with the browsers installed here:\n" << report.str();
  RecordProperty("differences", report.str());
}

}  // namespace
}  // namespace quarl::tls
