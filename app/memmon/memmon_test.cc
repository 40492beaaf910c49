#include "app/memmon/memmon.h"

#include "common/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace quarl::memmon {
namespace {

using ::testing::HasSubstr;

size_t CountStats(const log::Capture& cap) {
  size_t n = 0;
  for (const auto& l : cap.Lines()) n += l.find("\"Memory stats\"") != std::string::npos;
  return n;
}

// Waits (in real time, briefly) until the capture holds at least `n` "Memory stats" lines.
bool WaitForStats(const log::Capture& cap, size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (CountStats(cap) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(MemmonTest, ReadsTheProcessFigures) {
  auto block = std::make_unique<char[]>(4 << 20);
  std::memset(block.get(), 1, 4 << 20);
  Figures f = Read();
#if !defined(__SANITIZE_ADDRESS__) && !defined(KIVO_TSAN)
  // Sanitizers bring their own allocator, which the C library's figures do not see.
  EXPECT_GE(f.heap_alloc, uint64_t{4} << 20);
#endif
  EXPECT_GE(f.resident, uint64_t{4} << 20);
  EXPECT_GE(f.tasks, 0);
}

TEST(MemmonTest, OneLinePerIntervalUntilClosed) {
  clock::ManualTime time;
  log::Capture cap(log::Level::kDebug);
  Monitor m(MonitorConfig{.interval = std::chrono::seconds(1)});
  ASSERT_FALSE(m.Start());
  ASSERT_THAT(cap.Lines(), ::testing::Contains(HasSubstr("start monitor memory")));
  EXPECT_EQ(CountStats(cap), 0u);  // the first sample comes one interval after the start
  for (size_t i = 1; i <= 3; ++i) {
    time.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(WaitForStats(cap, i)) << i;
  }
  for (const auto& l : cap.Lines()) {
    if (l.find("Memory stats") != std::string::npos) {
      EXPECT_THAT(l, HasSubstr(R"("level":"info")"));
    }
  }
  ASSERT_FALSE(m.Close());
  size_t after_close = CountStats(cap);
  time.Advance(std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountStats(cap), after_close);
}

TEST(MemmonTest, LogWritesTheFiguresAtItsLevel) {
  struct Case {
    const char* name;
    log::Level logged, enabled;
    const char* level;  // the line's level; none: no line
  } cases[] = {
      {"debug by default", log::Level::kDebug, log::Level::kDebug, "debug"},
      {"info", log::Level::kInfo, log::Level::kDebug, "info"},
      {"below the minimum", log::Level::kDebug, log::Level::kInfo, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap(c.enabled);
    if (c.logged == log::Level::kDebug) {
      Log();
    } else {
      Log(c.logged);
    }
    if (!c.level) {
      EXPECT_EQ(CountStats(cap), 0u);
      continue;
    }
    ASSERT_EQ(CountStats(cap), 1u);
    std::string line = cap.Lines()[0];
    EXPECT_THAT(line, HasSubstr(fmt::format(R"("level":"{}")", c.level)));
    for (const char* key : {"HeapAlloc", "HeapIdle", "Sys", "NumGoroutine"}) {
      EXPECT_THAT(line, ::testing::ContainsRegex(fmt::format(R"("{}":[0-9]+[,}}])", key)));
    }
  }
}

}  // namespace
}  // namespace quarl::memmon
