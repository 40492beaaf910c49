#include "common/signal/notifier.h"

#include <boost/asio/use_awaitable.hpp>

namespace quarl::signal {

void Notifier::Signal() {
  std::lock_guard lock(queue_.Mutex());
  if (pending_) return;
  if (!queue_.WakeOne()) pending_ = true;
}

bool Notifier::TryWait() {
  std::lock_guard lock(queue_.Mutex());
  bool had = pending_;
  pending_ = false;
  return had;
}

boost::asio::awaitable<void> Notifier::Wait() { co_await AsyncWait(boost::asio::use_awaitable); }

}  // namespace quarl::signal
