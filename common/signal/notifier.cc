#include "common/signal/notifier.h"

#include "common/task/task.h"

#include <boost/asio/as_tuple.hpp>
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

boost::asio::awaitable<Error> Notifier::Wait() {
  auto [ec] = co_await AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec ? task::ErrCanceled() : Error();
}

}  // namespace quarl::signal
