#include "app/buildclient/quarl.h"

#include "app/buildclient/dns.h"
#include "app/buildclient/tun.h"
#include "app/client/db.h"
#include "app/create/inbound/inbound.h"
#include "app/create/policy.h"
#include "app/dispatcher/dispatcher.h"
#include "app/dispatcher/hooks/debug_hook.h"
#include "app/dispatcher/hooks/idle_hook.h"
#include "app/dispatcher/hooks/rewrite_destination_hook.h"
#include "app/dns/server.h"
#include "app/fallbackmon/fallbackmon.h"
#include "app/geo/geo.h"
#include "app/grpcserver/grpc_server.h"
#include "app/grpcservice/selector_sources.h"
#include "app/grpcservice/service.h"
#include "app/handlerfactory/handler_factory.h"
#include "app/inbound/manager.h"
#include "app/logger/logger.h"
#include "app/memmon/memmon.h"
#include "app/outbound/manager.h"
#include "app/outbound/stats/stats.h"
#include "app/outbound/support6.h"
#include "app/policy/policy.h"
#include "app/quarlsqlite/database.h"
#include "app/quarlsqlite/remote/remote_db.h"
#include "app/router/router.h"
#include "app/router/selector/dbfilter/dbfilter.h"
#include "app/router/selector/om_filter.h"
#include "app/router/selector/selector.h"
#include "app/router/selector/selectors.h"
#include "app/sniff/sniff.h"
#include "app/subscription/subscription.h"
#include "app/tester/tester.h"
#include "app/tunmanage/dns.h"
#include "app/userlogger/userlogger.h"
#include "common/conntrack/conntrack.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "i/session_tracker.h"
#include "nic/default_interface_info.h"
#include "proxy/freedom/outbound_config.h"
#include "proxy/hysteria/errors.h"
#include "proxy/mux/server.h"
#include "proxy/uot/uot.h"
#include "proxy/vless/errors.h"
#include "transport/dialer_factory.h"
#include "transport/host_resolver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

namespace quarl::buildclient {

const errors::Kind NotSupported("not supported");

namespace {

// The per-handler statistics, and the resolvers that the rest of the build hands out. Until the
// client has DNS servers of its own, every name is resolved by the host, and no resolver answers
// ECH look-ups.
Error StatisticsStep(kivo::TmConfig&, Builder& b, client::Client& c) {
  c.out_stats = std::make_shared<stats::OutStats>(b.Core().Control());
  c.ip_resolver = transport::DefaultHostResolver();
  c.ip_resolver_for_request_address = transport::DefaultHostResolver();
  b.AddComponent(c.out_stats);
  return b.AddFeature(c.out_stats);
}

Error LogStep(kivo::TmConfig& config, Builder&, client::Client& c) {
  if (!config.has_log()) config.mutable_log()->set_log_level(kivo::log::DISABLED);
  auto l = logger::SetLog(&config.log());
  if (!l) return errors::Wrap("failed to set log: {}", l.error());
  c.logger = std::move(*l);
  return {};
}

Error Netmon(kivo::TmConfig& config, Builder& b, client::Client& c) {
  if (auto offered = b.GetFeature<i::DefaultInterfaceInfo>()) {
    c.net_mon = std::move(offered);
    return {};
  }
  // The TUN device is left out of the choice of the default interface.
  auto mon =
      nic::DefaultInterfaceInfo::CreateFromHost(config.tun().device().name(), b.Core().Control());
  c.net_mon = mon;
  b.AddComponent(mon);
  return b.AddFeature<nic::DefaultInterfaceInfo, i::DefaultInterfaceInfo>(mon);
}

Error NetworkMonitorStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  if (!config.default_nic_monitor()) return {};
  if (Error err = Netmon(config, b, c)) {
    // The step's error names no cause; the log keeps it.
    log::Error("Netmon failed", log::Err(err));
    return errors::New("Netmon failed");
  }
  log::Debug("Netmon created");
  return {};
}

Error MemoryMonitorStep(kivo::TmConfig& config, Builder& b, client::Client&) {
  if (config.log().log_level() != kivo::log::DEBUG) return {};
  memmon::MonitorConfig mc;
  mc.path = std::filesystem::path(config.redirect_std_err()).parent_path().string();
  if (mc.path.empty()) mc.path = ".";
  auto m = std::make_shared<memmon::Monitor>(mc, b.Core().Control());
  b.AddComponent(m);
  return b.AddFeature(m);
}

Error UserLogStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  const auto& ul = config.user_log();
  auto u = userlogger::NewUserLogger(ul.enable(), ul.log_app_id(), 1000);
  u->SetBlocking(b.Core().Blocking());
  u->SetLogSessionEnd(ul.log_session_end());
  u->SetLogRealtimeUsage(ul.log_realtime_usage());
  // How the other packages end sessions decides how the log reports those ends.
  u->SetSessionErrors({router::ErrBlock(),
                       router::ErrNoHandler(),
                       hooks::ErrIdle(),
                       {hysteria::ErrRejectQuic(), vless::ErrXtlsRejectedQuic()}});
  c.user_logger = u;
  b.AddComponent(u);
  if (Error err = b.AddFeature(u)) return err;
  return b.RequireOptionalFeatures(
      [u](std::shared_ptr<userlogger::IpToDomain> dns) { u->SetDns(std::move(dns)); });
}

