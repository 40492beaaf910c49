#pragma once

// A `ServerApiPort` that records what it was asked and answers what the test set, at once, and a
// `HostKeyPrompt` that answers as told. Loop thread only.

#include "ui/app/server/server_api/server_api_port.h"
#include "ui/app/server/server_api/server_gateway.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::server_api::testing {

class FakeServerApi : public ServerApiPort {
 public:
  explicit FakeServerApi(runtime::Loop& loop) : loop_(loop) {}

  runtime::Task<Result<std::string>> getServerPublicKey(ServerSshConfig ssh) override {
    key_requests.push_back(ssh);
    if (key_error) co_return quarl::Err(key_error);
    if (!ssh.server_pub_key().empty()) {
      if (ssh.server_pub_key() != host_key) {
        co_return quarl::Err(
            quarl::errors::New("failed to ssh.Dial: ssh: handshake failed: host key mismatch"));
      }
      co_return std::string();
    }
    co_return host_key;
  }
  runtime::Task<Result<MonitorReader>> monitorServer(ServerSshConfig ssh,
                                                     uint32_t interval) override {
    monitor_requests.push_back(ssh);
    monitor_intervals.push_back(interval);
    if (Error e = Checked(ssh, monitor_error)) co_return quarl::Err(e);
    auto reader =
        std::make_unique<quarl_api::QueuedStreamReader<kivo::api::MonitorServerResponse>>(loop_);
    monitor_streams.push_back(reader.get());
    MonitorReader out = std::move(reader);
    co_return out;
  }
  runtime::Task<Error> shutdownServer(ServerSshConfig ssh) override {
    shutdowns.push_back(ssh);
    co_return co_await Held(ssh, shutdown_error);
  }
  runtime::Task<Error> restartServer(ServerSshConfig ssh) override {
    restarts.push_back(ssh);
    co_return co_await Held(ssh, restart_error);
  }
  runtime::Task<Result<kivo::api::PelmorStatusResponse>> pelmorStatus(
      ServerSshConfig ssh) override {
    status_requests.push_back(ssh);
    if (Error e = Checked(ssh, status_error)) co_return quarl::Err(e);
    co_return status;
  }
  runtime::Task<Error> kivo(ServerSshConfig ssh, KivoFlags flags) override {
    kivo_calls.push_back(flags);
    co_return Checked(ssh, kivo_error);
  }
  runtime::Task<Result<kivo::ServerConfig>> serverConfig(ServerSshConfig ssh) override {
    ++config_reads;
    if (Error e = Checked(ssh, config_error)) co_return quarl::Err(e);
    co_return server_config;
  }
  runtime::Task<Error> updateServerConfig(ServerSshConfig ssh, kivo::ServerConfig config) override {
    if (Error e = Checked(ssh, config_error)) co_return e;
    if (save_gate) {
      runtime::Completion<bool> gate(loop_);
      *save_gate = gate;
      co_await gate.Wait();
    }
    server_config = std::move(config);
    ++config_saves;
    co_return Error();
  }
  runtime::Task<Result<std::string>> serverConfigJson(ServerSshConfig ssh) override {
    if (Error e = Checked(ssh, config_error)) co_return quarl::Err(e);
    co_return config_json;
  }
  runtime::Task<Error> updateServerConfigJson(ServerSshConfig ssh, std::string json) override {
    if (Error e = Checked(ssh, config_error)) co_return e;
    config_json = std::move(json);
    ++config_writes;
    co_return Error();
  }
  runtime::Task<Result<kivo::api::DeployResponse>> deploy(
      kivo::api::DeployRequest request) override {
    deploys.push_back(request);
    if (Error e = Checked(request.ssh_config(), deploy_error)) co_return quarl::Err(e);
    if (deploy_gate) {
      runtime::Completion<bool> gate(loop_);
      *deploy_gate = gate;
      co_await gate.Wait();
    }
    co_return deploy_response;
  }
  runtime::Task<Result<kivo::api::GenerateCertResponse>> generateCert(std::string domain) override {
    cert_domains.push_back(domain);
    if (cert_error) co_return quarl::Err(cert_error);
    kivo::api::GenerateCertResponse r;
    r.set_cert("CERT " + domain);
    r.set_key("KEY " + domain);
    r.set_cert_hash("HASH " + domain);
    co_return r;
  }
  runtime::Task<Result<kivo::api::GenerateX25519KeyPairResponse>> generateX25519KeyPair() override {
    ++key_pairs;
    kivo::api::GenerateX25519KeyPairResponse r;
    r.set_pub("cHVibGljLWtleS1vZi10aGlydHktdHdvLWJ5dGVzISE");
    r.set_pri("cHJpdmF0ZS1rZXktb2YtdGhpcnR5LXR3by1ieXRlcyE");
    co_return r;
  }
  runtime::Task<Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>
  convertInboundToOutbound(std::string address, std::string name,
                           std::optional<kivo::inbound::MultiProxyInboundConfig> multi,
                           std::optional<kivo::inbound::ProxyInboundConfig> inbound) override {
    converted.push_back(multi.value_or(kivo::inbound::MultiProxyInboundConfig()));
    if (inbound) converted_single.push_back(*inbound);
    if (convert_error) co_return quarl::Err(convert_error);
    std::vector<kivo::outbound::OutboundHandlerConfig> out;
    for (const char* p : {" vmess", " trojan"}) {
      kivo::outbound::OutboundHandlerConfig c;
      c.set_tag(name + p);
      c.set_address(address);
      out.push_back(c);
    }
    co_return out;
  }
  runtime::Task<std::optional<std::string>> getCountryCode(std::string address) override {
    country_lookups.push_back(address);
    co_return country;
  }

