#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/task/task.h"

namespace quarl::task {
namespace {

int64_t Live(const std::string& name) {
  for (const auto& t : LiveTasks()) {
    if (t.name == name) return t.live;
  }
  return 0;
}

// Names of one length with the same first and last letters share a place among a thread's recent
// names; their counts must stay apart however they alternate.
TEST(Census, NamesThatShareARecentSlotCountApart) {
  const std::vector<std::string> names = {"census-slot-1-x", "census-slot-2-x", "census-slot-3-x"};
  for (int round = 0; round < 50; ++round) {
    for (size_t i = 0; i < names.size(); ++i) {
      for (size_t n = 0; n <= i; ++n) detail::CountTask(names[i], +1);
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(Live(names[i]), int64_t(50 * (i + 1)));
  }
  for (int round = 0; round < 50; ++round) {
    for (size_t i = 0; i < names.size(); ++i) {
      for (size_t n = 0; n <= i; ++n) detail::CountTask(names[i], -1);
    }
  }
  for (const auto& name : names) EXPECT_EQ(Live(name), 0) << name;
}

// A name counted by a copy of its text (a task's own name string) is the same name.
TEST(Census, CopiesOfANameAreOneName) {
  const std::string name = "census copies of one name";
  for (int i = 0; i < 5; ++i) detail::CountTask(std::string(name), +1);
  EXPECT_EQ(Live(name), 5);
  for (int i = 0; i < 5; ++i) detail::CountTask(std::string(name), -1);
  EXPECT_EQ(Live(name), 0);
}

// Started on some threads and ended on others, while a reader sums: the sum settles to what is
// still running.
TEST(Census, ThreadsThatStartAndEndMeetInTheSum) {
  const std::string name = "census across threads";
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) detail::CountTask(name, t % 2 == 0 ? +1 : -1);
      if (t % 2 == 0) detail::CountTask(name, +1);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) (void)LiveTasks();
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(Live(name), 2);
  detail::CountTask(name, -2);
  EXPECT_EQ(Live(name), 0);
}

}  // namespace
}  // namespace quarl::task
