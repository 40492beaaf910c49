#include "app/memmon/memmon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/memmon/pprof.h"
#include "common/log/log.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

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

// ---- threshold, snapshots, page ----

TEST(MemmonTest, ThresholdWritesSnapshotsOncePerExcursion) {
  using A = ThresholdAction;
  constexpr uint64_t kT = 64 << 20;
  struct Case {
    const char* name;
    uint64_t threshold;
    bool folder;
    std::vector<uint64_t> usage;
    std::vector<A> want;
  } cases[] = {
      {"off", 0, true, {kT * 4, kT * 4}, {A::kNone, A::kNone}},
      {"no folder", kT, false, {kT * 4}, {A::kNone}},
      {"at the threshold is not above", kT, true, {kT}, {A::kNone}},
      {"one excursion, one snapshot",
       kT,
       true,
       {kT + 1, kT * 2, kT + 1},
       {A::kTrimAndSnapshot, A::kTrim, A::kTrim}},
      {"dipping under the threshold but not under 22 MiB keeps the excursion",
       kT,
       true,
       {kT + 1, kRearmBelow, kT + 1},
       {A::kTrimAndSnapshot, A::kNone, A::kTrim}},
      {"under 22 MiB ends it",
       kT,
       true,
       {kT + 1, kRearmBelow - 1, kT + 1},
       {A::kTrimAndSnapshot, A::kNone, A::kTrimAndSnapshot}},
      {"a threshold under 22 MiB",
       1 << 20,
       true,
       {2 << 20, 2 << 20, 512 << 10, 2 << 20},
       {A::kTrimAndSnapshot, A::kTrim, A::kNone, A::kTrimAndSnapshot}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Excursion e;
    std::vector<A> got;
    for (uint64_t u : c.usage) got.push_back(OnSample(e, u, c.threshold, c.folder));
    EXPECT_EQ(got, c.want);
  }
}

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "memmon-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path;
};

