#pragma once

// A thread that ends by itself and is joined on the loop: its last act is to post its own holder
// to the loop, where the holder is destroyed and joins it (at once, as the thread is returning).
// Should that post be dropped on the thread itself (a stopped loop), the thread is detached there,
// as a thread cannot join itself.

#include <atomic>
#include <thread>

namespace corvane::tm_linux {

struct LoopJoinedThread {
  std::thread thread;
  std::atomic<int>* live = nullptr;  // counts the threads not yet joined, when given

  ~LoopJoinedThread() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
    if (live) live->fetch_sub(1);
  }
};

}  // namespace corvane::tm_linux
