#pragma once

// Balancers pick one of a selector's handlers in use for every session. Picks run concurrently
// under a read lock; a new selection replaces the handlers under the write lock.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cache/lru.h"
#include "common/session/session.h"
#include "i/handler.h"
#include "kivo/router/selector.pb.h"

namespace quarl::selector {

using HandlerList = std::vector<std::shared_ptr<i::HandlerWith6Info>>;

class Balancer {
 public:
  virtual ~Balancer() = default;
  // Null when it holds no handler.
  virtual i::OutboundPtr GetHandler(const session::Info& info) = 0;
  // Whether one of its handlers carries IPv6.
  virtual bool Support6() = 0;
  virtual void UpdateHandlers(const HandlerList& handlers) = 0;
};
using BalancerPtr = std::shared_ptr<Balancer>;

// Whether a session should get an IPv6-capable handler: its target is an IPv6 address, or it has
// a fake IP that is not an IPv4 address (IPv4-mapped IPv6 counts as IPv4).
bool PrefersIPv6(const session::Info& info);

// The last two labels of a domain ("a.b.example.com" -> "example.com").
std::string_view RootDomain(std::string_view domain);

class RandomBalancer final : public Balancer {
 public:
  i::OutboundPtr GetHandler(const session::Info& info) override;
  bool Support6() override;
  void UpdateHandlers(const HandlerList& handlers) override;

 private:
  std::shared_mutex mu_;
  HandlerList all_handlers_;
  HandlerList handler6_;
};

// Keeps the sessions of one site (root domain) or one application on one handler while that
// handler stays in use.
class MemoryBalancer final : public Balancer {
 public:
  static constexpr size_t kCapacity = 1000;
  MemoryBalancer();

  i::OutboundPtr GetHandler(const session::Info& info) override;
  bool Support6() override;
  void UpdateHandlers(const HandlerList& handlers) override;

  // The key a session is remembered by: the root domain of its target domain, else the folder
  // of its application, else empty.
  static std::string Key(const session::Info& info);

 private:
  using Memory = cache::Lru<std::string, std::string>;
  std::shared_mutex mu_;
  std::unique_ptr<Memory> app_domain_to_handler_;
  std::unordered_map<std::string, std::shared_ptr<i::HandlerWith6Info>> handlers_;
  HandlerList all_handlers_;
  HandlerList handler_support6_;
};

// The balancer of a configuration value; a value outside the schema's enum gives RANDOM with a
// warning.
BalancerPtr NewBalancer(kivo::router::SelectorConfig::BalanceStrategy s);

}  // namespace quarl::selector
