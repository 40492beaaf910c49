#pragma once

// The session record: one `Info` per flow or packet session, created by the dispatcher, stored in
// the session's context and shared by reference with the hooks, the router, the selectors and the
// handlers of that session. Also the session identifier, the byte counters and the context values
// that inbounds set before they hand a session over.
//
//   ctx = session::GetCtx(ctx);                      // inbound: a fresh "sid" and its logger
//   ctx = session::ContextWithSource(session::ContextWithInboundTag(ctx, "tun"), src);
//   ...
//   auto info = session::InfoFromContext(ctx);       // proxy client: the record, or null

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/net/address.h"
#include "common/signal/activity_checker.h"

namespace quarl::session {

// Random per session; 0 when the inbound made none. Logs carry it as "sid".
using ID = uint32_t;
// "[7]".
std::string IDString(ID id);

// The authenticated user of a proxy inbound as the router sees it.
class User {
 public:
  virtual ~User() = default;
  virtual std::string Secret() const = 0;
  virtual std::string Uid() const = 0;
};

// ---- byte counters ----

class UpCounter {
 public:
  virtual ~UpCounter() = default;
  virtual void UpTraffic(uint64_t n) = 0;
};

class DownCounter {
 public:
  virtual ~DownCounter() = default;
  virtual void DownTraffic(uint64_t n) = 0;
};

// Passes each count to every member, in list order.
class UpCounters final : public UpCounter {
 public:
  UpCounters() = default;
  explicit UpCounters(std::vector<std::shared_ptr<UpCounter>> members)
      : members(std::move(members)) {}
  void UpTraffic(uint64_t n) override {
    for (auto& m : members) m->UpTraffic(n);
  }
  std::vector<std::shared_ptr<UpCounter>> members;
};

class DownCounters final : public DownCounter {
 public:
  DownCounters() = default;
  explicit DownCounters(std::vector<std::shared_ptr<DownCounter>> members)
      : members(std::move(members)) {}
  void DownTraffic(uint64_t n) override {
    for (auto& m : members) m->DownTraffic(n);
  }
  std::vector<std::shared_ptr<DownCounter>> members;
};

// One reference to a shared atomic counter (which may be shared by many sessions); counts in
// both directions.
class AtomicCounter final : public UpCounter, public DownCounter {
 public:
  explicit AtomicCounter(std::shared_ptr<std::atomic<uint64_t>> counter)
      : counter_(std::move(counter)) {}
  void UpTraffic(uint64_t n) override { counter_->fetch_add(n, std::memory_order_relaxed); }
  void DownTraffic(uint64_t n) override { counter_->fetch_add(n, std::memory_order_relaxed); }
  uint64_t Load() const noexcept { return counter_->load(std::memory_order_relaxed); }
  const std::shared_ptr<std::atomic<uint64_t>>& Counter() const noexcept { return counter_; }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
};

// ---- the session record ----

// Fields in the order of the record. Every field but the two session counters is written in the
// session's own task, before the outbound starts (or once, `app_id`); readers in other tasks read
// only fields that no longer change after routing.
struct Info {
  ID id = 0;
  net::Destination source;
  net::Destination gateway;
  int64_t start_time = 0;  // Unix seconds
  net::Address fake_ip;    // the empty address when none
  net::Destination target;
  std::string inbound_tag;
  std::shared_ptr<const User> user;
  bool sniffed = false;
  std::string protocol;
  std::string sniffed_domain;
  std::string app_id;
  std::string matched_rule;
  std::shared_ptr<signal::ActivityChecker> activity_checker;
  UpCounters up_counter;
  DownCounters down_counter;
  std::atomic<uint64_t> session_up_counter{0};
  std::atomic<uint64_t> session_down_counter{0};
  std::string used_selector;

  const std::string& GetInboundTag() const noexcept { return inbound_tag; }
  const net::Address& GetSourceAddr() const noexcept { return source.address; }
  net::Port GetSourcePort() const noexcept { return source.port; }
  // The source address when it is an IP; the empty address otherwise.
  net::Address GetSourceIPs() const;
  const net::Address& GetTargetAddr() const noexcept { return target.address; }
  net::Port GetTargetPort() const noexcept { return target.port; }
  // The target address when it is an IP and the target's network is known; else empty.
  net::Address GetTargetIP() const;
  // The target's domain, else the sniffed domain (which may be empty).
  std::string GetTargetDomain() const;
  net::Network GetNetwork() const noexcept { return target.network; }
  const std::shared_ptr<const User>& GetUser() const noexcept { return user; }
  const net::Address& GetFakeIP() const noexcept { return fake_ip; }
  // The executable that owns the client socket: `app_id` when set, else looked up (on the
  // blocking pool) with the source and the target, whose address is the fake IP when there is one.
  // A failed lookup gives empty text and stores nothing, so the next call tries again. Call it from
  // the session's own task.
  boost::asio::awaitable<std::string> GetAppId(Context ctx);
  // Cancels and clears the idle watch.
  void CleanUp();

  // Counters over the two session counters that keep the record alive (for wrappers).
  static std::shared_ptr<AtomicCounter> SessionUp(const std::shared_ptr<Info>& info);
  static std::shared_ptr<AtomicCounter> SessionDown(const std::shared_ptr<Info>& info);
};

// ---- context values ----

// Gives a session a new identifier and a logger whose events carry "sid" (and "oid", the earlier
// identifier, when the context had one).
Context GetCtx(const Context& ctx);
// The context with `id` as the session identifier, without a logger.
Context ContextWithID(const Context& ctx, ID id);
// The session identifier in the context, or 0.
ID IDFromContext(const Context& ctx);

// The record; written by the dispatcher before the first hook.
Context ContextWithInfo(const Context& ctx, std::shared_ptr<Info> info);
// The record stored in the context, or null.
std::shared_ptr<Info> InfoFromContext(const Context& ctx);

// What inbounds store: the inbound tag, the client's source and (where known) the gateway.
Context ContextWithInboundTag(const Context& ctx, std::string tag);
Context ContextWithSource(const Context& ctx, net::Destination source);
Context ContextWithGateway(const Context& ctx, net::Destination gateway);
// GetCtx and the three values above at once, in one context node.
Context ContextWithInbound(const Context& ctx, std::string tag, net::Destination source,
                           net::Destination gateway);
// The same with one value of the inbound's own under `key` (the address of its context::Key) in
// that node too; a null `key` stores none.
Context ContextWithInbound(const Context& ctx, std::string tag, net::Destination source,
                           net::Destination gateway, const void* key,
                           std::shared_ptr<const void> value);
// Empty when absent.
std::string InboundTagFromContext(const Context& ctx);
net::Destination SourceFromContext(const Context& ctx);
net::Destination GatewayFromContext(const Context& ctx);

// The inbound protocol name ("socks", "hysteria2") that proxy inbounds store; empty when absent.
Context ContextWithProtocol(const Context& ctx, std::string protocol);
// The same with a name made once by its inbound, which every connection then shares.
Context ContextWithProtocol(const Context& ctx, std::shared_ptr<const std::string> protocol);
std::string ProtocolFromContext(const Context& ctx);

}  // namespace quarl::session
