/*
 * Feeds hand-written command outputs to the Linux and BSD parsers and checks the records and error
 * messages that come back. The texts of four commands are joined with the marker line that the
 * script would echo, and tests of speeds or of the Linux CPU share pass two samples to one parser.
 * A few tests call the section readers directly. The last test runs the real Linux script in a
 * shell, so it needs /proc and the commands of the script on the machine.
 */
#include "common/sshhelper/status/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace quarl::sshhelper::status {
namespace {

using std::chrono::seconds;

// Lays the sections out as Script's output has them: a marker ahead of each one and nothing before
// the first, so Split finds an empty piece and then these four at index 1 to 4.
std::string Join5(const std::string& cpu, const std::string& df, const std::string& mem,
                  const std::string& net) {
  const std::string m = "zqzqzqzq\n";
  return m + cpu + m + df + m + mem + m + net;
}

// The first line adds up to 1000 jiffies, 800 of them idle or waiting. The parser compares the
// first line alone; the cpu0 line is there to be read and left unused.
const char kProcStat1[] =
    "cpu  100 0 100 700 100 0 0 0 0 0\n"
    "cpu0 50 0 50 350 50 0 0 0 0 0\n";
// 1000 more jiffies, 300 of them idle or waiting: 70% busy.
const char kProcStat2[] =
    "cpu  400 0 500 900 200 0 0 0 0 0\n"
    "cpu0 200 0 250 450 100 0 0 0 0 0\n";

// Covers each rule of the disk sums. udev is mounted on /dev but its name does not start with it,
// and tmpfs and overlay match no rule either, so these three stay out.
const char kDf[] =
    "Filesystem     1K-blocks    Used Available Use% Mounted on\n"
    "udev             8000000       0   8000000   0% /dev\n"
    "tmpfs            1600000    2000   1598000   1% /run\n"
    "/dev/sda1       50000000 20000000  30000000  40% /\n"
    "/dev/sda1       50000000 20000000  30000000  40% /var/lib/docker/bind\n"
    "overlay         50000000 20000000  30000000  40% /var/lib/docker/overlay2/x/merged\n"
    "//nas/share      1000000   500000    500000  50% /srv/share\n"
    "nas:/export       300000   100000    200000  34% /mnt/nfs\n";
// sda1 once, the share, and the NFS mount under /mnt.
constexpr uint32_t kDfUsed = 20000000 + 500000 + 100000;
// 51300000 in the 1K blocks that df prints; the sums are not turned into bytes, unlike the memory
// values.
constexpr uint32_t kDfAll = 50000000 + 1000000 + 300000;

// MemFree and MemAvailable differ, so reading the wrong one would show. SwapCached is a key whose
// value is read but not kept.
const char kMeminfo[] =
    "MemTotal:       16000000 kB\n"
    "MemFree:         2000000 kB\n"
    "MemAvailable:    8000000 kB\n"
    "SwapCached:            0 kB\n"
    "SwapTotal:       1000000 kB\n"
    "SwapFree:        1000000 kB\n";

// The two heading lines are needed because ParseNetDev skips two lines by position. lo, tun0 and
// utun3 carry byte counts of their own, so a total that wrongly included them would be off. wg0
// does count and adds 1000 received and 2000 sent.
std::string NetDev(uint64_t eth_rx, uint64_t eth_tx) {
  return "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
         "errs drop fifo colls carrier compressed\n"
         "    lo: 9000000 100 0 0 0 0 0 0 9000000 100 0 0 0 0 0 0\n"
         "  eth0: " +
         std::to_string(eth_rx) + " 10 0 0 0 0 0 0 " + std::to_string(eth_tx) +
         " 10 0 0 0 0 0 0\n"
         "   wg0: 1000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n"
         "  tun0: 7777 1 0 0 0 0 0 0 7777 1 0 0 0 0 0 0\n"
         " utun3: 8888 1 0 0 0 0 0 0 8888 1 0 0 0 0 0 0\n";
}

TEST(LinuxStatus, FirstSampleThenSpeedsAndCpuOverTheInterval) {
  auto parser = NewParser(Kind::kLinux, seconds(60));
  auto first = parser->Parse(Join5(kProcStat1, kDf, kMeminfo, NetDev(1000000, 500000)));
  ASSERT_TRUE(first) << first.error().Message();
  // A first sample has no earlier one to compare with, so the CPU share and both speeds are 0
  // while the totals are already there.
  EXPECT_EQ(first->cpu_usage, 0u);
  EXPECT_EQ(first->net_in_speed, 0u);
  EXPECT_EQ(first->net_out_speed, 0u);
  EXPECT_EQ(first->disk_used, kDfUsed);
  EXPECT_EQ(first->disk_all, kDfAll);
  EXPECT_EQ(first->mem_avail, 8000000ull * 1024);
  EXPECT_EQ(first->mem_all, 16000000ull * 1024);
  // eth0 and wg0 only.
  EXPECT_EQ(first->net_in_usage, 1000000u + 1000);
  EXPECT_EQ(first->net_out_usage, 500000u + 2000);

  auto second = parser->Parse(
      Join5(kProcStat2, kDf, kMeminfo, NetDev(1000000 + 120000000, 500000 + 6000000)));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->cpu_usage, 70u);
  // eth0 received 120000000 bytes more in 60 seconds, and sent 6000000 more, which gives 100000
  // below. wg0 did not change, so it adds nothing to the speeds.
  EXPECT_EQ(second->net_in_speed, 2000000u);
  EXPECT_EQ(second->net_out_speed, 100000u);
  EXPECT_EQ(second->net_in_usage, 121000000u + 1000);
}

