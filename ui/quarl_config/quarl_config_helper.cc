/*
 * Turns the user's preferences and the routing data into the one configuration the core is started
 * with, and stores it on disk. `getConfig` is the centre: it builds the inbounds, asks `routing_`
 * for DNS, router and selectors, collects the nodes the router names, and then fills the message
 * from these parts. The first part that fails ends the build with its error, so no half-filled
 * configuration is returned. `getAndOrStoreConfig` wraps it and writes the result to a file. The
 * port error and the socket owner are kept in the object between steps.
 */
#include "ui/quarl_config/quarl_config_helper.h"

#include "kivo/proxy/freedom/freedom.pb.h"
#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "ui/utils/atomic_write.h"
#include "ui/utils/log.h"
#include "ui/utils/paths.h"
#include "ui/utils/system.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <utility>

namespace corvane::quarl_config {

using quarl::Error;
using quarl::Result;
using runtime::Task;

namespace {

Error Fail(std::string text) { return quarl::errors::New(std::move(text)); }

// A decimal node id, as every node tag of the core's configuration is written.
Result<int64_t> ParseNodeId(const std::string& tag) {
  // `from_chars` takes no spaces and no plus sign. The check of `end` refuses trailing text: "12a"
  // stops after "12" and fails. An empty tag and a number beyond 64 bits fail with the same
  // message.
  int64_t id = 0;
  auto [end, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), id);
  if (ec != std::errc() || end != tag.data() + tag.size()) {
    return quarl::Err(Fail(fmt::format("FormatException: Invalid radix-10 number: {}", tag)));
  }
  return id;
}

// "direct" is a handler `OutboundConfig` adds by itself, and "dns" and an empty tag name no node,
// so none of them may reach `ParseNodeId`, which would fail on them.
bool IsNodeTag(const std::string& tag) { return !tag.empty() && tag != "direct" && tag != "dns"; }

}  // namespace

std::string LogFileName(const std::string& version, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  // The part below one second: milliseconds as three digits, then the remaining microseconds if
  // there are any. 234567 gives ".234567", 234000 gives ".234" and 5000 gives ".005".
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count() % 1000000;
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H_%M_%S", &local);
  std::string fraction = fmt::format("{:03}", micros / 1000);
  if (micros % 1000 != 0) fraction += fmt::format("{:03}", micros % 1000);
  return fmt::format("{}-{}.{}.txt", version, when, fraction);
}

// Splits at commas, trims each piece and drops the empty ones: " a, ,b," gives "a" and "b". An
// empty text gives an empty list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` admits the empty piece after a last comma. When no comma is left, `start` becomes size +
  // 1 and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = text.substr(start, comma - start);
    const size_t b = piece.find_first_not_of(" \t\r\n");
    const size_t e = piece.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
    start = comma + 1;
  }
  return out;
}

