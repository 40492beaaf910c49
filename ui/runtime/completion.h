#pragma once

// A value that one side of the loop sets once and a task awaits: what a request waits on until its
// reply arrives, or a dialog until the user closes it. Loop thread only. The waiting task resumes
// on a later turn of the loop, never inside `Complete`, so the code that completes is not
// re-entered by the code that waited.

#include "ui/runtime/task.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::runtime {

template <class T>
class Completion {
  struct State {
    Loop* loop;
    std::optional<T> value;
    std::shared_ptr<runtime::detail::Resumption> waiter;
  };

 public:
  explicit Completion(Loop& loop) : state_(std::make_shared<State>(State{&loop, {}, {}})) {}

  bool IsCompleted() const { return state_->value.has_value(); }

  // The first value counts; later ones are dropped.
  void Complete(T value) {
    if (state_->value) return;
    state_->value.emplace(std::move(value));
    if (auto waiter = std::move(state_->waiter)) {
      state_->loop->Post([waiter] { waiter->Fire(); });
    }
  }

  class Awaiter {
   public:
    static constexpr bool kResumesOnLoop = true;
    explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool await_ready() const noexcept { return state_->value.has_value(); }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      state_->waiter = runtime::detail::MakeResumption(h);
    }
    T await_resume() { return std::move(*state_->value); }

   private:
    std::shared_ptr<State> state_;
  };

  // One task awaits a completion: `co_await completion.Wait()`.
  Awaiter Wait() const { return Awaiter(state_); }

 private:
  std::shared_ptr<State> state_;
};

// A value that one side sets once and any number of tasks await (a start that stops wait for):
// each waiter gets a completion of its own, completed with the value, at once when it is set
// already. Loop thread only.
template <class T>
class SharedCompletion {
  struct State {
    Loop* loop;
    std::optional<T> value;
    std::vector<Completion<T>> waiters;
  };

 public:
  explicit SharedCompletion(Loop& loop) : state_(std::make_shared<State>(State{&loop, {}, {}})) {}

  bool IsCompleted() const { return state_->value.has_value(); }

  // The first value counts; later ones are dropped.
  void Complete(T value) {
    if (state_->value) return;
    state_->value.emplace(value);
    std::vector<Completion<T>> waiters = std::move(state_->waiters);
    for (auto& w : waiters) w.Complete(value);
  }

  // `co_await shared.Wait()`, by as many tasks as wait.
  typename Completion<T>::Awaiter Wait() const {
    Completion<T> mine(*state_->loop);
    if (state_->value) {
      mine.Complete(*state_->value);
    } else {
      state_->waiters.push_back(mine);
    }
    return mine.Wait();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::runtime
