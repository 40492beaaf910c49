#include "ui/app/server/server_api/quarl_server_api.h"

#include "ui/app/server/server_api/country_lookup.h"
#include "ui/utils/log.h"

#include <utility>

namespace corvane::server_api {

runtime::Task<Result<std::string>> QuarlServerApi::getServerPublicKey(ServerSshConfig ssh) {
  co_return co_await client_.getServerPublicKey(std::move(ssh));
}

runtime::Task<Result<MonitorReader>> QuarlServerApi::monitorServer(ServerSshConfig ssh,
                                                                   uint32_t interval_seconds) {
  // The client asks for the 5 s the status panel samples at.
  (void)interval_seconds;
  auto stream = co_await client_.monitorServer(std::move(ssh));
  if (!stream) co_return quarl::Err(stream.error());
  MonitorReader reader =
      std::make_unique<quarl_api::ServerStreamReader<kivo::api::MonitorServerResponse>>(
          loop_, std::move(*stream));
  co_return reader;
}

runtime::Task<Error> QuarlServerApi::shutdownServer(ServerSshConfig ssh) {
  co_return co_await client_.shutdownServer(std::move(ssh));
}

runtime::Task<Error> QuarlServerApi::restartServer(ServerSshConfig ssh) {
  co_return co_await client_.restartServer(std::move(ssh));
}

runtime::Task<Result<kivo::api::PelmorStatusResponse>> QuarlServerApi::pelmorStatus(
    ServerSshConfig ssh) {
  co_return co_await client_.pelmorStatus(std::move(ssh));
}

runtime::Task<Error> QuarlServerApi::kivo(ServerSshConfig ssh, KivoFlags flags) {
  quarl_api::QuarlApiClient::KivoFlags f;
  f.restart = flags.restart;
  f.start = flags.start;
  f.stop = flags.stop;
  f.uninstall = flags.uninstall;
  f.update = flags.update;
  co_return co_await client_.kivo(std::move(ssh), f);
}

runtime::Task<Result<kivo::ServerConfig>> QuarlServerApi::serverConfig(ServerSshConfig ssh) {
  co_return co_await client_.serverConfig(std::move(ssh));
}

runtime::Task<Error> QuarlServerApi::updateServerConfig(ServerSshConfig ssh,
                                                        kivo::ServerConfig config) {
  co_return co_await client_.updateServerConfig(std::move(ssh), std::move(config));
}

runtime::Task<Result<std::string>> QuarlServerApi::serverConfigJson(ServerSshConfig ssh) {
  co_return co_await client_.serverConfigJson(std::move(ssh));
}

runtime::Task<Error> QuarlServerApi::updateServerConfigJson(ServerSshConfig ssh, std::string json) {
  co_return co_await client_.updateServerConfigJson(std::move(ssh), std::move(json));
}

runtime::Task<Result<kivo::api::DeployResponse>> QuarlServerApi::deploy(
    kivo::api::DeployRequest request) {
  quarl_api::QuarlApiClient::DeployOptions options;
  for (const auto& [path, bytes] : request.files()) options.files.emplace(path, bytes);
  if (!request.hysteria_config().empty()) options.hysteriaConfig = request.hysteria_config();
  if (!request.reru_config().empty()) options.reruConfig = request.reru_config();
  if (request.has_kivo_config()) options.serverConfig = request.kivo_config();
  co_return co_await client_.deploy(request.disable_firewall(), request.ssh_config(),
                                    std::move(options));
}

runtime::Task<Result<kivo::api::GenerateCertResponse>> QuarlServerApi::generateCert(
    std::string domain) {
  co_return co_await client_.generateCert(std::move(domain));
}

runtime::Task<Result<kivo::api::GenerateX25519KeyPairResponse>>
QuarlServerApi::generateX25519KeyPair() {
  co_return co_await client_.generateX25519KeyPair();
}

runtime::Task<Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>
QuarlServerApi::convertInboundToOutbound(
    std::string server_address, std::string server_name,
    std::optional<kivo::inbound::MultiProxyInboundConfig> multi,
    std::optional<kivo::inbound::ProxyInboundConfig> inbound) {
  co_return co_await client_.convertInboundToOutbound(
      std::move(server_address), std::move(server_name), std::move(multi), std::move(inbound));
}

runtime::Task<std::optional<std::string>> QuarlServerApi::getCountryCode(std::string address) {
  if (io_ == nullptr || country_service_.empty()) co_return std::nullopt;
  CountryAnswer answer = co_await LookUpCountryCode(*io_, country_service_, std::move(address));
  if (!answer.failure.empty()) utils::Logger().D(answer.failure, answer.detail);
  co_return answer.code;
}

}  // namespace corvane::server_api