  // Completes a held shutdown or reboot.
  void Release() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& h : held) h.Complete(true);
  }

  std::string host_key = std::string("\x00\x00\x00\x0bssh-ed25519KEY", 19);
  Error key_error, monitor_error, shutdown_error, restart_error, status_error, kivo_error,
      config_error, deploy_error, cert_error;
  // When set, calls with another pinned key fail as the engine would.
  bool check_pin = true;
  bool hold_actions = false;
  std::optional<runtime::Completion<bool>>* deploy_gate = nullptr;
  kivo::api::PelmorStatusResponse status;
  kivo::api::DeployResponse deploy_response;
  std::string config_json = "{}";
  kivo::ServerConfig server_config;
  int config_reads = 0, config_saves = 0;
  std::optional<runtime::Completion<bool>>* save_gate = nullptr;
  int config_writes = 0;
  int key_pairs = 0;
  std::optional<std::string> country;

  std::vector<ServerSshConfig> key_requests, monitor_requests, shutdowns, restarts, status_requests;
  std::vector<uint32_t> monitor_intervals;
  std::vector<quarl_api::QueuedStreamReader<kivo::api::MonitorServerResponse>*> monitor_streams;
  std::vector<KivoFlags> kivo_calls;
  std::vector<kivo::api::DeployRequest> deploys;
  std::vector<std::string> cert_domains;
  std::vector<kivo::inbound::MultiProxyInboundConfig> converted;
  std::vector<kivo::inbound::ProxyInboundConfig> converted_single;
  Error convert_error;
  std::vector<std::string> country_lookups;

 private:
  Error Checked(const ServerSshConfig& ssh, const Error& configured) const {
    if (check_pin && !ssh.server_pub_key().empty() && ssh.server_pub_key() != host_key) {
      return quarl::errors::New("failed to ssh.Dial: ssh: handshake failed: host key mismatch");
    }
    return configured;
  }
  runtime::Task<Error> Held(ServerSshConfig ssh, Error configured) {
    if (hold_actions) {
      runtime::Completion<bool> c(loop_);
      held_.push_back(c);
      co_await c.Wait();
    }
    co_return Checked(ssh, configured);
  }

  runtime::Loop& loop_;
  std::vector<runtime::Completion<bool>> held_;
};

// Answers each prompt with `accept`, or holds it until `Answer` when `hold` is set.
class FakeHostKeyPrompt final : public HostKeyPrompt {
 public:
  explicit FakeHostKeyPrompt(runtime::Loop& loop) : loop_(loop) {}
  runtime::Task<bool> AcceptHostKey(std::string address, std::string fingerprint) override {
    asked.emplace_back(address, fingerprint);
    if (hold) {
      runtime::Completion<bool> c(loop_);
      held.push_back(c);
      co_return co_await c.Wait();
    }
    co_return accept;
  }
  void Answer(bool yes) {
    auto h = std::move(held);
    held.clear();
    for (auto& c : h) c.Complete(yes);
  }
  bool accept = true;
  bool hold = false;
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<runtime::Completion<bool>> held;

 private:
  runtime::Loop& loop_;
};

}  // namespace corvane::server_api::testing
