#include "ui/runtime/glib_loop.h"

#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// A private context, iterated by the test thread as the application's main loop would be.
class GlibLoopTest : public ::testing::Test {
 protected:
  GlibLoopTest() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~GlibLoopTest() override {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  // Iterates (blocking for the next source) until `pred` holds; a guard of real time keeps a broken
  // test from hanging.
  bool IterateUntil(const std::function<bool()>& pred) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      g_main_context_iteration(context_, TRUE);
    }
    return true;
  }
  void Drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  GMainContext* context_;
};

TEST_F(GlibLoopTest, PostedWorkRunsOnTheLoopThreadInOrder) {
  GlibLoop loop(context_);
  std::vector<std::string> seen;
  std::vector<std::thread::id> ran_on;
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      loop.Post([&, i] {
        seen.push_back("other " + std::to_string(i));
        ran_on.push_back(std::this_thread::get_id());
      });
    }
    EXPECT_FALSE(loop.OnLoopThread());
  });
  other.join();
  // From the loop thread too: queued behind the others, never run inside Post.
  loop.Post([&] { seen.push_back("loop"); });
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(IterateUntil([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"other 0", "other 1", "other 2", "loop"}));
  for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(loop.OnLoopThread());
}

TEST_F(GlibLoopTest, TimersFireInDueOrderAndCancelledOnesNever) {
  GlibLoop loop(context_);
  std::vector<std::string> seen;
  // Each timer's due time lies between the clock read before and after its After call; a busy
  // machine may stall between two calls long enough to swap two due times, so the order is
  // checked for the pairs whose windows do not overlap (all of them, unless such a stall came).
  struct Due {
    std::string name;
    TimePoint earliest, latest;
  };
  std::vector<Due> due;
  auto after = [&](std::chrono::milliseconds d, std::string name) {
    const TimePoint before = loop.Now();
    Timer t = loop.After(d, [&seen, name] { seen.push_back(name); });
    due.push_back({name, before + d, loop.Now() + d});
    return t;
  };
  Timer c = after(30ms, "c");
  Timer a = after(10ms, "a");
  Timer b = after(20ms, "b");
  Timer gone = loop.After(15ms, [&] { seen.push_back("gone"); });
  gone.Cancel();
  EXPECT_TRUE(IterateUntil([&] { return seen.size() == 3; }));
  auto position = [&](const std::string& name) {
    return std::find(seen.begin(), seen.end(), name) - seen.begin();
  };
  for (const Due& x : due) {
    ASSERT_LT(position(x.name), 3) << x.name << " never fired";
    for (const Due& y : due) {
      if (x.latest < y.earliest) {
        EXPECT_LT(position(x.name), position(y.name)) << x.name << " is due before " << y.name;
      }
    }
  }
  EXPECT_FALSE(a.Active());
  Drain();
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(GlibLoopTest, EveryRepeatsUntilItCancelsItself) {
  GlibLoop loop(context_);
  int ticks = 0;
  Timer every;
  every = loop.Every(5ms, [&] {
    if (++ticks == 3) every.Cancel();
  });
  EXPECT_TRUE(IterateUntil([&] { return ticks == 3; }));
  EXPECT_FALSE(every.Active());
  // Well past further periods: no tick comes after the cancel.
  bool later = false;
  Timer after = loop.After(30ms, [&] { later = true; });
  EXPECT_TRUE(IterateUntil([&] { return later; }));
  EXPECT_EQ(ticks, 3);
}

TEST_F(GlibLoopTest, TimersDueTogetherFireInOrderOfTheirTimes) {
  GlibLoop loop(context_);
  std::vector<int> seen;
  std::vector<Timer> timers;
  // As in the test above, the order is checked for the pairs whose due windows do not overlap: a
  // stall of more than 2 ms between two registrations (a busy machine, an emulator) swaps the due
  // times of neighbours.
  struct Due {
    int ms;
    TimePoint earliest, latest;
  };
  std::vector<Due> due;
  for (int ms : {9, 3, 7, 1, 5}) {
    const TimePoint before = loop.Now();
    timers.push_back(
        loop.After(std::chrono::milliseconds(ms), [&seen, ms] { seen.push_back(ms); }));
    due.push_back(
        {ms, before + std::chrono::milliseconds(ms), loop.Now() + std::chrono::milliseconds(ms)});
  }
  // The loop thread is busy past every due time, as a slow frame would keep it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(IterateUntil([&] { return seen.size() == 5; }));
  auto position = [&](int ms) { return std::find(seen.begin(), seen.end(), ms) - seen.begin(); };
  for (const Due& x : due) {
    ASSERT_LT(position(x.ms), 5) << x.ms << " never fired";
    for (const Due& y : due) {
      if (x.latest < y.earliest) {
        EXPECT_LT(position(x.ms), position(y.ms)) << x.ms << " is due before " << y.ms;
      }
    }
  }
}

TEST_F(GlibLoopTest, ATaskResumesOnTheLoopAfterAJob) {
  GlibLoop loop(context_);
  JobThread db("test-db");
  std::thread::id job_thread;
  std::thread::id resumed_on;
  auto body = [&]() -> Task<void> {
    auto job = [&job_thread] {
      job_thread = std::this_thread::get_id();
      return 5;
    };
    int v = co_await db.Run(job);
    co_await loop.Sleep(1ms);
    if (v == 5) resumed_on = std::this_thread::get_id();
  };
  Spawn(loop, body());
  EXPECT_TRUE(IterateUntil([&] { return resumed_on != std::thread::id(); }));
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_NE(job_thread, std::this_thread::get_id());
}

TEST_F(GlibLoopTest, ExceptionsFromPostedWorkDoNotCrossGlib) {
  GlibLoop loop(context_);
  std::string what;
  SetEscapeHandler([&](EscapeSource, std::string_view, std::string_view w) { what = w; });
  loop.Post([] { throw std::runtime_error("oops"); });
  EXPECT_TRUE(IterateUntil([&] { return !what.empty(); }));
  SetEscapeHandler(nullptr);
  EXPECT_EQ(what, "oops");
}

}  // namespace
}  // namespace corvane::runtime
