#include "ui/runtime/loop.h"

#include <utility>

namespace corvane::runtime {

bool LoopLink::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (loop_ != nullptr) {
      loop_->Post(std::move(fn));
      return true;
    }
  }
  // What `fn` holds is released here, outside the lock: its destructors may post again.
  fn = nullptr;
  return false;
}

bool LoopLink::Alive() {
  std::lock_guard lock(mu_);
  return loop_ != nullptr;
}

void LoopLink::Clear() {
  std::lock_guard lock(mu_);
  loop_ = nullptr;
}

}  // namespace corvane::runtime
