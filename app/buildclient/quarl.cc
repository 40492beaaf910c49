#include "app/buildclient/quarl.h"

#include "app/geo/geo.h"
#include "app/logger/logger.h"
#include "app/memmon/memmon.h"
#include "app/policy/policy.h"
#include "common/log/log.h"
#include "common/task/task.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quarl::buildclient {

const errors::Kind NotSupported("not supported");

namespace {

Error Unsupported(std::string_view what) {
  return NotSupported.Wrap(errors::New(fmt::format("{} is not supported yet", what)));
}

// Per-connection statistics of outbound handlers and the resolver wrappers; nothing is configured
// for them, so a feature not built yet fails nothing here.
Error StatisticsStep(kivo::TmConfig&, Builder&, client::Client&) { return {}; }

Error LogStep(kivo::TmConfig& config, Builder&, client::Client& c) {
  if (!config.has_log()) config.mutable_log()->set_log_level(kivo::log::DISABLED);
  auto l = logger::SetLog(&config.log());
  if (!l) return errors::Wrap("failed to set log: {}", l.error());
  c.logger = std::move(*l);
  return {};
}

Error NetworkMonitorStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.default_nic_monitor()) return Unsupported("network monitor");
  return {};
}

Error MemoryMonitorStep(kivo::TmConfig& config, Builder& b, client::Client&) {
  if (config.log().log_level() != kivo::log::DEBUG) return {};
  auto m = std::make_shared<memmon::Monitor>(memmon::MonitorConfig{}, task::CoreExecutor());
  b.AddComponent(m);
  return b.AddFeature(m);
}

Error UserLogStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_user_log()) return Unsupported("user log");
  return {};
}

Error DialerFactoryStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_dialer_factory()) return Unsupported("dialer factory");
  return {};
}

Error TunStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_tun()) return Unsupported("tun");
  return {};
}

// A filtering-platform capture does not exist on this platform; its presence changes nothing.
Error WfpStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_wfp()) log::Debug("Wfp");
  return {};
}

Error InboundManagerStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.inbound_manager().handlers_size() > 0) return Unsupported("proxy inbound");
  return {};
}

Error OutboundStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_outbound() || config.outbound_handlers_size() > 0) return Unsupported("outbound");
  return {};
}

Error MemoryStatsStep(kivo::TmConfig&, Builder&, client::Client&) {
  memmon::Log();
  return {};
}

Error DnsStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_dns()) return Unsupported("dns");
  return {};
}

// Adjusts the process-wide policy in place: a time-out of 0 keeps the current value, a positive
// one sets that many seconds, a negative one puts the core's default back; buffer sizes are set
// for the levels the map names. Nothing is changed without a configuration.
policy::Policy& NewPolicy(const kivo::policy::PolicyConfig* config) {
  policy::Policy& p = policy::Default();
  if (!config) return p;
  auto apply = [](int32_t secs, auto set) {
    if (secs != 0) set(std::chrono::seconds(secs));
  };
  apply(config->connection_idle_timeout(), [&](auto d) { p.SetTcpIdleTimeout(d); });
  apply(config->udp_idle_timeout(), [&](auto d) { p.SetUdpIdleTimeout(d); });
  apply(config->handshake_timeout(), [&](auto d) { p.SetHandshakeTimeout(d); });
  apply(config->uplink_only_timeout(), [&](auto d) { p.SetUpLinkOnlyTimeout(d); });
  apply(config->downlink_only_timeout(), [&](auto d) { p.SetDownLinkOnlyTimeout(d); });
  for (const auto& [level, user] : config->user_policy_map()) {
    p.SetUserBufferSize(level, user.buffer_size());
  }
  return p;
}

Error PolicyStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  policy::Policy& p = NewPolicy(config.has_policy() ? &config.policy() : nullptr);
  // The policy lives as long as the process; the instance only refers to it.
  c.policy = std::shared_ptr<policy::Policy>(std::shared_ptr<policy::Policy>(), &p);
  b.AddComponent(&p);
  if (Error err = b.AddFeature<policy::Policy, i::TimeoutSetting>(c.policy)) {
    return errors::Wrap("failed to add policy: {}", err);
  }
  return {};
}

