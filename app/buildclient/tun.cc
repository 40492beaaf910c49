#include "app/buildclient/tun.h"

#include "app/buildclient/quarl.h"

#include "app/dispatcher/dispatcher.h"
#include "app/dns/hijack.h"
#include "app/inbound/gvisor/gvisor.h"
#include "app/inbound/reject/reject.h"
#include "app/inbound/system/icmp.h"
#include "app/inbound/system/system.h"
#include "app/tunmanage/tunmanage.h"
#include "app/tunset/tunset.h"
#include "app/userlogger/userlogger.h"
#include "common/gtcpip/gtcpip.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "tun/device.h"

namespace quarl::buildclient {

namespace {

// Whether the device carries IPv6, from the setting and, for DYNAMIC, the host.
bool IPv6Switch(kivo::tun::TunConfig::TUN46Setting s, i::DefaultInterfaceInfo* mon) {
  switch (s) {
    case kivo::tun::TunConfig::FOUR_ONLY:
      return false;
    case kivo::tun::TunConfig::BOTH:
      return true;
    default:
      break;
  }
  if (!mon) return true;  // nothing tells otherwise; the follower is then not built
  auto has = mon->HasGlobalIPv6();
  if (!has) {
    log::Error("failed to check global ipv6", log::Err(has.error()));
    return true;
  }
  return *has;
}

Result<std::shared_ptr<tun::TunDeviceWithInfo>> GetTun(const kivo::tun::TunConfig& tc, Builder& b,
                                                       client::Client& c, bool offload) {
  if (auto ready = b.GetFeature<tun::TunDeviceWithInfo>()) {
    log::Debug("using recommended tun!!!");
    return ready;
  }
  auto opt = TunConfigToTunOption(tc.device());
  if (!opt) return tl::unexpected(opt.error());
  i::DefaultInterfaceInfo* mon = c.net_mon.get();
  const bool six = IPv6Switch(tc.tun46_setting(), mon);
  if (!six && tc.tun46_setting() == kivo::tun::TunConfig::FOUR_ONLY) opt->route6.clear();

  // Both stacks take TCP runs as they come: the system stack only rewrites their addresses and
  // ports, the user-space one takes each as one segment. The device is read and written on the
  // core's packet loop, beside the stack's packet loop, off the control loop.
  auto dev = tun::NewTun(opt->name, b.Core().PacketLoop(), offload);
  // "Busy" is a device another process holds open, a running instance's: it is not deleted. One
  // left by a run that ended goes with that run's descriptor.
  if (!dev) return tl::unexpected(errors::Wrap("failed to create tun: {}", dev.error()));
  // The interface as the kernel named it (a cut name, or one the kernel chose for an empty one).
  opt->name = (*dev)->Name();
  std::vector<net::Address> dns = opt->dns4;
  dns.insert(dns.end(), opt->dns6.begin(), opt->dns6.end());
  auto with_info =
      tun::NewTunDeviceWithInfo(*dev, opt->ip4 ? opt->ip4->addr : net::Address(),
                                opt->ip6 ? opt->ip6->addr : net::Address(), std::move(dns));
  if (Error err = b.AddFeature(with_info)) {
    return tl::unexpected(errors::Wrap("failed to add tun device with info: {}", err));
  }
  // Tests and hosts without the usual tools give their own DNS settings (the resolver file's
  // path among them) as a feature in advance.
  tunmanage::DnsSettings dns_settings;
  if (auto given = b.GetFeature<tunmanage::DnsSettings>()) dns_settings = *given;
  auto manager = std::make_shared<tunmanage::TunManager>(*opt, six, dns_settings);
  b.AddComponent(manager);
  if (Error err = b.AddFeature(manager)) {
    return tl::unexpected(errors::Wrap("failed to add tun manager: {}", err));
  }
  if (tc.tun46_setting() == kivo::tun::TunConfig::DYNAMIC && c.net_mon) {
    auto follower = std::make_shared<tunset::Tun6FollowsDefaultNIC>(c.net_mon, six, manager);
    b.AddComponent(follower);
    if (Error err = b.AddFeature(follower)) {
      return tl::unexpected(errors::Wrap("failed to add tun set: {}", err));
    }
  }
  return with_info;
}

Error NewTunSystemInbound(const kivo::tun::TunConfig& tc, Builder& b, client::Client& c,
                          std::shared_ptr<reject::Rejector> rejector) {
  auto dev = GetTun(tc, b, c, /*offload=*/true);
  if (!dev) return errors::Wrap("failed to create tun device: {}", dev.error());
  std::shared_ptr<tun::TunDeviceWithInfo> d = *dev;
  const std::string tag = tc.tag();
  task::CoreContext* core = &b.Core();
  return b.RequireFeature([d, tag, core, rejector, &c](std::shared_ptr<dispatcher::Dispatcher> disp,
                                                       std::shared_ptr<dns::HijackDns> hijack,
                                                       std::shared_ptr<i::Router> router) -> Error {
    std::vector<system::TunSystemInbound::Option> opts;
    opts.push_back(system::WithTag(tag.empty() ? "tun" : tag));
    opts.push_back(system::WithTun(d));
    if (d->IP4()) opts.push_back(system::With4(gtcpip::NextAddress(d->IP4()), d->IP4(), 0));
    opts.push_back(system::WithHandler(disp));
    std::vector<net::Destination> dns;
    for (const auto& a : d->DnsServers()) dns.push_back(net::UDPDestination(a, 53));
    opts.push_back(system::WithDns(hijack, std::move(dns)));
    if (d->IP6()) {
      if (rejector) {
        rejector->SetNatIp6(gtcpip::NextAddress(d->IP6()));
        opts.push_back(system::WithRejector(rejector));
      }
      opts.push_back(system::With6(gtcpip::NextAddress(d->IP6()), d->IP6(), 0));
    }
    auto in = PlaceSystemStack(*core, std::move(opts));
    std::weak_ptr<system::TunSystemInbound> weak = in;
    in->SetICMPHandler(std::make_shared<system::ICMPEchoHandler>(
        d, router, in->Tag(), d->IP4(), d->IP6(), in->Ctx(),
        [weak] {
          auto s = weak.lock();
          return !s || s->Closed();
        },
        core->Control()));
    c.inbounds.emplace_back(in);
    c.tun_system_inbounds.push_back(in);
    return {};
  });
}

Error NewTunGvisorInbound(const kivo::tun::TunConfig& tc, Builder& b, client::Client& c) {
  // With offloads one read carries up to 64 KiB of a stream, which lwIP takes as one segment.
  auto dev = GetTun(tc, b, c, /*offload=*/true);
  if (!dev) return errors::Wrap("failed to create tun device: {}", dev.error());
  task::CoreContext* core = &b.Core();
  gvisor::GvisorInboundOption opt;
  opt.tag = tc.tag().empty() ? "tun" : tc.tag();
  auto in = PlaceUserSpaceStack(*core, *dev, tc.device().mtu(), std::move(opt));
  c.inbounds.emplace_back(in);
  return b.RequireFeature([in](std::shared_ptr<dispatcher::Dispatcher> disp) -> Error {
    in->WithHandler(disp);
    return {};
  });
}

}  // namespace

Result<tun::TunOption> TunConfigToTunOption(const kivo::tun::TunDeviceConfig& c) {
  tun::TunOption o;
  o.name = c.name();
  o.mtu = c.mtu();
  o.path = c.path();
  o.fd = c.fd();
  o.offset = 0;
  auto addrs = [](const auto& list, std::vector<net::Address>& out) -> Error {
    for (const auto& s : list) {
      net::Address a = net::ParseIPFromString(s);
      if (!a.IsIP()) return errors::New("ParseAddr(\"" + s + "\"): unable to parse IP");
      out.push_back(a);
    }
    return {};
  };
  auto prefixes = [](const auto& list, std::vector<tun::Prefix>& out) -> Error {
    for (const auto& s : list) {
      auto p = tun::ParsePrefix(s);
      if (!p) return p.error();
      out.push_back(*p);
    }
    return {};
  };
  if (!c.cidr4().empty()) {
    auto p = tun::ParsePrefix(c.cidr4());
    if (!p) return tl::unexpected(p.error());
    o.ip4 = *p;
    if (Error e = addrs(c.dns4(), o.dns4)) return tl::unexpected(e);
    if (Error e = prefixes(c.routes4(), o.route4)) return tl::unexpected(e);
  }
  if (!c.cidr6().empty()) {
    auto p = tun::ParsePrefix(c.cidr6());
    if (!p) return tl::unexpected(p.error());
    o.ip6 = *p;
    if (Error e = addrs(c.dns6(), o.dns6)) return tl::unexpected(e);
    if (Error e = prefixes(c.routes6(), o.route6)) return tl::unexpected(e);
  }
  return o;
}

Error Tun(kivo::TmConfig& config, Builder& b, client::Client& c) {
  if (!config.has_tun()) return {};
  const kivo::tun::TunConfig tc = config.tun();
  std::shared_ptr<reject::Rejector> rejector;
  if (tc.reject_ipv6()) {
    rejector = std::make_shared<reject::Rejector>(tc.tag());
    Error err = b.RequireFeature([rejector](std::shared_ptr<i::Router> r,
                                            std::shared_ptr<userlogger::UserLogger> u,
                                            std::shared_ptr<i::FakeDnsPool> pool) -> Error {
      rejector->SetRouter(std::move(r));
      rejector->SetUserLogger(std::move(u));
      rejector->SetFakeDnsPool(std::move(pool));
      return {};
    });
    if (err) return err;
  }
  switch (tc.mode()) {
    case kivo::tun::MODE_SYSTEM:
      return NewTunSystemInbound(tc, b, c, rejector);
    case kivo::tun::MODE_GVISOR:
      return NewTunGvisorInbound(tc, b, c);
    default:
      return errors::New(fmt::format("invalid tun mode: {}", int(tc.mode())));
  }
}

namespace {

std::function<task::Executor()> SessionLoops(task::CoreContext* core) {
  return [core] { return core->Running() ? core->NextWorker() : task::Executor(core->Control()); };
}

}  // namespace

std::shared_ptr<system::TunSystemInbound> PlaceSystemStack(
    task::CoreContext& core, std::vector<system::TunSystemInbound::Option> opts) {
  // The packet loop has a loop of its own; sessions run on the worker loops.
  opts.push_back(system::WithSessionExecutors(SessionLoops(&core)));
  return system::TunSystemInbound::New(core.PacketLoop(), std::move(opts));
}

std::shared_ptr<gvisor::TunGvisorInbound> PlaceUserSpaceStack(
    task::CoreContext& core, std::shared_ptr<tun::TunDeviceWithInfo> dev, uint32_t mtu,
    gvisor::GvisorInboundOption opt) {
  // The stack and its packet pump run on the core's packet loop; sessions on the worker loops.
  opt.link = gvisor::TunLinkEndpoint::New(std::move(dev), mtu, core.PacketLoop());
  opt.session_ex = SessionLoops(&core);
  return gvisor::TunGvisorInbound::New(core.PacketLoop(), std::move(opt));
}

}  // namespace quarl::buildclient
