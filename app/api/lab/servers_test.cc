// The server-management calls as the desktop makes them: over the API server's mutual TLS, to the
// SSH lab's server.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <algorithm>
#include <thread>
#include <vector>

#include "app/api/api.h"
#include "app/util/inbound_to_outbound.h"
#include "common/protocol/tls/cert/cert.h"
#include "common/serial/serial.h"
#include "common/sshhelper/sshhelper.h"
#include "common/sshhelper/testing/lab.h"
#include "common/sshhelper/testing/mirror.h"
#include "common/testutil/testutil.h"
#include "kivo/api/api.grpc.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"

namespace quarl::api {
namespace {

using namespace std::chrono_literals;
namespace pb = kivo::api;
using sshhelper::lab::Lab;
using sshhelper::lab::Mirror;

class ServersThroughApi : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_SSH_LAB();
    ASSERT_TRUE(Lab::Shared().Started());
    ASSERT_TRUE(Mirror::Shared().Started());
    auto now = std::chrono::system_clock::now();
    auto c = cert::Generate(nullptr, {cert::NotBefore(now - 1h), cert::NotAfter(now + 1h)});
    ASSERT_TRUE(c);
    std::tie(cert_pem_, key_pem_) = c->ToPEM();
    folder_ =
        std::filesystem::path(testing::TempDir()) / ("api_servers_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    pb::ApiServerConfig config;
    config.set_listen_addr((folder_ / "quarlapi.sock").string());
    config.set_client_cert(cert_pem_);
    Settings settings = DefaultSettings();
    settings.install_scripts = Mirror::Shared().Scripts();
    auto api = StartApiServer(config, {WithSettings(settings)});
    ASSERT_TRUE(api) << api.error().Message();
    api_ = std::move(*api);
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = api_->CertificatePem();
    o.pem_private_key = key_pem_;
    o.pem_cert_chain = cert_pem_;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("quarlapi");
    stub_ = pb::Api::NewStub(grpc::CreateCustomChannel(
        "unix:" + (folder_ / "quarlapi.sock").string(), grpc::SslCredentials(o), args));
  }
  void TearDown() override {
    if (api_) api_->Stop();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  pb::ServerSshConfig Root() const {
    pb::ServerSshConfig c;
    c.set_address(Lab::Shared().ServerIp());
    c.set_port(22);
    c.set_username("root");
    c.set_ssh_key(Lab::Shared().Key("root_key"));
    return c;
  }
  static void Deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  }

  std::string cert_pem_, key_pem_;
  std::filesystem::path folder_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<pb::Api::Stub> stub_;
};

TEST_F(ServersThroughApi, PublicKeyWithoutLoggingIn) {
  auto want = sshhelper::ParsePublicKeyFromAny(Lab::Shared().Key("host_key.pub"));
  ASSERT_TRUE(want);
  const size_t from = Lab::Shared().SshdLog().size();
  pb::GetServerPublicKeyRequest req;
  *req.mutable_ssh_config() = Root();
  pb::GetServerPublicKeyResponse out;
  grpc::ClientContext ctx;
  Deadline(ctx);
  auto st = stub_->GetServerPublicKey(&ctx, req, &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(out.public_key(), *want);
  std::string log;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        log = Lab::Shared().SshdLog().substr(from);
        return log.find("Connection closed by") != std::string::npos ||
               log.find("Disconnected from") != std::string::npos;
      },
      10s))
      << log;
  EXPECT_EQ(log.find("userauth"), std::string::npos) << log;

  // Pinned: compared, and nothing handed back; another key is refused.
  struct Case {
    std::string pin;
    bool ok;
  };
  for (const auto& c : {Case{*want, true}, Case{Lab::Shared().Key("other_host_key.pub"), false}}) {
    pb::GetServerPublicKeyRequest pinned = req;
    pinned.mutable_ssh_config()->set_server_pub_key(c.pin);
    pb::GetServerPublicKeyResponse o;
    grpc::ClientContext cx;
    Deadline(cx);
    auto s = stub_->GetServerPublicKey(&cx, pinned, &o);
    EXPECT_EQ(s.ok(), c.ok) << s.error_message();
    EXPECT_TRUE(o.public_key().empty());
    if (!c.ok) {
      EXPECT_EQ(s.error_message(), "failed to ssh.Dial: ssh: handshake failed: host key mismatch");
    }
  }
}

