#include "ui/utils/linux_system_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace corvane::utils {
namespace {

namespace fs = std::filesystem;
using kivo::sysproxy::SysProxyConfig;

// Programs by name; a missing one cannot be started.
class Recorder final : public runtime::CommandRunner {
 public:
  quarl::Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                            std::string_view) override {
    ran.push_back(argv);
    if (!present.count(argv[0])) {
      return quarl::Err(quarl::errors::New(argv[0] + ": No such file or directory"));
    }
    runtime::CommandResult r;
    r.exit_code = argv[0] == "which" && !present.count(argv[1]) ? 1 : 0;
    return r;
  }
  std::vector<std::string> Joined(const std::string& program) const {
    std::vector<std::string> out;
    for (const auto& argv : ran) {
      if (argv[0] != program) continue;
      std::string line;
      for (size_t i = 1; i < argv.size(); ++i) line += (i > 1 ? "|" : "") + argv[i];
      out.push_back(line);
    }
    return out;
  }
  std::set<std::string> present;
  std::vector<std::vector<std::string>> ran;
};

std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/system-proxy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Script() const { return dir_ + "/kivo_proxy_env.sh"; }

  std::string dir_;
  std::vector<std::string> printed_;
};

SysProxyConfig Both() {
  SysProxyConfig c;
  c.set_http_proxy_address("127.0.0.1");
  c.set_http_proxy_port(10801);
  c.set_socks_proxy_address("127.0.0.1");
  c.set_socks_proxy_port(10800);
  return c;
}

