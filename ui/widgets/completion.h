#pragma once

// A value that the loop sets once and a task awaits: what a task waits on until the user closes a
// dialog. Loop thread only. The waiting task resumes on a later turn of the loop, never inside
// `Complete`, so a dialog's button handler that completes is not destroyed under itself.

#include "ui/runtime/task.h"

#include <memory>
#include <optional>
#include <utility>

namespace corvane::widgets {

template <class T>
class Completion {
  struct State {
    runtime::Loop* loop;
    std::optional<T> value;
    std::shared_ptr<runtime::detail::Resumption> waiter;
  };

 public:
  explicit Completion(runtime::Loop& loop)
      : state_(std::make_shared<State>(State{&loop, {}, {}})) {}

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

  Awaiter Wait() const { return Awaiter(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::widgets
