/*
 * Runs the status stream against the lab's real Linux server and checks its samples against
 * figures read on that server by other means. Each test dials a connection of its own, starts a
 * stream on it and pulls samples with Next. Time between samples comes from a manual clock, so the
 * wait for the interval is tested without sleeping.
 */
#include "common/sshhelper/status/status.h"
#include "common/clock/clock.h"
#include "common/sshhelper/sshhelper.h"
#include "common/sshhelper/testing/lab.h"
#include "common/testutil/testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quarl::sshhelper::lab {
namespace {

// Bytes received and sent by the server's interfaces other than lo, read on the server itself.
std::pair<uint64_t, uint64_t> ServerTraffic(Lab& lab) {
  // NR>2 skips the two header lines of /proc/net/dev. Splitting at the colon leaves the interface
  // name in $1 and its counters in $2, where field 1 is bytes received and field 9 bytes sent.
  auto r = lab.Server(
      "awk -F: 'NR>2 && $1 !~ /^ *lo$/ {split($2,f,\" \"); rx+=f[1]; tx+=f[9]} END {print rx, "
      "tx}' /proc/net/dev");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // %llu needs unsigned long long, which uint64_t need not be; the values are converted on return.
  unsigned long long rx = 0, tx = 0;
  EXPECT_EQ(sscanf(r.output.c_str(), "%llu %llu", &rx, &tx), 2) << r.output;
  return {rx, tx};
}

class StatusStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_SSH_LAB();
    ASSERT_TRUE(Lab::Shared().Started());
    auto d = DialBlocking(Lab::Shared().RootLogin());
    ASSERT_TRUE(d) << d.error().Message();
    client_ = d->client;
  }
  // client_ is null when SetUp skipped or failed, or when the test closed the connection itself.
  // Close returns an Error that tests false on success.
  void TearDown() override {
    if (client_) EXPECT_FALSE(client_->Close());
  }
  std::shared_ptr<Client> client_;
};

TEST_F(StatusStreamTest, IntervalsUnderASecondAreRefused) {
  testutil::IoThread io;
  // The second value is one nanosecond short of a second, the largest interval that must still be
  // refused.
  for (auto interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(999'999'999)}) {
    auto s = io.Run(status::Stream::Start(client_, interval));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "interval must be at least 1 second");
  }
}

TEST_F(StatusStreamTest, SamplesTheServerEveryInterval) {
  clock::ManualTime manual;
  testutil::IoThread io;
  auto started = io.Run(status::Stream::Start(client_, std::chrono::seconds(1)));
  ASSERT_TRUE(started) << started.error().Message();
  auto& stream = **started;
  EXPECT_EQ(stream.kind(), status::Kind::kLinux);

  // The counters grow while the sample is being taken, since the sampling itself is traffic.
  // Reading them before and after gives bounds that the sample must fall between.
  const auto before = ServerTraffic(Lab::Shared());
  auto first = io.Run(stream.Next());
  const auto after = ServerTraffic(Lab::Shared());
  ASSERT_TRUE(first) << first.error().Message();
  // CPU use and speed are differences between two readings, so the first sample reports 0.
  EXPECT_EQ(first->cpu_usage, 0u);
  EXPECT_EQ(first->net_in_speed, 0u);
  EXPECT_GE(first->net_in_usage, before.first);
  EXPECT_LE(first->net_in_usage, after.first);
  EXPECT_GE(first->net_out_usage, before.second);
  EXPECT_LE(first->net_out_usage, after.second);

  auto mem = Lab::Shared().Server("awk '/^MemTotal:/ {print $2}' /proc/meminfo");
  ASSERT_EQ(mem.exit_code, 0);
  // /proc/meminfo counts in units of 1024 bytes: 2048 there is 2097152 in the sample.
  EXPECT_EQ(first->mem_all, std::stoull(mem.output) * 1024);
  EXPECT_GT(first->mem_avail, 0u);
  EXPECT_GT(first->disk_all, 0u);

  // The next sample waits for the interval on the clock.
  auto next = testutil::Start(io.NewStrand(), stream.Next());
  io.Drain();
  EXPECT_FALSE(testutil::Ready(next));
  testutil::Advance(io, std::chrono::seconds(1));
  auto second = next.get();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_LE(second->cpu_usage, 100u);
  // The first sample's own session moved bytes both ways since.
  EXPECT_GT(second->net_in_usage, first->net_in_usage);
  // With exactly one second between samples, the speed equals the growth in bytes: 5000 then 7500
  // gives 2500. The cast narrows the difference to the 32 bits compared here.
  EXPECT_EQ(second->net_in_speed,
            static_cast<uint32_t>(second->net_in_usage - first->net_in_usage));
}

TEST_F(StatusStreamTest, AClosedConnectionEndsTheStream) {
  testutil::IoThread io;
  auto started = io.Run(status::Stream::Start(client_, std::chrono::seconds(1)));
  ASSERT_TRUE(started);
  EXPECT_FALSE(client_->Close());
  // Dropping the pointer keeps TearDown from closing the connection a second time.
  client_.reset();
  auto ended = io.Run((*started)->Next());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "failed to create session: ssh: connection closed");
  // An ended stream stays ended without another command, and says why again.
  auto again = io.Run((*started)->Next());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), ended.error().Message());
}

}  // namespace
}  // namespace quarl::sshhelper::lab