// The factory of sockets for outbounds without a configuration of their own: every option off.
const std::shared_ptr<transport::DialerFactoryImp>& DefaultDialerFactory() {
  static const auto f =
      std::make_shared<transport::DialerFactoryImp>(transport::DialerFactoryImp::Options{});
  return f;
}

Error DialerFactory(kivo::TmConfig& config, Builder& b, client::Client& c) {
  if (!config.has_dialer_factory()) {
    c.dialer_factory = DefaultDialerFactory();
    b.AddComponent(DefaultDialerFactory());
    return b.AddFeature<transport::DialerFactoryImp, transport::DialerFactory>(
        DefaultDialerFactory());
  }
  const kivo::dialerfactory::DialerFactoryConfig dc = config.dialer_factory();
  Error err = b.RequireFeature([&b, &c, dc](std::shared_ptr<i::DefaultInterfaceInfo> mon) -> Error {
    transport::DialerFactoryImp::Options o;
    o.bind_to_default_nic = dc.should_bind_device();
    o.default_interface_monitor = std::move(mon);
    if (dc.resolve_domain()) o.ip_resolver = c.ip_resolver;
    o.dial_timeout = std::chrono::seconds(dc.dial_timeout());
    auto f = std::make_shared<transport::DialerFactoryImp>(std::move(o));
    c.dialer_factory = f;
    b.AddComponent(f);
    return b.AddFeature<transport::DialerFactoryImp, transport::DialerFactory>(f);
  });
  if (err) return errors::Wrap("failed to require features: {}", err);
  return {};
}

Error DialerFactoryStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  log::Debug("NewDialerFactory");
  if (Error err = DialerFactory(config, b, c)) {
    return errors::Wrap("failed to create dialer factory: {}", err);
  }
  return {};
}

// A run that ended without its close (a crash, a kill) may have left the host's DNS pointing at a
// TUN that is gone; every start puts it back, whether or not it starts a TUN.
void RestoreDnsLeftBehind(Builder& b) {
  tunmanage::DnsSettings settings;
  if (auto given = b.GetFeature<tunmanage::DnsSettings>()) settings = *given;
  tunmanage::DnsSetter dns(settings);
  if (!dns.HasRecord()) return;
  log::Warn("a DNS change of an earlier run was not undone; restoring it first");
  if (Error err = dns.Restore()) log::Error("failed to restore DNS settings", log::Err(err));
}

Error TunStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  RestoreDnsLeftBehind(b);
  if (Error err = Tun(config, b, c)) return errors::Wrap("failed to create tun : {}", err);
  return {};
}

