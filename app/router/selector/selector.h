#pragma once

// A selector stands behind a selector tag of the routing rules. It keeps candidates supplied by a
// filter, learns about them through tests (IPv6, ping, usability, speed), narrows them with its
// strategy and hands the chosen ones to a balancer, which picks one per session. It re-tests on
// timers that its strategy needs, reacts to handler failures, and when the strategy finds nothing
// it falls into recovery: every candidate carries traffic and all are tested every 10 s until one
// proves usable.
//
// Locks: `handlers_mu_` for the candidate and in-use lists; `task_mu_` for the balancer reference,
// the timers and recovery entry and exit (nothing else of the selector's is locked while it is
// held); `balancer_mu_` while the balancer's handlers are replaced; `tested_mu_` for the handlers
// under an error-triggered test; `select_mu_` across one whole selection, from reading the
// candidates to storing the choice, so that of two selections made at once the later one is kept
// (it is taken before any other lock). No lock is held while a test runs, and observers are told
// in tasks of their own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/router/selector/balancer.h"
#include "app/router/selector/candidate.h"
#include "app/router/selector/handler.h"
#include "app/router/selector/notifier.h"
#include "app/router/selector/strategy.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/task/periodic.h"
#include "i/router.h"
#include "i/selectors.h"
#include "i/session_tracker.h"
#include "kivo/router/selector.pb.h"

namespace quarl::selector {

using SessionInterrupter = i::SessionInterrupter;

using HandlerErrorChangeSubject = i::HandlerErrorChangeSubject;

// Whether a handler carries traffic now (from the per-handler statistics).
class HandlerInfo {
 public:
  virtual ~HandlerInfo() = default;
  virtual bool IsHandlerActive(const std::string& tag) = 0;
};

// Told the tags in use after every selection.
using HandlersBeingUsedUpdate = std::function<void(const std::vector<std::string>& tags)>;

inline constexpr uint32_t kDefaultSpeedTestSize = 1024 * 1024;
inline constexpr clock::Duration kRecoveryInterval = std::chrono::seconds(10);
inline constexpr clock::Duration kRetryUsableDelay = std::chrono::seconds(10);
// Tests of one run that go on at once.
inline constexpr size_t kTestBatch = 50;

class Selector final : public i::Selector,
                       public i::HandlerErrorObserver,
                       public std::enable_shared_from_this<Selector> {
 public:
  struct Settings {
    std::string tag;
    boost::asio::any_io_executor executor;
    FilterPtr filter;
    const SelectStrategy* strategy = nullptr;
    BalancerPtr balancer;
    TesterPtr tester;
    HandlersBeingUsedUpdate on_update;
    std::shared_ptr<HandlerErrorChangeSubject> dispatcher;
    std::shared_ptr<HandlerInfo> handler_info;
    uint32_t speed_test_size = 0;
    uint32_t speed_test_size_min = 0;
    uint32_t speed_test_size_max = 0;
    bool speed_test_use_range = false;
    clock::Duration speed_test_interval{};
    clock::Duration ping_test_interval{};
    clock::Duration unusable_test_interval{};
  };

  // Use NewSelector.
  explicit Selector(Settings s);
  ~Selector() override;
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  const std::string& Tag() const override { return tag_; }
  i::OutboundPtr GetHandler(session::Info& info) override;

  // Starts the timers the strategy needs, registers for handler errors and loads the candidates.
  Error Start();
  // Stops everything without waiting; later selections do nothing.
  Error Close();

  // Loads the candidates again in a task of its own.
  void Load();
  // The same, awaited: done once the candidates are in and selected (the tests it queues go on).
  boost::asio::awaitable<void> LoadAsync();
  void OnHandlerChanged() { Load(); }
  // Selects from the candidates known now and hands the choice to the balancer.
  void SetHandlers();

  void UpdateFilter(FilterPtr filter);
  FilterPtr GetFilter() const;
  void UpdateBalancer(BalancerPtr balancer);
  std::vector<std::string> GetHandlersBeingUsed() const;
  // The candidates of the last load, in filter order.
  std::vector<OutHandlerPtr> GetFilteredHandlers() const;

  // Starts the error handling in a task of its own (the dispatcher's observer call).
  void OnHandlerError(const std::string& tag, const Error& err) override;
  // The error handling, awaited: done once the first usable test is over.
  boost::asio::awaitable<void> HandleHandlerError(std::string tag, Error err);
  void OnHandlerSpeedChanged(const std::string& tag, int64_t speed);
  void ResetTestAllUnusableInterval(clock::Duration d);

  boost::asio::awaitable<void> TestSpeedAll();
  boost::asio::awaitable<void> TestPingAll();
  boost::asio::awaitable<void> TestAllUnusable();

  // IPv6 support of the handlers in use.
  void Register(std::shared_ptr<i::IPv6SupportChangeObserver> o) { ipv6_.Register(std::move(o)); }
  void Unregister(const i::IPv6SupportChangeObserver* o) { ipv6_.Unregister(o); }
  bool Support6();
  void RegisterFastRecoveryObserver(std::shared_ptr<FastRecoveryChangeObserver> o) {
    fast_recovery_.RegisterFastRecoveryObserver(std::move(o));
  }
  void UnregisterFastRecoveryObserver(const FastRecoveryChangeObserver* o) {
    fast_recovery_.UnregisterFastRecoveryObserver(o);
  }

  void SetSessionInterrupter(std::shared_ptr<SessionInterrupter> si);
  void SetOnUpdate(HandlersBeingUsedUpdate fn);

  // The size of the next speed test: the configured one, or drawn from the range.
  uint32_t PickSpeedTestSize() const;

  // State for the control service and tests.
  bool IsRecovery() const { return is_recovery_.load(); }
  bool IsClosed() const { return closed_.load(); }
  const SelectStrategy& Strategy() const { return *strategy_; }
  const Settings& Config() const { return settings_; }
  bool HasSpeedTimer() const;
  bool HasPingTimer() const;
  bool HasUnusableTimer() const;

 private:
  using TestFn = std::function<boost::asio::awaitable<void>(Context, TesterPtr, OutHandlerPtr)>;

  boost::asio::awaitable<void> TestItems(std::vector<OutHandlerPtr> items, TestFn fn);
  void SpawnTests(std::vector<OutHandlerPtr> items, TestFn fn);
  void UpdateBalancerHandlers(const std::vector<std::shared_ptr<Handler>>& handlers);
  void EnterRecoveryIfNot();
  void ExitRecovery();
  TestFn SpeedTestFn();
  std::shared_ptr<Handler> FindInUse(const std::string& tag) const;

  const Settings settings_;
  const std::string tag_;
  const boost::asio::any_io_executor ex_;
  const SelectStrategy* const strategy_;
  const TesterPtr tester_;
  Context ctx_;
  context::CancelFunc cancel_;

  mutable std::mutex filter_mu_;
  FilterPtr filter_;

  mutable std::shared_mutex balancer_mu_;

  std::mutex select_mu_;

  mutable std::shared_mutex handlers_mu_;
  std::vector<std::shared_ptr<Handler>> handlers_being_used_;
  std::vector<OutHandlerPtr> filtered_handlers_;

  std::mutex tested_mu_;
  std::set<std::string> handler_being_tested_;

  std::atomic<bool> is_recovery_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};

