#include "ui/app/server/deploy/quick_deploy.h"

#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "ui/app/server/deploy/templates.h"
#include "ui/app/server/server_api/server_api_testing.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include <set>

namespace corvane::deploy {
namespace {

template <class R>
runtime::Task<void> Hold(runtime::Task<R> task, std::optional<R>* out) {
  R r = co_await std::move(task);
  out->emplace(std::move(r));
}

class DeployTest : public ::testing::Test {
 protected:
  DeployTest() : api_(loop_), prompt_(loop_), gateway_(loop_, storage_, api_, prompt_) {
    row_.id = 3;
    row_.name = "tokyo";
    row_.address = "203.0.113.7";
    row_.storageKey = "server_tokyo_1";
    Record("root");
    api_.check_pin = false;
    int n = 0;
    random_ = DeployRandom::Default();
    random_.uuid = [n]() mutable { return "uuid-" + std::to_string(++n); };
    random_.domain = [] { return "cloudspot.com"; };
  }
  void Record(const std::string& user) {
    storage_.values["server_tokyo_1"] =
        R"({"user":")" + user + R"(","password":"pw","pubKey":"AAEC"})";
  }
  Result<DeployResult> Run(QuickDeployOption& kind) {
    std::optional<Result<DeployResult>> out;
    runtime::Spawn(loop_, Hold(kind.deploy(row_), &out));
    loop_.RunUntilIdle();
    if (!out) throw std::runtime_error("still running");
    return std::move(*out);
  }
  std::vector<std::string> Tags(const DeployResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r.handlers) out.push_back(h.outbound().tag());
    return out;
  }

