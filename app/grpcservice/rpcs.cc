// What the unary calls do to the running core.

#include "app/client/client.h"
#include "app/client/db.h"
#include "app/create/dns/dns.h"
#include "app/create/inbound/inbound.h"
#include "app/dispatcher/dispatcher.h"
#include "app/dns/hijack.h"
#include "app/dns/internal_resolver.h"
#include "app/dns/server.h"
#include "app/dns/system_resolver.h"
#include "app/geo/atomic.h"
#include "app/geo/geo.h"
#include "app/grpcservice/selector_sources.h"
#include "app/grpcservice/service.h"
#include "app/handlerfactory/handler_factory.h"
#include "app/inbound/manager.h"
#include "app/inbound/system/system.h"
#include "app/outbound/manager.h"
#include "app/outbound/stats/stats.h"
#include "app/policy/policy.h"
#include "app/router/router.h"
#include "app/router/selector/balancer.h"
#include "app/router/selector/dbfilter/dbfilter.h"
#include "app/router/selector/om_filter.h"
#include "app/router/selector/selector.h"
#include "app/router/selector/selectors.h"
#include "app/subscription/subscription.h"
#include "app/userlogger/userlogger.h"
#include "common/conntrack/conntrack.h"
#include "common/geo/memloader/memloader.h"
#include "common/log/log.h"
#include "transport/dialer_factory.h"

#include <fmt/format.h>

