// 200 short commands over one connection: this client beside OpenSSH's ssh multiplexing the same
// commands over a ControlMaster connection to the same server, in the same run.
#include "common/sshhelper/testing/lab.h"

#include "common/sshhelper/sshhelper.h"
#include "common/sshhelper/status/status.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace quarl::sshhelper::lab {
namespace {

constexpr int kCommands = 200;
// Wall time of the whole batch of 200 commands, left here for BM_OpenSshControlMaster to divide by
// its own. It stays 0 when BM_ClientOutput returned before its loop, and then no ratio is
// reported.
double g_client_seconds = 0;

// Dialing happens before the timed loop, so the figure covers the commands but not key exchange or
// authentication. The commands run one after another over that single connection, each waiting for
// the one before it.
void BM_ClientOutput(benchmark::State& state) {
  if (std::string why = Lab::Unavailable(); !why.empty()) {
    state.SkipWithError(("no lab: " + why).c_str());
    return;
  }
  Lab& lab = Lab::Shared();
  if (!lab.Started()) {
    state.SkipWithError("the lab did not start");
    return;
  }
  auto d = DialBlocking(lab.RootLogin());
  if (!d) {
    state.SkipWithError(d.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) {
      auto r = d->client->Output("cat /proc/loadavg", false);
      if (r.err) state.SkipWithError(r.err.Message().c_str());
      benchmark::DoNotOptimize(r.output);
    }
    g_client_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["commands"] = kCommands;
  d->client->Close();
}
// One iteration is enough because it already holds 200 commands. Real time is reported because the
// work is mostly waiting on the server, which this thread's CPU time would not show.
BENCHMARK(BM_ClientOutput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts a background ssh that holds the authenticated connection, then runs each command through
// a new ssh process that joins it over the socket. The measured time therefore includes starting
// 200 processes, but not the login. It must run after BM_ClientOutput to have a figure to compare
// with.
void BM_OpenSshControlMaster(benchmark::State& state) {
  if (!Lab::Unavailable().empty() || !Lab::Shared().Started()) {
    state.SkipWithError("no lab");
    return;
  }
  Lab& lab = Lab::Shared();
  const std::string sock = (lab.Dir() / "cm.sock").string();
  const std::string key = (lab.Dir() / "root_key").string();
  // BatchMode keeps ssh from stopping at a prompt that nobody would answer. With /dev/null as the
  // known-hosts file no host key is remembered between runs, and LogLevel=ERROR keeps the notice
  // about a newly added host out of the captured output. ControlPath has to be the same for the
  // master, the commands and the final exit, since it is how they find each other.
  const std::vector<std::string> common = {"-i", key,
                                           "-o", "BatchMode=yes",
                                           "-o", "StrictHostKeyChecking=no",
                                           "-o", "UserKnownHostsFile=/dev/null",
                                           "-o", "LogLevel=ERROR",
                                           "-o", "ControlPath=" + sock};
  // Appends to a copy of the common options, so every call starts from the same list. Callers put
  // further options before the destination, because ssh takes what follows the destination as the
  // remote command.
  auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> a = common;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // -N runs no remote command, and -f sends ssh to the background only after authentication, so a
  // zero exit here means the connection is up before timing starts. ControlPersist=120 lets an
  // idle master end by itself after 120 seconds if the exit request below is never reached.
  auto master = testutil::RunProgram(
      "/usr/bin/ssh", args({"-o", "ControlMaster=yes", "-o", "ControlPersist=120", "-N", "-f",
                            "root@" + lab.ServerIp()}));
  if (master.exit_code != 0) {
    state.SkipWithError(("ssh master: " + master.output).c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) {
      auto r = testutil::RunProgram("/usr/bin/ssh",
                                    args({"root@" + lab.ServerIp(), "cat /proc/loadavg"}));
      // ssh exits with the remote command's status, or 255 for an error of its own, so this one
      // check covers both.
      if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (g_client_seconds > 0) {
      // Below 1 means the client was faster: 0.5 s against 2.0 s gives 0.25.
      state.counters["client_over_openssh"] = g_client_seconds / secs;
      std::printf("client %.3f s, ssh over ControlMaster %.3f s, ratio %.2f\n", g_client_seconds,
                  secs, g_client_seconds / secs);
    }
  }
  // Asks the master behind the socket to quit, outside the timed part.
  testutil::RunProgram("/usr/bin/ssh", args({"-O", "exit", "root@" + lab.ServerIp()}));
}
BENCHMARK(BM_OpenSshControlMaster)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One status sample as MonitorServer takes it (the five-section script over the shared
// connection, then the parser), beside the same script through OpenSSH's ssh on a ControlMaster
// connection. Wall time and CPU time per sample; ssh's CPU is that of its client processes.
constexpr int kSamples = 100;

double CpuSeconds(const timespec& t) { return t.tv_sec + t.tv_nsec / 1e9; }
// Counts the CPU time of all threads of this process, so work done for the connection on another
// thread is included.
double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return CpuSeconds(t);
}
// User plus system time of child processes. The kernel adds a child only once it has ended and
// been waited for, so the ssh master left running in the background is not part of it.
double ChildrenCpu() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
         r.ru_stime.tv_usec / 1e6;
}

// Means per sample in seconds, written by BM_StatusSample and read by BM_StatusSampleOpenSsh. A
// wall time of 0 means there is nothing to compare with.
double g_sample_wall = 0, g_sample_cpu = 0;

// The connection, the script text and the parser are all made before the clocks are read, so a
// sample costs one remote run of the script and one parse.
void BM_StatusSample(benchmark::State& state) {
  if (!Lab::Unavailable().empty() || !Lab::Shared().Started()) {
    state.SkipWithError("no lab");
    return;
  }
  auto d = DialBlocking(Lab::Shared().RootLogin());
  if (!d) {
    state.SkipWithError(d.error().Message().c_str());
    return;
  }
  const std::string script = status::Script(status::Kind::kLinux);
  auto parser = status::NewParser(status::Kind::kLinux, std::chrono::seconds(1));
  for (auto _ : state) {
    const double cpu0 = ProcessCpu();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSamples; ++i) {
      CommandOutput out = d->client->CombinedOutput(script, false);
      if (out.err) state.SkipWithError(out.err.Message().c_str());
      auto sample = parser->Parse(out.output);
      if (!sample) state.SkipWithError(sample.error().Message().c_str());
      benchmark::DoNotOptimize(sample);
    }
    // Divides the batch down to one sample: 0.8 s for 100 samples is 0.008 s, shown below as 8 ms.
    g_sample_wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kSamples;
    g_sample_cpu = (ProcessCpu() - cpu0) / kSamples;
  }
  state.counters["ms_per_sample"] = g_sample_wall * 1e3;
  state.counters["cpu_ms_per_sample"] = g_sample_cpu * 1e3;
  d->client->Close();
}
BENCHMARK(BM_StatusSample)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusSampleOpenSsh(benchmark::State& state) {
  if (!Lab::Unavailable().empty() || !Lab::Shared().Started()) {
    state.SkipWithError("no lab");
    return;
  }
  Lab& lab = Lab::Shared();
  // A socket name of its own keeps this master apart from the one BM_OpenSshControlMaster starts
  // in the same folder.
  const std::string sock = (lab.Dir() / "cm-status.sock").string();
  const std::vector<std::string> common = {"-i", (lab.Dir() / "root_key").string(),
                                           "-o", "BatchMode=yes",
                                           "-o", "StrictHostKeyChecking=no",
                                           "-o", "UserKnownHostsFile=/dev/null",
                                           "-o", "LogLevel=ERROR",
                                           "-o", "ControlPath=" + sock};
  auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> a = common;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  auto master = testutil::RunProgram(
      "/usr/bin/ssh", args({"-o", "ControlMaster=yes", "-o", "ControlPersist=120", "-N", "-f",
                            "root@" + lab.ServerIp()}));
  if (master.exit_code != 0) {
    state.SkipWithError(("ssh master: " + master.output).c_str());
    return;
  }
  const std::string script = status::Script(status::Kind::kLinux);
  auto parser = status::NewParser(status::Kind::kLinux, std::chrono::seconds(1));
  for (auto _ : state) {
    // Parsing burns CPU in this process and ssh burns it in children, so both are added. Reading
    // the baseline after the master's start leaves the login out of the difference.
    const double cpu0 = ProcessCpu() + ChildrenCpu();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSamples; ++i) {
      auto r = testutil::RunProgram("/usr/bin/ssh", args({"root@" + lab.ServerIp(), script}));
      if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
      auto sample = parser->Parse(r.output);
      if (!sample) state.SkipWithError(sample.error().Message().c_str());
      benchmark::DoNotOptimize(sample);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kSamples;
    const double cpu = (ProcessCpu() + ChildrenCpu() - cpu0) / kSamples;
    state.counters["ms_per_sample"] = wall * 1e3;
    state.counters["cpu_ms_per_sample"] = cpu * 1e3;
    // Both ratios are client over ssh: 4 ms against 10 ms prints 0.40.
    if (g_sample_wall > 0) {
      std::printf(
          "status sample: client %.2f ms (cpu %.2f ms), ssh over ControlMaster %.2f ms "
          "(cpu %.2f ms), wall ratio %.2f, cpu ratio %.2f\n",
          g_sample_wall * 1e3, g_sample_cpu * 1e3, wall * 1e3, cpu * 1e3, g_sample_wall / wall,
          g_sample_cpu / cpu);
    }
  }
  testutil::RunProgram("/usr/bin/ssh", args({"-O", "exit", "root@" + lab.ServerIp()}));
}
BENCHMARK(BM_StatusSampleOpenSsh)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarl::sshhelper::lab
