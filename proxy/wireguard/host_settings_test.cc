#include "proxy/wireguard/host_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarl::wireguard {
namespace {

namespace fs = std::filesystem;

class HostSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("wg-host-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "sys/net/ipv4/conf/all");
    fs::create_directories(root / "sys/net/ipv6/conf/all");
    Put("net/ipv4/conf/all/rp_filter", "2");
    Put("net/ipv6/conf/all/disable_ipv6", "1");
    Put("net/ipv6/conf/all/rp_filter", "1");
  }
  void TearDown() override { fs::remove_all(root); }

  HostPaths Paths() {
    HostPaths p;
    p.sysctl_root = (root / "sys").string();
    p.record = (root / "run/record").string();
    p.delete_rule = [this](const TunnelRule& r) {
      deleted.push_back(r);
      return Error();
    };
    return p;
  }
  void Put(const std::string& setting, const std::string& v) {
    std::ofstream(root / "sys" / setting) << v << "\n";
  }
  std::string Get(const std::string& setting) {
    std::ifstream f(root / "sys" / setting);
    std::string v;
    std::getline(f, v);
    return v;
  }
  bool HasRecord() { return fs::exists(root / "run/record"); }

  fs::path root;
  std::vector<TunnelRule> deleted;
};

TEST_F(HostSettingsTest, RecordsBeforeTheFirstWriteAndPutsBackOnRelease) {
  HostSettings h(Paths());
  ASSERT_FALSE(h.Acquire());
  ASSERT_FALSE(h.Disable("net/ipv4/conf/all/rp_filter"));
  EXPECT_TRUE(HasRecord());
  ASSERT_FALSE(h.Disable("net/ipv6/conf/all/disable_ipv6"));
  EXPECT_EQ(Get("net/ipv4/conf/all/rp_filter"), "0");
  EXPECT_EQ(Get("net/ipv6/conf/all/disable_ipv6"), "0");
  // A setting the kernel does not have is skipped.
  EXPECT_FALSE(h.Disable("net/ipv6/conf/missing/rp_filter"));
  ASSERT_FALSE(h.Release());
  EXPECT_EQ(Get("net/ipv4/conf/all/rp_filter"), "2");
  EXPECT_EQ(Get("net/ipv6/conf/all/disable_ipv6"), "1");
  EXPECT_EQ(Get("net/ipv6/conf/all/rp_filter"), "1");  // never touched
  EXPECT_FALSE(HasRecord());
}

TEST_F(HostSettingsTest, SecondTunnelKeepsTheFirstValuesAndTheLastPutsThemBack) {
  HostSettings h(Paths());
  ASSERT_FALSE(h.Acquire());
  ASSERT_FALSE(h.Disable("net/ipv4/conf/all/rp_filter"));
  ASSERT_FALSE(h.Acquire());
  // The second finds the "0" the first wrote: the value to put back is still the first one.
  ASSERT_FALSE(h.Disable("net/ipv4/conf/all/rp_filter"));
  ASSERT_FALSE(h.Release());
  EXPECT_EQ(Get("net/ipv4/conf/all/rp_filter"), "0");
  EXPECT_TRUE(HasRecord());
  ASSERT_FALSE(h.Release());
  EXPECT_EQ(Get("net/ipv4/conf/all/rp_filter"), "2");
  EXPECT_FALSE(HasRecord());
}

// What the next start finds in the record of a process that ended without its Close.
TEST_F(HostSettingsTest, RecordOfAnEndedProcessIsPutBackFirst) {
  const TunnelRule from{10230, "fd66::2/128", ""}, oif{10230, "", "wg0"};
  {
    HostSettings crashed(Paths());
    ASSERT_FALSE(crashed.Acquire());
    ASSERT_FALSE(crashed.Disable("net/ipv4/conf/all/rp_filter"));
    ASSERT_FALSE(crashed.Disable("net/ipv6/conf/all/disable_ipv6"));
    ASSERT_FALSE(crashed.AddRule(from));
    ASSERT_FALSE(crashed.AddRule(oif));
    // Never released.
  }
  // The record names this process; an owner that has ended looks like this.
  std::ifstream in(root / "run/record");
  std::stringstream body;
  body << in.rdbuf();
  std::string text = body.str();
  text.replace(0, text.find('\n'), "owner 999999999 1");
  std::ofstream(root / "run/record") << text;

  HostSettings next(Paths());
  ASSERT_FALSE(next.Acquire());
  EXPECT_EQ(Get("net/ipv4/conf/all/rp_filter"), "2");
  EXPECT_EQ(Get("net/ipv6/conf/all/disable_ipv6"), "1");
  EXPECT_EQ(deleted, (std::vector<TunnelRule>{from, oif}));
  EXPECT_FALSE(HasRecord());
  // And its own changes are recorded and put back as usual.
  ASSERT_FALSE(next.Disable("net/ipv4/conf/all/rp_filter"));
  ASSERT_FALSE(next.Release());
  EXPECT_EQ(Get("net/ipv4/conf/all/rp_filter"), "2");
}

TEST_F(HostSettingsTest, RecordOfAnotherLiveProcessIsLeftAlone) {
  Put("net/ipv4/conf/all/rp_filter", "0");
  // Process 1 runs for as long as the system does; its start time is read as the record has it.
  std::ifstream stat("/proc/1/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  fs::create_directories(root / "run");
  std::ofstream(root / "run/record")
      << "owner 1 " << field << "\nset net/ipv4/conf/all/rp_filter 2\n";
  HostSettings h(Paths());
  ASSERT_FALSE(h.Acquire());
  EXPECT_EQ(Get("net/ipv4/conf/all/rp_filter"), "0");
  EXPECT_TRUE(deleted.empty());
}

TEST_F(HostSettingsTest, UnwritableRecordRefusesTheChange) {
  HostPaths p = Paths();
  p.record = (root / "sys/net/ipv4/conf/all/rp_filter/record").string();  // under a file
  HostSettings h(p);
  ASSERT_FALSE(h.Acquire());
  Error err = h.Disable("net/ipv4/conf/all/rp_filter");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed to record the host settings"), std::string::npos)
      << err.Message();
  // Nothing was changed that could not be put back.
  EXPECT_EQ(Get("net/ipv4/conf/all/rp_filter"), "2");
}

}  // namespace
}  // namespace quarl::wireguard
