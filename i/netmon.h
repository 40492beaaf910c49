#pragma once

// The host's default interface and the notifications of its changes and of IPv6 support.
// Observers are registered as shared pointers and unregistered by identity.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::i {

class DefaultInterfaceChangeObserver {
 public:
  virtual ~DefaultInterfaceChangeObserver() = default;
  // Called after the default interface changed.
  virtual void OnDefaultInterfaceChanged() = 0;
};

class DefaultInterfaceChangeSubject {
 public:
  virtual ~DefaultInterfaceChangeSubject() = default;
  virtual void Notify() = 0;
  virtual void Register(std::shared_ptr<DefaultInterfaceChangeObserver> o) = 0;
  virtual void Unregister(const DefaultInterfaceChangeObserver* o) = 0;
};

// A plain function that serves as an observer. (A C++ class cannot share its name with the
// operation it overrides, hence the suffix.)
class OnDefaultInterfaceChangedFunc final : public DefaultInterfaceChangeObserver {
 public:
  explicit OnDefaultInterfaceChangedFunc(std::function<void()> fn) : fn_(std::move(fn)) {}
  void OnDefaultInterfaceChanged() override {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

class DefaultInterfaceInfo : public virtual DefaultInterfaceChangeSubject {
 public:
  virtual std::vector<net::Address> DefaultDns4() = 0;
  virtual std::vector<net::Address> DefaultDns6() = 0;
  virtual uint32_t DefaultInterface4() = 0;
  virtual uint32_t DefaultInterface6() = 0;
  virtual std::string DefaultInterfaceName4() = 0;
  virtual std::string DefaultInterfaceName6() = 0;
  // May ask the system: call it off the I/O threads when it matters.
  virtual Result<bool> HasGlobalIPv6() = 0;
  // 0 unknown, 1 yes, -1 no.
  virtual int SupportIPv6() = 0;
};

class IPv6SupportChangeObserver {
 public:
  virtual ~IPv6SupportChangeObserver() = default;
  virtual void OnIPv6SupportChanged() = 0;
};

class IPv6SupportChangeSubject {
 public:
  virtual ~IPv6SupportChangeSubject() = default;
  virtual void Notify() = 0;
  virtual void Register(std::shared_ptr<IPv6SupportChangeObserver> o) = 0;
  virtual void Unregister(const IPv6SupportChangeObserver* o) = 0;
};

}  // namespace quarl::i
