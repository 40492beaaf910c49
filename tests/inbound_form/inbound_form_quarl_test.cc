// An inbound made in the inbound form, as a user makes it (SOCKS over WebSocket and TLS with the
// certificate its "Generate Self-Signed" makes), serves in `quarl run`; a client node written by
// hand, trusting only that certificate, connects through it to nginx, all on loopback.

#include "common/protocol/tls/cert/cert.h"
#include "common/testutil/ports.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"
#include "ui/widgets/outbound_handler_form/inbound_form.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace corvane::outbound_handler_form {
namespace {

namespace fs = std::filesystem;
using common::ProxyProtocolLabel;
using namespace testing;  // NOLINT: the form drivers
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The form's certificate service answered by the engine's own generator, as the application API
// server answers "Generate Self-Signed"; the rest as the fake answers it.
class EngineCertificatePort final : public CertificatePort {
 public:
  runtime::Task<quarl::Result<kivo::api::GenerateCertResponse>> generateCert(
      std::string domain) override {
    const auto now = std::chrono::system_clock::now();
    auto made = quarl::cert::Generate(
        nullptr, {quarl::cert::DNSNames({domain}), quarl::cert::CommonName(domain),
                  quarl::cert::NotBefore(now - 24h), quarl::cert::NotAfter(now + 24h)});
    if (!made) co_return quarl::Err(made.error());
    auto [cert, key] = made->ToPEM();
    kivo::api::GenerateCertResponse r;
    r.set_cert(cert);
    r.set_key(key);
    co_return r;
  }
  runtime::Task<quarl::Result<kivo::api::GenerateECHResponse>> generateECHResponse(
      std::string domain) override {
    return fake_.generateECHResponse(std::move(domain));
  }
  runtime::Task<std::optional<std::string>> extractCertDomain(std::string pem) override {
    return fake_.extractCertDomain(std::move(pem));
  }
  runtime::Task<quarl::Result<kivo::api::GenerateX25519KeyPairResponse>> generateX25519KeyPair()
      override {
    return fake_.generateX25519KeyPair();
  }

 private:
  FakeCertificatePort fake_;
};

class InboundFormQuarlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = quarl::testutil::FindProgram("nginx");
    if (nginx_.empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    if (quarl::testutil::FindProgram("curl").empty()) GTEST_SKIP() << "curl is needed";
    char tmpl[] = "/tmp/inbound-form-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "tmp");
    // nginx's workers run as another user when the test runs as root.
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(dir_ / "www", fs::perms::all);
  }
  void TearDown() override {
    processes_.clear();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void Start(std::vector<std::string> args, const std::string& log, uint16_t port) {
    processes_.push_back(std::make_unique<quarl::testutil::Process>(std::move(args), dir_ / log));
    ASSERT_TRUE(processes_.back()->Ok());
    ASSERT_TRUE(
        quarl::testutil::Eventually([&] { return quarl::testutil::TcpListening(port); }, 20000ms))
        << log << ": " << Slurp(dir_ / log);
  }

  fs::path dir_;
  std::string nginx_;
  std::vector<std::unique_ptr<quarl::testutil::Process>> processes_;
  runtime::FakeLoop loop_;
};

TEST_F(InboundFormQuarlTest, FormInboundServesAClientNode) {
  std::string body(200000, '\0');
  std::mt19937 rng(7);
  for (char& c : body) c = static_cast<char>(rng());
  std::ofstream(dir_ / "www" / "file.bin", std::ios::binary) << body;

  const uint16_t web = quarl::testutil::FreePort();
  std::ofstream(dir_ / "nginx.conf")
      << "daemon off;\npid " << (dir_ / "nginx.pid").string() << ";\nerror_log "
      << (dir_ / "nginx.log").string() << ";\nevents {}\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << (dir_ / "tmp").string() << ";\n  proxy_temp_path "
      << (dir_ / "tmp").string() << ";\n  server { listen 127.0.0.1:" << web << "; root "
      << (dir_ / "www").string() << "; }\n}\n";
  Start({nginx_, "-c", (dir_ / "nginx.conf").string(), "-p", dir_.string()}, "nginx.out", web);

  // The inbound, made through the form's controls.
  const uint16_t server = quarl::testutil::FreePort();
  EngineCertificatePort api;
  FormContext ctx{En(), loop_, &api, nullptr, nullptr};
  auto made = InboundForm::Make(kivo::inbound::ProxyInboundConfig(), ctx);
  ASSERT_TRUE(made);
  InboundForm& form = **made;
  // A new inbound starts as Hysteria 2: SOCKS is added and Hysteria 2 removed.
  form.protocols().Add(ProxyProtocolLabel::socks);
  Items items = form.Build();
  TypeText(items, "form/inbound/name", "socks-ws-tls");
  TypeText(items, "form/inbound/address", "127.0.0.1");
  TypeText(items, "form/inbound/port", std::to_string(server));
  form.protocols().Remove(ProxyProtocolLabel::hysteria2);
  ASSERT_EQ(form.protocols().selected(), ProxyProtocolLabel::socks);
  form.transport().SetProtocol("websocket");
  form.transport().SetSecurity("tls");
  items = form.Build();
  TypeText(items, "form/transport/ws/path", "/in");
  TypeText(items, "form/transport/tls/certificates/domain", "in.test");
  Press(items, "form/transport/tls/certificates/generate");
  loop_.RunUntilIdle();
  auto inbound = form.formData();
  ASSERT_TRUE(inbound);
  ASSERT_EQ(inbound->transport().tls().certificates_size(), 1);
  // The client trusts the generated certificate and nothing else.
  kivo::transport::security::tls::TlsConfig trust;
  trust.set_server_name("in.test");
  trust.set_disable_system_root(true);
  trust.add_root_cas(inbound->transport().tls().certificates(0).certificate());
  std::string trust_json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(trust, &trust_json).ok());

