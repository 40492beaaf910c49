#include "common/done/done.h"

#include <boost/asio/use_awaitable.hpp>

namespace quarl::done {

Error Instance::Close() {
  std::lock_guard lock(queue_.Mutex());
  if (done_.load(std::memory_order_relaxed)) return {};
  done_.store(true, std::memory_order_release);
  queue_.WakeAll();
  return {};
}

boost::asio::awaitable<void> Instance::Wait() { co_await AsyncWait(boost::asio::use_awaitable); }

}  // namespace quarl::done