Error DispatchAndRoutingStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_dispatcher()) return Unsupported("dispatcher");
  if (config.has_selectors()) return Unsupported("selector");
  if (config.has_router()) return Unsupported("router");
  return {};
}

Error GeoStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  log::Debug("NewGeo");
  auto g = std::make_shared<geo::Geo>();
  if (Error err = g->UpdateGeo(config.has_geo() ? &config.geo() : nullptr)) {
    return errors::Wrap("failed to UpdateGeo: {}", err);
  }
  c.geo = g;
  b.AddComponent(g);
  if (Error err = b.AddFeature<geo::Geo, i::GeoHelper>(g)) {
    return errors::Wrap("failed to add geo: {}", err);
  }
  memmon::Log();
  return {};
}

Error DatabaseStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (!config.db_path().empty() || config.service_port() != 0) return Unsupported("database");
  return {};
}

Error TesterStep(kivo::TmConfig&, Builder&, client::Client&) { return {}; }

Error FallbackMonitorStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_fallback_mon()) return Unsupported("fallback monitor");
  return {};
}

Error ControlServerStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_grpc()) return Unsupported("control server");
  return {};
}

Error ControlServiceStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_grpc_service()) return Unsupported("control service");
  return {};
}

constexpr Step kSteps[] = {
    {"statistics", StatisticsStep},
    {"log", LogStep},
    {"network monitor", NetworkMonitorStep},
    {"memory monitor", MemoryMonitorStep},
    {"user log", UserLogStep},
    {"dialer factory", DialerFactoryStep},
    {"tun", TunStep},
    {"wfp", WfpStep},
    {"inbound manager", InboundManagerStep},
    {"outbounds", OutboundStep},
    {"memory stats", MemoryStatsStep},
    {"dns", DnsStep},
    {"policy", PolicyStep},
    {"dispatch and routing", DispatchAndRoutingStep},
    {"geo", GeoStep},
    {"database", DatabaseStep},
    {"tester", TesterStep},
    {"fallback monitor", FallbackMonitorStep},
    {"control server", ControlServerStep},
    {"control service", ControlServiceStep},
};

std::string JoinNames(const std::vector<std::string>& names) {
  return fmt::format("[{}]", fmt::join(names, " "));
}

// Runs one option or step; what it throws fails the build like an error it returns, so that what
// was made is closed all the same and the caller gets a value, not an exception.
template <class F>
Error Guarded(std::string_view what, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return errors::New(fmt::format("internal error in {}: {}", what, e.what()));
  } catch (...) {
    return errors::New(fmt::format("internal error in {}", what));
  }
}

// Closes what a failed build had made, as a started instance would be closed.
Error Discard(Builder& b, client::Client& c, Error err) {
  for (auto& m : b.TakeComponents()) c.components->AddComponent(std::move(m));
  Error close_err = c.Close();
  return close_err ? errors::Join(err, close_err) : err;
}

}  // namespace

std::span<const Step> Steps() { return kSteps; }

Result<std::unique_ptr<client::Client>> NewQuarl(kivo::TmConfig& config,
                                                 const std::vector<Option>& options) {
  // The assembly layer owns the core's threads; the components built here run on them.
  task::StartCore();
  Builder b;
  auto c = std::make_unique<client::Client>();
  for (const auto& opt : options) {
    if (Error err = Guarded("option", [&] { return opt(b); })) {
      return Err(Discard(b, *c, errors::Wrap("failed to apply option: {}", err)));
    }
  }
  for (const auto& step : Steps()) {
    std::string what = fmt::format("step {}", step.name);
    if (Error err = Guarded(what, [&] { return step.run(config, b, *c); })) {
      return Err(Discard(b, *c, err));
    }
  }
  if (!b.Resolved()) {
    std::vector<std::string> names;
    for (const auto& m : b.MissingFeatures()) {
      for (const auto& t : m.types) {
        log::Error(fmt::format("missing {}", t), log::F("cb", m.callback));
        names.push_back(t);
      }
    }
    return Err(Discard(b, *c, errors::Wrap("not all features resolved: {}", JoinNames(names))));
  }
  for (auto& m : b.TakeComponents()) c->components->AddComponent(std::move(m));
  log::Info("NewQuarl done");
  return c;
}

}  // namespace quarl::buildclient
