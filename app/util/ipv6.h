#pragma once

// Whether IPv6 can be used: through a named interface, on an interface given by its index, and
// the observers told when the answer changes.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/errors/errors.h"
#include "i/netmon.h"
#include "nic/probe.h"

namespace quarl::util {

// Whether a TCP connection to `target` can be opened from the interface `nic_name` within the
// target's time-out (4 s unless a test says otherwise). Nothing is sent; the connection is closed
// at once. The default target is a public IPv6 DNS resolver on port 53. Blocks its caller.
bool NICSupportIPv6Name(const std::string& nic_name, const nic::ProbeTarget& target = {});

// Whether the interface with index `index` holds a global IPv6 address in the wide sense:
// anything but the unspecified address, loopback, multicast and link-local (so unique local
// addresses count); IPv4 and IPv4-mapped addresses never do. Fails when the system cannot find the
// interface or list its addresses. Asks the system in the calling thread's network namespace.
Result<bool> NICHasGlobalIPv6Address(uint32_t index);

// Observers of IPv6-support changes. Each Notify calls every registered observer once per entry,
// each in a task of its own on the executor, without waiting for them and without the list's lock:
// so an observer may register or unregister from its callback, and may still be called once after
// it was unregistered.
class IPv6SupportChangeNotifier : public virtual i::IPv6SupportChangeSubject {
 public:
  // The observers' tasks run on `ex`; without one, on the system executor's threads (for owners
  // built without a core, as in tests).
  IPv6SupportChangeNotifier();
  explicit IPv6SupportChangeNotifier(boost::asio::any_io_executor ex);

  // Appends; the same observer may stand in the list more than once. A null one is ignored.
  void Register(std::shared_ptr<i::IPv6SupportChangeObserver> o) override;
  // Removes the first entry of `o`, if any; the entries after it keep their order.
  void Unregister(const i::IPv6SupportChangeObserver* o) override;
  void Notify() override;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_mutex lock_;
  std::vector<std::shared_ptr<i::IPv6SupportChangeObserver>> observers_;
};

}  // namespace quarl::util
