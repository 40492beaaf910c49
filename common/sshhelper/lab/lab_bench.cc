// 200 short commands over one connection: this client beside OpenSSH's ssh multiplexing the same
// commands over a ControlMaster connection to the same server, in the same run.
#include "common/sshhelper/testing/lab.h"

#include "common/sshhelper/sshhelper.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace quarl::sshhelper::lab {
namespace {

constexpr int kCommands = 200;
double g_client_seconds = 0;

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
BENCHMARK(BM_ClientOutput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSshControlMaster(benchmark::State& state) {
  if (!Lab::Unavailable().empty() || !Lab::Shared().Started()) {
    state.SkipWithError("no lab");
    return;
  }
  Lab& lab = Lab::Shared();
  const std::string sock = (lab.Dir() / "cm.sock").string();
  const std::string key = (lab.Dir() / "root_key").string();
  const std::vector<std::string> common = {"-i", key,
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
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) {
      auto r = testutil::RunProgram("/usr/bin/ssh",
                                    args({"root@" + lab.ServerIp(), "cat /proc/loadavg"}));
      if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (g_client_seconds > 0) {
      state.counters["client_over_openssh"] = g_client_seconds / secs;
      std::printf("client %.3f s, ssh over ControlMaster %.3f s, ratio %.2f\n", g_client_seconds,
                  secs, g_client_seconds / secs);
    }
  }
  testutil::RunProgram("/usr/bin/ssh", args({"-O", "exit", "root@" + lab.ServerIp()}));
}
BENCHMARK(BM_OpenSshControlMaster)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarl::sshhelper::lab