TEST_F(SystemProxyTest, SettingWritesGnomeTheScriptAndKdeInThatOrder) {
  Recorder r;
  r.present = {"gsettings", "which", "kwriteconfig5"};
  LinuxSystemProxy proxy(r, dir_, [this](const std::string& l) { printed_.push_back(l); });
  EXPECT_FALSE(proxy.setSystemProxy(Both()));
  EXPECT_EQ(r.Joined("gsettings"),
            (std::vector<std::string>{
                "set|org.gnome.system.proxy|mode|manual",
                "set|org.gnome.system.proxy.http|host|127.0.0.1",
                "set|org.gnome.system.proxy.http|port|10801",
                "set|org.gnome.system.proxy.http|enabled|true",
                "set|org.gnome.system.proxy.socks|host|127.0.0.1",
                "set|org.gnome.system.proxy.socks|port|10800",
                "set|org.gnome.system.proxy.socks|enabled|true",
                "set|org.gnome.system.proxy|ignore-hosts|['localhost', '127.0.0.0/8', "
                "'10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16']"}));
  const std::string kde = "--file|kioslaverc|--group|Proxy Settings|--key|";
  EXPECT_EQ(r.Joined("kwriteconfig5"),
            (std::vector<std::string>{
                kde + "ProxyType|1", kde + "httpProxy|127.0.0.1 10801",
                kde + "socksProxy|127.0.0.1 10800",
                kde + "NoProxyFor|localhost,127.0.0.1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16"}));
  EXPECT_EQ(Read(Script()),
            "#!/bin/bash\n"
            "export http_proxy=\"127.0.0.1:10801\"\n"
            "export HTTP_PROXY=\"127.0.0.1:10801\"\n"
            "export https_proxy=\"127.0.0.1:10801\"\n"
            "export HTTPS_PROXY=\"127.0.0.1:10801\"\n"
            "export all_proxy=\"socks5://127.0.0.1:10800\"\n"
            "export ALL_PROXY=\"socks5://127.0.0.1:10800\"\n"
            "export no_proxy=\"localhost,127.0.0.1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16\"\n"
            "export NO_PROXY=\"localhost,127.0.0.1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16\"\n");
  // Private to the user and not executable: it is sourced, never run.
  struct stat st {};
  ASSERT_EQ(::stat(Script().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(r.Joined("chmod").empty());
  EXPECT_EQ(printed_, std::vector<std::string>{"Linux system proxy configured successfully"});
}

TEST_F(SystemProxyTest, OnlySocksLeavesTheProxyTypeOfKdeAlone) {
  Recorder r;
  r.present = {"gsettings", "which", "kwriteconfig5"};
  SysProxyConfig c;
  c.set_socks_proxy_address("127.0.0.1");
  c.set_socks_proxy_port(10800);
  LinuxSystemProxy proxy(r, dir_, [this](const std::string& l) { printed_.push_back(l); });
  proxy.setSystemProxy(c);
  const std::string kde = "--file|kioslaverc|--group|Proxy Settings|--key|";
  EXPECT_EQ(r.Joined("kwriteconfig5"),
            (std::vector<std::string>{
                kde + "socksProxy|127.0.0.1 10800",
                kde + "NoProxyFor|localhost,127.0.0.1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16"}));
  const std::string script = Read(Script());
  EXPECT_EQ(script.find("http_proxy"), std::string::npos);
  EXPECT_NE(script.find("export ALL_PROXY=\"socks5://127.0.0.1:10800\""), std::string::npos);
  EXPECT_EQ(r.Joined("gsettings").size(), 5u);
}

TEST_F(SystemProxyTest, EachPartFailsAloneAndTheNextStillRuns) {
  Recorder r;
  r.present = {"which"};  // neither gsettings nor kwriteconfig5
  LinuxSystemProxy proxy(r, dir_, [this](const std::string& l) { printed_.push_back(l); });
  EXPECT_FALSE(proxy.setSystemProxy(Both()));
  ASSERT_EQ(printed_.size(), 2u);
  EXPECT_EQ(printed_[0], "Failed to set gsettings proxy: gsettings: No such file or directory");
  EXPECT_EQ(printed_[1], "Linux system proxy configured successfully");
  EXPECT_TRUE(fs::exists(Script()));
  EXPECT_TRUE(r.Joined("kwriteconfig5").empty());
}

TEST_F(SystemProxyTest, RemovingTwiceEndsAsRemovingOnce) {
  Recorder r;
  r.present = {"gsettings", "which", "kwriteconfig5"};
  LinuxSystemProxy proxy(r, dir_, [this](const std::string& l) { printed_.push_back(l); });
  proxy.setSystemProxy(Both());
  r.ran.clear();
  proxy.unsetSystemProxy();
  const std::string once = Read(Script());
  auto first = r.ran;
  r.ran.clear();
  proxy.unsetSystemProxy();
  EXPECT_EQ(Read(Script()), once);
  EXPECT_EQ(r.ran, first);
  EXPECT_EQ(once,
            "#!/bin/bash\nunset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY\n"
            "unset all_proxy ALL_PROXY no_proxy NO_PROXY\n");
  EXPECT_EQ(r.Joined("gsettings"),
            std::vector<std::string>{"set|org.gnome.system.proxy|mode|none"});
  EXPECT_EQ(r.Joined("kwriteconfig5"),
            std::vector<std::string>{"--file|kioslaverc|--group|Proxy Settings|--key|ProxyType|0"});
}

TEST_F(SystemProxyTest, ALinkPlantedAtTheScriptIsNotFollowed) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "precious"; }
  fs::create_symlink(victim, Script());
  Recorder r;
  LinuxSystemProxy proxy(r, dir_, [this](const std::string& l) { printed_.push_back(l); });
  proxy.setSystemProxy(Both());
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(Script()));
  struct stat st {};
  ASSERT_EQ(::stat(Script().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SystemProxyTest, TheScriptLivesInTheRuntimeFolderElseTheConfigFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(ProxyEnvScriptDir("/home/u/.config/kivo"), "/run/user/1000");
  setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(ProxyEnvScriptDir("/home/u/.config/kivo"), "/home/u/.config/kivo");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(ProxyEnvScriptDir("/home/u/.config/kivo"), "/home/u/.config/kivo");
  if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

// The real gsettings on a keyfile backend of the test's own.
TEST_F(SystemProxyTest, RealGsettingsReadsManualThenNone) {
  if (std::system("gsettings list-schemas 2>/dev/null | grep -qx org.gnome.system.proxy") != 0) {
    GTEST_SKIP() << "no proxy schema";
  }
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  runtime::ProcessRunner runner;
  LinuxSystemProxy proxy(runner, dir_, [this](const std::string& l) { printed_.push_back(l); });
  proxy.setSystemProxy(Both());
  auto get = [&](const std::string& schema, const std::string& key) {
    auto r = runner.Run({"gsettings", "get", schema, key});
    return r ? r->out : r.error().Message();
  };
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'\n");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "10801\n");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "10800\n");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'\n");
  proxy.unsetSystemProxy();
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'\n");
  EXPECT_TRUE(fs::exists(dir_ + "/glib-2.0/settings/keyfile"));
  unsetenv("GSETTINGS_BACKEND");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace corvane::utils
