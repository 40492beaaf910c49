#include "ui/app/server/server_detail/server_status_cubit.h"

#include "ui/app/server/server_api/server_api_testing.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::server_detail {
namespace {

kivo::api::MonitorServerResponse Sample(uint32_t cpu, uint64_t used_mem, uint64_t total_mem,
                                        uint32_t used_disk, uint32_t total_disk, uint32_t in,
                                        uint32_t out) {
  kivo::api::MonitorServerResponse s;
  s.set_cpu(cpu);
  s.set_used_memory(used_mem);
  s.set_total_memory(total_mem);
  s.set_used_disk(used_disk);
  s.set_total_disk(total_disk);
  s.set_net_in_speed(in);
  s.set_net_out_speed(out);
  return s;
}

TEST(GaugesTest, WhatASampleShows) {
  using C = GaugeColour;
  struct Case {
    const char* name;
    kivo::api::MonitorServerResponse sample;
    const char *cpu, *memory, *storage, *up, *down;
    C cpu_colour, memory_colour;
  };
  const Case cases[] = {
      {"first sample", Sample(0, 1, 3, 0, 0, 0, 0), "0%", "33%", "0%", "0 B/s", "0 B/s", C::green,
       C::green},
      {"cpu 49", Sample(49, 1, 2, 1, 2, 500, 1536), "49%", "50%", "50%", "2 KB/s", "500 B/s",
       C::green, C::orange},
      {"cpu 50", Sample(50, 79, 100, 0, 1, 0, 0), "50%", "79%", "0%", "0 B/s", "0 B/s", C::orange,
       C::orange},
      {"cpu 79", Sample(79, 1, 1, 0, 1, 0, 0), "79%", "100%", "0%", "0 B/s", "0 B/s", C::orange,
       C::red},
      {"cpu 80, a half rounds up", Sample(80, 1, 8, 0, 1, 0, 0), "80%", "13%", "0%", "0 B/s",
       "0 B/s", C::red, C::green},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = GaugesFor(c.sample);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->cpu.text, c.cpu);
    EXPECT_EQ(g->memory.text, c.memory);
    EXPECT_EQ(g->storage.text, c.storage);
    EXPECT_EQ(g->up, c.up);
    EXPECT_EQ(g->down, c.down);
    EXPECT_EQ(g->cpu.colour, c.cpu_colour);
    EXPECT_EQ(g->memory.colour, c.memory_colour);
  }
  EXPECT_FALSE(GaugesFor(Sample(5, 0, 0, 1, 2, 0, 0)));  // no memory total: an empty box
  EXPECT_DOUBLE_EQ(GaugesFor(Sample(0, 1, 3, 0, 1, 0, 0))->memory.fraction, 1.0 / 3);
}

TEST(VersionTest, OnlyVersionsNotNewerThan111AreTooOldAndTheWarningComesOnce) {
  struct Case {
    const char* version;
    bool too_old;
  };
  const Case cases[] = {{"1.1.1", true},    {"1.1", true},  {"0.9.9", true},
                        {"1.1.2", false},   {"1.2", false}, {"2", false},
                        {"1.1.1.5", false}, {"", false},    {"1.1.x", false}};
  for (const Case& c : cases) EXPECT_EQ(KivoTooOld(c.version), c.too_old) << c.version;

  VersionWarning w;
  kivo_bloc::KivoInstalledState old;
  old.version = "1.0.0";
  EXPECT_FALSE(w.ShouldWarn(kivo_bloc::KivoLoadingState{}));
  EXPECT_TRUE(w.ShouldWarn(old));
  EXPECT_FALSE(w.ShouldWarn(old));
  VersionWarning reopened;
  EXPECT_TRUE(reopened.ShouldWarn(old));
}

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() : api_(loop_), prompt_(loop_), gateway_(loop_, storage_, api_, prompt_) {
    row_.address = "203.0.113.7";
    row_.storageKey = "server_lab_1";
    storage_.values["server_lab_1"] = R"({"user":"root","password":"pw","pubKey":"AAEC"})";
    api_.check_pin = false;
  }
  runtime::FakeLoop loop_;
  ssh_server::MemorySecureStorage storage_;
  server_api::testing::FakeServerApi api_;
  server_api::testing::FakeHostKeyPrompt prompt_;
  server_api::ServerGateway gateway_;
  database::SshServer row_;
};

TEST_F(StatusTest, SamplesEveryFiveSecondsUntilTheStreamEnds) {
  ServerStatusCubit c(loop_, gateway_, row_);
  loop_.RunUntilIdle();
  EXPECT_FALSE(c.State().connecting);
  EXPECT_TRUE(c.State().streaming);
  EXPECT_FALSE(c.State().sampled);  // "Connecting" until the first sample
  ASSERT_EQ(api_.monitor_intervals, std::vector<uint32_t>{5});
  auto* stream = api_.monitor_streams.at(0);
  stream->Push(Sample(10, 1, 2, 1, 4, 0, 0));
  loop_.RunUntilIdle();
  ASSERT_TRUE(c.State().gauges);
  EXPECT_EQ(c.State().gauges->storage.text, "25%");
  stream->End();  // sampling failed on the server: the last sample stays
  loop_.RunUntilIdle();
  EXPECT_EQ(c.State().gauges->storage.text, "25%");
  EXPECT_FALSE(c.State().error);
}

TEST_F(StatusTest, FailuresShowTheErrorAndRetryConnectsAgain) {
  api_.monitor_error = quarl::errors::New("failed to ssh.Dial: connection refused");
  ServerStatusCubit c(loop_, gateway_, row_);
  loop_.RunUntilIdle();
  EXPECT_EQ(c.State().error, "failed to ssh.Dial: connection refused");
  api_.monitor_error = {};
  c.Retry();
  loop_.RunUntilIdle();
  EXPECT_FALSE(c.State().error);
  EXPECT_FALSE(c.State().connecting);
  api_.monitor_streams.back()->Fail(quarl::errors::New("ssh: handshake failed"));
  loop_.RunUntilIdle();
  EXPECT_EQ(c.State().error, "ssh: handshake failed");
  storage_.values.clear();
  c.Retry();
  loop_.RunUntilIdle();
  EXPECT_EQ(c.State().error, "Auth secret not found");
}

TEST_F(StatusTest, PowerAndRebootRunTogetherEachBehindItsOwnSpinner) {
  api_.hold_actions = true;
  ServerActionButtonsCubit c(loop_, gateway_, row_);
  c.Power();
  c.Reboot();
  c.Power();  // already running: not sent twice
  loop_.RunUntilIdle();
  EXPECT_TRUE(c.State().shutdownRunning);
  EXPECT_TRUE(c.State().rebootRunning);
  EXPECT_EQ(api_.shutdowns.size(), 1u);
  EXPECT_EQ(api_.restarts.size(), 1u);
  api_.restart_error = quarl::errors::New("exit status 1");
  api_.Release();
  loop_.RunUntilIdle();
  EXPECT_EQ(c.State(), ActionButtonsState{});
}

}  // namespace
}  // namespace corvane::server_detail