  mutable std::shared_mutex task_mu_;
  BalancerPtr balancer_;
  std::unique_ptr<task::PeriodicTask> recovery_task_;
  std::unique_ptr<task::PeriodicTask> speed_task_;
  std::unique_ptr<task::PeriodicTask> ping_task_;
  std::unique_ptr<task::PeriodicTask> unusable_task_;

  FastRecoveryChangeNotifier fast_recovery_;
  IPv6SupportNotifier ipv6_;

  // Set by the registry; read by every selection.
  mutable std::mutex hooks_mu_;
  HandlersBeingUsedUpdate on_update_;
  std::shared_ptr<SessionInterrupter> session_interrupter_;
  bool registered_ = false;
};
using SelectorImplPtr = std::shared_ptr<Selector>;

// A selector made from its configuration. `strategy`, when given, replaces the configured one.
// Values outside the schema's enums fall back to ALL and RANDOM with a warning; zero intervals and
// sizes take their defaults (speed 60 minutes, ping and re-test 10 minutes, 1 MiB).
SelectorImplPtr NewSelector(const kivo::router::SelectorConfig& config,
                            boost::asio::any_io_executor executor,
                            std::shared_ptr<HandlerErrorChangeSubject> dispatcher, TesterPtr tester,
                            FilterPtr filter, HandlersBeingUsedUpdate on_update,
                            std::shared_ptr<HandlerInfo> handler_info,
                            const SelectStrategy* strategy = nullptr);

}  // namespace quarl::selector