// A filtering-platform capture does not exist on this platform; its presence changes nothing.
Error WfpStep(kivo::TmConfig& config, Builder&, client::Client&) {
  if (config.has_wfp()) log::Debug("Wfp");
  return {};
}

Error InboundManagerStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  log::Debug("NewInboundManager");
  auto im = std::make_shared<inbound::InboundManager>();
  c.inbound_manager = im;
  for (const auto& handler : config.inbound_manager().handlers()) {
    Error err = b.RequireFeature([&b, &c, im, handler](std::shared_ptr<dispatcher::Dispatcher> d,
                                                       std::shared_ptr<transport::DialerFactory> df,
                                                       std::shared_ptr<policy::Policy> p) -> Error {
      // The inbound writes its defaults into the configuration it is given; the caller's stays
      // as it was.
      kivo::inbound::ProxyInboundConfig own = handler;
      auto in = create::inbound::NewInbound(own, std::move(d), std::move(p), c.ip_resolver,
                                            std::move(df), b.Core().Control(), c.sessions->Base());
      if (!in) return errors::Wrap("failed to create inbound proxy handler: {}", in.error());
      if (Error e = im->AddInbound(std::move(*in))) {
        return errors::Wrap("failed to create inbound proxy handler: {}", e);
      }
      return {};
    });
    if (err) return err;
  }
  c.inbounds.emplace_back(im);
  return {};
}

// The freedom handler's IPv6 support follows the default interface's.
i::OutboundPtr FollowDefaultInterface(i::OutboundPtr h,
                                      const std::shared_ptr<i::DefaultInterfaceInfo>& mon,
                                      task::Executor ex) {
  auto w = std::make_shared<outbound::HandlerWithSupport6Info>(std::move(h), mon->SupportIPv6() > 0,
                                                               std::move(ex));
  // The monitor keeps the observer; the observer keeps neither the monitor nor the handler.
  std::weak_ptr<outbound::HandlerWithSupport6Info> weak_w = w;
  std::weak_ptr<i::DefaultInterfaceInfo> weak_mon = mon;
  mon->Register(std::make_shared<i::OnDefaultInterfaceChangedFunc>([weak_w, weak_mon] {
    auto w = weak_w.lock();
    auto mon = weak_mon.lock();
    if (!w || !mon) return;
    bool support6 = mon->SupportIPv6() > 0;
    w->SetSupport6(support6);
    log::Info("freedom handler support6 changed", log::F("support6", support6));
  }));
  return w;
}

bool IsFreedom(const i::OutboundPtr& h) {
  i::OutboundPtr inner = h;
  if (auto s = std::dynamic_pointer_cast<handlerfactory::StatsOutbound>(h)) inner = s->Inner();
  return std::dynamic_pointer_cast<i::ICMPOutbound>(inner) != nullptr;
}