namespace quarl::grpcservice {

namespace {

Error Unavailable(std::string_view what) {
  return errors::New(fmt::format("{} is not available", what));
}

}  // namespace

// ---- routing ----

Error GrpcService::UpdateRouterImpl(const kivo::router::RouterConfig& config) {
  if (!c_.router) return Unavailable("router");
  auto r = router::NewRouter(
      {&config, c_.geo, c_.selectors, c_.outbound_manager, c_.ip_resolver_for_request_address});
  if (!r) return errors::Wrap("failed to create router: {}", r.error());
  c_.router->UpdateRouter(std::move(*r));
  return {};
}

Error GrpcService::UpdateDnsImpl(const kivo::dns::DnsConfig& config) {
  if (!c_.ip_resolver_holder || !c_.request_address_resolver_holder || !c_.ech_resolver_holder ||
      !c_.hijack_dns || !c_.all_dns_servers) {
    return Unavailable("dns");
  }
  std::optional<task::Executor> ex;
  if (ex_) ex = ex_;
  if (config.dns_servers().empty()) {
    c_.request_address_resolver_holder->UpdateIPResolver(std::make_shared<dns::GoDnsResolver>());
    c_.ip_resolver_holder->UpdateIPResolver(std::make_shared<dns::GoDnsResolver>());
    c_.ech_resolver_holder->UpdateECHResolver(create::dns::DefaultResolver(ex));
    c_.hijack_dns->UpdateDnsRules({});
    c_.all_dns_servers->UpdateDnsServers({});
    return {};
  }
  auto internal = std::make_shared<dns::InternalDns>(c_.static_dns_server);
  if (!c_.dialer_factory) return Unavailable("dialer factory");
  auto dialer = c_.dialer_factory->GetDialer(std::make_shared<transport::Config>());
  if (!dialer) return dialer.error();
  create::dns::ServerDeps deps{internal,        c_.geo,        c_.net_mon, std::move(*dialer),
                               c_.ip_to_domain, c_.dispatcher, ex};
  auto servers = create::dns::GetDnsServers(config, deps);
  if (!servers) return servers.error();
  c_.all_dns_servers->UpdateDnsServers(servers->list);

  std::vector<dns::DnsRule> rules;
  for (const auto& rc : config.dns_hijack().dns_rules()) {
    auto it = servers->by_name.find(rc.dns_server_name());
    if (it == servers->by_name.end()) {
      return errors::New(fmt::format("dns server {} not found", rc.dns_server_name()));
    }
    auto rule = create::dns::NewDnsRule(rc, it->second, c_.geo);
    if (!rule) return rule.error();
    rules.push_back(std::move(*rule));
  }
  c_.hijack_dns->UpdateDnsRules(std::move(rules));
  servers->by_name["Hijack"] = std::make_shared<dns::HijackDnsToDnsServer>(c_.hijack_dns);

  const kivo::dns::Resolver* ir =
      config.has_internal_resolver() ? &config.internal_resolver() : nullptr;
  if (Error err = create::dns::InternalDns(*internal, ir, servers->by_name, ex)) return err;
  c_.ip_resolver_holder->UpdateIPResolver(internal);
  c_.ech_resolver_holder->UpdateECHResolver(internal);
  const kivo::dns::Resolver* rr =
      config.has_request_domain_resolver() ? &config.request_domain_resolver() : nullptr;
  return create::dns::PopulateResolverForRequestAddress(*c_.request_address_resolver_holder, rr,
                                                        servers->by_name, ex);
}

Error GrpcService::DoUpdateRouter(const pb::UpdateRouterRequest& req) {
  log::Info("update router");
  if (Error err = UpdateRouterImpl(req.router_config())) {
    return errors::Wrap("failed to update router: {}", err);
  }
  return {};
}

Error GrpcService::DoChangeRoutingMode(const pb::ChangeRoutingModeRequest& req) {
  log::Debug("ChangeRoutingMode");
  if (!c_.geo) return Unavailable("geo");
  if (Error err = c_.geo->UpdateGeo(&req.geo_config())) {
    return errors::Wrap("failed to create geo: {}", err);
  }
  log::Debug("geo updated");
  if (Error err = UpdateDnsImpl(req.dns_config())) {
    return errors::Wrap("failed to update dns: {}", err);
  }
  log::Debug("dns updated");
  if (Error err = UpdateRouterImpl(req.router_config())) {
    return errors::Wrap("failed to updateRouter: {}", err);
  }
  for (const auto& tun : c_.tun_system_inbounds) tun->ClearICMPRoutes();
  log::Debug("routing mode changed");
  return {};
}

// ---- outbounds ----

Error GrpcService::DoChangeOutbound(const pb::ChangeOutboundRequest& req) {
  log::Debug("ChangeOutbound");
  if (!c_.handler_factory || !c_.outbound_manager) return Unavailable("outbound manager");
  std::vector<i::OutboundPtr> built;
  for (const auto& hc : req.handlers()) {
    const kivo::outbound::HandlerConfig* one[] = {&hc};
    auto h = c_.handler_factory->CreateHandler(one);
    if (!h) return errors::Wrap("failed to create outbound handler: {}", h.error());
    if (*h) built.push_back(std::move(*h));
  }
  if (req.delete_all()) {
    c_.outbound_manager->ReplaceHandlers(std::move(built));
    return {};
  }
  std::vector<std::string> tags(req.tags().begin(), req.tags().end());
  if (!tags.empty()) c_.outbound_manager->RemoveHandlers(tags);
  if (!built.empty()) c_.outbound_manager->AddHandlers(std::move(built));
  return {};
}

Error GrpcService::DoChangeHandlerStore(const pb::ChangeHandlerStoreRequest& req) {
  log::Debug("ChangeHandlerStore");
  std::lock_guard lock(store_mu_);
  if (!c_.handler_store) c_.handler_store = std::make_shared<dbfilter::HandlerStore>();
  if (req.delete_all()) {
    c_.handler_store->ReplaceFromProtos(req.outbound_handlers());
    return {};
  }
  std::vector<std::string> tags(req.tags().begin(), req.tags().end());
  c_.handler_store->RemoveTags(tags);
  c_.handler_store->SetFromProtos(req.outbound_handlers());
  return {};
}

void GrpcService::DoCurrentOutbound(pb::CurrentOutboundResponse& resp) {
  for (const auto& h : GetAllProxyHandlers()) resp.add_outbound_tags(h->Tag());
}

void GrpcService::DoSelectedHandlers(pb::SelectedHandlersResponse& resp) {
  if (!c_.selectors) return;
  auto& map = *resp.mutable_selected_handlers();
  for (const auto& s : c_.selectors->GetAllSelectors()) {
    auto& strings = map[s->Tag()];
    for (const auto& t : s->GetHandlersBeingUsed()) strings.add_strings(t);
  }
}

Error GrpcService::DoNotifyHandlerChange() {
  log::Info("NotifyHandlerChange");
  if (c_.selectors) c_.selectors->OnHandlerChanged();
  return {};
}

// ---- selectors ----

Error GrpcService::DoChangeSelector(const pb::ChangeSelectorRequest& req) {
  log::Info("ChangeSelector");
  if (!c_.selectors) return Unavailable("selectors");
  if (!req.selector_to_remove().empty()) c_.selectors->RemoveSelector(req.selector_to_remove());
  if (req.delete_all()) c_.selectors->RemoveAllSelectors();
  for (const auto& sc : req.selectors_to_add()) {
    selector::FilterPtr filter;
    if (sc.select_from_om()) {
      filter = std::make_shared<selector::OmFilter>(c_.outbound_manager, sc.filter());
    } else {
      if (!c_.db) return Unavailable("handler database");
      std::vector<int64_t> ids(sc.land_handlers().begin(), sc.land_handlers().end());
      std::shared_ptr<dbfilter::HandlerStore> store;
      {
        std::lock_guard lock(store_mu_);
        store = c_.handler_store;
      }
      auto land = dbfilter::ResolveLandHandlers(c_.db, ids, store.get());
      if (!land) return land.error();
      filter = std::make_shared<dbfilter::dbFilter>(c_.db, sc.filter(), std::move(*land),
                                                    c_.handler_factory);
    }
    std::shared_ptr<selector::HandlerInfo> activity = grpcservice::ActivityOf(c_.out_stats);
    auto errors_of = grpcservice::ErrorsOf(c_.dispatcher);
    c_.selectors->AddSelector(selector::NewSelector(
        sc, ex_, std::move(errors_of), c_.tester, std::move(filter), nullptr, std::move(activity)));
  }
  return {};
}

Error GrpcService::DoUpdateSelectorBalancer(const pb::UpdateSelectorBalancerRequest& req) {
  log::Info("UpdateSelectorBalancer");
  // A value outside the enumeration has no balancer: the selector keeps the one it has.
  if (!kivo::router::SelectorConfig::BalanceStrategy_IsValid(req.balance_strategy())) {
    return InvalidArgument.Wrap(errors::New(
        fmt::format("unknown balance strategy: {}", static_cast<int>(req.balance_strategy()))));
  }
  auto balancer = selector::NewBalancer(req.balance_strategy());
  auto s = c_.selectors ? c_.selectors->GetSelectorImpl(req.tag()) : nullptr;
  if (!s) return errors::New(fmt::format("selector not found: {}", req.tag()));
  s->UpdateBalancer(std::move(balancer));
  return {};
}

Error GrpcService::DoUpdateSelectorFilter(const pb::UpdateSelectorFilterRequest& req) {
  log::Info("UpdateSelectorFilter");
  auto s = c_.selectors ? c_.selectors->GetSelectorImpl(req.tag()) : nullptr;
  if (!s) return errors::New(fmt::format("selector not found: {}", req.tag()));
  auto filter = s->GetFilter();
  if (auto* update = dynamic_cast<selector::FilterUpdate*>(filter.get())) {
    update->UpdateFilterConfig(req.filter());
  }
  s->UpdateFilter(std::move(filter));
  return {};
}

Error GrpcService::DoSetOutboundHandlerSpeed(const pb::SetOutboundHandlerSpeedRequest& req) {
  log::Debug("SetOutboundHandlerSpeed", log::F("tag", req.tag()), log::F("speed", req.speed()));
  if (c_.selectors) c_.selectors->OnHandlerSpeedChanged(req.tag(), req.speed());
  return {};
}

// ---- geo and fake DNS ----

Error GrpcService::DoUpdateGeo(const pb::UpdateGeoRequest& req) {
  log::Info("update geo");
  if (!c_.geo) return Unavailable("geo");
  if (Error err = c_.geo->UpdateGeo(&req.geo())) {
    return errors::Wrap("failed to create geo: {}", err);
  }
  return {};
}

Error GrpcService::DoAddGeoDomain(const pb::AddGeoDomainRequest& req) {
  log::Info("add geo domain");
  if (!c_.geo) return Unavailable("geo");
  if (Error err = c_.geo->AddDomain(req.domain_set_name(), req.domain())) {
    return errors::Wrap("failed to add geo domain: {}", err);
  }
  return {};
}

Error GrpcService::DoRemoveGeoDomain(const pb::RemoveGeoDomainRequest& req) {
  log::Info("remove geo domain");
  if (!c_.geo) return Unavailable("geo");
  if (Error err = c_.geo->RemoveDomain(req.domain_set_name(), req.domain())) {
    return errors::Wrap("failed to remove geo domain: {}", err);
  }
  return {};
}

Error GrpcService::DoReplaceGeoDomains(const pb::ReplaceDomainSetRequest& req) {
  log::Info("replace geo domains");
  if (!c_.geo) return Unavailable("geo");
  memloader::MemLoader mem;
  geo::LoaderOf<memloader::MemLoader> loader(mem);
  auto m = geo::AtomicDomainSetToIndexMatcher(req.set(), loader);
  if (!m) return errors::Wrap("failed to replace geo domains: {}", m.error());
  c_.geo->AddDomainSet(req.set().name(), std::make_shared<geo::IndexMatcherToDomainSet>(
                                             std::move(*m), req.set().inverse()));
  return {};
}

Error GrpcService::DoReplaceGeoIPs(const pb::ReplaceIPSetRequest& req) {
  log::Info("replace geo ips");
  if (!c_.geo) return Unavailable("geo");
  memloader::MemLoader mem;
  geo::LoaderOf<memloader::MemLoader> loader(mem);
  auto m = geo::AtomicIpSetToIPMatcher(req.set(), loader);
  if (!m) return errors::Wrap("failed to replace geo ips: {}", m.error());
  c_.geo->AddIPSet(req.set().name(), std::make_shared<geo::IPMatcherSet>(std::move(*m)));
  return {};
}

Error GrpcService::DoSwitchFakeDns(const pb::SwitchFakeDnsRequest& req) {
  log::Info(req.enable() ? "fake dns enabled" : "fake dns disabled");
  if (c_.hijack_dns) c_.hijack_dns->SetFakeDnsEnabled(req.enable());
  return {};
}

// ---- inbounds ----

Error GrpcService::DoAddInbound(const pb::AddInboundRequest& req) {
  log::Info("AddInbound", log::F("tag", req.handler_config().tag()));
  if (!c_.inbound_manager || !c_.dispatcher) return Unavailable("inbound manager");
  kivo::inbound::ProxyInboundConfig own = req.handler_config();
  auto in = create::inbound::NewInbound(own, c_.dispatcher, c_.policy, c_.ip_resolver,
                                        c_.dialer_factory, ex_, c_.sessions->Base());
  if (!in) return in.error();
  return c_.inbound_manager->AddInbound(std::move(*in));
}

Error GrpcService::DoRemoveInbound(const pb::RemoveInboundRequest& req) {
  log::Info("RemoveInbound", log::F("tag", req.tag()));
  if (!c_.inbound_manager) return Unavailable("inbound manager");
  if (Error err = c_.inbound_manager->RemoveInbound(req.tag())) {
    return errors::Wrap("failed to remove inbound handler: {}", err);
  }
  return {};
}

// ---- subscriptions ----

Error GrpcService::DoSetSubscriptionInterval(const pb::SetSubscriptionIntervalRequest& req) {
  log::Debug(fmt::format("set subscription interval: {}", req.interval()));
  if (!c_.subscription) return errors::New("subscription manager is not available");
  // The manager refuses a period that is not positive with its own text and keeps the old one.
  return c_.subscription->SetInterval(std::chrono::minutes(req.interval()));
}

Error GrpcService::DoSetAutoSubscriptionUpdate(const pb::SetAutoSubscriptionUpdateRequest& req) {
  log::Debug(fmt::format("set auto subscription update: {}", req.enable() ? "true" : "false"));
  if (!c_.subscription) return errors::New("subscription manager is not available");
  c_.subscription->SetAutoUpdate(req.enable());
  return {};
}

// ---- user log switches ----

void GrpcService::DoResetUserLogging(const pb::ResetUserLoggingRequest& req) {
  if (!c_.user_logger) return;
  if (!req.enable()) {
    c_.user_logger->SetEnabled(false);
    return;
  }
  c_.user_logger->SetEnabled(true);
  if (req.app_id()) c_.user_logger->SetLogAppId(true);
  if (req.session_end()) c_.user_logger->SetLogSessionEnd(true);
  if (req.realtime_usage()) c_.user_logger->SetLogRealtimeUsage(true);
}

}  // namespace quarl::grpcservice