std::string ReadFile(const std::string& name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MemmonTest, SnapshotFilesHoldTheReportsUnderTheClocksTime) {
  clock::ManualTime time;
  TempDir dir;
  log::Capture cap(log::Level::kInfo);
  const mode_t old_mask = umask(0);
  auto heap = TakeHeapSnapshot(dir.path);
  auto tasks = TakeGoroutineSnapshot(dir.path);
  umask(old_mask);
  ASSERT_TRUE(heap) << heap.error().Message();
  ASSERT_TRUE(tasks) << tasks.error().Message();

  std::time_t t = std::chrono::system_clock::to_time_t(clock::WallNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  EXPECT_EQ(*heap, dir.path + "/heap-" + stamp + ".xml");
  EXPECT_EQ(*tasks, dir.path + "/goroutine-" + stamp + ".txt");
  EXPECT_THAT(ReadFile(*heap), HasSubstr("<malloc version="));
  EXPECT_THAT(ReadFile(*tasks), ::testing::StartsWith("tasks: "));
  struct stat st {};
  ASSERT_EQ(stat(heap->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_THAT(cap.Lines(), ::testing::Contains(::testing::AllOf(HasSubstr("Heap snapshot saved"),
                                                                HasSubstr(*heap))));
  EXPECT_THAT(cap.Lines(), ::testing::Contains(::testing::AllOf(
                               HasSubstr("Goroutine snapshot saved"), HasSubstr(*tasks))));

  // A second one in the same second replaces the file; a missing folder is an error.
  std::ofstream(*heap) << "stale";
  ASSERT_TRUE(TakeHeapSnapshot(dir.path));
  EXPECT_THAT(ReadFile(*heap), HasSubstr("<malloc version="));
  auto missing = TakeHeapSnapshot(dir.path + "/none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("open " + dir.path + "/none/heap-"));
  EXPECT_EQ(dir.Files().size(), 2u);
}

TEST(MemmonTest, AboveTheThresholdTheMonitorWritesBothSnapshots) {
  clock::ManualTime time;
  TempDir dir;
  testutil::IoThread io;
  log::Capture cap(log::Level::kInfo);  // no page at INFO
  Monitor m(MonitorConfig{.interval = std::chrono::seconds(1), .path = dir.path, .threshold = 1},
            io.Executor());
  ASSERT_FALSE(m.Start());
  ASSERT_TRUE(io.RunUntilIdle());
  EXPECT_TRUE(dir.Files().empty());
  time.Advance(std::chrono::seconds(1));
  // Written on the blocking pool, a thread of its own.
  ASSERT_TRUE(testutil::Eventually([&] { return dir.Files().size() == 2; }));
  auto files = dir.Files();
  EXPECT_THAT(files[0], ::testing::MatchesRegex("goroutine-[0-9]{8}-[0-9]{6}\\.txt"));
  EXPECT_THAT(files[1], ::testing::MatchesRegex("heap-[0-9]{8}-[0-9]{6}\\.xml"));
  ASSERT_FALSE(m.Close());
}

// A GET of `path` from 127.0.0.1:`port`: the status line and the body.
std::pair<std::string, std::string> Get(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {};
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, size_t(n));
  close(fd);
  auto eol = resp.find("\r\n");
  auto body = resp.find("\r\n\r\n");
  if (eol == std::string::npos || body == std::string::npos) return {resp, ""};
  return {resp.substr(0, eol), resp.substr(body + 4)};
}

TEST(MemmonTest, PageServesFiguresHeapAndTasksOnLoopback) {
  clock::ManualTime time;
  testutil::IoThread io;
  log::Capture cap(log::Level::kDebug);
  const uint16_t port = testutil::FreePort();
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto m = std::make_unique<Monitor>(MonitorConfig{.listen_address = address}, io.Executor());
  ASSERT_FALSE(m->Start());
  ASSERT_TRUE(io.RunUntilIdle());  // the listener is up once its task waits for a connection
  EXPECT_THAT(cap.Lines(), ::testing::Contains(::testing::AllOf(HasSubstr("starting pprof server"),
                                                                HasSubstr(address))));
  struct Case {
    std::string path;
    std::string status;
    std::string body;  // a part of it
  } cases[] = {
      {"/debug/pprof/", "HTTP/1.1 200 OK", "NumGoroutine"},
      {"/debug/pprof", "HTTP/1.1 200 OK", "HeapAlloc"},
      {"/debug/pprof/heap", "HTTP/1.1 200 OK", "<malloc version="},
      {"/debug/pprof/goroutine?debug=1", "HTTP/1.1 200 OK", "pprof server"},
      {"/debug/pprof/profile", "HTTP/1.1 404 Not Found", "Unknown profile"},
      {"/", "HTTP/1.1 404 Not Found", "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [status, body] = Get(port, c.path);
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(body, HasSubstr(c.body));
  }

  // A second monitor finds the address taken: its listener ends quietly, the first one serves on.
  Monitor second(MonitorConfig{.listen_address = address}, io.Executor());
  ASSERT_FALSE(second.Start());
  ASSERT_TRUE(io.RunUntilIdle());
  EXPECT_EQ(Get(port, "/debug/pprof/").first, "HTTP/1.1 200 OK");

  // Close stops the sampler only; the page goes with the monitor.
  ASSERT_FALSE(m->Close());
  EXPECT_EQ(Get(port, "/debug/pprof/").first, "HTTP/1.1 200 OK");
  m.reset();
  ASSERT_TRUE(io.RunUntilIdle());
  EXPECT_FALSE(testutil::TcpAccepts(port));
}

TEST(MemmonTest, NoPageBelowDebug) {
  testutil::IoThread io;
  log::Capture cap(log::Level::kInfo);
  const uint16_t port = testutil::FreePort();
  Monitor m(MonitorConfig{.listen_address = "127.0.0.1:" + std::to_string(port)}, io.Executor());
  ASSERT_FALSE(m.Start());
  ASSERT_TRUE(io.RunUntilIdle());
  EXPECT_FALSE(testutil::TcpAccepts(port));
  for (const auto& l : cap.Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("pprof")));
}

}  // namespace
}  // namespace quarl::memmon
