#include "nic/default_interface_info.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/log/log.h"
#include "common/task/task.h"
#include "nic/dns.h"
#include "nic/probe.h"

namespace quarl::nic {
namespace {

std::string ServersText(const std::vector<net::Address>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += " ";
    out += list[i].String();
  }
  return out + "]";
}

}  // namespace

TrackerHooks SystemHooks() {
  TrackerHooks h;
  h.dns_servers = [](uint32_t index) { return DnsServers(index); };
  h.probe_ipv6 = [](const std::string& name) { return ProbeIPv6Support(name); };
  h.has_global_ipv6 = [](uint32_t index) -> Result<bool> {
    auto list = netmon::SystemInterfaces();
    if (!list) return Err(list.error());
    for (const netmon::Interface& i : *list) {
      if (!i.sys || static_cast<uint32_t>(i.sys->index) != index) continue;
      for (const netmon::IfAddr& a : i.Addrs()) {
        if (IsGlobalIPv6(a.ip)) return true;
      }
      return false;
    }
    return Err(errors::New(fmt::format("no interface with index {}", index)));
  };
  return h;
}

void DefaultInterfaceChangeNotifier::Notify() {
  std::shared_lock l(lock_);
  // After Shut the executor may be gone with its core: nothing more is posted to it.
  if (shut_) return;
  for (const auto& o : observers_) {
    boost::asio::post(ex_, [o] { o->OnDefaultInterfaceChanged(); });
  }
}

void DefaultInterfaceChangeNotifier::Shut() {
  std::unique_lock l(lock_);
  shut_ = true;
}

void DefaultInterfaceChangeNotifier::Register(
    std::shared_ptr<i::DefaultInterfaceChangeObserver> o) {
  // A null observer could only crash a later notification.
  if (!o) return;
  std::unique_lock l(lock_);
  observers_.push_back(std::move(o));
}

void DefaultInterfaceChangeNotifier::Unregister(const i::DefaultInterfaceChangeObserver* o) {
  std::unique_lock l(lock_);
  auto it = std::find_if(observers_.begin(), observers_.end(),
                         [o](const auto& p) { return p.get() == o; });
  if (it != observers_.end()) observers_.erase(it);
}

DefaultInterfaceInfo::DefaultInterfaceInfo(std::string tun_name, boost::asio::any_io_executor ex,
                                           TrackerHooks hooks)
    : DefaultInterfaceChangeNotifier(ex),
      tun_name_(std::move(tun_name)),
      ex_(std::move(ex)),
      hooks_(std::move(hooks)),
      blocking_(hooks_.blocking ? hooks_.blocking : task::BlockingOf(ex_)) {}

DefaultInterfaceInfo::~DefaultInterfaceInfo() {
  // A running monitor holds itself alive through its tasks; nobody else could stop it now.
  Close();
}

Error DefaultInterfaceInfo::Start() {
  // The monitor's own lines stay out of the core's log.
  auto m = netmon::Monitor::New(
      ex_, [](std::string_view) {}, hooks_.monitor);
  if (!m) return m.error();
  std::shared_ptr<netmon::Monitor> monitor = std::move(*m);
  monitor->SetTailscaleInterfaceName(tun_name_);
  std::weak_ptr<DefaultInterfaceInfo> weak = weak_from_this();
  monitor->RegisterChangeCallback([weak](const netmon::ChangeDelta& d) {
    auto self = weak.lock();
    if (!self || !d.new_state) return;
    // The adoption runs the DNS discovery, which waits for external tools.
    boost::asio::post(self->blocking_, [self, next = d.new_state] { self->OnChange(*next); });
  });
  std::shared_ptr<netmon::Monitor> previous;
  {
    std::lock_guard l(monitor_mu_);
    previous = std::exchange(monitor_, monitor);
  }
  if (previous) previous->Close();
  monitor->Start();
  monitor->InjectEvent();
  return {};
}

Error DefaultInterfaceInfo::Close() {
  // A probe or an adoption still running on the process-wide blocking pool may finish after the
  // core that owns `ex_` is gone; from here on it notifies nobody.
  Shut();
  std::shared_ptr<netmon::Monitor> monitor;
  {
    std::lock_guard l(monitor_mu_);
    monitor = monitor_;
  }
  return monitor ? monitor->Close() : Error();
}