TEST(LinuxStatus, SpeedsUseWholeSecondsAndNeverDivideByZero) {
  struct Case {
    std::chrono::nanoseconds interval;
    uint32_t speed;
  };
  // The received total grows by 3000 between the samples in each case. 2999 ms counts as 2 seconds
  // and gives 1500; 500 ms and zero count as 1 second and give 3000.
  for (const auto& c : std::vector<Case>{{seconds(1), 3000},
                                         {std::chrono::milliseconds(2999), 1500},
                                         {std::chrono::milliseconds(500), 3000},
                                         {std::chrono::nanoseconds(0), 3000}}) {
    auto parser = NewParser(Kind::kLinux, c.interval);
    ASSERT_TRUE(parser->Parse(Join5(kProcStat1, kDf, kMeminfo, NetDev(1000, 0))));
    auto s = parser->Parse(Join5(kProcStat1, kDf, kMeminfo, NetDev(4000, 0)));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->net_in_speed, c.speed) << c.interval.count();
    // Equal CPU totals: nothing ran.
    EXPECT_EQ(s->cpu_usage, 0u);
  }
}

// With the samples swapped, the CPU total falls by 1000 and its idle part by 300. Both unsigned
// differences wrap to nearly 2^64, so their ratio comes out near 100 percent, and WholePercent
// holds the result within the range.
TEST(LinuxStatus, CountersGoingBackwardsStayInRange) {
  auto parser = NewParser(Kind::kLinux, seconds(1));
  ASSERT_TRUE(parser->Parse(Join5(kProcStat2, kDf, kMeminfo, NetDev(5000, 5000))));
  auto s = parser->Parse(Join5(kProcStat1, kDf, kMeminfo, NetDev(4000, 4000)));
  ASSERT_TRUE(s);
  EXPECT_LE(s->cpu_usage, 100u);
}