  std::string inbound_json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*inbound, &inbound_json).ok());
  std::ofstream(dir_ / "server.json")
      << "{\"log\": {\"logLevel\": \"WARN\", \"consoleWriter\": true},\n"
      << " \"inboundManager\": {\"handlers\": [" << inbound_json << "]},\n"
      << " \"outbound\": {\"handlers\": [{\"outbound\": {\"tag\": \"direct\", \"protocol\": "
         "{\"@type\": \"type.googleapis.com/kivo.proxy.freedom.FreedomConfig\"}}}]}}\n";
  Start({QUARL_BINARY, "run", "--config", (dir_ / "server.json").string()}, "server.log", server);

  // The client node, by hand: SOCKS over the same WebSocket path and TLS.
  const uint16_t socks = quarl::testutil::FreePort();
  std::ofstream(dir_ / "client.json")
      << "{\"log\": {\"logLevel\": \"WARN\", \"consoleWriter\": true},\n"
      << " \"inboundManager\": {\"handlers\": [{\"tag\": \"socks-in\", \"address\": "
         "\"127.0.0.1\", \"port\": "
      << socks
      << ", \"protocol\": {\"@type\": "
         "\"type.googleapis.com/kivo.proxy.socks.SocksServerConfig\"}}]},\n"
      << " \"outbound\": {\"handlers\": [{\"outbound\": {\"tag\": \"node\", \"address\": "
         "\"127.0.0.1\", \"port\": "
      << server
      << ", \"transport\": {\"websocket\": {\"path\": \"/in\"}, \"tls\": " << trust_json
      << "}, \"protocol\": {\"@type\": "
         "\"type.googleapis.com/kivo.proxy.socks.SocksClientConfig\"}}}]},\n"
      << " \"router\": {\"rules\": [{\"ruleName\": \"all\", \"matchAll\": true, "
         "\"outboundTag\": \"node\"}]}}\n";
  Start({QUARL_BINARY, "run", "--config", (dir_ / "client.json").string()}, "client.log", socks);

  const fs::path got = dir_ / "got.bin";
  const int rc = Shell(
      "curl --fail --silent --show-error --max-time 30 --socks5-hostname 127.0.0.1:" +
      std::to_string(socks) + " -o '" + got.string() + "' http://127.0.0.1:" + std::to_string(web) +
      "/file.bin 2>'" + (dir_ / "curl.err").string() + "'");
  ASSERT_EQ(rc, 0) << Slurp(dir_ / "curl.err") << "\nserver: " << Slurp(dir_ / "server.log")
                   << "\nclient: " << Slurp(dir_ / "client.log") << "\ninbound: " << inbound_json;
  EXPECT_EQ(Slurp(got), body);
}

}  // namespace
}  // namespace corvane::outbound_handler_form