QuarlConfigHelper::QuarlConfigHelper(ConfigHelperDeps d)
    : prefs_(d.prefs),
      routing_(d.routing),
      blocking_(d.blocking),
      commands_(d.commands),
      support_dir_(std::move(d.support_dir)),
      version_(std::move(d.version)),
      unused_port_(std::move(d.unused_port)),
      now_(std::move(d.now)),
      realm_server_inbound_(std::move(d.realm_server_inbound)) {
  // A missing clock is replaced here; the other two callbacks may stay empty and are tested where
  // they are used.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// Returns the inbounds even when no free port was found. The failure is left in `port_error_`,
// which the caller must read before using the result.
kivo::inbound::InboundManagerConfig QuarlConfigHelper::InboundConfig(bool fresh_ports) const {
  kivo::inbound::InboundManagerConfig inbounds;
  port_error_ = Error();
  if (prefs_.inboundMode() == tm::InboundMode::systemProxy) {
    // `fresh_ports` asks for new ports even if the preferences fix them. Each inbound then gets
    // its own from a separate call.
    const bool dynamic = prefs_.dynamicSystemProxyPorts() || fresh_ports;
    auto port = [&](int64_t fixed) -> uint32_t {
      if (!dynamic) return static_cast<uint32_t>(fixed);
      Result<uint16_t> p = unused_port_ ? unused_port_() : quarl::Err(Fail("no free port"));
      if (!p) {
        // Keeps the first failure, so a second one does not hide it. The zero returned is a filler
        // that `getConfig` does not pass on.
        if (!port_error_) port_error_ = p.error();
        return 0;
      }
      return *p;
    };
    auto* socks = inbounds.add_handlers();
    socks->set_tag("socks");
    socks->set_address("127.0.0.1");
    socks->set_port(port(prefs_.socksPort()));
    kivo::proxy::socks::SocksServerConfig socks_config;
    socks_config.set_udp_enabled(true);
    socks->mutable_protocol()->PackFrom(socks_config);
    auto* http = inbounds.add_handlers();
    http->set_tag("http");
    http->set_address("127.0.0.1");
    http->set_port(port(prefs_.httpPort()));
    http->mutable_protocol()->PackFrom(kivo::proxy::http::HttpServerConfig());
  }
  // Independent of the inbound mode: the shared proxy can stand beside the system proxy inbounds
  // or beside the tun.
  if (prefs_.proxyShare()) {
    auto* share = inbounds.add_handlers();
    share->set_tag("proxyShare");
    share->set_address(prefs_.proxyShareListenAddress());
    share->set_port(static_cast<uint32_t>(prefs_.proxyShareListenPort()));
    kivo::proxy::socks::SocksServerConfig socks_config;
    socks_config.set_address(prefs_.socksUdpAssociateAddress());
    socks_config.set_udp_enabled(true);
    // Two entries in the repeated `protocols` field let one port serve both SOCKS and HTTP, where
    // the inbounds above have one `protocol` each.
    share->add_protocols()->PackFrom(socks_config);
    share->add_protocols()->PackFrom(kivo::proxy::http::HttpServerConfig());
  }
  return inbounds;
}

std::optional<kivo::tun::TunConfig> QuarlConfigHelper::TunConfig() const {
  // None in the other modes; `getConfig` takes the presence of this value as the sign that it runs
  // with a tun.
  if (prefs_.inboundMode() != tm::InboundMode::tun) return std::nullopt;
  kivo::tun::TunConfig tun;
  tun.set_tag("tun");
  tun.set_mode(kivo::tun::MODE_SYSTEM);
  auto* device = tun.mutable_device();
  device->set_cidr4(prefs_.tunCidr4());
  device->set_cidr6(prefs_.tunCidr6());
  device->set_name("KivoTun");
  device->set_mtu(static_cast<uint32_t>(prefs_.tunMtu()));
  device->add_dns4(prefs_.tunDns4());
  device->add_dns6(prefs_.tunDns6());
  for (const auto& r : SplitList(prefs_.tunRoutes4())) device->add_routes4(r);
  for (const auto& r : SplitList(prefs_.tunRoutes6())) device->add_routes6(r);
  tun.set_tun46_setting(prefs_.tun46Setting());
  tun.set_reject_ipv6(prefs_.rejectIpv6());
  return tun;
}

// `router` is taken by value: this is a coroutine that waits for each node, and its own copy stays
// valid across those waits.
Task<Result<kivo::outbound::OutboundConfig>> QuarlConfigHelper::OutboundConfig(
    kivo::router::RouterConfig router) {
  kivo::outbound::OutboundConfig out;
  auto* direct = out.add_handlers()->mutable_outbound();
  direct->set_tag("direct");
  direct->mutable_protocol()->PackFrom(kivo::proxy::freedom::FreedomConfig());
  direct->set_domain_strategy(kivo::outbound::Speed);
  direct->mutable_transport()->mutable_socket()->set_dial_timeout(
      static_cast<uint32_t>(prefs_.directDialingTimeout()));
  out.set_hysteria_reject_quic(prefs_.rejectQuicHysteria());
  out.set_handler_link_stats(true);
  out.set_handler_meter(true);
  out.set_total_counter(true);
  // Gathers the main node of each rule and then its fallbacks. A rule with tag "7" and fallbacks
  // "direct" and "9" adds "7" and "9".
  std::vector<std::string> tags;
  for (const auto& rule : router.rules()) {
    if (IsNodeTag(rule.outbound_tag())) tags.push_back(rule.outbound_tag());
    for (const auto& f : rule.fallbacks()) {
      if (IsNodeTag(f.outbound_tag())) tags.push_back(f.outbound_tag());
    }
  }
  for (const auto& tag : tags) {
    Result<int64_t> id = ParseNodeId(tag);
    if (!id) co_return quarl::Err(id.error());
    Result<std::optional<kivo::outbound::HandlerConfig>> node = co_await routing_.handlerById(*id);
    if (!node) co_return quarl::Err(node.error());
    // A node id that `routing_` finds nothing for is left out without an error; a failed lookup
    // ended the build above.
    if (*node) *out.add_handlers() = **node;
  }
  co_return out;
}

Task<Result<kivo::TmConfig>> QuarlConfigHelper::getConfig() {
  if (!prefs_.routingMode()) {
    co_return quarl::Err(controller::MakeConfigException(routing_.selectRoutingModeText()));
  }
  kivo::inbound::InboundManagerConfig inbounds = InboundConfig(false);
  // Checked before anything is awaited, since the port error belongs to the call just made and the
  // next `InboundConfig` clears it.
  if (port_error_) co_return quarl::Err(port_error_);
  if (prefs_.realmServerEnabled() && realm_server_inbound_) {
    Result<kivo::inbound::ProxyInboundConfig> realm = co_await realm_server_inbound_();
    if (!realm) co_return quarl::Err(realm.error());
    *inbounds.add_handlers() = std::move(*realm);
  }
  Result<kivo::dns::DnsConfig> dns = co_await routing_.getDnsConfig();
  if (!dns) co_return quarl::Err(dns.error());
  // The order follows the data: the router is built from the DNS part, and the outbounds and
  // selectors are built from the router. The router may be moved into the result only after both.
  Result<RouterGeo> router_geo = co_await routing_.getRouterGeoConfig(*dns);
  if (!router_geo) co_return quarl::Err(router_geo.error());
  Result<kivo::outbound::OutboundConfig> outbound = co_await OutboundConfig(router_geo->router);
  if (!outbound) co_return quarl::Err(outbound.error());
  std::optional<kivo::tun::TunConfig> tun = TunConfig();
  Result<kivo::router::SelectorsConfig> selectors =
      co_await routing_.getSelectorsConfig(router_geo->router);
  if (!selectors) co_return quarl::Err(selectors.error());

  // The owner of the control socket: the user the interface runs as.
  if (!owner_) {
    // The lambda holds a pointer to the runner instead of `this`. It goes through `blocking_`
    // because asking for the ids runs commands.
    runtime::CommandRunner* runner = &commands_;
    auto ids = [runner]() -> std::pair<Result<int64_t>, Result<int64_t>> {
      return {utils::userId(*runner), utils::groupId(*runner)};
    };
    auto asked = co_await blocking_.Run(std::move(ids));
    if (!asked.first) co_return quarl::Err(asked.first.error());
    if (!asked.second) co_return quarl::Err(asked.second.error());
    // Kept for later calls, so the commands run once. After a failure it stays empty and the next
    // call asks again.
    owner_.emplace(*asked.first, *asked.second);
  }

  const bool debug = prefs_.enableDebugLog();
  const bool in_tun = tun.has_value();
  kivo::TmConfig c;
  *c.mutable_inbound_manager() = std::move(inbounds);
  *c.mutable_dns() = std::move(*dns);
  auto* policy = c.mutable_policy();
  policy->set_handshake_timeout(static_cast<int32_t>(prefs_.policyHandshakeTimeout()));
  policy->set_connection_idle_timeout(static_cast<int32_t>(prefs_.policyConnectionIdleTimeout()));
  policy->set_udp_idle_timeout(static_cast<int32_t>(prefs_.policyUdpIdleTimeout()));
  policy->set_uplink_only_timeout(static_cast<int32_t>(prefs_.policyUpLinkOnlyTimeout()));
  policy->set_downlink_only_timeout(static_cast<int32_t>(prefs_.policyDownLinkOnlyTimeout()));
  *c.mutable_selectors() = std::move(*selectors);
  *c.mutable_router() = std::move(router_geo->router);
  auto* log = c.mutable_log();
  log->set_log_level(debug ? kivo::log::DEBUG : kivo::log::DISABLED);
  log->set_console_writer(true);
  log->set_show_caller(true);
  log->set_show_color(true);
  auto* dispatcher = c.mutable_dispatcher();
  dispatcher->set_sniff(prefs_.sniff());
  dispatcher->set_ipv6_use_domain(prefs_.changeIpv6ToDomain());
  dispatcher->set_fallback_timeout(static_cast<uint32_t>(prefs_.fallbackTimeout()));
  dispatcher->set_session_stats(true);
  dispatcher->set_change_domain_to_ipv6(prefs_.changeDomainToIpv6());
  dispatcher->set_change_domain_to_ipv4(prefs_.changeDomainToIpv4());
  dispatcher->set_interrupt_sessions_on_handler_change(prefs_.interruptSessionsOnHandlerChange());
  *c.mutable_geo() = std::move(router_geo->geo);
  auto* grpc = c.mutable_grpc();
  grpc->set_address(grpcListenAddrUnix());
  grpc->set_uid(static_cast<int32_t>(owner_->first));
  grpc->set_gid(static_cast<int32_t>(owner_->second));
  // Outside tun mode the field is left unset, which differs from a tun message with empty values.
  if (tun) *c.mutable_tun() = std::move(*tun);
  c.set_db_path(support_dir_ + "/quarl_database.sqlite");
  c.set_default_nic_monitor(true);
  auto* sub = c.mutable_subscription();
  sub->set_interval(static_cast<uint32_t>(prefs_.updateInterval()));
  sub->set_periodic_update(prefs_.autoUpdate());
  *c.mutable_outbound() = std::move(*outbound);
  auto* user_log = c.mutable_user_log();
  user_log->set_enable(prefs_.enableLog());
  user_log->set_log_app_id(prefs_.showApp());
  user_log->set_log_session_end(prefs_.showSessionOngoing());
  user_log->set_log_realtime_usage(prefs_.showRealtimeUsage());
  c.mutable_grpc_service()->set_update_latency(prefs_.pingMode() == pref_helper::PingMode::Real);
  if (prefs_.automaticallyAddFallbackDomain()) {
    c.mutable_fallback_mon()->set_domain_set_name("Fallback");
  }
  auto* dialer = c.mutable_dialer_factory();
  dialer->set_dial_timeout(static_cast<uint32_t>(prefs_.globalDialTimeout()));
  dialer->set_should_bind_device(in_tun);
  dialer->set_resolve_domain(true);
  // Either setting redirects the core's error output, and debug decides the folder when both are
  // on. A new file is named on each build, because the name holds the current time.
  if (prefs_.shareLog() || debug) {
    const std::string dir = support_dir_ + (debug ? "/debug_tunnel_logs" : "/tunnel_logs");
    // The folder has to exist before the path goes into the configuration; if it cannot be made,
    // the whole build fails.
    if (Error err = utils::MakeDirs(dir)) co_return quarl::Err(err);
    c.set_redirect_std_err(dir + "/" + LogFileName(version_, now_()));
  }
  co_return c;
}

Task<Result<kivo::TmConfig>> QuarlConfigHelper::getAndOrStoreConfig() {
  Result<kivo::TmConfig> config = co_await getConfig();
  // A failed build returns before the write, so the file from an earlier run stays as it was.
  if (!config) co_return config;
  std::string bytes = config->SerializeAsString();
  std::string dir = support_dir_;
  // Waited for: the root process reads the file as soon as it starts.
  auto write = [dir, bytes = std::move(bytes)] { return utils::atomicWriteToFile(dir, bytes); };
  Error err = co_await blocking_.Run(std::move(write));
  // A failed write is logged and not returned: the caller still gets the configuration, while the
  // file keeps no promise of matching it.
  if (err) utils::Logger().E("storeConfig", err.Message());
  co_return config;
}

Task<Result<controller::NodeSets>> QuarlConfigHelper::getNodeSet() {
  // The node set is decided by `routing_` alone; preferences held here play no part in it.
  co_return co_await routing_.getNodeSet();
}

Task<Result<std::vector<std::string>>> QuarlConfigHelper::currentModeSelectors() {
  co_return co_await routing_.currentModeSelectors();
}

}  // namespace corvane::quarl_config
