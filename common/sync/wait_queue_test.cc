#include "common/sync/wait_queue.h"
#include "common/testutil/count_allocations.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace {
using quarl::testutil::alloc::allocations;
using quarl::testutil::alloc::counting;
}  // namespace

namespace quarl::sync {
namespace {

namespace asio = boost::asio;

// Every signalling primitive of the core waits through here, several times per datagram: a wait
// costs one allocation, its own, and the record that lets a destroyed loop drop its waits costs it
// none.
TEST(WaitQueueTest, AWaitAllocatesOnlyItself) {
  asio::io_context io;
  WaitQueue q;
  int woken = 0;
  auto cycle = [&] {
    auto never_ready = [] { return false; };
    q.AsyncWait(never_ready,
                asio::bind_executor(io, [&woken](boost::system::error_code) { ++woken; }));
    {
      std::lock_guard l(q.Mutex());
      q.WakeAll();
    }
    io.restart();
    io.run();
  };
  constexpr int kWarm = 10;  // the loop's own caches fill first
  constexpr int kCycles = 100;
  for (int i = 0; i < kWarm; ++i) cycle();
  allocations = 0;
  counting = true;
  for (int i = 0; i < kCycles; ++i) cycle();
  counting = false;
  EXPECT_EQ(woken, kWarm + kCycles);
  EXPECT_LE(allocations.load(), size_t(kCycles));
}

// Destroying a loop drops the waits still pending on it, however the others left before: the
// first, one in the middle or the last one started.
TEST(WaitQueueTest, DestroyedLoopDropsThePendingWaitsWhicheverLeftBefore) {
  struct Case {
    const char* name;
    std::vector<int> woken_first;  // indexes of the waits completed before the loop goes
  };
  const std::vector<Case> cases = {
      {"none left", {}},        {"the oldest left", {0}},           {"one in the middle left", {2}},
      {"the newest left", {4}}, {"all but one left", {0, 1, 3, 4}},
  };
  constexpr int kWaits = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<WaitQueue>> queues;
    for (int i = 0; i < kWaits; ++i) queues.push_back(std::make_unique<WaitQueue>());
    std::vector<int> calls(kWaits, 0);
    auto alive = std::make_shared<int>(0);
    {
      std::optional<asio::io_context> io(std::in_place);
      for (int i = 0; i < kWaits; ++i) {
        auto never_ready = [] { return false; };
        auto handler = [&calls, i, alive](boost::system::error_code) { ++calls[i]; };
        queues[i]->AsyncWait(never_ready, asio::bind_executor(*io, std::move(handler)));
      }
      for (int i : c.woken_first) {
        std::lock_guard l(queues[i]->Mutex());
        queues[i]->WakeAll();
      }
      io->poll();  // the pending waits keep the loop from running out of work
      for (int i = 0; i < kWaits; ++i) {
        const bool woken =
            std::find(c.woken_first.begin(), c.woken_first.end(), i) != c.woken_first.end();
        EXPECT_EQ(calls[i], woken ? 1 : 0) << i;
      }
      EXPECT_EQ(alive.use_count(), 1 + kWaits - static_cast<long>(c.woken_first.size()));
      io.reset();
    }
    // The dropped handlers are gone without having run.
    EXPECT_EQ(alive.use_count(), 1);
    for (int i = 0; i < kWaits; ++i) EXPECT_LE(calls[i], 1) << i;
    for (auto& q : queues) {
      std::lock_guard l(q->Mutex());
      EXPECT_EQ(q->Waiting(), 0u);
    }
  }
}

}  // namespace
}  // namespace quarl::sync
