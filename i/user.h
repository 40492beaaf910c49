#pragma once

// Proxy users, port selection and the report of refused credentials.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/session/session.h"

namespace quarl::i {

// A proxy user with its byte counter. As a session::User the router compares its Uid.
class User : public session::User {
 public:
  // Shared by every session of the user.
  virtual std::shared_ptr<std::atomic<uint64_t>> Counter() const = 0;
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
