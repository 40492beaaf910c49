#pragma once

// The user interface's way to the application API server of quarl.so: `init` makes a client
// certificate through the library, starts the API server inside this process, and opens a TLS gRPC
// channel to its Unix socket. The client presents the generated certificate (the server admits
// only that one) and accepts only the server certificate that the server wrote beside its socket
// ("quarlapi.sock.crt") before it listened, so neither side talks to a stranger on the socket.
//
// Every operation first waits for `init`; after a failed `init` each fails at once with the
// start-up error (`extractCertDomain` gives none). gRPC failures reach the caller unchanged, as
// "CODE: message". The client also tells the server whether the core is connected.
//
// Loop thread only. The API server lives until the process ends; the client never stops it.

#include "common/errors/errors.h"
#include "kivo/api/api.grpc.pb.h"
#include "kivo/log/logger.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "ui/common/notices.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/grpc_bridge/grpc_bridge.h"
#include "ui/runtime/subject.h"
#include "ui/runtime/task.h"
#include "ui/tm/tm.h"

#include <sigc++/connection.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::quarl_api {

// How long one call may take before the loop gives up on it. The API server's own operations
// bound their network work; this only keeps a wedged server from holding a task for ever.
inline constexpr runtime::Duration kApiCallTimeout = std::chrono::minutes(10);

inline constexpr const char* kSocketName = "quarlapi.sock";
inline constexpr const char* kTunName = "KivoTun";

struct QuarlApiOptions {
  std::string so_path;        // quarl.so
  std::string socket_path;    // "quarlapi.sock" in the documents folder
  std::string support_dir;    // the application-support folder (geo files)
  std::string debug_log_dir;  // "debug_fenra_logs"; the server's "kivo-go.txt" goes there
  bool enable_debug_log = false;
  common::RootNotices* notices = nullptr;                         // fatal dialog, start-up error
  runtime::Subject<tm::TmStatusChange>* status_stream = nullptr;  // the core's status
};

// The log configuration the API server starts with: debug to the console and "kivo-go.txt" when
// debug logging is on, nothing otherwise.
kivo::log::LoggerConfig ApiLogConfig(bool enable_debug_log, const std::string& debug_log_dir);
kivo::api::ApiServerConfig BuildApiServerConfig(const QuarlApiOptions& options,
                                                const std::string& client_certificate);
// The request `processGeoFiles` sends.
kivo::api::ProcessGeoFilesRequest GeoFilesRequest(const std::string& support_dir);
// What the fatal dialog says when `init` fails: the localized frame around "Failed to init grpc
// client: " and the error, or the error alone when no language is known yet.
std::string InitFailureText(const l10n::AppLocalizations* l10n, const std::string& error);

class QuarlApiClient final : public ApiClientPort {
 public:
  QuarlApiClient(runtime::Loop& loop, QuarlApiOptions options);
  ~QuarlApiClient() override;
  QuarlApiClient(const QuarlApiClient&) = delete;
  QuarlApiClient& operator=(const QuarlApiClient&) = delete;

  // The start-up; once. Completes the ready signal either way; the error is the one every later
  // operation fails with.
  runtime::Task<quarl::Error> init();
  // `init` spawned for the client's own life, as the object graph calls it (not awaited).
  void StartInit();

  // A fresh certificate and key from the library's GenerateTls.
  quarl::Result<kivo::transport::security::tls::Certificate> getCertificate();

  bool IsReady() const { return ready_.IsCompleted(); }

  // ApiClientPort.
  runtime::Task<quarl::Result<kivo::api::DecodeResponse>> decode(std::string text) override;
  runtime::Task<quarl::Result<kivo::api::FetchSubscriptionContentResponse>>
  fetchSubscriptionContent(kivo::api::FetchSubscriptionContentRequest request) override;
  runtime::Task<quarl::Result<kivo::api::HandlerUsableResponse>> handlerUsable(
      kivo::api::HandlerUsableRequest request) override;
  runtime::Task<quarl::Result<int64_t>> rtt(kivo::api::RttTestRequest request) override;
  runtime::Task<quarl::Result<kivo::api::DownloadResponse>> download(
      kivo::api::DownloadRequest request) override;
  runtime::Task<quarl::Error> processGeoFiles() override;
  runtime::Task<quarl::Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(
      std::string content) override;

