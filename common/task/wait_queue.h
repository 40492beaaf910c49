#pragma once

// A list of suspended asynchronous waits that a signalling primitive (context, done, notifier,
// semaphore) wakes. The owner keeps its own state under `Mutex()`; a wait is started with a test
// run under that lock, so no wake-up falls between the test and the wait. Waits complete on the
// executor of their handler (for a coroutine: its own executor), whatever thread wakes them, and
// honour per-operation cancellation (a waiter cancelled by `||` or a cancellation signal completes
// with `operation_aborted`). Destroying the queue completes the waits still pending with
// `operation_aborted`; destroying the execution context of a pending wait drops that wait (its
// coroutine is destroyed, as with any other operation of a destroyed io_context).

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace quarl::task {

namespace detail {

struct WaitList;
class WaiterService;

struct WaiterBase {
  WaiterBase(std::shared_ptr<WaitList> l, WaiterService& s);
  virtual ~WaiterBase();
  // Unlinked by the caller; posts the handler with `ec` and frees itself afterwards.
  virtual void Complete(boost::system::error_code ec) = 0;
  // The handler's execution context is shutting down: destroys the handler without calling it.
  virtual void Abandon() = 0;

  WaiterBase* prev = nullptr;
  WaiterBase* next = nullptr;
  bool linked = false;
  const std::shared_ptr<WaitList> list;
  WaiterService& service;
};

struct WaitList {
  std::mutex mu;
  WaiterBase* head = nullptr;
  WaiterBase* tail = nullptr;
  size_t size = 0;

  void PushBack(WaiterBase* w);
  void Unlink(WaiterBase* w);
  WaiterBase* PopFront();
};

// Tracks the waits whose handlers belong to one execution context, so that destroying that
// context (a test's io_context, say) drops its pending waits instead of leaving them to post into
// a context that is gone.
class WaiterService : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterService;
  static boost::asio::execution_context::id id;

  explicit WaiterService(boost::asio::execution_context& ctx);
  void Add(WaiterBase* w);
  void Remove(WaiterBase* w);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::unordered_set<WaiterBase*> waiters_;
};

template <class Handler>
class Waiter final : public WaiterBase {
 public:
  using Executor = boost::asio::associated_executor_t<Handler, boost::asio::system_executor>;

  Waiter(Handler&& h, std::shared_ptr<WaitList> l, const Executor& ex)
      : WaiterBase(std::move(l), boost::asio::use_service<WaiterService>(
                                     boost::asio::query(ex, boost::asio::execution::context))),
        handler_(std::move(h)),
        work_(boost::asio::make_work_guard(ex)) {}

  void Complete(boost::system::error_code ec) override {
    auto ex = work_.get_executor();
    boost::asio::post(ex, [self = std::unique_ptr<Waiter>(this), ec]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(self->handler_);
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(self->handler_);
      self.reset();
      std::move(h)(ec);
    });
  }

  void Abandon() override {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    delete this;
  }

  Handler& handler() { return handler_; }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<Executor> work_;
};

}  // namespace detail

class WaitQueue {
 public:
  WaitQueue();
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // The lock that guards the owner's state and the list of waits.
  std::mutex& Mutex() const { return list_->mu; }

  // With the lock held: completes the oldest pending wait with `ec`; false when none is pending.
  bool WakeOne(boost::system::error_code ec = {});
  // With the lock held: completes every pending wait with `ec`.
  void WakeAll(boost::system::error_code ec = {});
  // With the lock held: the number of pending waits.
  size_t Waiting() const { return list_->size; }

  // Starts a wait with signature void(error_code). `ready` runs under the lock: when it returns
  // true the wait completes at once (still through the handler's executor), otherwise the wait is
  // queued until a wake-up or a cancellation.
  template <class Ready, class Token>
  auto AsyncWait(Ready ready, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, Ready ready) {
          using H = decltype(handler);
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          auto* w = new detail::Waiter<H>(std::move(handler), list_, ex);
          std::unique_lock lock(list_->mu);
          if (ready()) {
            lock.unlock();
            w->Complete({});
            return;
          }
          auto slot = boost::asio::get_associated_cancellation_slot(w->handler());
          if (slot.is_connected()) {
            slot.assign([list = list_, w](boost::asio::cancellation_type) {
              std::unique_lock l(list->mu);
              if (!w->linked) return;  // already woken; its completion is on the way
              list->Unlink(w);
              l.unlock();
              w->Complete(boost::asio::error::operation_aborted);
            });
          }
          list_->PushBack(w);
        },
        token, std::move(ready));
  }

 private:
  std::shared_ptr<detail::WaitList> list_;
};

}  // namespace quarl::task