std::shared_ptr<DefaultInterfaceInfo> DefaultInterfaceInfo::Create(std::string tun_name,
                                                                   boost::asio::any_io_executor ex,
                                                                   const netmon::State* snapshot,
                                                                   TrackerHooks hooks) {
  auto t =
      std::make_shared<DefaultInterfaceInfo>(std::move(tun_name), std::move(ex), std::move(hooks));
  auto primary = SelectPrimaryInterface(snapshot);
  if (!primary) {
    if (snapshot && IsUtunName(snapshot->default_route_interface)) {
      log::Debug("netmon.DefaultRoute return utun",
                 log::F("state.DefaultRouteInterface", snapshot->default_route_interface));
    }
    log::Error("netmon failed to get primary physical interface", log::Err(primary.error()));
    return t;
  }
  {
    std::unique_lock l(t->lock_);
    t->values_.index = static_cast<uint32_t>(primary->index);
    t->values_.name = primary->name;
    t->values_.global6 = primary->global6;
    if (auto dns = t->hooks_.dns_servers(t->values_.index)) t->values_.dns = std::move(*dns);
  }
  t->StartProbe(primary->name);
  t->LogState();
  return t;
}

std::shared_ptr<DefaultInterfaceInfo> DefaultInterfaceInfo::CreateFromHost(
    std::string tun_name, boost::asio::any_io_executor ex) {
  auto snapshot = netmon::GetState();
  return Create(std::move(tun_name), std::move(ex), snapshot ? &*snapshot : nullptr);
}

void DefaultInterfaceInfo::OnChange(const netmon::State& next) {
  log::Info("default interface changed");
  uint64_t run = ++next_run_;
  auto iface = DefaultInterfaceOf(next, tun_name_);
  if (!iface) {
    log::Error("failed to get primary physical interface",
               log::F("defaultInterface", next.default_route_interface));
    return;
  }
  // The tools behind the discovery can take seconds: readers must not wait for them.
  std::vector<net::Address> dns;
  if (iface->index != 0) {
    auto r = hooks_.dns_servers(static_cast<uint32_t>(iface->index));
    if (r) {
      dns = std::move(*r);
    } else {
      log::Error("failed to get dns servers", log::Err(r.error()));
    }
  }
  ChangeResult change;
  std::string name;
  {
    std::unique_lock l(lock_);
    if (run < adopted_run_) return;
    adopted_run_ = run;
    state_ = std::make_shared<const netmon::State>(next);
    change = ApplyChange(values_, *iface, std::move(dns));
    name = values_.name;
  }
  if (!change.Changed()) return;
  if (change.probe) StartProbe(name);
  LogState();
  Notify();
}

void DefaultInterfaceInfo::StartProbe(const std::string& name) {
  if (name.empty()) return;
  // A probe may outlast the tracker's last user; it then has nobody to tell.
  std::weak_ptr<DefaultInterfaceInfo> weak = weak_from_this();
  boost::asio::post(blocking_, [weak, name] {
    auto self = weak.lock();
    if (!self) return;
    int verdict = self->hooks_.probe_ipv6(name);
    {
      std::unique_lock l(self->lock_);
      // The interface moved on while the probe ran; the probe for the new one decides.
      if (self->values_.name != name) return;
      self->values_.support_ipv6 = verdict;
    }
    self->LogState();
    self->Notify();
  });
}

void DefaultInterfaceInfo::LogState() {
  if (!log::Enabled(log::Level::kInfo)) return;
  uint32_t index = 0;
  {
    std::shared_lock l(lock_);
    index = values_.index;
  }
  if (auto list = index != 0 ? netmon::SystemInterfaces() : Result<netmon::InterfaceList>()) {
    for (const netmon::Interface& i : *list) {
      if (!i.sys || static_cast<uint32_t>(i.sys->index) != index) continue;
      std::vector<log::Field> fields;
      std::vector<netmon::Prefix> prefixes = netmon::InterfacePrefixes(i, false);
      for (size_t k = 0; k < prefixes.size(); ++k) {
        fields.push_back(
            log::Field{fmt::format("addr{}", k), log::Borrow(prefixes[k].String()).Owned()});
      }
      log::Default().With(std::move(fields)).Info("default interface addresses");
      break;
    }
  }
  std::shared_lock l(lock_);
  log::Info("nic monitor", log::F("tunName", tun_name_), log::F("name", values_.name),
            log::F("index", values_.index), log::F("supportIPv6", values_.support_ipv6),
            log::F("defaultDns", ServersText(values_.dns)));
}

std::vector<net::Address> DefaultInterfaceInfo::DefaultDns4() {
  std::shared_lock l(lock_);
  return values_.dns;
}

uint32_t DefaultInterfaceInfo::DefaultInterface4() {
  std::shared_lock l(lock_);
  return values_.index;
}

std::string DefaultInterfaceInfo::DefaultInterfaceName4() {
  std::shared_lock l(lock_);
  return values_.name;
}

int DefaultInterfaceInfo::SupportIPv6() {
  std::shared_lock l(lock_);
  return values_.support_ipv6;
}

Result<bool> DefaultInterfaceInfo::HasGlobalIPv6() {
  std::shared_lock l(lock_);
  if (values_.support_ipv6 > 0) return true;
  if (values_.index == 0) return Err(errors::New("default interface unknown"));
  return hooks_.has_global_ipv6(values_.index);
}

}  // namespace quarl::nic
