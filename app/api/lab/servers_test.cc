// The server-management calls as the desktop makes them: over the API server's mutual TLS, to the
// SSH lab's server.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/api/api.h"
#include "common/protocol/tls/cert/cert.h"
#include "common/sshhelper/sshhelper.h"
#include "common/sshhelper/testing/lab.h"
#include "common/testutil/testutil.h"
#include "kivo/api/api.grpc.pb.h"

namespace quarl::api {
namespace {

using namespace std::chrono_literals;
namespace pb = kivo::api;
using sshhelper::lab::Lab;

class ServersThroughApi : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_SSH_LAB();
    ASSERT_TRUE(Lab::Shared().Started());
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
    auto api = StartApiServer(config);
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
       {pb::ServerActionRequest::ACTION_RESTART, pb::ServerActionRequest::ACTION_SHUTDOWN}) {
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

}  // namespace
}  // namespace quarl::api
