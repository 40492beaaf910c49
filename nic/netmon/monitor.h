#pragma once

// Watches the host's network configuration and tells subscribers when it changed. Kernel routing
// notifications (or, without a routing socket, a timer) trigger evaluations; bursts collapse into
// one evaluation per debounce pause, each takes a fresh snapshot and hands the last accepted one
// and the new one to the change callbacks. A forward jump of the wall clock (a wake from sleep) is
// reported as a major change because everything the host knew about its networks may be stale.
//
// All of the monitor's tasks run on a strand of the executor it is given; it starts no threads.

#include "nic/netmon/state.h"

#include "common/clock/timer.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::netmon {

using LogFunc = std::function<void(std::string_view line)>;

// Whether `ip` lies in the overlay network's own ranges (100.64.0.0/10 without 100.115.92.0/23,
// fd7a:115c:a1e0::/48): routes and addresses there are ours and are no host change.
bool InOverlayRange(const net::Address& ip);

// One notification of the event source.
struct Message {
  enum class Kind { kUnspecified, kIgnore, kNewAddr, kNewRoute, kRuleDeleted };
  Kind kind = Kind::kUnspecified;
  // kNewAddr
  bool del = false;
  net::Address addr;
  uint32_t if_index = 0;
  // kNewRoute
  std::optional<Prefix> src;
  std::optional<Prefix> dst;
  net::Address gateway;
  // kNewRoute, kRuleDeleted
  uint8_t table = 0;
  // kRuleDeleted
  uint32_t priority = 0;

  bool Ignore() const;
};

// Where notifications come from: the kernel's routing socket, a polling timer, or a test's fake.
// A source is created on the executor of the one task that calls Receive (a strand), and posts
// the work of Close there.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Ends a pending Receive (it returns an error) and every later one. Safe from any thread.
  virtual Error Close() = 0;
  virtual bool IsInterestingInterface(std::string_view name) const = 0;
  // The next notification. Called from one task at a time.
  virtual boost::asio::awaitable<Result<Message>> Receive() = 0;
};

// Decodes one netlink message (header included) of the route family. `addr_cache` remembers the
// addresses announced per interface index so duplicate announcements are dropped.
Message DecodeNetlink(std::span<const uint8_t> msg,
                      std::map<uint32_t, std::vector<net::Address>>& addr_cache,
                      const LogFunc& logf);

// The routing socket (NETLINK_ROUTE, address, route and rule groups), or an error when it cannot be
// opened.
Result<std::unique_ptr<EventSource>> NewNetlinkSource(const boost::asio::any_io_executor& ex,
                                                      LogFunc logf);
// A source that answers an unspecified message every `interval`.
std::unique_ptr<EventSource> NewPollingSource(const boost::asio::any_io_executor& ex, LogFunc logf,
                                              clock::Duration interval);
// The routing socket, or polling every 10 seconds (24 hours on a serverless container platform)
// when the socket cannot be opened.
std::unique_ptr<EventSource> NewOSSource(const boost::asio::any_io_executor& ex, LogFunc logf);

class Monitor;

struct ChangeDelta {
  Monitor* monitor = nullptr;
  std::shared_ptr<const State> old_state;  // absent when no snapshot had been taken
  std::shared_ptr<const State> new_state;
  bool major = false;
  bool time_jumped = false;
};

using ChangeFunc = std::function<void(const ChangeDelta&)>;
using RuleDeleteCallback = std::function<void(uint8_t table, uint32_t priority)>;

// What tests replace: the snapshot, the event source, the wall clock, the home router lookup.
struct MonitorHooks {
  std::function<Result<State>()> get_state = [] { return GetState(); };
  std::function<std::unique_ptr<EventSource>(const boost::asio::any_io_executor&, LogFunc)>
      new_source = NewOSSource;
  std::function<std::chrono::system_clock::time_point()> wall_now = clock::WallNow;
  std::function<HomeRouter()> home_router = LikelyHomeRouterIP;
};

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  static constexpr clock::Duration kDebounce = std::chrono::milliseconds(250);
  static constexpr clock::Duration kWallCheckInterval = std::chrono::seconds(15);
  static constexpr clock::Duration kWallJumpThreshold = std::chrono::milliseconds(22500);
  static constexpr clock::Duration kErrorRetry = std::chrono::seconds(1);

  using Hooks = MonitorHooks;

  // Takes the first snapshot (its error is returned) and opens the event source; watches only
  // after Start.
  static Result<std::shared_ptr<Monitor>> New(const boost::asio::any_io_executor& ex, LogFunc logf,
                                              Hooks hooks = {});
  // A holder of one snapshot taken now (absent when it fails); it never watches.
  static std::shared_ptr<Monitor> NewStatic(Hooks hooks = {});

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor();

  std::shared_ptr<const State> InterfaceState() const;
  // The interface whose own changes are never major (the TUN device); set before Start.
  void SetTailscaleInterfaceName(std::string name);

  // Each returns a function that removes exactly this registration.
  std::function<void()> RegisterChangeCallback(ChangeFunc cb);
  std::function<void()> RegisterRuleDeleteCallback(RuleDeleteCallback cb);

  void Start();
  // Stops the tasks and closes the event source, returning its error. The tasks keep the monitor
  // alive until they have seen the stop, which happens without any further wait; no change
  // callback is started after Close returns.
  Error Close();
  // The number of the monitor's own tasks still running.
  int RunningTasks() const;

  // Requests an evaluation that runs the callbacks even when nothing changed.
  void InjectEvent();
  // Requests an evaluation that runs the callbacks only when something changed.
  void Poll();

  struct GatewaySelf {
    net::Address gateway;
    net::Address self;
    bool ok = false;
  };
  GatewaySelf GatewayAndSelfIP();

  bool IsMajorChangeFrom(const State* s1, const State* s2) const;

 private:
  Monitor(const boost::asio::any_io_executor& ex, LogFunc logf, Hooks hooks, bool is_static);

  void Offer(bool force);
  boost::asio::awaitable<void> Pump();
  boost::asio::awaitable<void> Debounce();
  boost::asio::awaitable<void> WallLoop();
  void HandlePotentialChange(std::shared_ptr<const State> s, bool force);
  bool CheckWallTimeAdvanceLocked();
  bool IsInteresting(std::string_view name) const;
  void TaskEnded();

  LogFunc logf_;
  Hooks hooks_;
  boost::asio::any_io_executor ex_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::unique_ptr<EventSource> om_;
  bool static_ = false;
  std::string ts_if_name_;

  mutable std::mutex mu_;
  std::map<uint64_t, ChangeFunc> cbs_;
  std::map<uint64_t, RuleDeleteCallback> rule_del_cbs_;
  uint64_t next_handle_ = 0;
  std::shared_ptr<const State> if_state_;
  bool gw_valid_ = false;
  net::Address gw_;
  net::Address gw_self_;
  bool started_ = false;
  bool closed_ = false;
  int running_tasks_ = 0;
  std::optional<bool> pending_;  // the change queue: at most one flag
  std::chrono::system_clock::time_point last_wall_;
  bool time_jumped_ = false;

  // Touched only on the strand.
  clock::Timer wake_;
  clock::Timer pause_;
  clock::Timer retry_;
  clock::Timer wall_timer_;
};

}  // namespace quarl::netmon
