#pragma once

// `ServerApiPort` answered by the API server of this process.

#include "ui/app/server/server_api/server_api_port.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/runtime/io_thread.h"

#include <string>
#include <utility>

namespace corvane::server_api {

class QuarlServerApi final : public ServerApiPort {
 public:
  // Without `io` a server's country is never looked up (its card shows the globe).
  QuarlServerApi(runtime::Loop& loop, quarl_api::QuarlApiClient& client,
                 runtime::IoThread* io = nullptr, std::string country_service = {})
      : loop_(loop), client_(client), io_(io), country_service_(std::move(country_service)) {}

  runtime::Task<Result<std::string>> getServerPublicKey(ServerSshConfig ssh) override;
  runtime::Task<Result<MonitorReader>> monitorServer(ServerSshConfig ssh,
                                                     uint32_t interval_seconds) override;
  runtime::Task<Error> shutdownServer(ServerSshConfig ssh) override;
  runtime::Task<Error> restartServer(ServerSshConfig ssh) override;
  runtime::Task<Result<kivo::api::PelmorStatusResponse>> pelmorStatus(ServerSshConfig ssh) override;
  runtime::Task<Error> kivo(ServerSshConfig ssh, KivoFlags flags) override;
  runtime::Task<Result<kivo::ServerConfig>> serverConfig(ServerSshConfig ssh) override;
  runtime::Task<Error> updateServerConfig(ServerSshConfig ssh, kivo::ServerConfig config) override;
  runtime::Task<Result<std::string>> serverConfigJson(ServerSshConfig ssh) override;
  runtime::Task<Error> updateServerConfigJson(ServerSshConfig ssh, std::string json) override;
  runtime::Task<Result<kivo::api::DeployResponse>> deploy(
      kivo::api::DeployRequest request) override;
  runtime::Task<Result<kivo::api::GenerateCertResponse>> generateCert(std::string domain) override;
  runtime::Task<Result<kivo::api::GenerateX25519KeyPairResponse>> generateX25519KeyPair() override;
  runtime::Task<Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>
  convertInboundToOutbound(std::string server_address, std::string server_name,
                           std::optional<kivo::inbound::MultiProxyInboundConfig> multi,
                           std::optional<kivo::inbound::ProxyInboundConfig> inbound) override;
  runtime::Task<std::optional<std::string>> getCountryCode(std::string address) override;

 private:
  runtime::Loop& loop_;
  quarl_api::QuarlApiClient& client_;
  runtime::IoThread* io_;
  std::string country_service_;
};

}  // namespace corvane::server_api
