#pragma once

// A list of suspended asynchronous waits that a signalling primitive (context, done, notifier,
// semaphore, timer) wakes. The owner keeps its own state under `Mutex()`; a wait is started with a
// test run under that lock, so no wake-up falls between the test and the wait. Waits complete on
// the executor of their handler (for a coroutine: its own executor), whatever thread wakes them,
// and honour per-operation cancellation (a waiter cancelled by `||` or a cancellation signal
// completes with `operation_aborted`). Destroying the queue completes the waits still pending with
// `operation_aborted`; destroying the execution context of a pending wait drops that wait (its
// coroutine is destroyed, as with any other operation of a destroyed io_context).
//
// A waker that holds no lock the woken work may take can instead take the waits out under the lock
// (TakeAll) and complete them after releasing it (Woken::CompleteNow): a wait whose executor the
// waking thread runs then goes on inside the waker's call, one round of the loop sooner.
//
// A wake-up may carry a ticket: the ticket is released once the handler has run and a second
// handler posted after it to the same executor has run too (or was dropped), so whoever holds the
// other end knows that the woken work, and what it posted onwards, has happened. The manual clock
// uses this to let a test check right after moving time. A wait whose io_context runs on the
// waking thread releases the ticket at once: waiting for it there would never end.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quarl::sync {

namespace detail {

struct WaitList;
class WaiterService;

// Whether the calling thread is running the scheduler of `ctx` (an io_context or a thread pool).
inline bool RunsOnThisThread(boost::asio::execution_context& ctx) {
  using Scheduler = boost::asio::detail::scheduler;
  return boost::asio::has_service<Scheduler>(ctx) &&
         boost::asio::use_service<Scheduler>(ctx).can_dispatch();
}

struct WaiterBase {
  WaiterBase(std::shared_ptr<WaitList> l, WaiterService& s);
  virtual ~WaiterBase();
  // Unlinked by the caller; posts the handler with `ec` and frees itself afterwards. `ticket` is
  // released once the handler and one more post to its executor have run.
  virtual void Complete(boost::system::error_code ec, std::shared_ptr<void> ticket = {}) = 0;
  // Unlinked by the caller, with no lock held: runs the handler with `ec` before returning when the
  // calling thread runs the handler's executor (inside the caller's own handler), else posts it as
  // Complete does; frees itself either way.
  virtual void CompleteNow(boost::system::error_code ec) = 0;
  // The handler's execution context is shutting down: destroys the handler without calling it.
  virtual void Abandon() = 0;

  WaiterBase* prev = nullptr;
  WaiterBase* next = nullptr;
  bool linked = false;
  const std::shared_ptr<WaitList> list;
  WaiterService& service;
  // In the service's list, guarded by its lock.
  WaiterBase* service_prev = nullptr;
  WaiterBase* service_next = nullptr;
};

struct WaitList {
  std::mutex mu;
  WaiterBase* head = nullptr;
  WaiterBase* tail = nullptr;
  size_t size = 0;

  void PushBack(WaiterBase* w) {
    w->prev = tail;
    w->next = nullptr;
    if (tail) {
      tail->next = w;
    } else {
      head = w;
    }
    tail = w;
    w->linked = true;
    ++size;
  }
  void Unlink(WaiterBase* w) {
    if (w->prev) {
      w->prev->next = w->next;
    } else {
      head = w->next;
    }
    if (w->next) {
      w->next->prev = w->prev;
    } else {
      tail = w->prev;
    }
    w->prev = w->next = nullptr;
    w->linked = false;
    --size;
  }
  WaiterBase* PopFront() {
    WaiterBase* w = head;
    if (w) Unlink(w);
    return w;
  }
};

// Tracks the waits whose handlers belong to one execution context, so that destroying that
// context (a test's io_context, say) drops its pending waits instead of leaving them to post into
// a context that is gone. The waits are linked through themselves: every wait passes through
// here, and a hash set cost each one an allocation and a rehash now and then.
class WaiterService : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterService;
  inline static boost::asio::execution_context::id id;

  explicit WaiterService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}
  void Add(WaiterBase* w) {
    std::lock_guard lock(mu_);
    w->service_prev = nullptr;
    w->service_next = head_;
    if (head_) head_->service_prev = w;
    head_ = w;
  }
  void Remove(WaiterBase* w) {
    std::lock_guard lock(mu_);
    if (w->service_prev) {
      w->service_prev->service_next = w->service_next;
    } else {
      head_ = w->service_next;
    }
    if (w->service_next) w->service_next->service_prev = w->service_prev;
    w->service_prev = w->service_next = nullptr;
  }

 private:
  void shutdown() override {
    // Waits still queued in their list are dropped here. Those already woken sit in the
    // scheduler's queue, which is shut down after this service and destroys them itself.
    std::vector<WaiterBase*> all;
    {
      std::lock_guard lock(mu_);
      for (WaiterBase* w = head_; w; w = w->service_next) all.push_back(w);
    }
    for (WaiterBase* w : all) {
      bool mine = false;
      {
        std::lock_guard lock(w->list->mu);
        if (w->linked) {
          w->list->Unlink(w);
          mine = true;
        }
      }
      if (mine) w->Abandon();
    }
  }

  std::mutex mu_;
  WaiterBase* head_ = nullptr;
};

