#pragma once

// A server a client may connect to, with the account to use there and how long it may be used.
// Servers announced by a peer's switch-account command expire; configured ones never do.

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/clock/clock.h"
#include "common/net/address.h"
#include "common/protocol/headers.h"

namespace quarl::protocol {

class ValidationStrategy {
 public:
  virtual ~ValidationStrategy() = default;
  virtual bool IsValid() const = 0;
  virtual void Invalidate() = 0;
};

// Valid for good; Invalidate does nothing.
std::shared_ptr<ValidationStrategy> AlwaysValid();
// Valid while the core's steady clock is before `until`; Invalidate ends it at once, for good.
std::shared_ptr<ValidationStrategy> BeforeTime(clock::TimePoint until);

class ServerSpec {
 public:
  // Without a strategy the server is always valid.
  ServerSpec(net::Destination dest, std::shared_ptr<const Account> account,
             std::shared_ptr<ValidationStrategy> valid = nullptr)
      : dest_(std::move(dest)),
        protocol_setting_(std::move(account)),
        valid_(valid ? std::move(valid) : AlwaysValid()) {}

  const net::Destination& Destination() const noexcept { return dest_; }
  const std::shared_ptr<const Account>& GetProtocolSetting() const noexcept {
    return protocol_setting_;
  }
  bool IsValid() const { return valid_->IsValid(); }
  void Invalidate() { valid_->Invalidate(); }

 private:
  const net::Destination dest_;
  const std::shared_ptr<const Account> protocol_setting_;
  const std::shared_ptr<ValidationStrategy> valid_;
};

}  // namespace quarl::protocol
