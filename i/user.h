#pragma once

// Proxy users, port selection and the report of refused credentials.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/context/context.h"
#include "common/session/session.h"

namespace quarl::i {

// A proxy user with its byte counter. As a session::User the router compares its Uid.
class User : public session::User {
 public:
  // Shared by every session of the user.
  virtual std::shared_ptr<std::atomic<uint64_t>> Counter() const = 0;
};

// A user as the configuration gives it: the id the router matches, the secret the protocol
// checks, and one byte counter shared by every session of the user.
class ConfiguredUser final : public User {
 public:
  ConfiguredUser(std::string uid, std::string secret)
      : uid_(std::move(uid)),
        secret_(std::move(secret)),
        counter_(std::make_shared<std::atomic<uint64_t>>(0)) {}

  std::string Uid() const override { return uid_; }
  std::string Secret() const override { return secret_; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return counter_; }

 private:
  std::string uid_;
  std::string secret_;
  std::shared_ptr<std::atomic<uint64_t>> counter_;
};

// The account of a protocol client (a node's password or id): a secret, no id for the router, and
// a counter of its own that nothing reads.
class ClientUser final : public User {
 public:
  explicit ClientUser(std::string secret)
      : secret_(std::move(secret)), counter_(std::make_shared<std::atomic<uint64_t>>(0)) {}

  std::string Uid() const override { return {}; }
  std::string Secret() const override { return secret_; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return counter_; }

 private:
  const std::string secret_;
  const std::shared_ptr<std::atomic<uint64_t>> counter_;
};

// Proxy inbounds store the authenticated user; the dispatcher reads it.
Context ContextWithUser(const Context& ctx, std::shared_ptr<const User> user);
// Null when absent.
std::shared_ptr<const User> UserFromContext(const Context& ctx);

class PortSelector {
 public:
  virtual ~PortSelector() = default;
  virtual uint16_t SelectPort() = 0;
};

class UnauthorizedReport {
 public:
  virtual ~UnauthorizedReport() = default;
  virtual void ReportUnauthorized(const std::string& remote, const std::string& credential) = 0;
};

}  // namespace quarl::i
