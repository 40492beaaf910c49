#pragma once

// The proxy inbounds as the manager keeps them, and the user management some servers offer. The
// contract between the workers and their protocol servers is proxy/server.h's; its names are
// repeated here for the inbound code.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "common/lifecycle.h"
#include "proxy/server.h"

namespace quarl::i {
class User;
class UnauthorizedReport;
}  // namespace quarl::i

namespace quarl::inbound {

using proxy::ConnHandler;
using proxy::FallbackProxyServer;
using proxy::FallbackResult;
using proxy::ProxyServer;
using proxy::ServesNetwork;

class UserManage {
 public:
  virtual ~UserManage() = default;
  virtual Error AddUser(std::shared_ptr<const i::User> user) = 0;
  virtual Error RemoveUser(std::shared_ptr<const i::User> user) = 0;
  virtual void WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport> report) = 0;
};

// A worker or an inbound whose start opens listeners on the core: StartAsync runs on the core's
// loops and is awaited there; Start, for a caller off the core, posts it and waits for its
// completion (task::RunFromOutside).
class AsyncStartable {
 public:
  virtual ~AsyncStartable() = default;
  virtual boost::asio::awaitable<Error> StartAsync() = 0;
};

// A running proxy inbound as the manager keeps it.
class Inbound : public virtual common::Runnable {
 public:
  virtual const std::string& Tag() const = 0;
  virtual Error AddUser(std::shared_ptr<const i::User> user) = 0;
  virtual Error RemoveUser(std::shared_ptr<const i::User> user) = 0;
  virtual void WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport> report) = 0;
};

}  // namespace quarl::inbound