inline WaiterBase::WaiterBase(std::shared_ptr<WaitList> l, WaiterService& s)
    : list(std::move(l)), service(s) {
  service.Add(this);
}

inline WaiterBase::~WaiterBase() { service.Remove(this); }

template <class Handler, class Executor>
class Waiter final : public WaiterBase {
 public:
  // The handler's executor, holding its execution context busy while the wait is pending.
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<const Executor&>(), boost::asio::execution::outstanding_work.tracked))>;

  Waiter(Handler&& h, std::shared_ptr<WaitList> l, const Executor& ex)
      : WaiterBase(std::move(l), boost::asio::use_service<WaiterService>(
                                     boost::asio::query(ex, boost::asio::execution::context))),
        handler_(std::move(h)),
        work_(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}

  void Complete(boost::system::error_code ec, std::shared_ptr<void> ticket = {}) override {
    auto ex = work_;
    if (ticket && RunsOnThisThread(boost::asio::query(ex, boost::asio::execution::context))) {
      ticket.reset();
    }
    boost::asio::post(
        ex, [self = std::unique_ptr<Waiter>(this), ec, ticket = std::move(ticket)]() mutable {
          auto slot = boost::asio::get_associated_cancellation_slot(self->handler_);
          if (slot.is_connected()) slot.clear();
          Handler h = std::move(self->handler_);
          auto ex = self->work_;
          self.reset();
          std::move(h)(ec);
          // Runs after whatever the handler posted to the same (serial) executor.
          if (ticket) boost::asio::post(ex, [t = std::move(ticket)] {});
        });
  }

  void CompleteNow(boost::system::error_code ec) override {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    Handler h = std::move(handler_);
    auto ex = work_;
    delete this;
    boost::asio::dispatch(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  void Abandon() override {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    delete this;
  }

  Handler& handler() { return handler_; }

 private:
  Handler handler_;
  WorkExecutor work_;
};

}  // namespace detail

class WaitQueue {
 public:
  WaitQueue() : list_(std::make_shared<detail::WaitList>()) {}
  ~WaitQueue() {
    std::lock_guard lock(list_->mu);
    WakeAll(boost::asio::error::operation_aborted);
  }
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // The lock that guards the owner's state and the list of waits.
  std::mutex& Mutex() const { return list_->mu; }

  // With the lock held: completes the oldest pending wait with `ec`; false when none is pending.
  bool WakeOne(boost::system::error_code ec = {}, std::shared_ptr<void> ticket = {}) {
    detail::WaiterBase* w = list_->PopFront();
    if (!w) return false;
    w->Complete(ec, std::move(ticket));
    return true;
  }
  // With the lock held: completes every pending wait with `ec`.
  void WakeAll(boost::system::error_code ec = {}, const std::shared_ptr<void>& ticket = {}) {
    while (detail::WaiterBase* w = list_->PopFront()) w->Complete(ec, ticket);
  }
  // Waits taken out of the queue under its lock, to be completed once the lock is released.
  class Woken {
   public:
    Woken() = default;
    Woken(Woken&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
    Woken& operator=(Woken&& o) noexcept {
      std::swap(head_, o.head_);
      return *this;
    }
    // Any left are posted, as a wake-up under the lock would have done.
    ~Woken() {
      while (detail::WaiterBase* w = Pop()) w->Complete({});
    }
    // Without the lock: completes each wait with `ec`, in the order they waited, in place when the
    // calling thread runs the wait's executor (see CompleteNow).
    void CompleteNow(boost::system::error_code ec = {}) {
      while (detail::WaiterBase* w = Pop()) w->CompleteNow(ec);
    }

   private:
    friend class WaitQueue;
    detail::WaiterBase* Pop() {
      detail::WaiterBase* w = head_;
      if (w) head_ = std::exchange(w->next, nullptr);
      return w;
    }
    detail::WaiterBase* head_ = nullptr;  // linked through `next`, oldest first
  };
  // With the lock held: takes every pending wait out of the queue.
  Woken TakeAll() {
    Woken out;
    detail::WaiterBase** tail = &out.head_;
    while (detail::WaiterBase* w = list_->PopFront()) {
      *tail = w;
      tail = &w->next;
    }
    return out;
  }

  // With the lock held: the number of pending waits.
  size_t Waiting() const { return list_->size; }

  // Starts a wait with signature void(error_code). `ready` runs under the lock: when it returns
  // true the wait completes at once (still through the handler's executor), otherwise the wait is
  // queued until a wake-up or a cancellation. A handler without an executor of its own completes
  // on the system executor.
  template <class Ready, class Token>
  auto AsyncWait(Ready ready, Token&& token) {
    return AsyncWaitOn(boost::asio::system_executor(), std::move(ready),
                       std::forward<Token>(token));
  }
  // The same, with `ex` for handlers without an executor of their own (a timer's executor).
  template <class Executor, class Ready, class Token>
  auto AsyncWaitOn(const Executor& default_ex, Ready ready, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, default_ex](auto handler, Ready ready) {
          using H = decltype(handler);
          auto ex = boost::asio::get_associated_executor(handler, default_ex);
          auto* w = new detail::Waiter<H, decltype(ex)>(std::move(handler), list_, ex);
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

}  // namespace quarl::sync