TEST(LinuxStatus, FailedSamplesKeepThePreviousCounters) {
  auto parser = NewParser(Kind::kLinux, seconds(10));
  ASSERT_TRUE(parser->Parse(Join5(kProcStat1, kDf, kMeminfo, NetDev(1000, 1000))));
  // Fails in the memory section, after the CPU section has been read. Had the parser stored the
  // CPU line at once, the next sample would compare kProcStat2 with itself and give 0, not 70. The
  // speed of 100 is likewise (2000 - 1000) / 10, measured from the first sample.
  EXPECT_FALSE(parser->Parse(Join5(kProcStat2, kDf, "MemTotal: lots\n", NetDev(9000, 9000))));
  auto s = parser->Parse(Join5(kProcStat2, kDf, kMeminfo, NetDev(2000, 1000)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->net_in_speed, 100u);
  EXPECT_EQ(s->cpu_usage, 70u);
}

TEST(LinuxStatus, Errors) {
  struct Case {
    const char* name;
    std::string output;
    std::string message;
  };
  const std::string net = NetDev(1, 1);
  // Messages are compared in full, so the wording and the order of the wrapped parts are fixed
  // here. The sections are read in the order CPU, disks, memory, network, so those ahead of the
  // bad one must be good. In the overflow case the number itself fits 64 bits, and it is the step
  // to bytes that fails.
  for (const auto& c : std::vector<Case>{
           {"four sections", "zqzqzqzq\ncpu\nzqzqzqzq\n\nzqzqzqzq\n", "unexpected status output"},
           {"empty", "", "unexpected status output"},
           {"no cpu line", Join5("intr 1 2 3\n", kDf, kMeminfo, net), "no cpu stats"},
           {"short cpu line skipped", Join5("cpu 1 2 3\n", kDf, kMeminfo, net), "no cpu stats"},
           {"cpu counter", Join5("cpu 1 2 x 4 5 6 7 8 9 10\n", kDf, kMeminfo, net),
            "failed to get cpu stats: error parsing field 2: parsing \"x\": invalid syntax"},
           {"negative cpu counter", Join5("cpu -1 2 3 4 5 6 7 8 9 10\n", kDf, kMeminfo, net),
            "failed to get cpu stats: error parsing field 0: parsing \"-1\": invalid syntax"},
           {"df size", Join5(kProcStat1, "h\n/dev/a 1x 2 3 4% /\n", kMeminfo, net),
            "failed to get disk stats: error parsing total size: parsing \"1x\": invalid syntax"},
           {"df percent", Join5(kProcStat1, "h\n/dev/a 1 2 3 -% /\n", kMeminfo, net),
            "failed to get disk stats: error parsing usage percentage: parsing \"-\": invalid "
            "syntax"},
           {"meminfo value", Join5(kProcStat1, kDf, "MemTotal: 12\n", net),
            "failed to get mem info: error parsing MemTotal: invalid format: 12"},
           {"meminfo number", Join5(kProcStat1, kDf, "SwapFree: many kB\n", net),
            "failed to get mem info: error parsing SwapFree: failed to parse number: parsing "
            "\"many\": invalid syntax"},
           {"meminfo overflow", Join5(kProcStat1, kDf, "MemTotal: 18446744073709551615 kB\n", net),
            "failed to get mem info: error parsing MemTotal: failed to parse number: parsing "
            "\"18446744073709551615\": value out of range"},
           {"netdev fifteen counters",
            Join5(kProcStat1, kDf, kMeminfo, "h\nh\n eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"),
            "failed to get net stats: invalid field count for interface eth0: got 15, want 16"},
           {"netdev counter",
            Join5(kProcStat1, kDf, kMeminfo,
                  "h\nh\n eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 z\n"),
            "failed to get net stats: error parsing value for eth0: parsing \"z\": invalid syntax"},
       }) {
    auto parser = NewParser(Kind::kLinux, seconds(1));
    auto s = parser->Parse(c.output);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.message) << c.name;
  }
}