Error BuildOutboundHandlers(const kivo::TmConfig& config, const kivo::outbound::OutboundConfig& oc,
                            Builder& b, client::Client& c,
                            const std::shared_ptr<outbound::Manager>& om,
                            std::shared_ptr<transport::DialerFactory> df,
                            std::shared_ptr<policy::Policy> p,
                            std::shared_ptr<stats::OutStats> out_stats) {
  auto hf = std::make_shared<handlerfactory::HandlerFactory>();
  hf->DialerFactory = std::move(df);
  hf->Policy = p.get();
  hf->IPResolver = c.ip_resolver;
  hf->IPResolverForRequestAddress = c.ip_resolver_for_request_address;
  hf->EchResolver = c.ech_resolver;
  hf->Hysteria2RejectQuic = oc.hysteria_reject_quic();
  hf->HandlerLinkStats = oc.handler_link_stats();
  hf->HandlerMeter = oc.handler_meter();
  hf->OutStats = std::move(out_stats);
  if (oc.total_counter()) {
    hf->TotalUpCounter = std::make_shared<std::atomic<uint64_t>>(0);
    hf->TotalDownCounter = std::make_shared<std::atomic<uint64_t>>(0);
  }
  hf->Executor = b.Core().Control();
  c.handler_factory = hf;
  b.AddComponent(hf);
  if (Error err = b.AddFeature<handlerfactory::HandlerFactory, i::HandlerFactory>(hf)) return err;

  std::vector<kivo::outbound::HandlerConfig> configs;
  for (const auto& o : oc.outbound_handlers()) *configs.emplace_back().mutable_outbound() = o;
  for (const auto& ch : oc.chain_handlers()) *configs.emplace_back().mutable_chain() = ch;
  for (const auto& h : oc.handlers()) configs.push_back(h);
  if (configs.empty()) {
    auto* direct = configs.emplace_back().mutable_outbound();
    direct->set_tag("direct");
    *direct->mutable_protocol() = freedom::DefaultProtocol();
  }

  auto mon = b.GetFeature<i::DefaultInterfaceInfo>();
  std::vector<i::OutboundPtr> handlers;
  for (const auto& hc : configs) {
    const kivo::outbound::HandlerConfig* one[] = {&hc};
    auto h = hf->CreateUserWrittenHandler(one);
    if (!h) return h.error();
    i::OutboundPtr handler = std::move(*h);
    if (mon && IsFreedom(handler))
      handler = FollowDefaultInterface(std::move(handler), mon, b.Core().Control());
    if (hc.has_support_ipv6()) {
      handler = std::make_shared<outbound::HandlerWithSupport6Info>(
          std::move(handler), hc.support_ipv6(), b.Core().Control());
    }
    handlers.push_back(std::move(handler));
  }
  if (Error err = om->AddHandlers(std::move(handlers))) return err;

  if (config.outbound_handlers_size() > 0) {
    auto store = std::make_shared<dbfilter::HandlerStore>();
    store->ReplaceFromProtos(config.outbound_handlers());
    c.handler_store = std::move(store);
  }
  return {};
}

Result<std::shared_ptr<outbound::Manager>> buildOutbound(  // NOLINT(readability-identifier-naming)
    kivo::TmConfig& config, Builder& b, client::Client& c) {
  auto om = std::make_shared<outbound::Manager>(b.Core().Control());
  c.outbound_manager = om;
  b.AddComponent(om);
  if (Error err = b.AddFeature<outbound::Manager, i::OutboundManager>(om)) return Err(err);
  const kivo::outbound::OutboundConfig oc =
      config.has_outbound() ? config.outbound() : kivo::outbound::OutboundConfig();
  Error err = b.RequireFeature(
      [&config, &b, &c, om, oc](std::shared_ptr<transport::DialerFactory> df,
                                std::shared_ptr<policy::Policy> p,
                                std::shared_ptr<stats::OutStats> out_stats) -> Error {
        return BuildOutboundHandlers(config, oc, b, c, om, std::move(df), std::move(p),
                                     std::move(out_stats));
      });
  if (err) return Err(err);
  return om;
}

Error OutboundStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  log::Debug("outbound");
  auto om = buildOutbound(config, b, c);
  if (!om) return om.error();
  return {};
}

Error MemoryStatsStep(kivo::TmConfig&, Builder&, client::Client&) {
  memmon::Log();
  return {};
}

Error DnsStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  log::Debug("NewDNS");
  if (Error err = NewDNS(config, b, c)) return errors::Wrap("failed to create dns: {}", err);
  memmon::Log();
  return {};
}

Error PolicyStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  policy::Policy& p = create::NewPolicy(config.has_policy() ? &config.policy() : nullptr);
  // The policy lives as long as the process; the instance only refers to it.
  c.policy = std::shared_ptr<policy::Policy>(std::shared_ptr<policy::Policy>(), &p);
  b.AddComponent(&p);
  if (Error err = b.AddFeature<policy::Policy, i::TimeoutSetting>(c.policy)) {
    return errors::Wrap("failed to add policy: {}", err);
  }
  return {};
}