  runtime::FakeLoop loop_;
  ssh_server::MemorySecureStorage storage_;
  server_api::testing::FakeServerApi api_;
  server_api::testing::FakeHostKeyPrompt prompt_;
  server_api::ServerGateway gateway_;
  database::SshServer row_;
  DeployRandom random_;
};

TEST(TemplatesTest, PlaceholdersAreFilledAsValuesAndNoneMayBeLeft) {
  auto filled = FillJsonTemplate(R"({"a":"__X__","b":["__Y__"],"c":"keep"})",
                                 {{"__X__", 443}, {"__Y__", "a\"b\nc"}});
  ASSERT_TRUE(filled);
  auto j = nlohmann::json::parse(*filled);
  EXPECT_EQ(j["a"], 443);
  EXPECT_EQ(j["b"][0], "a\"b\nc");  // a quote stays inside its value
  EXPECT_FALSE(FillJsonTemplate(R"({"a":"__X__"})", {}));
  EXPECT_FALSE(FillJsonTemplate(R"({"a":"x__X__y"})", {{"__X__", "1"}}));
  EXPECT_FALSE(FillJsonTemplate(R"({"__X__":1})", {{"__X__", "1"}}));
  auto yaml = FillYamlTemplate("a: __X__\nb: [__Y__]\n", {{"__X__", "v: w\n- z"}, {"__Y__", "1"}});
  ASSERT_TRUE(yaml);
  YAML::Node y = YAML::Load(*yaml);
  EXPECT_EQ(y["a"].as<std::string>(), "v: w\n- z");
  EXPECT_EQ(y["b"][0].as<std::string>(), "1");
}

TEST_F(DeployTest, TwoCoresSendsBothConfigurationsAndTheCertificateFiles) {
  struct Case {
    const char* user;
    const char* cert;
    const char* key;
  };
  const Case cases[] = {
      {"root", "/root/kivo/certs/cert.pem", "/root/kivo/certs/key.pem"},
      {"ubuntu", "/home/ubuntu/kivo/certs/cert.pem", "/home/ubuntu/kivo/certs/key.pem"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Record(c.user);
    api_.deploys.clear();
    BasicQuickDeploy kind(gateway_, random_, storage_);
    auto r = Run(kind);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(api_.deploys.size(), 1u);
    const auto& req = api_.deploys[0];
    EXPECT_TRUE(req.disable_firewall());
    EXPECT_EQ(req.ssh_config().username(), c.user);
    ASSERT_EQ(req.files().size(), 2u);
    EXPECT_EQ(req.files().at(c.cert), "CERT cloudspot.com");
    EXPECT_EQ(req.files().at(c.key), "KEY cloudspot.com");

    auto reru = nlohmann::json::parse(req.reru_config());
    EXPECT_EQ(req.reru_config().find("__"), std::string::npos);
    const std::string vmess_ports = reru["inbounds"][0]["port"];
    const std::string ss_ports = reru["inbounds"][1]["port"];
    EXPECT_EQ(reru["inbounds"][2]["port"], 443);
    EXPECT_EQ(reru["inbounds"][1]["settings"]["password"], "uuid-1");
    EXPECT_EQ(
        reru["inbounds"][2]["streamSettings"]["tlsSettings"]["certificates"][0]["certificateFile"],
        c.cert);
    std::set<int> ports;
    for (const std::string& list : {vmess_ports, ss_ports}) {
      std::stringstream in(list);
      for (std::string p; std::getline(in, p, ',');) {
        const int n = std::stoi(p);
        EXPECT_GE(n, 10000);
        EXPECT_LE(n, 49152);
        ports.insert(n);
      }
    }
    EXPECT_EQ(ports.size(), 10u);  // distinct: VMess and Shadowsocks never share one

    YAML::Node hy = YAML::Load(req.hysteria_config());
    EXPECT_EQ(hy["listen"].as<std::string>(), ":443");
    EXPECT_EQ(hy["auth"]["password"].as<std::string>(), "uuid-1");
    EXPECT_EQ(hy["tls"]["key"].as<std::string>(), c.key);

    EXPECT_EQ(Tags(*r), (std::vector<std::string>{"tokyo vmess", "tokyo ss", "tokyo hysteria",
                                                  "tokyo vless"}));
    const auto& vmess = r->handlers[0].outbound();
    ASSERT_EQ(vmess.ports_size(), 5);
    EXPECT_EQ(std::to_string(vmess.ports(0).from()) + "," + std::to_string(vmess.ports(1).from()) +
                  "," + std::to_string(vmess.ports(2).from()) + "," +
                  std::to_string(vmess.ports(3).from()) + "," +
                  std::to_string(vmess.ports(4).from()),
              vmess_ports);
    kivo::proxy::shadowsocks::ShadowsocksClientConfig ss;
    ASSERT_TRUE(r->handlers[1].outbound().protocol().UnpackTo(&ss));
    EXPECT_EQ(ss.cipher_type(), kivo::proxy::shadowsocks::CHACHA20_POLY1305);
    const auto& vless = r->handlers[3].outbound();
    EXPECT_EQ(vless.transport().tls().server_name(), "cloudspot.com");
    EXPECT_EQ(vless.transport().tls().pinned_peer_certificate_chain_sha256(0),
              "HASH cloudspot.com");
  }
}

TEST_F(DeployTest, TwoCoresWithoutACredentialRecordSendsNothing) {
  storage_.values.clear();
  BasicQuickDeploy kind(gateway_, random_, storage_);
  auto r = Run(kind);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Storage not found");
  EXPECT_TRUE(api_.deploys.empty());
}

TEST(AlternativeNameTest, FromTheTargetSite) {
  struct Case {
    const char* site;
    const char* alt;
  };
  const Case cases[] = {{"www.example.com", "api.example.com"},
                        {"blog.example.com", "www.example.com"},
                        {"example.com", "www.example.com"},
                        {"a.blog.example.com", "www.example.com"}};
  for (const Case& c : cases) EXPECT_EQ(AlternativeServerName(c.site), c.alt) << c.site;
}

TEST_F(DeployTest, ATargetSiteThatIsNoDomainIsRefusedBeforeAnyCall) {
  const char* sites[] = {"", "exa\"mple.com", "example.com\n\"x\":1", "exam ple.com",
                         "203.0.113.9:443"};
  for (const char* site : sites) {
    SCOPED_TRACE(site);
    MasqueradeQuickDeploy kind(gateway_, random_);
    kind.targetSite = site;
    auto r = Run(kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Invalid Address");
  }
  EXPECT_EQ(api_.key_pairs, 0);
  EXPECT_TRUE(api_.deploys.empty());
}

TEST_F(DeployTest, RealityXhttpGivesFourNodesOrEightWithACdn) {
  struct Case {
    const char* cdn;
    size_t nodes;
  };
  for (const Case& c : {Case{"", 4}, Case{"cdn.example.net", 8}}) {
    SCOPED_TRACE(c.cdn);
    api_.deploys.clear();
    MasqueradeQuickDeploy kind(gateway_, random_);
    kind.targetSite = "www.example.com";
    kind.cdnDomain = c.cdn;
    auto r = Run(kind);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->handlers.size(), c.nodes);
    const auto& req = api_.deploys.at(0);
    EXPECT_TRUE(req.hysteria_config().empty());
    EXPECT_TRUE(req.files().empty());
    auto reru = nlohmann::json::parse(req.reru_config());
    const auto& reality = reru["inbounds"][0]["streamSettings"]["realitySettings"];
    EXPECT_EQ(reality["dest"], "www.example.com:443");
    EXPECT_EQ(reality["serverNames"], (nlohmann::json{"www.example.com", "api.example.com"}));
    EXPECT_EQ(reality["privateKey"], "cHJpdmF0ZS1rZXktb2YtdGhpcnR5LXR3by1ieXRlcyE");
    EXPECT_EQ(reru["inbounds"][0]["port"], 443);
    EXPECT_EQ(reru["inbounds"][2]["port"], 80);
    const auto& first = r->handlers[0].outbound();
    EXPECT_EQ(first.tag(), "tokyo reality");
    EXPECT_EQ(first.port(), 443u);
    EXPECT_EQ(first.transport().reality().server_name(), "www.example.com");
    kivo::proxy::vless::VlessClientConfig v;
    ASSERT_TRUE(first.protocol().UnpackTo(&v));
    EXPECT_EQ(v.flow(), "xtls-rprx-vision");
    const auto& up = r->handlers[3].outbound().transport().splithttp();
    EXPECT_EQ(up.mode(), "stream-up");
    EXPECT_EQ(up.downloadsettings().address(), "203.0.113.7");
    if (c.nodes == 8) {
      const auto& last = r->handlers[7].outbound();
      EXPECT_EQ(last.address(), "cdn.example.net");
      EXPECT_EQ(last.transport().splithttp().downloadsettings().reality().server_name(),
                "api.example.com");
    }
  }
}

TEST_F(DeployTest, AllInOneDeploysOneMultiInboundAndConvertsIt) {
  {
    AllInOneQuickDeploy kind(gateway_, random_);
    auto r = Run(kind);
    ASSERT_TRUE(r) << r.error().Message();
    const auto& req = api_.deploys.at(0);
    ASSERT_EQ(req.kivo_config().multi_inbounds_size(), 1);
    const auto& m = req.kivo_config().multi_inbounds(0);
    EXPECT_EQ(m.tag(), "multi");
    EXPECT_EQ(m.ports(0), 443u);
    EXPECT_EQ(m.users(0).id(), "kivo");
    EXPECT_EQ(m.protocols_size(), 4);
    ASSERT_EQ(m.security_configs_size(), 1);
    EXPECT_EQ(m.security_configs(0).tls().certificates_size(), 1);
    EXPECT_TRUE(req.reru_config().empty() && req.hysteria_config().empty());
    EXPECT_EQ(Tags(*r), (std::vector<std::string>{"tokyo vmess", "tokyo trojan"}));
  }
  {
    api_.deploys.clear();
    AllInOneQuickDeploy kind(gateway_, random_);
    kind.cdnDomain = "cdn.example.net";
    kind.realityDomain = "www.example.org";
    auto r = Run(kind);
    ASSERT_TRUE(r);
    const auto& m = api_.deploys.at(0).kivo_config().multi_inbounds(0);
    ASSERT_EQ(m.security_configs_size(), 2);
    EXPECT_EQ(m.security_configs(0).tls().certificates_size(), 2);
    EXPECT_EQ(m.security_configs(1).reality().dest(), "www.example.org:443");
    EXPECT_EQ(m.security_configs(1).reality().short_ids(0).size(), 8u);
    EXPECT_EQ(Tags(*r).back(), "tokyo cdn");
  }
}

TEST_F(DeployTest, ASecondDeployOfTheSameServerIsRefusedWhileTheFirstRuns) {
  Deployer deployer(loop_);
  int changes = 0;
  deployer.AddListener([&] { ++changes; });
  std::optional<runtime::Completion<bool>> gate;
  api_.deploy_gate = &gate;
  AllInOneQuickDeploy kind(gateway_, random_);
  std::optional<Result<DeployResult>> first, second;
  runtime::Spawn(loop_, Hold(deployer.deploy(row_, kind), &first));
  loop_.RunUntilIdle();
  EXPECT_TRUE(deployer.Deploying(3));
  runtime::Spawn(loop_, Hold(deployer.deploy(row_, kind), &second));
  loop_.RunUntilIdle();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().Message(), "Server is under deployment");
  EXPECT_TRUE(deployer.Deploying(3));
  ASSERT_TRUE(gate);
  gate->Complete(true);
  loop_.RunUntilIdle();
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(deployer.Deploying(3));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(api_.deploys.size(), 1u);
}

TEST(SideTasksTest, OnlyTheFailedOnesAreListed) {
  DeployResult bbr{{}, "sysctl failed", ""};
  EXPECT_EQ(SideTaskFailures(bbr, nullptr), std::vector<std::string>{"BBR failed to enable"});
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  EXPECT_EQ(SideTaskFailures(bbr, &en),
            std::vector<std::string>{"Failed to enable BBR: sysctl failed"});
  DeployResult both{{}, "a", "b"};
  EXPECT_EQ(
      SideTaskFailures(both, &en),
      (std::vector<std::string>{"Failed to enable BBR: a", "Failed to disable OS firewall: b"}));
  EXPECT_TRUE(SideTaskFailures(DeployResult{}, &en).empty());
}

}  // namespace
}  // namespace corvane::deploy
