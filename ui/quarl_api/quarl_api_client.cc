#include "ui/quarl_api/quarl_api_client.h"

#include "ui/runtime/jobs.h"
#include "ui/tm_linux/bindings.h"
#include "ui/tm_linux/credentials/my_channel_credentials.h"
#include "ui/utils/log.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

namespace corvane::quarl_api {

using quarl::Error;
using quarl::Result;
using runtime::Task;
namespace api = kivo::api;

namespace {

#define API_RPC(Name)                                                           \
  [stub](grpc::ClientContext* c, const auto* q, auto* p, grpc_bridge::Done d) { \
    stub->async()->Name(c, q, p, std::move(d));                                 \
  }

#define API_STREAM(Name)                                         \
  [stub](grpc::ClientContext* c, const auto* q, auto* reactor) { \
    stub->async()->Name(c, q, reactor);                          \
  }

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return quarl::Err(quarl::errors::New("cannot read " + path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

kivo::log::LoggerConfig ApiLogConfig(bool enable_debug_log, const std::string& debug_log_dir) {
  kivo::log::LoggerConfig config;
  if (!enable_debug_log) {
    config.set_log_level(kivo::log::Level::DISABLED);
    return config;
  }
  config.set_log_level(kivo::log::Level::DEBUG);
  config.set_console_writer(true);
  config.set_show_caller(true);
  config.set_show_color(true);
  config.set_file_path(Join(debug_log_dir, "kivo-go.txt"));
  return config;
}

api::ApiServerConfig BuildApiServerConfig(const QuarlApiOptions& options,
                                          const std::string& client_certificate) {
  api::ApiServerConfig config;
  config.set_listen_addr(options.socket_path);
  config.set_geoip_path(Join(options.support_dir, "geoip.dat"));
  config.set_tun_name(kTunName);
  config.set_bind_to_default_nic(true);
  config.set_client_cert(client_certificate);
  *config.mutable_log_config() = ApiLogConfig(options.enable_debug_log, options.debug_log_dir);
  return config;
}

api::ProcessGeoFilesRequest GeoFilesRequest(const std::string& support_dir) {
  api::ProcessGeoFilesRequest request;
  for (const char* code : {"cn", "apple-cn", "tld-cn", "private", "category-games", "gfw"}) {
    request.add_geosite_codes(code);
  }
  for (const char* code : {"cn", "private", "telegram", "google", "facebook", "twitter", "tor"}) {
    request.add_geoip_codes(code);
  }
  request.set_geosite_path(Join(support_dir, "geosite.dat"));
  request.set_geoip_path(Join(support_dir, "geoip.dat"));
  request.set_dst_geosite_path(Join(support_dir, "geosite_simplified.dat"));
  request.set_dst_geoip_path(Join(support_dir, "geoip_simplified.dat"));
  return request;
}

std::string InitFailureText(const l10n::AppLocalizations* l10n, const std::string& error) {
  if (l10n == nullptr) return error;
  std::string frame(l10n->Pick("An error occurred. Please restart Kivo. Error: ",
                               "Произошла ошибка. Пожалуйста, перезапустите Kivo. Ошибка: ",
                               "发生错误。请重启Kivo。错误: "));
  std::string what(
      l10n->Pick("Failed to init grpc client: ", "Не удалось инициализировать клиент grpc: ",
                 "无法初始化grpc客户端: "));
  return frame + what + error;
}

QuarlApiClient::QuarlApiClient(runtime::Loop& loop, QuarlApiOptions options)
    : loop_(loop), options_(std::move(options)), ready_(loop) {}

QuarlApiClient::~QuarlApiClient() { status_conn_.disconnect(); }

void QuarlApiClient::StartInit() {
  runtime::Spawn(loop_, lifetime_.Ref(), init(), "quarlapi client init");
}

Result<kivo::transport::security::tls::Certificate> QuarlApiClient::getCertificate() {
  auto library = tm_linux::NativeLibrary::Open(options_.so_path);
  if (!library) return quarl::Err(library.error());
  tm_linux::QuarlApiLinuxBindings bindings(tm_linux::LookupIn(*library));
  return bindings.GenerateTls();
}

Task<Error> QuarlApiClient::init() {
  if (init_started_) {
    co_return co_await ready_.Wait();
  }
  init_started_ = true;
  auto certificate = getCertificate();
  if (!certificate) co_return Fail(certificate.error());

  auto library = tm_linux::NativeLibrary::Open(options_.so_path);
  if (!library) co_return Fail(library.error());
  tm_linux::QuarlApiLinuxBindings bindings(tm_linux::LookupIn(*library));
  api::ApiServerConfig config = BuildApiServerConfig(options_, certificate->certificate());
  if (Error err = bindings.StartApiServer(config)) co_return Fail(err);

  // The server wrote its certificate before it listened; that file is the only server we accept.
  auto server_pem = ReadWholeFile(options_.socket_path + ".crt");
  if (!server_pem) co_return Fail(server_pem.error());
  tm_linux::credentials::ServerCertificatePin pin{*server_pem, ""};
  auto credentials = tm_linux::credentials::MyChannelCredentials::Create(*certificate, pin);
  if (!credentials) co_return Fail(credentials.error());

  grpc_bridge::KeepCallbackQueue();
  channel_ = grpc::CreateCustomChannel("unix:" + options_.socket_path, *credentials,
                                       grpc::ChannelArguments());
  stub_ = api::Api::NewStub(channel_);
  ready_.Complete(Error());
  FollowCoreStatus();
  co_return Error();
}

Error QuarlApiClient::Fail(const Error& err) {
  ready_.Complete(err);
  utils::Logger().E("quarlapi client init error", err.Message());
  utils::ReportError("quarlapi client init error", err);
  if (common::RootNotices* notices = options_.notices) {
    if (notices->navigatorMounted()) {
      notices->fatalMessageDialog(InitFailureText(notices->rootLocalizations(), err.Message()));
    } else {
      notices->startupError = err.Message();
    }
  }
  return err;
}

void QuarlApiClient::FollowCoreStatus() {
  if (options_.status_stream == nullptr) return;
  status_conn_ = options_.status_stream->Listen([this](const tm::TmStatusChange& change) {
    if (last_status_ == change.status) return;
    last_status_ = change.status;
    if (change.status != tm::TmStatus::connected && change.status != tm::TmStatus::disconnected) {
      return;
    }
    runtime::Spawn(loop_, lifetime_.Ref(), SendTmStatus(change.status == tm::TmStatus::connected),
                   "UpdateTmStatus");
  });
}

Task<void> QuarlApiClient::SendTmStatus(bool on) {
  api::UpdateTmStatusRequest request;
  request.set_on(on);
  auto* stub = stub_.get();
  auto start = API_RPC(UpdateTmStatus);
  auto sent = co_await Call<api::Receipt>(start, std::move(request));
  if (!sent) utils::Logger().I("UpdateTmStatus error", sent.error().Message());
}

Task<Result<api::Api::Stub*>> QuarlApiClient::Ready() {
  Error err = co_await ready_.Wait();
  if (err) co_return quarl::Err(err);
  if (!connected_) {
    connected_.emplace(loop_);
    runtime::Spawn(loop_, lifetime_.Ref(), ConnectChannel(), "quarlapi connect");
  }
  auto connected = *connected_;
  co_await connected.Wait();
  co_return stub_.get();
}

// The channel's first connection (the TLS handshake with the server) is started off the loop when
// the first call comes: started inside that call, it held the loop for some 35 ms. Not at init: a
// connection still being made when a host left through exit() right after its start killed the
// process, and a host that calls has waited for the server already. The thread ends before the
// calls go on, so no thread of ours outlives them; without a thread the call connects itself.
Task<void> QuarlApiClient::ConnectChannel() {
  {
    std::optional<runtime::BlockingPool> connector;
    try {
      connector.emplace(1, "quarlapi-conn");
    } catch (const std::system_error& e) {
      utils::Logger().I("quarlapi client connects on the first call", e.what());
    }
    if (connector) {
      auto connect = [channel = channel_] { channel->GetState(/*try_to_connect=*/true); };
      co_await connector->Run(connect);
    }
  }
  connected_->Complete(Error());
}

template <class Resp, class Req, class Start>
Task<Result<Resp>> QuarlApiClient::Call(Start start, Req request) {
  auto ready = co_await Ready();
  if (!ready) co_return quarl::Err(ready.error());
  co_return co_await grpc_bridge::Unary<Resp>(std::move(start), std::move(request),
                                              kApiCallTimeout);
}

// Each operation resolves the stub after `Ready` (inside `Call`), so the lambdas capture the
// member's address lazily through `this`.
#define STUB_RPC(Name)                                                          \
  [this](grpc::ClientContext* c, const auto* q, auto* p, grpc_bridge::Done d) { \
    stub_->async()->Name(c, q, p, std::move(d));                                \
  }

Task<Result<api::DecodeResponse>> QuarlApiClient::decode(std::string text) {
  api::DecodeRequest request;
  request.set_data(std::move(text));
  auto start = STUB_RPC(Decode);
  co_return co_await Call<api::DecodeResponse>(start, std::move(request));
}

Task<Result<api::FetchSubscriptionContentResponse>> QuarlApiClient::fetchSubscriptionContent(
    api::FetchSubscriptionContentRequest request) {
  auto start = STUB_RPC(FetchSubscriptionContent);
  co_return co_await Call<api::FetchSubscriptionContentResponse>(start, std::move(request));
}

Task<Result<api::HandlerUsableResponse>> QuarlApiClient::handlerUsable(
    api::HandlerUsableRequest request) {
  auto start = STUB_RPC(HandlerUsable);
  co_return co_await Call<api::HandlerUsableResponse>(start, std::move(request));
}

Task<Result<int64_t>> QuarlApiClient::rtt(api::RttTestRequest request) {
  auto start = STUB_RPC(RttTest);
  auto r = co_await Call<api::RttTestResponse>(start, std::move(request));
  if (!r) co_return quarl::Err(r.error());
  co_return static_cast<int64_t>(r->ping());
}

Task<Result<api::DownloadResponse>> QuarlApiClient::download(api::DownloadRequest request) {
  auto start = STUB_RPC(Download);
  co_return co_await Call<api::DownloadResponse>(start, std::move(request));
}

Task<Error> QuarlApiClient::processGeoFiles() {
  auto start = STUB_RPC(ProcessGeoFiles);
  api::ProcessGeoFilesRequest request = GeoFilesRequest(options_.support_dir);
  auto r = co_await Call<api::ProcessGeoFilesResponse>(start, std::move(request));
  co_return r ? Error() : r.error();
}

Task<Result<api::ParseClashRuleFileResponse>> QuarlApiClient::parseClashRuleFile(
    std::string content) {
  api::ParseClashRuleFileRequest request;
  request.set_content(std::move(content));
  auto start = STUB_RPC(ParseClashRuleFile);
  co_return co_await Call<api::ParseClashRuleFileResponse>(start, std::move(request));
}

Task<Result<api::ToUrlResponse>> QuarlApiClient::toUrl(
    std::vector<kivo::outbound::OutboundHandlerConfig> configs) {
  api::ToUrlRequest request;
  for (auto& c : configs) *request.add_outbound_confogs() = std::move(c);
  auto start = STUB_RPC(ToUrl);
  co_return co_await Call<api::ToUrlResponse>(start, std::move(request));
}

Task<Result<api::HandlerCountryTestResponse>> QuarlApiClient::handlerCountryTest(
    api::HandlerCountryTestRequest request) {
  auto start = STUB_RPC(HandlerCountryTest);
  co_return co_await Call<api::HandlerCountryTestResponse>(start, std::move(request));
}

Task<Error> QuarlApiClient::setLog(kivo::log::LoggerConfig config) {
  auto start = STUB_RPC(SetLog);
  auto r = co_await Call<api::Receipt>(start, std::move(config));
  co_return r ? Error() : r.error();
}

Task<Result<api::GenerateCertResponse>> QuarlApiClient::generateCert(std::string domain) {
  api::GenerateCertRequest request;
  request.set_domain(std::move(domain));
  auto start = STUB_RPC(GenerateCert);
  co_return co_await Call<api::GenerateCertResponse>(start, std::move(request));
}

Task<Result<api::GenerateECHResponse>> QuarlApiClient::generateECHResponse(std::string domain) {
  api::GenerateECHRequest request;
  request.set_domain(std::move(domain));
  auto start = STUB_RPC(GenerateECH);
  co_return co_await Call<api::GenerateECHResponse>(start, std::move(request));
}

Task<std::optional<std::string>> QuarlApiClient::extractCertDomain(std::string pem) {
  api::GetCertDomainRequest request;
  request.set_cert(std::move(pem));
  auto start = STUB_RPC(GetCertDomain);
  auto r = co_await Call<api::GetCertDomainResponse>(start, std::move(request));
  if (!r) {
    utils::Logger().E("extractCertDomain error", r.error().Message());
    co_return std::nullopt;
  }
  co_return r->domain();
}

Task<Result<api::GenerateX25519KeyPairResponse>> QuarlApiClient::generateX25519KeyPair() {
  auto start = STUB_RPC(GenerateX25519KeyPair);
  co_return co_await Call<api::GenerateX25519KeyPairResponse>(start,
                                                              api::GenerateX25519KeyPairRequest());
}

namespace {
std::vector<kivo::outbound::OutboundHandlerConfig> Outbounds(
    api::InboundConfigToOutboundConfigResponse& r) {
  std::vector<kivo::outbound::OutboundHandlerConfig> out;
  for (auto& c : *r.mutable_outbound_configs()) out.push_back(std::move(c));
  return out;
}
}  // namespace

Task<Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>
QuarlApiClient::inboundConfigToOutboundConfig(std::string server_name,
                                              kivo::inbound::ProxyInboundConfig inbound) {
  api::InboundConfigToOutboundConfigRequest request;
  *request.mutable_inbound() = std::move(inbound);
  request.set_server_name(std::move(server_name));
  auto start = STUB_RPC(InboundConfigToOutboundConfig);
  auto r = co_await Call<api::InboundConfigToOutboundConfigResponse>(start, std::move(request));
  if (!r) co_return quarl::Err(r.error());
  co_return Outbounds(*r);
}

Task<Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>
QuarlApiClient::convertInboundToOutbound(
    std::string server_address, std::string server_name,
    std::optional<kivo::inbound::MultiProxyInboundConfig> multi,
    std::optional<kivo::inbound::ProxyInboundConfig> inbound) {
  api::InboundConfigToOutboundConfigRequest request;
  if (inbound) *request.mutable_inbound() = std::move(*inbound);
  if (multi) *request.mutable_multi_inbound() = std::move(*multi);
  request.set_server_address(std::move(server_address));
  request.set_server_name(std::move(server_name));
  auto start = STUB_RPC(InboundConfigToOutboundConfig);
  auto r = co_await Call<api::InboundConfigToOutboundConfigResponse>(start, std::move(request));
  if (!r) co_return quarl::Err(r.error());
  co_return Outbounds(*r);
}

Task<Result<kivo::ServerConfig>> QuarlApiClient::serverConfig(api::ServerSshConfig ssh) {
  api::ServerConfigRequest request;
  *request.mutable_ssh_config() = std::move(ssh);
  auto start = STUB_RPC(ServerConfig);
  auto r = co_await Call<api::ServerConfigResponse>(start, std::move(request));
  if (!r) co_return quarl::Err(r.error());
  co_return std::move(*r->mutable_config());
}

Task<Error> QuarlApiClient::updateServerConfig(api::ServerSshConfig ssh,
                                               kivo::ServerConfig config) {
  api::UpdateServerConfigRequest request;
  *request.mutable_ssh_config() = std::move(ssh);
  *request.mutable_config() = std::move(config);
  auto start = STUB_RPC(UpdateServerConfig);
  auto r = co_await Call<api::UpdateServerConfigResponse>(start, std::move(request));
  co_return r ? Error() : r.error();
}

Task<Result<std::string>> QuarlApiClient::serverConfigJson(api::ServerSshConfig ssh) {
  api::ServerConfigRequest request;
  *request.mutable_ssh_config() = std::move(ssh);
  auto start = STUB_RPC(ServerConfigJson);
  auto r = co_await Call<api::ServerConfigJsonResponse>(start, std::move(request));
  if (!r) co_return quarl::Err(r.error());
  co_return std::move(*r->mutable_config_json());
}

Task<Error> QuarlApiClient::updateServerConfigJson(api::ServerSshConfig ssh, std::string json) {
  api::UpdateServerConfigJsonRequest request;
  *request.mutable_ssh_config() = std::move(ssh);
  request.set_config_json(std::move(json));
  auto start = STUB_RPC(UpdateServerConfigJson);
  auto r = co_await Call<api::UpdateServerConfigResponse>(start, std::move(request));
  co_return r ? Error() : r.error();
}

Task<Result<api::PelmorStatusResponse>> QuarlApiClient::pelmorStatus(api::ServerSshConfig ssh) {
  api::PelmorStatusRequest request;
  *request.mutable_ssh_config() = std::move(ssh);
  auto start = STUB_RPC(PelmorStatus);
  co_return co_await Call<api::PelmorStatusResponse>(start, std::move(request));
}

Task<Error> QuarlApiClient::kivo(api::ServerSshConfig ssh, KivoFlags flags) {
  api::KivoRequest request;
  *request.mutable_ssh_config() = std::move(ssh);
  if (flags.restart) request.set_restart(true);
  if (flags.start) request.set_start(true);
  if (flags.stop) request.set_stop(true);
  if (flags.uninstall) request.set_uninstall(true);
  if (flags.update) request.set_update(true);
  auto start = STUB_RPC(Kivo);
  auto r = co_await Call<api::Receipt>(start, std::move(request));
  co_return r ? Error() : r.error();
}

Task<Error> QuarlApiClient::restartServer(api::ServerSshConfig ssh) {
  api::ServerActionRequest request;
  request.set_action(api::ServerActionRequest::ACTION_RESTART);
  *request.mutable_ssh_config() = std::move(ssh);
  auto start = STUB_RPC(ServerAction);
  auto r = co_await Call<api::ServerActionResponse>(start, std::move(request));
  co_return r ? Error() : r.error();
}

Task<Result<std::string>> QuarlApiClient::getServerPublicKey(api::ServerSshConfig ssh) {
  api::GetServerPublicKeyRequest request;
  *request.mutable_ssh_config() = std::move(ssh);
  auto start = STUB_RPC(GetServerPublicKey);
  auto r = co_await Call<api::GetServerPublicKeyResponse>(start, std::move(request));
  if (!r) co_return quarl::Err(r.error());
  co_return std::move(*r->mutable_public_key());
}

Task<Error> QuarlApiClient::shutdownServer(api::ServerSshConfig ssh) {
  api::ServerActionRequest request;
  request.set_action(api::ServerActionRequest::ACTION_SHUTDOWN);
  *request.mutable_ssh_config() = std::move(ssh);
  auto start = STUB_RPC(ServerAction);
  auto r = co_await Call<api::ServerActionResponse>(start, std::move(request));
  co_return r ? Error() : r.error();
}

Task<Result<api::DeployResponse>> QuarlApiClient::deploy(bool disable_firewall,
                                                         api::ServerSshConfig ssh,
                                                         DeployOptions options) {
  api::DeployRequest request;
  *request.mutable_ssh_config() = std::move(ssh);
  if (options.hysteriaConfig) request.set_hysteria_config(std::move(*options.hysteriaConfig));
  if (options.reruConfig) request.set_reru_config(std::move(*options.reruConfig));
  if (options.serverConfig) *request.mutable_kivo_config() = std::move(*options.serverConfig);
  request.set_disable_firewall(disable_firewall);
  for (auto& [name, bytes] : options.files) (*request.mutable_files())[name] = std::move(bytes);
  auto start = STUB_RPC(Deploy);
  co_return co_await Call<api::DeployResponse>(start, std::move(request));
}

#define OPEN_STREAM(T, Name, request)              \
  auto ready = co_await Ready();                   \
  if (!ready) co_return quarl::Err(ready.error()); \
  api::Api::Stub* stub = *ready;                   \
  co_return grpc_bridge::ServerStream<T>::Open(loop_, API_STREAM(Name), std::move(request))

Task<Result<QuarlApiClient::Stream<api::SpeedTestResponse>>> QuarlApiClient::speedTest(
    api::SpeedTestRequest request) {
  OPEN_STREAM(api::SpeedTestResponse, SpeedTest, request);
}

Task<Result<ApiClientPort::SpeedTestReader>> QuarlApiClient::speedTestStream(
    api::SpeedTestRequest request) {
  auto stream = co_await speedTest(std::move(request));
  if (!stream) co_return quarl::Err(stream.error());
  co_return std::make_unique<ServerStreamReader<api::SpeedTestResponse>>(loop_, std::move(*stream));
}

Task<Result<QuarlApiClient::Stream<api::MonitorServerResponse>>> QuarlApiClient::monitorServer(
    api::ServerSshConfig ssh) {
  api::MonitorServerRequest request;
  *request.mutable_ssh_config() = std::move(ssh);
  request.set_interval(5);
  OPEN_STREAM(api::MonitorServerResponse, MonitorServer, request);
}

Task<Result<QuarlApiClient::Stream<api::FileTransferEvent>>> QuarlApiClient::startFileSend(
    api::StartFileSendRequest request) {
  OPEN_STREAM(api::FileTransferEvent, StartFileSend, request);
}

Task<Result<QuarlApiClient::Stream<api::FileTransferEvent>>> QuarlApiClient::startFileReceive(
    api::StartFileReceiveRequest request) {
  OPEN_STREAM(api::FileTransferEvent, StartFileReceive, request);
}

Task<Result<ApiClientPort::FileTransferReader>> QuarlApiClient::startFileSendStream(
    api::StartFileSendRequest request) {
  auto stream = co_await startFileSend(std::move(request));
  if (!stream) co_return quarl::Err(stream.error());
  co_return std::make_unique<ServerStreamReader<api::FileTransferEvent>>(loop_, std::move(*stream));
}

Task<Result<ApiClientPort::FileTransferReader>> QuarlApiClient::startFileReceiveStream(
    api::StartFileReceiveRequest request) {
  auto stream = co_await startFileReceive(std::move(request));
  if (!stream) co_return quarl::Err(stream.error());
  co_return std::make_unique<ServerStreamReader<api::FileTransferEvent>>(loop_, std::move(*stream));
}

}  // namespace corvane::quarl_api