Error AddSelector(const kivo::router::SelectorConfig& sc, Builder& b, client::Client& c,
                  const std::shared_ptr<selector::Selectors>& selectors) {
  if (!sc.select_from_om()) {
    // Candidates are the node rows of the handler store.
    return b.RequireFeature([&c, sc, selectors, ex = b.Core().Control()](
                                std::shared_ptr<dispatcher::Dispatcher> d,
                                std::shared_ptr<selector::Tester> tester,
                                std::shared_ptr<client::Db> db,
                                std::shared_ptr<handlerfactory::HandlerFactory> hf) -> Error {
      std::vector<int64_t> ids(sc.land_handlers().begin(), sc.land_handlers().end());
      auto land = dbfilter::ResolveLandHandlers(db, ids, c.handler_store.get());
      if (!land) return land.error();
      auto filter =
          std::make_shared<dbfilter::dbFilter>(db, sc.filter(), std::move(*land), std::move(hf));
      std::shared_ptr<selector::HandlerInfo> activity = grpcservice::ActivityOf(c.out_stats);
      auto errors_of = grpcservice::ErrorsOf(d);
      selectors->AddSelector(selector::NewSelector(sc, ex, std::move(errors_of), std::move(tester),
                                                   std::move(filter), nullptr,
                                                   std::move(activity)));
      return {};
    });
  }
  return b.RequireFeature([&c, sc, selectors, ex = b.Core().Control()](
                              std::shared_ptr<dispatcher::Dispatcher> d,
                              std::shared_ptr<selector::Tester> tester,
                              std::shared_ptr<outbound::Manager> om,
                              std::shared_ptr<handlerfactory::HandlerFactory>) {
    auto filter = std::make_shared<selector::OmFilter>(om, sc.filter());
    std::shared_ptr<selector::HandlerInfo> activity = grpcservice::ActivityOf(c.out_stats);
    auto errors_of = grpcservice::ErrorsOf(d);
    selectors->AddSelector(selector::NewSelector(sc, ex, std::move(errors_of), std::move(tester),
                                                 std::move(filter), nullptr, std::move(activity)));
  });
}

Error Handler(kivo::TmConfig& config, Builder& b, client::Client& c) {
  auto selectors = std::make_shared<selector::Selectors>(b.Core().Control());
  b.AddComponent(selectors);
  c.selectors = selectors;
  if (Error err = b.AddFeature<selector::Selectors, i::Selectors>(selectors)) return err;

  const kivo::dispatcher::DispatcherConfig& dc = config.dispatcher();
  auto d = std::make_shared<dispatcher::Dispatcher>();
  d->fallback_timeout = std::chrono::seconds(dc.fallback_timeout());
  d->session_stats = dc.session_stats();
  d->rewrite_ipv6_to_domain = dc.ipv6_use_domain();
  // Flows to the UDP-over-TCP magic address carry packet sessions back into the dispatcher.
  d->uot_server = std::make_shared<uot::Server>();
  // Flows to the Mux.Cool domain carry sub-sessions, each dispatched again as a flow of its own.
  d->mux_server = std::make_shared<mux::Server>();
  if (dc.interrupt_sessions_on_handler_change()) {
    d->session_tracker = std::make_shared<i::SessionTracker>();
    selectors->SetSessionInterrupter(d->session_tracker);
  }
  if (config.log().log_level() == kivo::log::DEBUG) {
    auto debug = std::make_shared<hooks::DebugHook>();
    d->AddBeforeHandlerSelectionHook(debug);
    d->AddAfterHandlerSelectionHook(debug);
    d->AddSessionEndHook(debug);
  }
  hooks::RewriteDestinationHook::Options ro;
  ro.sniff = dc.sniff();
  ro.sniffer = std::make_shared<const sniff::Sniffer>(sniff::DefaultSniffers(),
                                                      std::chrono::milliseconds(10));
  ro.destination_override.assign(dc.destination_override().begin(),
                                 dc.destination_override().end());
  // Without DNS servers of the core there is no fake-IP pool, and names resolve on the host.
  ro.dns = c.ip_resolver_for_request_address;
  ro.change_domain_to_ipv6 = dc.change_domain_to_ipv6();
  ro.change_domain_to_ipv4 = dc.change_domain_to_ipv4();
  auto rewrite = std::make_shared<hooks::RewriteDestinationHook>(std::move(ro));
  d->AddBeforeHandlerSelectionHook(rewrite);
  c.dispatcher = d;
  // Fake IPs turn back into domains once the DNS servers exist.
  Error dns_err = b.RequireOptionalFeatures([&c, rewrite](std::shared_ptr<dns::AllDnsServers> all) {
    rewrite->SetDns(std::move(all), c.ip_resolver_for_request_address);
  });
  if (dns_err) return dns_err;

  Error err =
      b.RequireFeature([d](std::shared_ptr<outbound::Manager>, std::shared_ptr<policy::Policy> p,
                           std::shared_ptr<userlogger::UserLogger> u) {
        d->AddAfterHandlerSelectionHook(u);
        // The policy is the process-wide one, which outlives every session.
        d->AddBeforeHandlerSelectionHook(std::make_shared<hooks::IdleHook>(*p));
        d->AddSessionEndHook(u);
        d->AddOnFallback(u);
      });
  if (err) return err;

  for (const auto& sc : config.selectors().selectors()) {
    if (Error e = AddSelector(sc, b, c, selectors)) return e;
  }

  const kivo::router::RouterConfig* rc = config.has_router() ? &config.router() : nullptr;
  err = b.RequireFeature([&b, &c, rc, d, selectors](std::shared_ptr<outbound::Manager> om,
                                                    std::shared_ptr<i::GeoHelper> geo) -> Error {
    auto r = router::NewRouter(
        {rc, std::move(geo), selectors, std::move(om), c.ip_resolver_for_request_address});
    if (!r) return r.error();
    auto w = std::make_shared<router::RouterWrapper>();
    w->UpdateRouter(std::move(*r));
    d->router = w;
    c.router = w;
    b.AddComponent(w);
    return b.AddFeature<router::RouterWrapper, i::Router>(w);
  });
  if (err) return err;

  b.AddComponent(d);
  return b.AddFeature<dispatcher::Dispatcher, i::Handler>(d);
}