TEST(LinuxStatus, LinesThatAreSkipped) {
  // A meminfo line without a colon, a df line of five fields, a df header only, a netdev line
  // without a colon.
  auto parser = NewParser(Kind::kLinux, seconds(1));
  // The CPU line has twelve counters, of which the first ten are read. The disk line would count
  // by its name if it had a mount point, so a total of 0 shows that it was passed over.
  auto s = parser->Parse(Join5("cpu 1 2 3 4 5 6 7 8 9 10 11 12\n",
                               "Filesystem 1K-blocks Used Available Use% Mounted on\n"
                               "/dev/sdb 1 2 3 4%\n",
                               "MemTotal: 4 kB\nnonsense\n\n", "h\nh\nnot an interface\n"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->disk_all, 0u);
  EXPECT_EQ(s->mem_all, 4096u);
  EXPECT_EQ(s->net_in_usage, 0u);
}

// 4294967295 + 2 is 2^32 + 1, which leaves 1 in 32 bits.
TEST(LinuxStatus, DiskSumsWrapAtThirtyTwoBits) {
  auto parser = NewParser(Kind::kLinux, seconds(1));
  auto s = parser->Parse(Join5(kProcStat1,
                               "h\n/dev/a 4294967295 4294967295 0 100% /\n"
                               "/dev/b 2 2 0 100% /b\n",
                               kMeminfo, NetDev(1, 1)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->disk_all, 1u);
  EXPECT_EQ(s->disk_used, 1u);
}

// What top, df -k and netstat -ibn print on macOS.
const char kTopCpu[] = "CPU usage: 12.50% user, 7.25% sys, 80.25% idle \n";
const char kTopMem[] = "PhysMem: 15G used (900M wired, 300M compressor), 450M unused.\n";
// Nine columns, so the mount point is not the sixth field as on Linux. devfs does not start with
// /dev and stays out, and the device listed twice counts once.
const char kDfK[] =
    "Filesystem     1024-blocks      Used Available Capacity iused     ifree %iused  Mounted on\n"
    "/dev/disk3s1s1   482797652  10251600 310042240     4%  403755 3100422400    0%   /\n"
    "devfs                  203       203         0   100%     702          0  100%   /dev\n"
    "/dev/disk3s6     482797652   2097172 310042240     1%       2 3100422400    0%   "
    "/System/Volumes/VM\n"
    "/dev/disk3s1s1   482797652  10251600 310042240     4%  403755 3100422400    0%   /again\n";

// The arguments go into en0's link line. Its address line carries 99999999 both ways, so a parser
// that added address lines, or took them in place of the link line, would give totals that are
// clearly wrong.
std::string Netstat(int64_t en0_rx, int64_t en0_tx) {
  return "Name       Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts Oerrs"
         "     Obytes  Coll\n"
         "lo0        16384 <Link#1>                        5000     0    9000000     5000     0"
         "    9000000     0\n"
         "lo0        16384 127           127.0.0.1          5000     -    9000000     5000     -"
         "    9000000     -\n"
         "en0        1500  <Link#6>    a4:83:e7:01:02:03  700     0 " +
         std::to_string(en0_rx) + "   600     0 " + std::to_string(en0_tx) +
         "     0\n"
         "en0        1500  192.168.1     192.168.1.20       700     -   99999999   600     -"
         "   99999999     -\n"
         "en1        1500  <Link#7>    a4:83:e7:01:02:04  10     0       1000     20     0"
         "       2000     0\n"
         "utun3      1380  <Link#20>                       50     0       8888     50     0"
         "       8888     0\n";
}

TEST(BsdStatus, MacOutputs) {
  auto parser = NewParser(Kind::kBsd, seconds(60));
  auto first = parser->Parse(Join5(kTopCpu, kDfK, kTopMem, Netstat(3000000, 4000000)));
  ASSERT_TRUE(first) << first.error().Message();
  // 80.25 idle is cut to 80, and 100 - 80 is 20.
  EXPECT_EQ(first->cpu_usage, 20u);
  EXPECT_EQ(first->disk_used, 10251600u + 2097172u);
  EXPECT_EQ(first->disk_all, 482797652u * 2);
  constexpr uint64_t kMiB = 1024 * 1024;
  EXPECT_EQ(first->mem_avail, 450 * kMiB);
  // Used plus unused: 15G is 15360 MiB, and with 450 MiB that makes 15810 MiB. The wired and
  // compressor amounts are not added.
  EXPECT_EQ(first->mem_all, (15 * 1024 + 450) * kMiB);
  // en0's link line and en1; the address line of en0 is its second entry, lo0 and utun3 are left
  // out.
  EXPECT_EQ(first->net_in_usage, 3000000u + 1000);
  EXPECT_EQ(first->net_out_usage, 4000000u + 2000);
  EXPECT_EQ(first->net_in_speed, 0u);

  auto second = parser->Parse(Join5(kTopCpu, kDfK, kTopMem, Netstat(123000000, 4000000 + 600)));
  ASSERT_TRUE(second);
  // en0 received 120000000 bytes more in 60 seconds; the 600 more it sent give the 10 below.
  EXPECT_EQ(second->net_in_speed, 2000000u);
  EXPECT_EQ(second->net_out_speed, 10u);
}

TEST(BsdStatus, Errors) {
  struct Case {
    const char* name;
    std::string output;
    std::string message;
  };
  const std::string net = Netstat(1, 1);
  // The CPU pattern demands digits on both sides of a point, and the used memory must be in G or
  // M. Both format errors quote the whole section, with its final line break. The overflow case
  // does match the pattern, as a run of digits may have any length, and fails when the number is
  // read.
  for (const auto& c : std::vector<Case>{
           {"three sections", "zqzqzqzq\nx\nzqzqzqzq\n", "unexpected status output"},
           {"cpu without decimals",
            Join5("CPU usage: 12% user, 7% sys, 80% idle\n", kDfK, kTopMem, net),
            "failed to get cpu stats: unexpected format in CPU usage output: CPU usage: 12% user, "
            "7% sys, 80% idle\n"},
           {"physmem in K",
            Join5(kTopCpu, kDfK, "PhysMem: 15K used (900M wired, 300M compressor), 450M unused.\n",
                  net),
            "failed to get mem info: unexpected format in PhysMem output: PhysMem: 15K used (900M "
            "wired, 300M compressor), 450M unused.\n"},
           {"physmem overflow",
            Join5(kTopCpu, kDfK,
                  "PhysMem: 99999999999999999999M used (9M wired, 3M compressor), 4M unused.\n",
                  net),
            "failed to get mem info: failed to parse total used memory: parsing "
            "\"99999999999999999999\": value out of range"},
       }) {
    auto parser = NewParser(Kind::kBsd, seconds(1));
    auto s = parser->Parse(c.output);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.message) << c.name;
  }
}

// 250 idle is capped at 100, so the use is 100 - 100 = 0. Without the cap the unsigned subtraction
// would wrap to a huge share.
TEST(BsdStatus, IdleOverAHundredStaysInRange) {
  auto parser = NewParser(Kind::kBsd, seconds(1));
  auto s = parser->Parse(
      Join5("CPU usage: 0.00% user, 0.00% sys, 250.00% idle\n", kDfK, kTopMem, Netstat(1, 1)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cpu_usage, 0u);
}

TEST(SectionReaders, TopLines) {
  // The first line that matches counts, later text in the section does not matter.
  auto cpu = ParseMacCPUUsage(
      "Processes: 1\nCPU usage: x\nCPU usage: 1.5% user, 2.25% sys, 96.25% idle\n"
      "CPU usage: 9.0% user, 9.0% sys, 9.0% idle\n");
  // "CPU usage: x" has the right start but no numbers, so the search goes on to the next place.
  // The line with 9.0 comes after the match and is not looked at.
  ASSERT_TRUE(cpu);
  EXPECT_DOUBLE_EQ(cpu->user, 1.5);
  EXPECT_DOUBLE_EQ(cpu->system, 2.25);
  EXPECT_DOUBLE_EQ(cpu->idle, 96.25);

  auto mem = ParsePhysMemInfoMac("PhysMem: 15G used (900M wired, 300M compressor), 450M unused.");
  ASSERT_TRUE(mem);
  // Gigabytes are turned into the unit of the other fields, while the 7000M further down stays
  // 7000.
  EXPECT_EQ(mem->used_total, 15 * 1024);
  EXPECT_EQ(mem->wired_mb, 900);
  EXPECT_EQ(mem->compressor_mb, 300);
  EXPECT_EQ(mem->unused_mb, 450);
  auto mem_m = ParsePhysMemInfoMac("PhysMem: 7000M used (1M wired, 2M compressor), 3M unused.");
  ASSERT_TRUE(mem_m);
  EXPECT_EQ(mem_m->used_total, 7000);
}

TEST(SectionReaders, NetstatEntries) {
  auto entries = ParseNetstatIbn(
      "Name Mtu Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll\n"
      "\n"
      "em0 abc <Link#1> 00:11:22:33:44:55 10 - 100 20 - 200 -\n"
      "em0 abc 10.0.0 10.0.0.5 10 - 100 20 - 200 -\n"
      "em1 1500 <Link#2> 00:11:22:33:44:56 1\n");
  // The blank line opens nothing, and each of the other three lines after the heading makes its
  // own entry. "abc" as an MTU and "-" as a count both read as 0 without an error.
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  const auto& em0 = (*entries)[0];
  EXPECT_EQ(em0.name, "em0");
  EXPECT_EQ(em0.mtu, 0);
  EXPECT_EQ(em0.rx_bytes, 100);
  EXPECT_EQ(em0.rx_errors, 0);
  EXPECT_EQ(em0.tx_bytes, 200);
  // An address line is an entry of its own, with the address and no counters.
  EXPECT_EQ((*entries)[1].name, "em0");
  EXPECT_EQ((*entries)[1].network, "10.0.0");
  EXPECT_EQ((*entries)[1].address, "10.0.0.5");
  EXPECT_EQ((*entries)[1].rx_bytes, 0);
  // Too short to carry counters.
  EXPECT_EQ((*entries)[2].mtu, 1500);
  EXPECT_EQ((*entries)[2].rx_bytes, 0);
}

// The script as a Linux shell runs it: its output reads, and the totals are this machine's.
TEST(Script, RunsOnThisLinux) {
  // Reads until the shell closes its output, so the whole text is there before pclose. If popen
  // fails, the result is empty and the parser reports that as an error, which fails the test.
  auto run = [] {
    const std::string command = Script(Kind::kLinux);
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  };
  auto parser = NewParser(Kind::kLinux, seconds(1));
  auto first = parser->Parse(run());
  ASSERT_TRUE(first) << first.error().Message();
  // The same parser takes both outputs, so this one goes through the CPU comparison. Speeds are
  // not checked: the two runs are not really one second apart.
  auto second = parser->Parse(run());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_LE(second->cpu_usage, 100u);

  FILE* f = fopen("/proc/meminfo", "r");
  ASSERT_NE(f, nullptr);
  unsigned long long total_kb = 0;
  // Reads the total straight from the first line of the file, without the code under test, to have
  // an independent number to compare with.
  ASSERT_EQ(fscanf(f, "MemTotal: %llu kB", &total_kb), 1);
  fclose(f);
  EXPECT_EQ(second->mem_all, total_kb * 1024);
  EXPECT_GT(second->mem_avail, 0u);
  EXPECT_LE(second->mem_avail, second->mem_all);
}

}  // namespace
}  // namespace quarl::sshhelper::status
