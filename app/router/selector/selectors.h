#pragma once

// The running selectors of a core, by tag. Routing looks them up on every session under the read
// lock; the builder and the control service add, replace and remove them. The registry fans out
// handler-set changes and speed reports, hands every selector the session interrupter, and gathers
// two kinds of news for outside observers: which handlers each selector now uses, and that some
// selector's IPv6 support changed. Observers are told in tasks of their own, never under a lock.

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/router/selector/notifier.h"
#include "app/router/selector/selector.h"
#include "common/errors/errors.h"
#include "i/netmon.h"
#include "i/selectors.h"

namespace quarl::selector {

class Selectors final : public i::Selectors,
                        public i::IPv6SupportChangeSubject,
                        public SelectedHandlersChangeNotifier,
                        public std::enable_shared_from_this<Selectors> {
 public:
  explicit Selectors(boost::asio::any_io_executor ex);
  ~Selectors() override;

  // A selector under a tag already present replaces it; the old one is closed without ending its
  // sessions. Once the registry has started, the new selector starts at once.
  void AddSelector(SelectorImplPtr s);
  // Closes the selector and ends its sessions.
  void RemoveSelector(std::string_view tag);
  void RemoveAllSelectors();
  i::SelectorPtr GetSelector(std::string_view tag) override;
  SelectorImplPtr GetSelectorImpl(std::string_view tag);
  std::vector<SelectorImplPtr> GetAllSelectors();
  void SetSessionInterrupter(std::shared_ptr<SessionInterrupter> si);

  Error Start();
  // Closes every selector and ends their sessions; the map stays.
  Error Close();

  // The outbound handlers changed: every selector loads again.
  void OnHandlerChanged();
  void OnHandlerSpeedChanged(const std::string& tag, int64_t speed);
  void OnIPv6SupportChanged() { ipv6_.Notify(); }

  void Notify() override { ipv6_.Notify(); }
  void Register(std::shared_ptr<i::IPv6SupportChangeObserver> o) override {
    ipv6_.Register(std::move(o));
  }
  void Unregister(const i::IPv6SupportChangeObserver* o) override { ipv6_.Unregister(o); }

 private:
  class Forwarder;

  std::vector<SelectorImplPtr> Snapshot();

  boost::asio::any_io_executor ex_;
  std::shared_mutex mu_;
  bool started_ = false;
  std::map<std::string, SelectorImplPtr, std::less<>> selectors_;
  std::shared_ptr<SessionInterrupter> session_interrupter_;
  IPv6SupportNotifier ipv6_;
  // Registered with every selector; holds the registry weakly, so selectors never keep it alive.
  std::shared_ptr<i::IPv6SupportChangeObserver> forwarder_;
};

}  // namespace quarl::selector
