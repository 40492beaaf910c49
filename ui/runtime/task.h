#pragma once

// Tasks of the UI: C++20 coroutines that run on the loop thread and read in the order of what they
// do ("load the rows, then show them"), with one failure path (`Result<T>` values).
//
//   Task<Result<int>> Count(JobThread& db) {
//     auto count = [] { return CountRows(); };       // named before co_await (g++ 12)
//     Result<int> n = co_await db.Run(count);        // on the database thread
//     co_await loop.Sleep(std::chrono::seconds(1));  // a loop timer
//     co_return n;
//   }
//   Spawn(loop, lifetime_.Ref(), Refresh(), "refresh");
//
// Every awaitable here completes through `Loop::Post` (or a loop timer), so the code between two
// awaits always runs on the loop thread. A task only awaits the awaitables of this folder and other
// tasks; anything else would resume it on a foreign thread, which `await_transform` refuses.
//
// Owners. A task started for an object holds that object's `Lifetime` weakly. Before each
// resumption the task checks the token; once the owner is gone the task ends there: its frames
// are destroyed without running another line, so it never touches the owner again. (Destructors of
// the task's locals still run: they must not reach into the owner.) The owner is destroyed on the
// loop thread, so it cannot vanish while the task runs between two awaits.
//
// Exceptions. One thrown in a task that awaits another task reaches the awaiting task at its
// `co_await`, as in a plain call; one that leaves the outermost task is handed to the escape
// handler (`SetEscapeHandler`) and goes no further: nothing thrown crosses a loop callback.

#include "ui/runtime/loop.h"

#include <coroutine>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane::runtime {

// A weak reference to an owner, as tasks hold it.
using OwnerRef = std::weak_ptr<const void>;

// The life of an owner as its tasks see it: a member of the owner (declare it last, so that it
// goes first). Destroying it, or `Renew`, ends the tasks that hold its earlier `Ref`s.
class Lifetime {
 public:
  Lifetime() : token_(std::make_shared<char>(0)) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  OwnerRef Ref() const { return token_; }
  void Renew() { token_ = std::make_shared<char>(0); }

 private:
  std::shared_ptr<const char> token_;
};

// Where an exception that left a task, a posted function or a worker job is reported.
enum class EscapeSource { kTask, kJob };
using EscapeHandler =
    std::function<void(EscapeSource source, std::string_view name, std::string_view what)>;
// Replaces the handler (any thread); an empty one restores the default, a line on standard error.
// The handler runs on the thread where the exception escaped and must not throw.
void SetEscapeHandler(EscapeHandler handler);
// Reports `e` through the handler; never throws.
void ReportEscape(EscapeSource source, std::string_view name, std::exception_ptr e) noexcept;
// The text of an exception: what() of a std::exception, "unknown exception" otherwise.
std::string DescribeException(std::exception_ptr e);

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  Loop* loop = nullptr;
  OwnerRef owner;
  bool has_owner = false;                // a task without owner never ends early
  std::coroutine_handle<> root;          // the outermost task's frame
  std::coroutine_handle<> continuation;  // the awaiting task; none for the outermost
  std::exception_ptr exception;
  // Outermost task only.
  std::string name;
  std::function<void()> on_end;

  bool Alive() const { return !has_owner || !owner.expired(); }
};

// Resumes `leaf` (a suspended frame of the task `p` belongs to) on the loop thread, or ends the
// whole task when its owner is gone.
inline void Wake(PromiseBase& p, std::coroutine_handle<> leaf) {
  if (!p.Alive()) {
    p.root.destroy();
    return;
  }
  leaf.resume();
}

// The one way back from another thread: shared by the functions that carry the completion to the
// loop. Fired, it wakes the task; dropped unfired (a stopped loop or worker threw the work away),
// it ends the task, so no frame is leaked waiting for ever.
class Resumption {
 public:
  Resumption(PromiseBase* p, std::coroutine_handle<> leaf, bool owns_frame)
      : p_(p), leaf_(leaf), owns_frame_(owns_frame) {}
  Resumption(const Resumption&) = delete;
  Resumption& operator=(const Resumption&) = delete;
  ~Resumption() {
    if (!fired_ && owns_frame_) p_->root.destroy();
  }
  void Fire() {
    if (fired_) return;
    fired_ = true;
    Wake(*p_, leaf_);
  }