Error DispatchAndRoutingStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  log::Debug("NewDispatcher");
  if (Error err = Handler(config, b, c))
    return errors::Wrap("failed to create dispatcher: {}", err);
  memmon::Log();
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

// Offers a handler store to the steps that read nodes (the selectors, the control service) and
// learn domains (the fallback monitor), and closes it with the client.
template <class Store>
Error AddDatabase(std::shared_ptr<Store> db, Builder& b, client::Client& c) {
  c.db = db;
  b.AddComponent(db);
  if (Error err = b.AddFeature<Store, client::Db, fallbackmon::Db>(db)) {
    return errors::Wrap("failed to add database: {}", err);
  }
  return {};
}

// The store behind the database service, for a core that cannot open the file itself.
Error RemoteDatabaseStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  auto db = quarlsqlite::NewDb(config.service_secret(),
                               static_cast<uint16_t>(config.service_port() & 0xffff),
                               config.service_certificate_sha256());
  if (!db) return errors::Wrap("failed to connect database: {}", db.error());
  return AddDatabase(*db, b, c);
}

Error DatabaseStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  if (config.db_path().empty()) {
    if (config.service_port() != 0) return RemoteDatabaseStep(config, b, c);
    return {};
  }
  auto db = quarlsqlite::OpenSharedFile(config.db_path());
  if (!db) return db.error();  // "failed to connect database: ..."
  if (Error err = AddDatabase(*db, b, c)) return err;
  if (!config.has_subscription()) return {};
  const kivo::subscription::SubscriptionConfig sc = config.subscription();
  return b.RequireFeature([&b, &c, sc, store = *db](std::shared_ptr<i::Router> router) -> Error {
    auto d = std::make_shared<downloader::Downloader>(std::move(router));
    auto m = std::make_shared<subscription::SubscriptionManager>(
        b.Core().Control(), store, std::move(d), std::chrono::minutes(sc.interval()),
        sc.periodic_update());
    c.subscription = m;
    b.AddComponent(m);
    return b.AddFeature(m);
  });
}

