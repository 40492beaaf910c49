#include "app/memmon/memmon.h"

#include "common/log/log.h"
#include "common/testutil/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace quarl::memmon {
namespace {

using ::testing::HasSubstr;

size_t CountStats(const log::Capture& cap) {
  size_t n = 0;
  for (const auto& l : cap.Lines()) n += l.find("\"Memory stats\"") != std::string::npos;
  return n;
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
  testutil::IoThread io;
  log::Capture cap(log::Level::kDebug);
  Monitor m(MonitorConfig{.interval = std::chrono::seconds(1)}, io.Executor());
  ASSERT_FALSE(m.Start());
  io.Drain();  // the sampler waits for its first interval
  ASSERT_THAT(cap.Lines(), ::testing::Contains(HasSubstr("start monitor memory")));
  EXPECT_EQ(CountStats(cap), 0u);  // the first sample comes one interval after the start
  time.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(CountStats(cap), 0u);
  time.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(CountStats(cap), 1u);
  for (size_t i = 2; i <= 3; ++i) {
    time.Advance(std::chrono::seconds(1));
    EXPECT_EQ(CountStats(cap), i);
  }
  for (const auto& l : cap.Lines()) {
    if (l.find("Memory stats") != std::string::npos) {
      EXPECT_THAT(l, HasSubstr(R"("level":"info")"));
    }
  }
  ASSERT_FALSE(m.Close());
  time.Advance(std::chrono::seconds(5));
  io.Drain();  // the sampler has seen that it was stopped
  EXPECT_EQ(CountStats(cap), 3u);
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