 private:
  PromiseBase* p_;
  std::coroutine_handle<> leaf_;
  bool owns_frame_;
  bool fired_ = false;
};

template <class P>
std::shared_ptr<Resumption> MakeResumption(std::coroutine_handle<P> h, bool owns_frame = true) {
  return std::make_shared<Resumption>(&h.promise(), h, owns_frame);
}

// Called by the outermost task once its frame is gone: reports what escaped, then runs `on_end`
// when the owner was still there.
void EndRoot(std::string_view name, std::exception_ptr escaped, bool owner_alive,
             const std::function<void()>& on_end) noexcept;

template <class T>
struct ValueHolder {
  std::optional<T> value;
  template <class U = T>
  requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
  T Take() { return std::move(*value); }
};
template <>
struct ValueHolder<void> {
  void return_void() {}
  void Take() {}
};

// Awaitables that resume through the loop say so; a task refuses any other.
template <class A>
concept LoopAwaitable = std::remove_cvref_t<A>::kResumesOnLoop;

class SleepAwaiter {
 public:
  static constexpr bool kResumesOnLoop = true;
  explicit SleepAwaiter(SleepFor s) : s_(s) {}
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    // The frame owns the timer, so the timer's function must not own the frame.
    auto resume = MakeResumption(h, /*owns_frame=*/false);
    timer_ = s_.loop->After(s_.d, [resume] { resume->Fire(); });
  }
  void await_resume() noexcept {}

 private:
  SleepFor s_;
  Timer timer_;
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(Handle h) noexcept {
      promise_type& p = h.promise();
      if (p.continuation) {
        if (!p.Alive()) {
          p.root.destroy();  // destroys this frame too, through the awaiting one
          return std::noop_coroutine();
        }
        return p.continuation;
      }
      std::function<void()> on_end = std::move(p.on_end);
      std::string name = std::move(p.name);
      std::exception_ptr escaped = p.exception;
      const bool alive = p.Alive();
      h.destroy();
      detail::EndRoot(name, escaped, alive, on_end);
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  struct promise_type : detail::PromiseBase, detail::ValueHolder<T> {
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }

    template <class A>
    requires detail::LoopAwaitable<A> A && await_transform(A&& a)
    const noexcept { return std::forward<A>(a); }
    detail::SleepAwaiter await_transform(SleepFor s) const noexcept {
      return detail::SleepAwaiter(s);
    }
  };

  Task() = default;
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  static constexpr bool kResumesOnLoop = true;
  bool await_ready() const noexcept { return !h_ || h_.done(); }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
    detail::PromiseBase& pp = parent.promise();
    promise_type& cp = h_.promise();
    cp.loop = pp.loop;
    cp.owner = pp.owner;
    cp.has_owner = pp.has_owner;
    cp.root = pp.root;
    cp.continuation = parent;
    return h_;
  }
  T await_resume() {
    promise_type& cp = h_.promise();
    if (cp.exception) std::rethrow_exception(cp.exception);
    return cp.Take();
  }

  // For `Spawn`: the frame, which the caller then owns.
  Handle Release() { return std::exchange(h_, {}); }

 private:
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

// Starts `task` as an outermost task: it runs now, on the calling (loop) thread, up to its first
// await. It ends at its next resumption once `owner` has expired. `on_end` runs on the loop when
// the task has finished (returned or thrown) while its owner is still there; a task ended because
// its owner went does not call it.
template <class T>
void Spawn(Loop& loop, OwnerRef owner, Task<T> task, std::string name = {},
           std::function<void()> on_end = {}) {
  auto h = task.Release();
  if (!h) return;
  auto& p = h.promise();
  p.loop = &loop;
  p.owner = std::move(owner);
  p.has_owner = true;
  p.root = h;
  p.name = std::move(name);
  p.on_end = std::move(on_end);
  detail::Wake(p, h);
}

// The same for a task that belongs to nobody (it runs to its end).
template <class T>
void Spawn(Loop& loop, Task<T> task, std::string name = {}) {
  auto h = task.Release();
  if (!h) return;
  auto& p = h.promise();
  p.loop = &loop;
  p.root = h;
  p.name = std::move(name);
  detail::Wake(p, h);
}

}  // namespace corvane::runtime