// The handler tests of the selectors, the control service and the API. Results go to the control
// service when one is offered.
Error TesterStep(kivo::TmConfig&, Builder& b, client::Client& c) {
  auto t = tester::NewTester();
  c.tester = t;
  b.AddComponent(t);
  if (Error err = b.AddFeature<tester::Tester, selector::Tester>(t)) {
    return errors::Wrap("failed to add tester: {}", err);
  }
  Error err = b.RequireOptionalFeatures(
      [t](std::shared_ptr<tester::ResultReporter> r) { t->SetResultReporter(std::move(r)); });
  if (err) return errors::Wrap("failed to set result reporter: {}", err);
  return {};
}

Error FallbackMonitorStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  if (!config.has_fallback_mon()) return {};
  const kivo::fallbackmon::FallbackMonConfig fc = config.fallback_mon();
  return b.RequireFeature([&b, &c, fc](std::shared_ptr<dispatcher::Dispatcher> d,
                                       std::shared_ptr<geo::Geo> g) -> Error {
    auto setting = std::make_shared<fallbackmon::FallbackMonSetting>();
    setting->domain_set_name = fc.domain_set_name();
    setting->local_file = fc.local_file();
    setting->geo = std::move(g);
    auto fm = std::make_shared<fallbackmon::FallbackMon>(setting, b.Core().Blocking());
    c.fallback_mon = fm;
    b.AddComponent(fm);
    if (Error err = b.AddFeature(fm)) return errors::Wrap("failed to add fallback mon: {}", err);
    // The store is filled in before the client starts, so the monitor reads it unlocked.
    Error err = b.RequireOptionalFeatures(
        [setting](std::shared_ptr<fallbackmon::Db> db) { setting->db = std::move(db); });
    if (err) return errors::Wrap("failed to add fallback mon: {}", err);
    d->AddOnFallback(fm);
    d->AddSessionEndHook(fm);
    return {};
  });
}

Error ControlServerStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  if (!config.has_grpc()) return {};
  auto s = grpcserver::NewGrpcServer(config.grpc(), b.Core().Control());
  if (!s) return errors::Wrap("failed to create grpc server: {}", s.error());
  c.grpc_server = *s;
  b.AddComponent(*s);
  if (Error err = b.AddFeature(*s)) return errors::Wrap("failed to add grpc server: {}", err);
  return {};
}

Error ControlServiceStep(kivo::TmConfig& config, Builder& b, client::Client& c) {
  if (!config.has_grpc_service()) return {};
  const bool update_latency = config.grpc_service().update_latency();
  Error err = b.RequireFeature(
      [&b, &c, update_latency](std::shared_ptr<grpcserver::GrpcServer> server) -> Error {
        auto s = grpcservice::NewGrpcService(c, *server, &b.Core(), update_latency);
        c.grpc_service = s;
        b.AddComponent(s);
        if (Error e = b.AddFeature<grpcservice::GrpcService, tester::ResultReporter>(s)) {
          return errors::Wrap("failed to add grpc service: {}", e);
        }
        if (c.subscription) {
          std::weak_ptr<grpcservice::GrpcService> weak = s;
          c.subscription->SetOnUpdatedCallback([weak] {
            if (auto self = weak.lock()) self->OnSubscriptionUpdated();
          });
        }
        return {};
      });
  if (err) return errors::Wrap("failed to add grpc service: {}", err);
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

task::CoreContext& ProcessCore() {
  static task::CoreContext core;
  return core;
}

Result<std::unique_ptr<client::Client>> NewQuarl(kivo::TmConfig& config,
                                                 const std::vector<Option>& options) {
  return NewQuarl(ProcessCore(), config, options);
}

Result<std::unique_ptr<client::Client>> NewQuarl(task::CoreContext& core, kivo::TmConfig& config,
                                                 const std::vector<Option>& options) {
  // The assembly layer owns the core's threads; the components built here run on them.
  core.Start();
  Builder b;
  b.SetCore(core);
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
