#pragma once

// The contracts between the proxy inbounds and their protocol servers.
//
// Ownership: `Process` and `FallbackProcess` borrow the connection for the length of the call; the
// worker that accepted it closes it afterwards. A fallback server that refuses a connection hands
// back every byte it read, so the next server sees the stream from its first byte.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/buf/multi_buffer.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"
#include "common/net/address.h"

namespace quarl::buf {
class Conn;
}  // namespace quarl::buf
namespace quarl::i {
class User;
class UnauthorizedReport;
}  // namespace quarl::i

namespace quarl::inbound {

class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  // Serves `conn` to its end.
  virtual boost::asio::awaitable<Error> Process(Context ctx, std::shared_ptr<buf::Conn> conn) = 0;
};

class ProxyServer : public virtual ConnHandler {
 public:
  // The networks served (TCP, UDP).
  virtual std::vector<net::Network> Network() const = 0;
};

struct FallbackResult {
  // The server did not take the connection; `consumed` holds every byte it read from it.
  bool fallback = false;
  buf::MultiBuffer consumed;
  Error err;
};

class FallbackProxyServer : public virtual ProxyServer {
 public:
  virtual boost::asio::awaitable<FallbackResult> FallbackProcess(
      Context ctx, std::shared_ptr<buf::Conn> conn) = 0;
};

class UserManage {
 public:
  virtual ~UserManage() = default;
  virtual Error AddUser(std::shared_ptr<const i::User> user) = 0;
  virtual Error RemoveUser(std::shared_ptr<const i::User> user) = 0;
  virtual void WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport> report) = 0;
};

// A running proxy inbound as the manager keeps it.
class Inbound : public virtual common::Runnable {
 public:
  virtual const std::string& Tag() const = 0;
  virtual Error AddUser(std::shared_ptr<const i::User> user) = 0;
  virtual Error RemoveUser(std::shared_ptr<const i::User> user) = 0;
  virtual void WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport> report) = 0;
};

inline bool ServesNetwork(const ProxyServer& s, net::Network n) {
  for (auto m : s.Network()) {
    if (m == n) return true;
  }
  return false;
}

}  // namespace quarl::inbound