TEST_F(ServersThroughApi, ServerActionNeedsTheServerAndItsPinnedKey) {
  const size_t from = Lab::Shared().SshdLog().size();
  pb::ServerActionRequest req;
  req.set_action(pb::ServerActionRequest::ACTION_RESTART);
  pb::ServerActionResponse out;
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->ServerAction(&ctx, req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "ssh_config is required");
  }
  {
    // The cache connects only to a key the user confirmed.
    *req.mutable_ssh_config() = Root();
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->ServerAction(&ctx, req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "no host key");
  }
  EXPECT_EQ(Lab::Shared().SshdLog().substr(from).find("Connection from"), std::string::npos);
}

// Counts the occurrences of `what` in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ServersThroughApi, PowerActionsRideOneConnection) {
  Lab& lab = Lab::Shared();
  // Stand-ins that only record their call; checked to be the ones a login finds before any call
  // is made, so the lab's host is never asked to power off.
  for (const char* name : {"reboot", "shutdown"}) {
    auto r = lab.Server(
        std::string("printf '#!/bin/sh\\n. /usr/local/fake/record\\n' > /usr/local/bin/") + name +
        " && chmod 0755 /usr/local/bin/" + name);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  {
    auto d = sshhelper::DialBlocking(lab.RootLogin());
    ASSERT_TRUE(d) << d.error().Message();
    auto where = d->client->Output("command -v reboot; command -v shutdown", false);
    EXPECT_FALSE(d->client->Close());
    ASSERT_EQ(where.output, "/usr/local/bin/reboot\n/usr/local/bin/shutdown\n");
  }
  ASSERT_EQ(lab.Server(": >/usr/local/fake/calls").exit_code, 0);

  const size_t from = lab.SshdLog().size();
  pb::ServerActionRequest req;
  *req.mutable_ssh_config() = Root();
  req.mutable_ssh_config()->set_server_pub_key(lab.Key("host_key.pub"));
  for (auto action :
       {pb::ServerActionRequest::ACTION_RESTART, pb::ServerActionRequest::ACTION_SHUTDOWN,
        static_cast<pb::ServerActionRequest::Action>(2)}) {
    // 2 names no action: answered without touching the server.
    req.set_action(action);
    pb::ServerActionResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->ServerAction(&ctx, req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  auto calls = lab.Server("cat /usr/local/fake/calls");
  EXPECT_EQ(calls.output, "reboot \nshutdown -h now\n");
  // Both calls on one login.
  EXPECT_EQ(Count(lab.SshdLog().substr(from), "Accepted publickey"), 1u);
  lab.Server("rm -f /usr/local/bin/reboot /usr/local/bin/shutdown");
}

TEST_F(ServersThroughApi, MonitorServerFirstSample) {
  pb::MonitorServerRequest req;
  *req.mutable_ssh_config() = Root();
  req.mutable_ssh_config()->set_server_pub_key(Lab::Shared().Key("host_key.pub"));
  req.set_interval(1);
  grpc::ClientContext ctx;
  Deadline(ctx);
  auto reader = stub_->MonitorServer(&ctx, req);
  pb::MonitorServerResponse first;
  ASSERT_TRUE(reader->Read(&first));
  EXPECT_EQ(first.cpu(), 0u);
  EXPECT_EQ(first.net_in_speed(), 0u);
  auto mem = Lab::Shared().Server("awk '/^MemTotal:/ {print $2}' /proc/meminfo");
  ASSERT_EQ(mem.exit_code, 0);
  EXPECT_EQ(first.total_memory(), std::stoull(mem.output) * 1024);
  EXPECT_GT(first.used_memory(), 0u);
  EXPECT_LT(first.used_memory(), first.total_memory());
  EXPECT_GT(first.total_disk(), 0u);
  EXPECT_GT(first.net_in_usage(), 0u);
  // The desktop leaves the page: the call ends.
  ctx.TryCancel();
  pb::MonitorServerResponse more;
  while (reader->Read(&more)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  req.set_interval(0);
  grpc::ClientContext ctx0;
  Deadline(ctx0);
  auto refused = stub_->MonitorServer(&ctx0, req);
  EXPECT_FALSE(refused->Read(&more));
  auto st = refused->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "interval must be at least 1 second");
}

TEST_F(ServersThroughApi, KivoServiceAgainstTheFakeSystemctl) {
  Lab& lab = Lab::Shared();
  pb::ServerSshConfig server = Root();
  server.set_server_pub_key(lab.Key("host_key.pub"));
  auto status = [&] {
    pb::PelmorStatusRequest req;
    *req.mutable_ssh_config() = server;
    pb::PelmorStatusResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->PelmorStatus(&ctx, req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
  };
  lab.Server("rm -f /usr/local/bin/kivo /etc/systemd/system/kivo.service");
  EXPECT_FALSE(status().installed());
  // The program without its unit file is not installed either.
  ASSERT_EQ(lab.Server("printf '#!/bin/sh\\necho kivo version 1.2.3\\n' > /usr/local/bin/kivo && "
                       "chmod 0755 /usr/local/bin/kivo")
                .exit_code,
            0);
  EXPECT_FALSE(status().installed());

  ASSERT_EQ(lab.Server("printf '#!/bin/sh\\necho kivo version 1.2.3\\n' > /usr/local/bin/kivo && "
                       "chmod 0755 /usr/local/bin/kivo && : > /etc/systemd/system/kivo.service && "
                       ": >/usr/local/fake/calls")
                .exit_code,
            0);
  auto installed = status();
  EXPECT_TRUE(installed.installed());
  EXPECT_EQ(installed.version(), "1.2.3");

  ASSERT_EQ(lab.Server(": >/usr/local/fake/calls").exit_code, 0);
  for (const char* action : {"start", "stop", "restart"}) {
    pb::KivoRequest req;
    *req.mutable_ssh_config() = server;
    const std::string a = action;
    req.set_start(a == "start");
    req.set_stop(a == "stop");
    req.set_restart(a == "restart");
    pb::Receipt out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->Kivo(&ctx, req, &out);
    EXPECT_TRUE(st.ok()) << action << ": " << st.error_message();
  }
  auto calls = lab.Server("grep -v show /usr/local/fake/calls");
  EXPECT_EQ(calls.output, "systemctl start kivo\nsystemctl stop kivo\nsystemctl restart kivo\n");
  lab.Server("rm -f /usr/local/bin/kivo /etc/systemd/system/kivo.service");
}

TEST_F(ServersThroughApi, ServerConfigJsonAsItStands) {
  Lab& lab = Lab::Shared();
  const std::string text = "{ \"not\": \"checked\" ";
  ASSERT_EQ(lab.Server("mkdir -p /usr/local/etc/kivo && printf '%s' '" + text +
                       "' > /usr/local/etc/kivo/config.json")
                .exit_code,
            0);
  pb::ServerConfigRequest req;
  *req.mutable_ssh_config() = Root();
  req.mutable_ssh_config()->set_server_pub_key(lab.Key("host_key.pub"));
  pb::ServerConfigJsonResponse out;
  grpc::ClientContext ctx;
  Deadline(ctx);
  auto st = stub_->ServerConfigJson(&ctx, req, &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(out.config_json(), text);
  lab.Server("rm -rf /usr/local/etc/kivo");
}

// The server with its confirmed host key, as every cached call sends it.
pb::ServerSshConfig Pinned() {
  pb::ServerSshConfig c;
  c.set_address(Lab::Shared().ServerIp());
  c.set_port(22);
  c.set_username("root");
  c.set_ssh_key(Lab::Shared().Key("root_key"));
  c.set_server_pub_key(Lab::Shared().Key("host_key.pub"));
  return c;
}

// Puts the server's program folders and the fakes' records back as a fresh server has them.
void ResetPrograms() {
  Lab::Shared().Server(
      "rm -rf /usr/local/bin/kivo /usr/local/bin/reru /etc/systemd/system/kivo.service "
      "/usr/local/etc/kivo /usr/local/etc/reru /etc/hysteria /usr/local/fake/show-* "
      "/usr/local/fake/hysteria-times /root/deploy; : > /usr/local/fake/calls");
}

// The install and service lines of the calls, in order.
std::string InstallCalls() {
  return Lab::Shared()
      .Server("grep -E '^(install|systemctl (enable|restart|start|stop))' /usr/local/fake/calls")
      .output;
}

std::string ModeOf(const std::string& path) {
  return Lab::Shared().Server("stat -c '%a %U %G' " + path).output;
}

// A login that is not root writes the file 0600 through sudo and reads it back, as the
// configuration editor does after a deployment.
TEST_F(ServersThroughApi, ASudoLoginReadsBackTheConfigItWrote) {
  Lab& lab = Lab::Shared();
  ResetPrograms();
  ASSERT_EQ(lab.Server("mkdir -p /usr/local/etc/kivo").exit_code, 0);
  pb::ServerSshConfig login = Pinned();
  login.clear_ssh_key();
  login.set_username("kvsudo");
  login.set_sudo_password(Lab::kSudoPassword);
  kivo::ServerConfig want;
  auto* in = want.add_inbounds();
  in->set_tag("in");
  in->set_port(443);
  *in->mutable_protocol() = serial::PackAny(kivo::proxy::trojan::TrojanServerConfig());
  {
    pb::UpdateServerConfigRequest req;
    *req.mutable_ssh_config() = login;
    *req.mutable_config() = want;
    pb::UpdateServerConfigResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->UpdateServerConfig(&ctx, req, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  EXPECT_EQ(ModeOf("/usr/local/etc/kivo/config.json").rfind("600 ", 0), 0u);
  {
    pb::ServerConfigRequest req;
    *req.mutable_ssh_config() = login;
    pb::ServerConfigResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->ServerConfig(&ctx, req, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(out.config().SerializeAsString(), want.SerializeAsString());
  }
  {
    pb::ServerConfigRequest req;
    *req.mutable_ssh_config() = login;
    pb::ServerConfigJsonResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->ServerConfigJson(&ctx, req, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(out.config_json(), lab.Server("cat /usr/local/etc/kivo/config.json").output);
  }
  ResetPrograms();
}

TEST_F(ServersThroughApi, ServerConfigWrittenInNormalFormAndReadBack) {
  Lab& lab = Lab::Shared();
  ResetPrograms();
  ASSERT_EQ(lab.Server("mkdir -p /usr/local/etc/kivo").exit_code, 0);
  const std::string old_url = "type.googleapis.com/quarl.proxy.TrojanServerConfig";
  const std::string new_url = "type.googleapis.com/kivo.proxy.trojan.TrojanServerConfig";
  const std::string typed =
      "{\"inbounds\": [{\"tag\": \"in\", \"port\": 443, \"protocol\": "
      "{\"@type\": \"" +
      old_url + "\", \"vision\": true}}]}";
  kivo::ServerConfig want;
  auto* in = want.add_inbounds();
  in->set_tag("in");
  in->set_port(443);
  kivo::proxy::trojan::TrojanServerConfig trojan;
  trojan.set_vision(true);
  *in->mutable_protocol() = serial::PackAny(trojan);
  auto normal = serial::EncodeJson(want, {.indent = true});
  ASSERT_TRUE(normal) << normal.error().Message();

  auto read_back = [&]() -> Result<kivo::ServerConfig> {
    pb::ServerConfigRequest req;
    *req.mutable_ssh_config() = Pinned();
    pb::ServerConfigResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->ServerConfig(&ctx, req, &out);
    if (!st.ok()) return Err(errors::New(st.error_message()));
    return out.config();
  };

  {
    // The older type URL is accepted and stored under the present one, in the normal form.
    pb::UpdateServerConfigJsonRequest req;
    *req.mutable_ssh_config() = Pinned();
    req.set_config_json(typed);
    pb::UpdateServerConfigResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->UpdateServerConfigJson(&ctx, req, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(lab.Server("cat /usr/local/etc/kivo/config.json").output, *normal);
    EXPECT_EQ(ModeOf("/usr/local/etc/kivo/config.json"), "600 root root\n");
    EXPECT_EQ(InstallCalls(), "systemctl restart kivo\n");
    auto back = read_back();
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->inbounds(0).protocol().type_url(), new_url);
    EXPECT_EQ(back->SerializeAsString(), want.SerializeAsString());
  }
  {
    // A file written with the older URL reads as the present one.
    ASSERT_EQ(lab.Server("printf '%s' '" + typed + "' > /usr/local/etc/kivo/config.json").exit_code,
              0);
    auto back = read_back();
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->inbounds(0).protocol().type_url(), new_url);
  }
  {
    // The message form, with a service that runs as its own user: readable by its group only.
    ASSERT_EQ(
        lab.Server("echo kvnopw > /usr/local/fake/show-kivo-User && : > /usr/local/fake/calls")
            .exit_code,
        0);
    pb::UpdateServerConfigRequest req;
    *req.mutable_ssh_config() = Pinned();
    *req.mutable_config() = want;
    pb::UpdateServerConfigResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->UpdateServerConfig(&ctx, req, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(lab.Server("cat /usr/local/etc/kivo/config.json").output, *normal);
    EXPECT_EQ(ModeOf("/usr/local/etc/kivo/config.json"), "640 root kvnopw\n");
    EXPECT_EQ(InstallCalls(), "systemctl restart kivo\n");
  }
  struct Bad {
    const char* name;
    std::string file;
    std::string prefix;
  };
  for (const Bad& b : {Bad{"unknown field", "{\"inbounds\": [], \"nofield\": 1}",
                           "failed to update kivo config: invalid config json: "},
                       Bad{"not JSON", "{\"inbounds\": [",
                           "failed to update kivo config: "
                           "invalid config json: "}}) {
    SCOPED_TRACE(b.name);
    ASSERT_EQ(lab.Server(": > /usr/local/fake/calls").exit_code, 0);
    pb::UpdateServerConfigJsonRequest req;
    *req.mutable_ssh_config() = Pinned();
    req.set_config_json(b.file);
    pb::UpdateServerConfigResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->UpdateServerConfigJson(&ctx, req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message().rfind(b.prefix, 0), 0u) << st.error_message();
    // Nothing written, nothing restarted.
    EXPECT_EQ(lab.Server("cat /usr/local/etc/kivo/config.json").output, *normal);
    EXPECT_EQ(InstallCalls(), "");
    // The same text in the file fails the read.
    ASSERT_EQ(
        lab.Server("printf '%s' '" + b.file + "' > /usr/local/etc/kivo/config.json").exit_code, 0);
    EXPECT_FALSE(read_back());
    ASSERT_EQ(
        lab.Server("printf '%s' '" + *normal + "' > /usr/local/etc/kivo/config.json").exit_code, 0);
  }
  ResetPrograms();
}

TEST_F(ServersThroughApi, DeployEverythingInOneCall) {
  Lab& lab = Lab::Shared();
  ResetPrograms();
  lab.Fake("ufw", true);
  const size_t from = lab.SshdLog().size();
  pb::DeployRequest req;
  *req.mutable_ssh_config() = Pinned();
  req.set_disable_firewall(true);
  (*req.mutable_files())["/root/deploy/server.key"] = "PRIVATE KEY";
  (*req.mutable_files())["/root/deploy/cert.pem"] = "CERTIFICATE";
  req.set_reru_config("{\"reru\": true}");
  req.set_hysteria_config("auth: secret\n");
  req.mutable_kivo_config()->add_inbounds()->set_tag("in");
  pb::DeployResponse out;
  grpc::ClientContext ctx;
  Deadline(ctx);
  auto st = stub_->Deploy(&ctx, req, &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(out.bbr_error(), "");
  EXPECT_EQ(out.firewall_error(), "");
  EXPECT_EQ(lab.Server("sysctl -n net.ipv4.tcp_congestion_control").output, "bbr\n");
  EXPECT_NE(lab.Server("cat /usr/local/fake/calls").output.find("ufw disable\n"),
            std::string::npos);
  for (const char* path :
       {"/root/deploy/server.key", "/root/deploy/cert.pem", "/usr/local/etc/reru/config.json",
        "/etc/hysteria/config.yaml", "/usr/local/etc/kivo/config.json"}) {
    EXPECT_EQ(ModeOf(path), "600 root root\n") << path;
  }
  EXPECT_EQ(lab.Server("cat /root/deploy/server.key").output, "PRIVATE KEY");
  EXPECT_EQ(lab.Server("cat /etc/hysteria/config.yaml").output, "auth: secret\n");
  EXPECT_EQ(InstallCalls(),
            "install-release.sh [install] [-u] [root]\n"
            "systemctl enable reru\n"
            "systemctl restart reru\n"
            "install-hysteria HYSTERIA_USER=[root]\n"
            "systemctl enable hysteria-server.service\n"
            "systemctl restart hysteria-server.service\n"
            "install-kivo.sh [install] [-u] [root]\n"
            "systemctl enable kivo\n"
            "systemctl restart kivo\n");
  EXPECT_EQ(Count(lab.SshdLog().substr(from), "Accepted publickey"), 1u);
  lab.Fake("ufw", false);
  ResetPrograms();
}

TEST_F(ServersThroughApi, ConcurrentDeploysRunOneAfterTheOther) {
  Lab& lab = Lab::Shared();
  ResetPrograms();
  const size_t from = lab.SshdLog().size();
  auto deploy = [&] {
    pb::DeployRequest req;
    *req.mutable_ssh_config() = Pinned();
    req.set_hysteria_config("auth: secret\n");
    pb::DeployResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->Deploy(&ctx, req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
  };
  std::thread a(deploy), b(deploy);
  a.join();
  b.join();
  // start/end pairs, in the order of their times: never two starts in a row.
  std::vector<std::pair<long long, std::string>> marks;
  std::istringstream times(lab.Server("cat /usr/local/fake/hysteria-times").output);
  std::string what;
  long long at = 0;
  while (times >> what >> at) marks.emplace_back(at, what);
  std::sort(marks.begin(), marks.end());
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[0].second, "start");
  EXPECT_EQ(marks[1].second, "end");
  EXPECT_EQ(marks[2].second, "start");
  EXPECT_EQ(marks[3].second, "end");
  // Both calls on one connection, dialled once.
  EXPECT_EQ(Count(lab.SshdLog().substr(from), "Accepted publickey"), 1u);
  ResetPrograms();
}

TEST_F(ServersThroughApi, KivoInstallUpdateAndRemove) {
  ResetPrograms();
  auto kivo = [&](auto set) {
    pb::KivoRequest req;
    *req.mutable_ssh_config() = Pinned();
    set(req);
    pb::Receipt out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->Kivo(&ctx, req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::string calls = InstallCalls();
    Lab::Shared().Server(": > /usr/local/fake/calls");
    return calls;
  };
  auto installed = [&] {
    pb::PelmorStatusRequest req;
    *req.mutable_ssh_config() = Pinned();
    pb::PelmorStatusResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->PelmorStatus(&ctx, req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out.installed() ? out.version() : std::string("-");
  };
  EXPECT_EQ(installed(), "-");
  // Install wins over start: only installs.
  EXPECT_EQ(kivo([](pb::KivoRequest& r) {
              r.set_start(true);
              r.set_install(true);
            }),
            "install-kivo.sh [install] [-u] [root]\nsystemctl enable kivo\n");
  EXPECT_EQ(installed(), "9.9.9");
  EXPECT_EQ(kivo([](pb::KivoRequest& r) { r.set_install(true); }), "");
  EXPECT_EQ(kivo([](pb::KivoRequest& r) { r.set_update(true); }),
            "install-kivo.sh [install] [-u] [root]\n");
  EXPECT_EQ(kivo([](pb::KivoRequest&) {}), "");
  EXPECT_EQ(kivo([](pb::KivoRequest& r) { r.set_uninstall(true); }), "install-kivo.sh [remove]\n");
  EXPECT_EQ(installed(), "-");
  ResetPrograms();
}

TEST_F(ServersThroughApi, InboundToOutboundThroughTheApi) {
  kivo::inbound::ProxyInboundConfig in;
  in.set_tag("in");
  in.add_ports(443);
  *in.mutable_protocol() = serial::PackAny(kivo::proxy::trojan::TrojanServerConfig());
  auto* user = in.add_users();
  user->set_id("alice");
  user->set_secret("pw");
  in.mutable_transport()->mutable_websocket()->set_path("/ws");
  auto want = util::InboundConfigToOutboundConfig("srv", in, "192.0.2.1");
  ASSERT_TRUE(want) << want.error().Message();
  ASSERT_FALSE(want->empty());

  pb::InboundConfigToOutboundConfigRequest req;
  *req.mutable_inbound() = in;
  req.set_server_address("192.0.2.1");
  req.set_server_name("srv");
  pb::InboundConfigToOutboundConfigResponse out;
  grpc::ClientContext ctx;
  Deadline(ctx);
  auto st = stub_->InboundConfigToOutboundConfig(&ctx, req, &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(out.outbound_configs_size(), static_cast<int>(want->size()));
  for (int i = 0; i < out.outbound_configs_size(); ++i) {
    EXPECT_EQ(out.outbound_configs(i).SerializeAsString(), (*want)[i].SerializeAsString());
  }

  // The conversion's own error comes back unchanged.
  in.clear_users();
  *req.mutable_inbound() = in;
  grpc::ClientContext ctx2;
  Deadline(ctx2);
  st = stub_->InboundConfigToOutboundConfig(&ctx2, req, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "no users");
}

// Every server call refuses a request it cannot act on before anything is dialled.
TEST_F(ServersThroughApi, RefusalsBeforeAnyConnection) {
  const size_t from = Lab::Shared().SshdLog().size();
  pb::ServerSshConfig unpinned = Pinned();
  unpinned.clear_server_pub_key();
  using Call = std::function<grpc::Status(const pb::ServerSshConfig*)>;
  auto unary = [&](auto method, auto req, auto resp) {
    return [=, this](const pb::ServerSshConfig* server) mutable {
      if (server != nullptr) *req.mutable_ssh_config() = *server;
      grpc::ClientContext ctx;
      Deadline(ctx);
      return ((*stub_).*method)(&ctx, req, &resp);
    };
  };
  pb::KivoRequest start;
  start.set_start(true);
  pb::MonitorServerRequest monitor;
  monitor.set_interval(1);
  struct Case {
    const char* name;
    Call call;
  };
  const std::vector<Case> cases = {
      {"ServerAction",
       unary(&pb::Api::Stub::ServerAction, pb::ServerActionRequest(), pb::ServerActionResponse())},
      {"PelmorStatus",
       unary(&pb::Api::Stub::PelmorStatus, pb::PelmorStatusRequest(), pb::PelmorStatusResponse())},
      {"Kivo", unary(&pb::Api::Stub::Kivo, start, pb::Receipt())},
      {"ServerConfig",
       unary(&pb::Api::Stub::ServerConfig, pb::ServerConfigRequest(), pb::ServerConfigResponse())},
      {"ServerConfigJson", unary(&pb::Api::Stub::ServerConfigJson, pb::ServerConfigRequest(),
                                 pb::ServerConfigJsonResponse())},
      {"UpdateServerConfig",
       unary(&pb::Api::Stub::UpdateServerConfig, pb::UpdateServerConfigRequest(),
             pb::UpdateServerConfigResponse())},
      {"UpdateServerConfigJson",
       unary(&pb::Api::Stub::UpdateServerConfigJson, pb::UpdateServerConfigJsonRequest(),
             pb::UpdateServerConfigResponse())},
      {"Deploy", unary(&pb::Api::Stub::Deploy, pb::DeployRequest(), pb::DeployResponse())},
      {"MonitorServer",
       [&](const pb::ServerSshConfig* server) {
         pb::MonitorServerRequest req = monitor;
         if (server != nullptr) *req.mutable_ssh_config() = *server;
         grpc::ClientContext ctx;
         Deadline(ctx);
         auto reader = stub_->MonitorServer(&ctx, req);
         pb::MonitorServerResponse r;
         while (reader->Read(&r)) {
         }
         return reader->Finish();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status missing = c.call(nullptr);
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(missing.error_message(), "ssh_config is required");
    // Only a key the user confirmed is connected to.
    grpc::Status no_key = c.call(&unpinned);
    EXPECT_EQ(no_key.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(no_key.error_message(), "no host key");
  }
  {
    pb::InboundConfigToOutboundConfigRequest req;
    req.set_server_name("srv");
    pb::InboundConfigToOutboundConfigResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->InboundConfigToOutboundConfig(&ctx, req, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "inbound or multi_inbound is required");
  }
  EXPECT_EQ(Lab::Shared().SshdLog().substr(from).find("Connection from"), std::string::npos);
}

// A failing BBR or firewall step is reported beside the answer; the deployment goes on.
TEST_F(ServersThroughApi, DeployReportsBbrAndFirewallFailures) {
  Lab& lab = Lab::Shared();
  struct Case {
    const char* name;
    // Run on the server before the call; the lab's own programs come back after it.
    std::string breakage;
    bool disable_firewall;
    std::string bbr_prefix, firewall_prefix;
  };
  const std::vector<Case> cases = {
      {"sysctl fails", "printf '#!/bin/sh\\nexit 1\\n' > /usr/local/sbin/sysctl", false,
       "failed to enable bbr: ", ""},
      {"ufw refuses to turn off",
       "printf '#!/bin/sh\\n. /usr/local/fake/record\\ncase \"$*\" in status*) echo "
       "\"Status: active\" ;; *) exit 1 ;; esac\\n' > /usr/local/bin/ufw && "
       "chmod 0755 /usr/local/bin/ufw",
       true, "", "failed to disable firewall: "},
      {"firewall left alone unless asked",
       "printf '#!/bin/sh\\n. /usr/local/fake/record\\nexit 1\\n' > /usr/local/bin/ufw && "
       "chmod 0755 /usr/local/bin/ufw",
       false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPrograms();
    lab.Server("sed -i '/bbr\\|default_qdisc/d' /etc/sysctl.conf");
    ASSERT_EQ(lab.Server(c.breakage).exit_code, 0);
    pb::DeployRequest req;
    *req.mutable_ssh_config() = Pinned();
    req.set_disable_firewall(c.disable_firewall);
    pb::DeployResponse out;
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto st = stub_->Deploy(&ctx, req, &out);
    lab.Server("cp /usr/local/lab/sysctl /usr/local/sbin/sysctl; rm -f /usr/local/bin/ufw");
    ASSERT_TRUE(st.ok()) << st.error_message();
    for (auto [got, want] : {std::pair{out.bbr_error(), c.bbr_prefix},
                             std::pair{out.firewall_error(), c.firewall_prefix}}) {
      if (want.empty()) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_EQ(got.rfind(want, 0), 0u) << got;
      }
    }
    const std::string calls = lab.Server("cat /usr/local/fake/calls").output;
    EXPECT_EQ(calls.find("ufw disable") != std::string::npos, c.disable_firewall) << calls;
    EXPECT_EQ(InstallCalls(), "");
  }
  ResetPrograms();
}

}  // namespace
}  // namespace quarl::api
