#pragma once

// Observer lists that tell their observers in tasks of their own. Registering appends (the same
// observer may stand twice); unregistering drops the first entry that is the given object;
// notifying starts one task per entry, in registration order, and does not wait for them. The
// tasks are posted, never run inline, so a caller may notify while it holds locks of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/task/task.h"
#include "i/netmon.h"

namespace quarl::selector {

template <class Observer>
class ObserverList {
 public:
  explicit ObserverList(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void Add(std::shared_ptr<Observer> o) {
    if (!o) return;
    std::unique_lock lock(mu_);
    observers_.push_back(std::move(o));
  }
  void Remove(const Observer* o) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [o](const std::shared_ptr<Observer>& e) { return e.get() == o; });
    if (it != observers_.end()) observers_.erase(it);
  }
  // Calls `call(observer)` for every entry, each in a task of its own.
  template <class Call>
  void NotifyEach(const Call& call) {
    std::shared_lock lock(mu_);
    for (const auto& o : observers_) {
      boost::asio::post(ex_, [ex = ex_, o, call] {
        task::Spawn(ex, [o, call]() -> boost::asio::awaitable<void> {
          call(*o);
          co_return;
        });
      });
    }
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return observers_.size();
  }

 private:
  boost::asio::any_io_executor ex_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Observer>> observers_;
};

class FastRecoveryChangeObserver {
 public:
  virtual ~FastRecoveryChangeObserver() = default;
  // True on entering recovery, false on leaving it.
  virtual void OnFastRecoveryChanged(bool recovering) = 0;
};

class FastRecoveryChangeNotifier {
 public:
  explicit FastRecoveryChangeNotifier(boost::asio::any_io_executor ex)
      : observers_(std::move(ex)) {}
  void RegisterFastRecoveryObserver(std::shared_ptr<FastRecoveryChangeObserver> o) {
    observers_.Add(std::move(o));
  }
  void UnregisterFastRecoveryObserver(const FastRecoveryChangeObserver* o) { observers_.Remove(o); }
  void Notify(bool recovering) {
    observers_.NotifyEach(
        [recovering](FastRecoveryChangeObserver& o) { o.OnFastRecoveryChanged(recovering); });
  }

 private:
  ObserverList<FastRecoveryChangeObserver> observers_;
};

class SelectedHandlersChangeObserver {
 public:
  virtual ~SelectedHandlersChangeObserver() = default;
  virtual void OnSelectedHandlersChanged(const std::string& selector,
                                         const std::vector<std::string>& handlers) = 0;
};

class SelectedHandlersChangeNotifier {
 public:
  explicit SelectedHandlersChangeNotifier(boost::asio::any_io_executor ex)
      : observers_(std::move(ex)) {}
  void RegisterSelectedHandlersChangeObserver(std::shared_ptr<SelectedHandlersChangeObserver> o) {
    observers_.Add(std::move(o));
  }
  void UnregisterSelectedHandlersChangeObserver(const SelectedHandlersChangeObserver* o) {
    observers_.Remove(o);
  }
  void NotifySelectedHandlersChanged(const std::string& selector,
                                     const std::vector<std::string>& handlers) {
    observers_.NotifyEach([selector, handlers](SelectedHandlersChangeObserver& o) {
      o.OnSelectedHandlersChanged(selector, handlers);
    });
  }

 private:
  ObserverList<SelectedHandlersChangeObserver> observers_;
};

// The IPv6-support subject of a selector and of the registry.
class IPv6SupportNotifier final : public i::IPv6SupportChangeSubject {
 public:
  explicit IPv6SupportNotifier(boost::asio::any_io_executor ex) : observers_(std::move(ex)) {}
  void Notify() override {
    observers_.NotifyEach([](i::IPv6SupportChangeObserver& o) { o.OnIPv6SupportChanged(); });
  }
  void Register(std::shared_ptr<i::IPv6SupportChangeObserver> o) override {
    observers_.Add(std::move(o));
  }
  void Unregister(const i::IPv6SupportChangeObserver* o) override { observers_.Remove(o); }

 private:
  ObserverList<i::IPv6SupportChangeObserver> observers_;
};

}  // namespace quarl::selector
