#pragma once

// The tracker of the host's default physical interface: its index, name, DNS servers and whether
// it reaches the IPv6 internet. The sockets the core opens towards the outside bind to it, so it
// must never be the core's own TUN. It learns of changes through `OnChange`, which the host
// network monitor started by `Start` calls with each new snapshot, and tells its observers after
// every change.
//
// The DNS discovery (external tools) and the IPv6 probe (a connection that may wait seconds) run on
// the blocking executor and outside the tracker's lock: a dial that reads the default interface
// never waits for them, and no I/O thread is held up by them.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "i/netmon.h"
#include "nic/netmon/monitor.h"
#include "nic/netmon/state.h"
#include "nic/selection.h"

namespace quarl::nic {

// The host operations the tracker relies on; tests replace them.
struct TrackerHooks {
  // The DNS servers of an interface index.
  std::function<Result<std::vector<net::Address>>(uint32_t index)> dns_servers;
  // The IPv6 verdict for an interface name: 1 or -1. May block for seconds.
  std::function<int(const std::string& name)> probe_ipv6;
  // Whether the interface of that index has a global IPv6 address.
  std::function<Result<bool>(uint32_t index)> has_global_ipv6;
  // Where the discovery and the probe run; empty: the process's blocking pool. A test inside a
  // network namespace gives an executor whose threads entered it.
  boost::asio::any_io_executor blocking;
  // What the monitor that Start creates reads the host with.
  netmon::MonitorHooks monitor;
};

// The hooks that ask the host.
TrackerHooks SystemHooks();

class DefaultInterfaceChangeNotifier : public virtual i::DefaultInterfaceChangeSubject {
 public:
  explicit DefaultInterfaceChangeNotifier(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Starts one handler per registered observer, in order, without waiting for any of them.
  void Notify() override;
  void Register(std::shared_ptr<i::DefaultInterfaceChangeObserver> o) override;
  // Removes the first registration of `o`; the others keep their order.
  void Unregister(const i::DefaultInterfaceChangeObserver* o) override;
  // Ends the notifications for good: a later Notify posts nothing.
  void Shut();

 private:
  boost::asio::any_io_executor ex_;
  std::shared_mutex lock_;
  bool shut_ = false;
  std::vector<std::shared_ptr<i::DefaultInterfaceChangeObserver>> observers_;
};

class DefaultInterfaceInfo final : public i::DefaultInterfaceInfo,
                                   public DefaultInterfaceChangeNotifier,
                                   public std::enable_shared_from_this<DefaultInterfaceInfo> {
 public:
  // `ex` runs the observers and the IPv6 probes. Use Create, which also performs the initial
  // selection.
  DefaultInterfaceInfo(std::string tun_name, boost::asio::any_io_executor ex, TrackerHooks hooks);

  // A tracker with the values `snapshot` gives (absent: the host could not be read), all unknown
  // when it names no acceptable interface. Never fails.
  static std::shared_ptr<DefaultInterfaceInfo> Create(std::string tun_name,
                                                      boost::asio::any_io_executor ex,
                                                      const netmon::State* snapshot,
                                                      TrackerHooks hooks = SystemHooks());

  // The same over a snapshot of the host taken now.
  static std::shared_ptr<DefaultInterfaceInfo> CreateFromHost(std::string tun_name,
                                                              boost::asio::any_io_executor ex);

  ~DefaultInterfaceInfo() override;

  // Creates the host network monitor on the tracker's executor, leaves the TUN out of its
  // major-change test, follows its changes and injects one event so that the current state is
  // adopted shortly after start even when nothing changes. Fails with the monitor's creation
  // error; the tracker then keeps its values. A second call replaces (and closes) the first
  // monitor, so that only one ever runs.
  Error Start();
  // Closes the monitor and returns its error (none when Start never made one), and ends the
  // notifications. Changes already handed to the blocking executor may still be adopted.
  Error Close();

  // The monitor's change callback: adopts the default interface of `next`. Blocks for the DNS
  // discovery; the monitor's callback hands it to the blocking executor.
  void OnChange(const netmon::State& next);

  std::vector<net::Address> DefaultDns4() override;
  std::vector<net::Address> DefaultDns6() override { return DefaultDns4(); }
  uint32_t DefaultInterface4() override;
  uint32_t DefaultInterface6() override { return DefaultInterface4(); }
  std::string DefaultInterfaceName4() override;
  std::string DefaultInterfaceName6() override { return DefaultInterfaceName4(); }
  Result<bool> HasGlobalIPv6() override;
  int SupportIPv6() override;

  using DefaultInterfaceChangeNotifier::Notify;
  using DefaultInterfaceChangeNotifier::Register;
  using DefaultInterfaceChangeNotifier::Unregister;

 private:
  void StartProbe(const std::string& name);
  void LogState();

  const std::string tun_name_;
  boost::asio::any_io_executor ex_;
  const TrackerHooks hooks_;
  const boost::asio::any_io_executor blocking_;

  std::mutex monitor_mu_;
  std::shared_ptr<netmon::Monitor> monitor_;
  // Each change run draws a number; a run that finishes after a later one was adopted is stale.
  std::atomic<uint64_t> next_run_{0};

  std::shared_mutex lock_;
  uint64_t adopted_run_ = 0;
  std::shared_ptr<const netmon::State> state_;
  TrackedValues values_;
};

}  // namespace quarl::nic
