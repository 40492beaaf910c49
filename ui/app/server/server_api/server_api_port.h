#pragma once

// What the server screens ask of the application API server about the user's own servers: the
// host key a server presents, its load samples, power actions, the remote core program and its
// configuration, deployment, and the certificates and keys a deployment generates. The
// application answers through `QuarlServerApi` (the API server of this process); tests hand the
// holders `FakeServerApi` (server_api_testing.h).
//
// Every call is a task resumed on the loop; failures come back as the error ("CODE: message" for
// a gRPC failure). Loop thread only.

#include "common/errors/errors.h"
#include "kivo/api/api.pb.h"
#include "kivo/inbound/inbound.pb.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/server.pb.h"
#include "ui/quarl_api/stream_reader.h"
#include "ui/runtime/task.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::server_api {

using kivo::api::ServerSshConfig;
using quarl::Error;
using quarl::Result;

struct KivoFlags {
  bool restart = false, start = false, stop = false, uninstall = false, update = false;
  bool operator==(const KivoFlags&) const = default;
};

using MonitorReader = std::unique_ptr<quarl_api::StreamReader<kivo::api::MonitorServerResponse>>;

class ServerApiPort {
 public:
  virtual ~ServerApiPort() = default;

  // The SSH wire form of the host key the server presents, learnt by the key exchange alone (no
  // login). With a pinned key in `ssh` the presented one is compared instead: empty on a match,
  // the mismatch error otherwise.
  virtual runtime::Task<Result<std::string>> getServerPublicKey(ServerSshConfig ssh) = 0;
  // One sample at once, then one every `interval_seconds`, until the reader is dropped.
  virtual runtime::Task<Result<MonitorReader>> monitorServer(ServerSshConfig ssh,
                                                             uint32_t interval_seconds) = 0;
  virtual runtime::Task<Error> shutdownServer(ServerSshConfig ssh) = 0;
  virtual runtime::Task<Error> restartServer(ServerSshConfig ssh) = 0;

  virtual runtime::Task<Result<kivo::api::PelmorStatusResponse>> pelmorStatus(
      ServerSshConfig ssh) = 0;
  virtual runtime::Task<Error> kivo(ServerSshConfig ssh, KivoFlags flags) = 0;
  virtual runtime::Task<Result<kivo::ServerConfig>> serverConfig(ServerSshConfig ssh) = 0;
  // Writes the configuration and restarts the remote service.
  virtual runtime::Task<Error> updateServerConfig(ServerSshConfig ssh,
                                                  kivo::ServerConfig config) = 0;
  virtual runtime::Task<Result<std::string>> serverConfigJson(ServerSshConfig ssh) = 0;
  virtual runtime::Task<Error> updateServerConfigJson(ServerSshConfig ssh, std::string json) = 0;

  virtual runtime::Task<Result<kivo::api::DeployResponse>> deploy(
      kivo::api::DeployRequest request) = 0;
  virtual runtime::Task<Result<kivo::api::GenerateCertResponse>> generateCert(
      std::string domain) = 0;
  virtual runtime::Task<Result<kivo::api::GenerateX25519KeyPairResponse>>
  generateX25519KeyPair() = 0;
  virtual runtime::Task<Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>
  convertInboundToOutbound(std::string server_address, std::string server_name,
                           std::optional<kivo::inbound::MultiProxyInboundConfig> multi,
                           std::optional<kivo::inbound::ProxyInboundConfig> inbound) = 0;

  // The country code of an address, none when it is not known. Ports without a lookup answer none.
  virtual runtime::Task<std::optional<std::string>> getCountryCode(std::string) {
    co_return std::nullopt;
  }
};

}  // namespace corvane::server_api