  runtime::Task<quarl::Result<kivo::api::ToUrlResponse>> toUrl(
      std::vector<kivo::outbound::OutboundHandlerConfig> configs) override;
  runtime::Task<quarl::Result<kivo::api::HandlerCountryTestResponse>> handlerCountryTest(
      kivo::api::HandlerCountryTestRequest request);
  runtime::Task<quarl::Error> setLog(kivo::log::LoggerConfig config);
  runtime::Task<quarl::Result<kivo::api::GenerateCertResponse>> generateCert(
      std::string domain) override;
  runtime::Task<quarl::Result<kivo::api::GenerateECHResponse>> generateECHResponse(
      std::string domain);
  // None on any failure, after logging "extractCertDomain error".
  runtime::Task<std::optional<std::string>> extractCertDomain(std::string pem);
  runtime::Task<quarl::Result<kivo::api::GenerateX25519KeyPairResponse>> generateX25519KeyPair();
  runtime::Task<quarl::Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>
  inboundConfigToOutboundConfig(std::string server_name,
                                kivo::inbound::ProxyInboundConfig inbound) override;
  // For a server of the user's: its address and name, and the inbound or the multi-inbound given.
  runtime::Task<quarl::Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>
  convertInboundToOutbound(std::string server_address, std::string server_name,
                           std::optional<kivo::inbound::MultiProxyInboundConfig> multi,
                           std::optional<kivo::inbound::ProxyInboundConfig> inbound);

  // Server administration: `ssh` is the server's SSH configuration as the caller built it.
  runtime::Task<quarl::Result<kivo::ServerConfig>> serverConfig(kivo::api::ServerSshConfig ssh);
  runtime::Task<quarl::Error> updateServerConfig(kivo::api::ServerSshConfig ssh,
                                                 kivo::ServerConfig config);
  runtime::Task<quarl::Result<std::string>> serverConfigJson(kivo::api::ServerSshConfig ssh);
  runtime::Task<quarl::Error> updateServerConfigJson(kivo::api::ServerSshConfig ssh,
                                                     std::string json);
  runtime::Task<quarl::Result<kivo::api::PelmorStatusResponse>> pelmorStatus(
      kivo::api::ServerSshConfig ssh);
  struct KivoFlags {
    bool restart = false, start = false, stop = false, uninstall = false, update = false;
  };
  runtime::Task<quarl::Error> kivo(kivo::api::ServerSshConfig ssh, KivoFlags flags);
  runtime::Task<quarl::Error> restartServer(kivo::api::ServerSshConfig ssh);
  // The host key's SSH wire form, learnt without logging in; empty when `ssh` pins the same key.
  runtime::Task<quarl::Result<std::string>> getServerPublicKey(kivo::api::ServerSshConfig ssh);
  runtime::Task<quarl::Error> shutdownServer(kivo::api::ServerSshConfig ssh);
  struct DeployOptions {
    std::map<std::string, std::string> files;
    std::optional<std::string> hysteriaConfig;
    std::optional<kivo::ServerConfig> serverConfig;
    std::optional<std::string> reruConfig;
  };
  runtime::Task<quarl::Result<kivo::api::DeployResponse>> deploy(bool disable_firewall,
                                                                 kivo::api::ServerSshConfig ssh,
                                                                 DeployOptions options);

  // Server streams, opened once the client is ready.
  template <class T>
  using Stream = std::unique_ptr<grpc_bridge::ServerStream<T>>;
  runtime::Task<quarl::Result<Stream<kivo::api::SpeedTestResponse>>> speedTest(
      kivo::api::SpeedTestRequest request);
  runtime::Task<quarl::Result<SpeedTestReader>> speedTestStream(
      kivo::api::SpeedTestRequest request) override;
  runtime::Task<quarl::Result<Stream<kivo::api::MonitorServerResponse>>> monitorServer(
      kivo::api::ServerSshConfig ssh);
  runtime::Task<quarl::Result<Stream<kivo::api::FileTransferEvent>>> startFileSend(
      kivo::api::StartFileSendRequest request);
  runtime::Task<quarl::Result<Stream<kivo::api::FileTransferEvent>>> startFileReceive(
      kivo::api::StartFileReceiveRequest request);
  runtime::Task<quarl::Result<FileTransferReader>> startFileSendStream(
      kivo::api::StartFileSendRequest request) override;
  runtime::Task<quarl::Result<FileTransferReader>> startFileReceiveStream(
      kivo::api::StartFileReceiveRequest request) override;

  // The stub, for calls this class does not wrap (benchmarks); null before `init` succeeded.
  kivo::api::Api::Stub* stub() { return stub_.get(); }

 private:
  // Waits for `init`; the stub or the start-up error.
  runtime::Task<quarl::Result<kivo::api::Api::Stub*>> Ready();
  template <class Resp, class Req, class Start>
  runtime::Task<quarl::Result<Resp>> Call(Start start, Req request);
  quarl::Error Fail(const quarl::Error& err);
  runtime::Task<void> ConnectChannel();
  void FollowCoreStatus();
  runtime::Task<void> SendTmStatus(bool on);

  runtime::Loop& loop_;
  QuarlApiOptions options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kivo::api::Api::Stub> stub_;
  runtime::SharedCompletion<quarl::Error> ready_;
  bool init_started_ = false;
  // Set by the first call; complete once the channel's first connection is under way.
  std::optional<runtime::SharedCompletion<quarl::Error>> connected_;
  std::optional<tm::TmStatus> last_status_;
  sigc::connection status_conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::quarl_api
