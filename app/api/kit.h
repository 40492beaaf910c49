#pragma once

// What the call bodies share: the start configuration, the network kit that builds every
// handler a request asks for, and the record's guarded tables. Each running call holds the kit,
// so it lives until the last body has returned.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/api/api.h"
#include "app/create/outbound/outbound.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/task/task.h"
#include "i/dns.h"
#include "kivo/api/api.pb.h"

namespace quarl::geo {
class IPMatcher;
}  // namespace quarl::geo

namespace quarl::signal {
class ActivityChecker;
}  // namespace quarl::signal

namespace quarl::logger {
class Logger;
}  // namespace quarl::logger

namespace quarl::dns {
class DnsServerConcurrent;
}  // namespace quarl::dns

namespace quarl::sshhelper::cache {
class Cache;
}  // namespace quarl::sshhelper::cache

namespace quarl::inbound {
class ProxyInbound;
}  // namespace quarl::inbound

namespace quarl::api {

using CountryTable = std::unordered_map<std::string, std::shared_ptr<const geo::IPMatcher>>;

// One file-transfer call: cancelling it ends the call's transfers.
struct FileSession {
  context::CancelFunc cancel;
};

struct Kit {
  kivo::api::ApiServerConfig config;
  Settings settings;
  task::CoreContext* core = nullptr;
  std::string cert_pem;

  // The network kit; set once at start.
  std::shared_ptr<transport::DialerFactory> dial_factory;
  std::shared_ptr<i::IPResolver> ip_resolver;
  std::shared_ptr<i::ECHResolver> ech_resolver;
  std::shared_ptr<i::DefaultInterfaceInfo> mon;
  std::shared_ptr<dns::DnsServerConcurrent> dns;
  // Reaches the network directly (the log upload, the DNS client's streams).
  i::OutboundPtr direct;
  const i::TimeoutSetting* policy = nullptr;
  // Builds the handler of a configuration instead of the kit (tests); empty: the kit builds.
  std::function<Result<i::OutboundPtr>(const kivo::outbound::HandlerConfig&)> make_handler;

  mutable std::mutex db_mu;
  std::shared_ptr<quarlsqlite::Database> db;  // guarded by db_mu

  std::mutex geo_mu;
  std::shared_ptr<const CountryTable> geo_table;         // guarded by geo_mu
  std::shared_ptr<signal::ActivityChecker> geo_checker;  // guarded by geo_mu

  std::mutex secret_mu;
  std::map<uint32_t, std::string> secrets;  // guarded by secret_mu

  std::atomic<bool> vpn_on{false};

  // The shared connections of the server-management calls.
  std::shared_ptr<sshhelper::cache::Cache> ssh_clients;

  std::mutex log_mu;
  std::shared_ptr<logger::Logger> log;  // guarded by log_mu

  // The running file-transfer session of each direction; a newer one cancels the older.
  std::mutex ft_mu;
  std::shared_ptr<FileSession> receive_session;  // guarded by ft_mu
  std::shared_ptr<FileSession> send_session;     // guarded by ft_mu

