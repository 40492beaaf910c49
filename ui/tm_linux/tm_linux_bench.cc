// A 1 GiB download from nginx through the SOCKS inbound of the core running inside this process
// (TmLinux without a password: a worker thread calling quarl.so), while this process's GLib loop
// runs, beside the same configuration under the standalone `quarl run`, in one run. curl is the
// client both times. Also the time from the start to the listening port of each.
//
// Figures: MB/s of each (the median of the rounds), the in-process share of the standalone
// throughput, and start-to-listening times in milliseconds.

#include "kivo/config.pb.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/glib_loop.h"
#include "ui/runtime/task.h"
#include "ui/tm_linux/test_support.h"
#include "ui/tm_linux/tm_linux.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <google/protobuf/util/json_util.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::tm_linux {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kBytes = 1ull << 30;
constexpr int kRounds = 5;

std::string ConfigJson(uint16_t port) {
  return R"({
    "inboundManager": {"handlers": [{
      "tag": "socks-in", "address": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(,
      "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}]},
    "outbound": {"handlers": [{"outbound": {"tag": "direct",
      "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]}
  })";
}

// MB/s of one download through the SOCKS port, as curl measured it; 0 on failure.
double Download(uint16_t socks, uint16_t web) {
  runtime::ProcessRunner runner;
  auto r = runner.Run({"curl", "--silent", "--show-error", "--fail", "--max-time", "300",
                       "--output", "/dev/null", "--write-out", "%{size_download} %{speed_download}",
                       "--socks5-hostname", "127.0.0.1:" + std::to_string(socks),
                       "http://localhost:" + std::to_string(web) + "/big.bin"});
  if (!r || !r->Succeeded()) {
    std::fprintf(stderr, "curl: %s\n", r ? r->err.c_str() : r.error().Message().c_str());
    return 0;
  }
  unsigned long long size = 0;
  double speed = 0;
  if (std::sscanf(r->out.c_str(), "%llu %lf", &size, &speed) != 2 || size != kBytes) return 0;
  return speed / 1e6;
}

// Milliseconds from `t0` until the port listens (polled every 200 µs); -1 after 30 s.
double UntilListening(Clock::time_point t0, uint16_t port) {
  while (!testing::Listening(port)) {
    if (Clock::now() - t0 > std::chrono::seconds(30)) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double mbps = 0;
  double start_ms = 0;
};

// The core in this process, driven from this thread's GLib loop, which keeps iterating while the
// download runs on another thread.
Figures InProcess(runtime::GlibLoop& loop, TmLinux& tm, uint16_t web) {
  const uint16_t socks = quarl::testutil::FreePort();
  kivo::TmConfig config;
  (void)google::protobuf::util::JsonStringToMessage(ConfigJson(socks), &config);
  Figures f;
  std::atomic<bool> done{false};
  quarl::Error started;
  auto start = [&]() -> runtime::Task<void> {
    started = co_await tm.start(config, "/nonexistent/config", std::nullopt);
  };
  const auto t0 = Clock::now();
  runtime::Spawn(loop, start(), "bench-start");
  std::thread client([&] {
    f.start_ms = UntilListening(t0, socks);
    if (f.start_ms >= 0) f.mbps = Download(socks, web);
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  client.join();
  if (started) std::fprintf(stderr, "in-process start: %s\n", started.Message().c_str());
  bool stopped = false;
  auto stop = [&]() -> runtime::Task<void> {
    (void)co_await tm.stop();
    stopped = true;
  };
  runtime::Spawn(loop, stop(), "bench-stop");
  while (!stopped) g_main_context_iteration(nullptr, TRUE);
  return f;
}

Figures Standalone(const std::string& dir, uint16_t web) {
  const uint16_t socks = quarl::testutil::FreePort();
  const std::string path = dir + "/config.json";
  std::ofstream(path) << ConfigJson(socks);
  std::vector<std::string> args = {KIVO_QUARL_EXE, "run", "--config", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Figures f;
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (::posix_spawn(&pid, KIVO_QUARL_EXE, nullptr, nullptr, argv.data(), environ) != 0) return f;
  f.start_ms = UntilListening(t0, socks);
  if (f.start_ms >= 0) f.mbps = Download(socks, web);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return f;
}

void BM_SocksDownloadInProcessBesideStandalone(benchmark::State& state) {
  testing::Nginx web;
  if (std::string why = web.Start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string big = web.Root() + "/big.bin";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, kBytes);  // sparse: the zeros come from memory
  std::filesystem::permissions(big, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  testing::TempDir dir;
  runtime::GlibLoop loop;
  TmLinux tm(loop, KIVO_QUARL_SO);
  std::vector<double> in_mbps, out_mbps, in_start, out_start;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Alternating, so that a slow moment of the machine falls on both.
      Figures a = InProcess(loop, tm, web.Port());
      Figures b = Standalone(dir.Path(), web.Port());
      in_mbps.push_back(a.mbps);
      in_start.push_back(a.start_ms);
      out_mbps.push_back(b.mbps);
      out_start.push_back(b.start_ms);
      std::fprintf(stderr,
                   "round %d: in-process %.0f MB/s (listening after %.1f ms), quarl run %.0f MB/s "
                   "(%.1f ms)\n",
                   round, a.mbps, a.start_ms, b.mbps, b.start_ms);
    }
  }
  const double in = Median(in_mbps), out = Median(out_mbps);
  state.counters["inproc_MBps"] = in;
  state.counters["quarl_run_MBps"] = out;
  state.counters["ratio"] = out > 0 ? in / out : 0;
  state.counters["inproc_start_ms"] = Median(in_start);
  state.counters["quarl_run_start_ms"] = Median(out_start);
}
BENCHMARK(BM_SocksDownloadInProcessBesideStandalone)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace corvane::tm_linux
