#pragma once

// Selector candidates: outbound handlers together with the results of their tests, the filters
// that supply them, and the tester that measures them.
//
// Results are signed whole numbers where 0 means "not known yet": `Ok` positive usable, negative
// failed; `Ping` in milliseconds; `Speed` in bytes per second; `Support6` 1 or -1. Each result is
// one atomic word read and written without a lock: tests of one candidate may overlap (a ping from
// a load, a usable test after a handler error) and the last write wins, which is all the
// strategies need.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "i/handler.h"

namespace kivo::router {
class SelectorConfig_Filter;
}  // namespace kivo::router

namespace quarl::selector {

class OutHandler;
using OutHandlerPtr = std::shared_ptr<OutHandler>;

class OutHandler {
 public:
  virtual ~OutHandler() = default;
  // The outbound this candidate stands for, built on demand by candidates that keep only a
  // configuration. A null outbound with no error means the candidate has none.
  virtual Result<i::OutboundPtr> GetHandler() = 0;
  virtual int64_t GetOk() const = 0;
  virtual int64_t GetPing() const = 0;
  virtual int64_t GetSpeed() const = 0;
  virtual int64_t GetSupport6() const = 0;
  // The candidate's tag; candidates of one selector are matched across reloads by it.
  virtual const std::string& Name() const = 0;
  virtual void SetOk(int64_t v) = 0;
  virtual void SetPing(int64_t v) = 0;
  virtual void SetSpeed(int64_t v) = 0;
  virtual void SetSupport6(int64_t v) = 0;
};

// The four results as atomic words.
struct Stats {
  std::atomic<int64_t> ok{0};
  std::atomic<int64_t> ping{0};
  std::atomic<int64_t> speed{0};
  std::atomic<int64_t> support6{0};
};

// A base for candidates that keep their results in a `Stats` record; a subclass supplies the
// outbound and the name.
class StatsOutHandler : public OutHandler {
 public:
  int64_t GetOk() const override { return stats_.ok.load(std::memory_order_relaxed); }
  int64_t GetPing() const override { return stats_.ping.load(std::memory_order_relaxed); }
  int64_t GetSpeed() const override { return stats_.speed.load(std::memory_order_relaxed); }
  int64_t GetSupport6() const override { return stats_.support6.load(std::memory_order_relaxed); }
  void SetOk(int64_t v) override { stats_.ok.store(v, std::memory_order_relaxed); }
  void SetPing(int64_t v) override { stats_.ping.store(v, std::memory_order_relaxed); }
  void SetSpeed(int64_t v) override { stats_.speed.store(v, std::memory_order_relaxed); }
  void SetSupport6(int64_t v) override { stats_.support6.store(v, std::memory_order_relaxed); }

 private:
  Stats stats_;
};

// A built outbound with results of its own: what the outbound-manager filter makes of handlers
// that are not candidates yet.
class HandlerWithStats final : public StatsOutHandler {
 public:
  // `support6` is the outbound's own answer (1 or -1) when it knows it, else 0.
  HandlerWithStats(i::OutboundPtr outbound, int64_t support6);
  Result<i::OutboundPtr> GetHandler() override { return outbound_; }
  const std::string& Name() const override { return outbound_->Tag(); }

 private:
  i::OutboundPtr outbound_;
};

// Supplies a selector's candidates. Implementations may read storage: the call is a coroutine, and
// blocking work belongs on the blocking pool, not on the caller's thread.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual boost::asio::awaitable<Result<std::vector<OutHandlerPtr>>> GetHandlers(Context ctx) = 0;
};
using FilterPtr = std::shared_ptr<Filter>;

// A filter whose configuration can change; the next GetHandlers uses the new one.
class FilterUpdate {
 public:
  virtual ~FilterUpdate() = default;
  virtual void UpdateFilterConfig(const kivo::router::SelectorConfig_Filter& config) = 0;
};

// Measures handlers. Every result is reported by the tester itself; callers only store it.
class Tester {
 public:
  virtual ~Tester() = default;
  // Whether the handler reaches an IPv6 destination; false on error.
  virtual boost::asio::awaitable<bool> TestIPv6(Context ctx, i::OutboundPtr h) = 0;
  // Round trip in milliseconds of one request through the handler; -1 on failure.
  virtual boost::asio::awaitable<int64_t> TestPing(Context ctx, i::OutboundPtr h) = 0;
  // Download speed in bytes per second of `size` bytes; -1 on failure.
  virtual boost::asio::awaitable<int64_t> TestSpeed(Context ctx, i::OutboundPtr h, uint32_t size,
                                                    bool retry) = 0;
  // Whether one request through the handler succeeds. Concurrent tests of one handler share one
  // run.
  virtual boost::asio::awaitable<bool> TestUsable(Context ctx, i::OutboundPtr h, bool retry) = 0;
};
using TesterPtr = std::shared_ptr<Tester>;

}  // namespace quarl::selector
