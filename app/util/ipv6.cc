#include "app/util/ipv6.h"

#include <boost/asio/system_executor.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/net/address.h"
#include "common/rand/rand.h"
#include "common/task/task.h"

namespace quarl::util {
namespace {

Error SystemError(std::string_view what) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

bool CountsAsGlobalIPv6(std::span<const uint8_t, 16> ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(ip.begin(), ip.begin() + 12, std::begin(kMappedPrefix))) return false;
  bool high_zero = std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; });
  if (high_zero && (ip[15] == 0 || ip[15] == 1)) return false;  // unspecified, loopback
  if (ip[0] == 0xff) return false;                              // multicast
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;    // link-local unicast
  return true;
}

}  // namespace

bool NICSupportIPv6Name(const std::string& nic_name, const nic::ProbeTarget& target) {
  // One id per check, so that the lines of overlapping checks can be told apart.
  log::Logger l = log::Default().With("id", rand::Uint32());
  l.Debug("NICSupportIPv6 start", log::F("nicName", nic_name));
  // The interface probe of the network monitor does exactly this dial: bound to the device,
  // bounded by the target's time-out, closed without sending.
  auto ok = nic::ConnectThroughInterface(nic_name, target);
  if (!ok || !*ok) {
    Error err = ok ? errors::New(fmt::format(
                         "dial tcp {}: no connection through {}",
                         net::TCPDestination(target.address, target.port).NetAddr(), nic_name))
                   : ok.error();
    l.Error("NICSupportIPv6 dial error", log::Err(err), log::F("nicName", nic_name));
    return false;
  }
  l.Debug("NICSupportIPv6 yes", log::F("nicName", nic_name));
  return true;
}

Result<bool> NICHasGlobalIPv6Address(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(index, name) == nullptr) {
    return Err(SystemError(fmt::format("interface index {}", index)));
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Err(SystemError("list interface addresses"));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
    if (std::strcmp(a->ifa_name, name) != 0) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    std::span<const uint8_t, 16> ip(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
    if (CountsAsGlobalIPv6(ip)) return true;
  }
  return false;
}

IPv6SupportChangeNotifier::IPv6SupportChangeNotifier()
    : IPv6SupportChangeNotifier(boost::asio::system_executor()) {}

IPv6SupportChangeNotifier::IPv6SupportChangeNotifier(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)) {}

void IPv6SupportChangeNotifier::Register(std::shared_ptr<i::IPv6SupportChangeObserver> o) {
  // A null observer could only crash a later notification.
  if (!o) return;
  std::unique_lock l(lock_);
  observers_.push_back(std::move(o));
}

void IPv6SupportChangeNotifier::Unregister(const i::IPv6SupportChangeObserver* o) {
  std::unique_lock l(lock_);
  auto it = std::find_if(observers_.begin(), observers_.end(),
                         [o](const auto& p) { return p.get() == o; });
  if (it != observers_.end()) observers_.erase(it);
}

void IPv6SupportChangeNotifier::Notify() {
  std::vector<std::shared_ptr<i::IPv6SupportChangeObserver>> observers;
  {
    std::shared_lock l(lock_);
    observers = observers_;
  }
  // Started after the lock is released, so that no executor can run an observer under it.
  for (auto& o : observers) {
    // Each task owns its observer, which may be unregistered (and dropped by everyone else) before
    // the task runs.
    task::Spawn(
        ex_,
        [o = std::move(o)]() -> boost::asio::awaitable<void> {
          o->OnIPv6SupportChanged();
          co_return;
        },
        "ipv6 support observer");
  }
}

}  // namespace quarl::util