  // A worker loop for the next call body.
  task::Executor NextExecutor() const;
  // The build settings of every handler a request asks for.
  create::outbound::HandlerBuildSettings BuildSettings() const;
  Result<i::OutboundPtr> NewHandler(const kivo::outbound::HandlerConfig& config) const;
  // The handlers of `configs` that build, in order; the others are logged and left out.
  std::vector<i::OutboundPtr> ViaList(
      const google::protobuf::RepeatedPtrField<kivo::outbound::HandlerConfig>& configs) const;
  std::shared_ptr<quarlsqlite::Database> GetDb() const;
};

using KitPtr = std::shared_ptr<Kit>;

template <class T>
using Reply = boost::asio::awaitable<Result<T>>;

// Node tests.
Reply<kivo::api::HandlerUsableResponse> HandlerUsable(KitPtr kit, Context ctx,
                                                      kivo::api::HandlerUsableRequest req);
// One attempt: the milliseconds it took (at least 1), or 0 when it failed.
boost::asio::awaitable<int32_t> HandlerTest(KitPtr kit, Context ctx,
                                            const kivo::api::HandlerUsableRequest& req);
Reply<kivo::api::HandlerCountryTestResponse> HandlerCountryTest(
    KitPtr kit, Context ctx, kivo::api::HandlerCountryTestRequest req);
Reply<kivo::api::RttTestResponse> RttTest(KitPtr kit, Context ctx, kivo::api::RttTestRequest req);
// Sends one response; an error when the stream is gone.
using SendFunc = std::function<Error(kivo::api::SpeedTestResponse)>;
boost::asio::awaitable<Error> SpeedTest(KitPtr kit, Context ctx, kivo::api::SpeedTestRequest req,
                                        SendFunc send);
inline constexpr size_t kSpeedTestBatch = 100;
inline constexpr uint32_t kSpeedTestDefaultSize = 1000000;
inline constexpr uint32_t kSpeedTestMaxSize = 100000000;
// The speed test's URL for `size` (0: the default, capped).
std::string SpeedTestUrl(const std::string& endpoint, uint32_t size);

// Key=value lines: split at the first "=", trimmed, later lines win; a line of 65,536 bytes or
// more ends the reading.
std::map<std::string, std::string> ParseKeyValueText(std::string_view text);

// Links, subscriptions and downloads.
Reply<kivo::api::DecodeResponse> Decode(KitPtr kit, Context ctx, kivo::api::DecodeRequest req);
Reply<kivo::api::ToUrlResponse> ToUrl(KitPtr kit, Context ctx, kivo::api::ToUrlRequest req);
Reply<kivo::api::DownloadResponse> Download(KitPtr kit, Context ctx,
                                            kivo::api::DownloadRequest req);
Reply<kivo::api::FetchSubscriptionContentResponse> FetchSubscriptionContent(
    KitPtr kit, Context ctx, kivo::api::FetchSubscriptionContentRequest req);
Reply<kivo::api::UpdateSubscriptionResponse> UpdateSubscription(
    KitPtr kit, Context ctx, kivo::api::UpdateSubscriptionRequest req);
inline constexpr size_t kDownloadMaxBody = size_t{256} << 20;
inline constexpr std::chrono::seconds kDownloadAttemptTimeout{60};

// Geo data.
Reply<kivo::api::GeoIPResponse> GeoIP(KitPtr kit, Context ctx, kivo::api::GeoIPRequest req);
Reply<kivo::api::ProcessGeoFilesResponse> ProcessGeoFiles(KitPtr kit, Context ctx,
                                                          kivo::api::ProcessGeoFilesRequest req);
Reply<kivo::api::ParseGeositeConfigResponse> ParseGeositeConfig(
    KitPtr kit, Context ctx, kivo::api::ParseGeositeConfigRequest req);
Reply<kivo::api::ParseGeoIPConfigResponse> ParseGeoIPConfig(KitPtr kit, Context ctx,
                                                            kivo::api::ParseGeoIPConfigRequest req);
Reply<kivo::api::ParseClashRuleFileResponse> ParseClashRuleFile(
    KitPtr kit, Context ctx, kivo::api::ParseClashRuleFileRequest req);

// Keys, certificates, log upload, interface.
Reply<kivo::api::GenerateCertResponse> GenerateCert(KitPtr kit, Context ctx,
                                                    kivo::api::GenerateCertRequest req);
Reply<kivo::api::GetCertDomainResponse> GetCertDomain(KitPtr kit, Context ctx,
                                                      kivo::api::GetCertDomainRequest req);
Reply<kivo::api::GenerateECHResponse> GenerateECH(KitPtr kit, Context ctx,
                                                  kivo::api::GenerateECHRequest req);
// Managed servers.
Reply<kivo::api::PelmorStatusResponse> PelmorStatus(KitPtr kit, Context ctx,
                                                    kivo::api::PelmorStatusRequest req);
Reply<kivo::api::Receipt> Kivo(KitPtr kit, Context ctx, kivo::api::KivoRequest req);
Reply<kivo::api::ServerConfigJsonResponse> ServerConfigJson(KitPtr kit, Context ctx,
                                                            kivo::api::ServerConfigRequest req);
Reply<kivo::api::ServerConfigResponse> ServerConfig(KitPtr kit, Context ctx,
                                                    kivo::api::ServerConfigRequest req);
Reply<kivo::api::UpdateServerConfigResponse> UpdateServerConfig(
    KitPtr kit, Context ctx, kivo::api::UpdateServerConfigRequest req);
Reply<kivo::api::UpdateServerConfigResponse> UpdateServerConfigJson(
    KitPtr kit, Context ctx, kivo::api::UpdateServerConfigJsonRequest req);
Reply<kivo::api::DeployResponse> Deploy(KitPtr kit, Context ctx, kivo::api::DeployRequest req);
Reply<kivo::api::InboundConfigToOutboundConfigResponse> InboundConfigToOutboundConfig(
    KitPtr kit, Context ctx, kivo::api::InboundConfigToOutboundConfigRequest req);
using MonitorSendFunc = std::function<Error(kivo::api::MonitorServerResponse)>;
// One sample every `interval` seconds until the call ends, the stream breaks or a sample fails.
boost::asio::awaitable<Error> MonitorServer(KitPtr kit, Context ctx,
                                            kivo::api::MonitorServerRequest req,
                                            MonitorSendFunc send);
Reply<kivo::api::GetServerPublicKeyResponse> GetServerPublicKey(
    KitPtr kit, Context ctx, kivo::api::GetServerPublicKeyRequest req);
Reply<kivo::api::ServerActionResponse> ServerAction(KitPtr kit, Context ctx,
                                                    kivo::api::ServerActionRequest req);
Reply<kivo::api::GenerateX25519KeyPairResponse> GenerateX25519KeyPair(
    KitPtr kit, Context ctx, kivo::api::GenerateX25519KeyPairRequest req);
Reply<kivo::api::UploadLogResponse> UploadLog(KitPtr kit, Context ctx,
                                              kivo::api::UploadLogRequest req);
Reply<kivo::api::DefaultNICHasGlobalV6Response> DefaultNICHasGlobalV6(
    KitPtr kit, Context ctx, kivo::api::DefaultNICHasGlobalV6Request req);

// File transfer. Sends one event; an error when the stream is gone.
using FileEventFunc = std::function<Error(kivo::api::FileTransferEvent)>;
// A temporary inbound whose streams are stored in `save_dir`, its events until the call ends.
boost::asio::awaitable<Error> StartFileReceive(KitPtr kit, Context ctx,
                                               kivo::api::StartFileReceiveRequest req,
                                               FileEventFunc send);
// One file through the outbound that `realm_url` decodes to.
boost::asio::awaitable<Error> StartFileSend(KitPtr kit, Context ctx,
                                            kivo::api::StartFileSendRequest req,
                                            FileEventFunc send);

// The Hysteria 2 settings of a receive inbound (`protocol` and every one of `protocols`): the
// client's bandwidth ignored, an empty bandwidth when none is set; other settings stay as they
// are.
void TweakHysteriaServer(kivo::inbound::ProxyInboundConfig& in);
// A Hysteria 2 client setting gets an empty bandwidth when it has none; others stay as they are.
void TweakHysteriaClient(kivo::outbound::OutboundHandlerConfig& out);
// Whether a Hysteria 2 server setting of the inbound names a realm address.
bool InboundHasRealm(const kivo::inbound::ProxyInboundConfig& in);

// Waits until a worker of `in` that reports a realm status reports itself registered, looking at
// once and then every 500 ms of the injectable clock: "hysteria inbound not found" without such a
// worker, "timed out waiting for realm registration" past `timeout`, or the context's error.
boost::asio::awaitable<Error> WaitRealmReady(Context ctx, std::shared_ptr<inbound::ProxyInbound> in,
                                             clock::Duration timeout);

// The record's own.
Reply<kivo::api::Receipt> SetLog(KitPtr kit, Context ctx, kivo::log::LoggerConfig req);
Reply<kivo::api::Receipt> UpdateTmStatus(KitPtr kit, Context ctx,
                                         kivo::api::UpdateTmStatusRequest req);
Reply<kivo::api::Receipt> OpenDb(KitPtr kit, Context ctx, kivo::api::OpenDbRequest req);
Reply<kivo::api::Receipt> CloseDb(KitPtr kit, Context ctx, kivo::api::CloseDbRequest req);

}  // namespace quarl::api
