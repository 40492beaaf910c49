// The server programs' install scripts and configurations on the lab's server, with stand-in
// scripts served from the lab's HTTPS mirror.
#include "common/sshhelper/install.h"
#include "common/sshhelper/sshhelper.h"
#include "common/sshhelper/testing/lab.h"
#include "common/sshhelper/testing/mirror.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace quarl::sshhelper::lab {
namespace {

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_SSH_LAB();
    ASSERT_TRUE(Lab::Shared().Started());
    ASSERT_TRUE(Mirror::Shared().Started());
    scripts_ = Mirror::Shared().Scripts();
    Reset();
  }
  void TearDown() override {
    for (auto& c : clients_) EXPECT_FALSE(c->Close());
    if (Lab::Unavailable().empty()) Reset();
  }
  static void Reset() {
    Lab::Shared().Server(
        "rm -rf /usr/local/bin/kivo /usr/local/bin/reru /etc/systemd/system/kivo.service "
        "/usr/local/etc/kivo /usr/local/etc/reru /etc/hysteria /usr/local/fake/show-* "
        "/usr/local/fake/hysteria-times /tmp/tmp.*; : > /usr/local/fake/calls");
  }
  std::shared_ptr<Client> Login(const DialConfig& login) {
    auto d = DialBlocking(login);
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return nullptr;
    clients_.push_back(d->client);
    return d->client;
  }
  // The calls recorded since the last reset, without the fake systemctl's queries.
  static std::string Calls() {
    return Lab::Shared().Server("grep -v '^systemctl show' /usr/local/fake/calls").output;
  }
  static std::string Mode(const std::string& path) {
    return Lab::Shared().Server("stat -c '%a %U %G' " + path).output;
  }

  InstallScripts scripts_;
  std::vector<std::shared_ptr<Client>> clients_;
};

TEST_F(InstallTest, KivoThroughItsScript) {
  // As root and through sudo with a password: the script runs as root either way, from a folder
  // that is gone afterwards.
  for (const DialConfig& login : {Lab::Shared().RootLogin(), Lab::Shared().SudoLogin()}) {
    SCOPED_TRACE(login.user);
    Reset();
    auto c = Login(login);
    ASSERT_TRUE(c);
    ASSERT_FALSE(InstallKivo(*c, scripts_, "kv_admin-1"));
    EXPECT_EQ(Calls(), "install-kivo.sh [install] [-u] [kv_admin-1]\nsystemctl enable kivo\n");
    EXPECT_EQ(Lab::Shared().Server("test -x /usr/local/bin/kivo").exit_code, 0);
    EXPECT_EQ(Lab::Shared().Server("ls -A /tmp").output, "");

    // Installed: only the test runs.
    Lab::Shared().Server(": > /usr/local/fake/calls");
    ASSERT_FALSE(InstallKivo(*c, scripts_, "kv_admin-1"));
    EXPECT_EQ(Calls(), "");

    // Update runs the script whether or not the program is there.
    for (bool present : {true, false}) {
      if (!present) Lab::Shared().Server("rm -f /usr/local/bin/kivo");
      Lab::Shared().Server(": > /usr/local/fake/calls");
      ASSERT_FALSE(UpdateKivo(*c, scripts_, "root"));
      EXPECT_EQ(Calls(), "install-kivo.sh [install] [-u] [root]\n") << present;
    }
    Lab::Shared().Server(": > /usr/local/fake/calls");
    ASSERT_FALSE(UninstallKivo(*c, scripts_));
    EXPECT_EQ(Calls(), "install-kivo.sh [remove]\n");
  }
}

TEST_F(InstallTest, ReruIsRemovedBeforeItIsInstalledAgain) {
  auto c = Login(Lab::Shared().RootLogin());
  ASSERT_TRUE(c);
  ASSERT_FALSE(InstallReru(*c, scripts_, "root"));
  EXPECT_EQ(Calls(), "install-release.sh [install] [-u] [root]\nsystemctl enable reru\n");
  Lab::Shared().Server(": > /usr/local/fake/calls");
  ASSERT_FALSE(InstallReru(*c, scripts_, "root"));
  EXPECT_EQ(Calls(),
            "install-release.sh [remove]\ninstall-release.sh [install] [-u] [root]\n"
            "systemctl enable reru\n");
}

TEST_F(InstallTest, HysteriaGetsItsUserFromTheEnvironment) {
  auto c = Login(Lab::Shared().SudoLogin());
  ASSERT_TRUE(c);
  ASSERT_FALSE(InstallHysteria(*c, scripts_, "kvsudo"));
  EXPECT_EQ(Calls(),
            "install-hysteria HYSTERIA_USER=[kvsudo]\nsystemctl enable hysteria-server.service\n");
}

TEST_F(InstallTest, ScriptsThatDoNotCheckOutNeverRun) {
  auto c = Login(Lab::Shared().RootLogin());
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    InstallScript script;
    std::string user;
    std::string error_prefix;
  };
  const InstallScript good = scripts_.kivo;
  const std::string other = Mirror::Sha256Hex("another script");
  std::string upper;
  for (char ch : good.sha256) upper.push_back(static_cast<char>(std::toupper(ch)));
  const std::vector<Case> cases = {
      {"hash differs",
       {good.url, other},
       "root",
       "failed to run download install-kivo.sh: install script hash mismatch: got " + good.sha256 +
           ", want " + other},
      {"hash in capitals is the same hash", {good.url, upper}, "root", ""},
      {"no hash",
       {good.url, ""},
       "root",
       "failed to run download install-kivo.sh: install script hash not configured"},
      {"no address",
       {"", good.sha256},
       "root",
       "failed to run download install-kivo.sh: install script address not configured"},
      {"not served",
       {Mirror::Shared().Url("missing.sh"), good.sha256},
       "root",
       "failed to run download install-kivo.sh: failed to download install script: "},
      {"user with a space", good, "kv admin", "invalid user name \"kv admin\""},
      {"user with a dollar", good, "kv$HOME", "invalid user name \"kv$HOME\""},
      {"user with a quote", good, "kv'x", "invalid user name \"kv'x\""},
      {"empty user", good, "", "invalid user name \"\""},
  };
  for (const Case& c0 : cases) {
    SCOPED_TRACE(c0.name);
    Reset();
    InstallScripts s = scripts_;
    s.kivo = c0.script;
    Error e = InstallKivo(*c, s, c0.user);
    if (c0.error_prefix.empty()) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(Calls(), "install-kivo.sh [install] [-u] [root]\nsystemctl enable kivo\n");
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().substr(0, c0.error_prefix.size()), c0.error_prefix) << e.Message();
    EXPECT_EQ(Calls(), "");
    EXPECT_NE(Lab::Shared().Server("test -e /usr/local/bin/kivo").exit_code, 0);
    EXPECT_EQ(Lab::Shared().Server("ls -A /tmp").output, "");
  }
}

TEST_F(InstallTest, ConfigurationsOnlyTheirServiceReads) {
  struct Case {
    const char* name;
    // The unit's User and Group as systemctl shows them; empty: not set.
    std::string user, group;
    // Mode and group; the owner is the login that wrote the file.
    std::string mode, want_group;
  };
  const std::vector<Case> cases = {
      {"service runs as root", "", "", "600", ""},
      {"as root, named", "root", "", "600", ""},
      {"as another user: that user's group", "kvnopw", "", "640", "kvnopw"},
      {"as another user with a group of the unit's", "kvnopw", "kvsudo", "640", "kvsudo"},
  };
  for (const DialConfig& login : {Lab::Shared().RootLogin(), Lab::Shared().SudoLogin()}) {
    auto c = Login(login);
    ASSERT_TRUE(c);
    for (const Case& k : cases) {
      SCOPED_TRACE(login.user + ": " + k.name);
      Reset();
      Lab::Shared().Server("mkdir -p /etc/hysteria /usr/local/etc/reru");
      for (const char* service : {"hysteria-server.service", "reru"}) {
        const std::string show = std::string("/usr/local/fake/show-") + service;
        if (!k.user.empty()) Lab::Shared().Server("echo " + k.user + " > " + show + "-User");
        if (!k.group.empty()) Lab::Shared().Server("echo " + k.group + " > " + show + "-Group");
      }
      ASSERT_FALSE(UpdateHysteriaConfig(*c, "password: secret\n"));
      ASSERT_FALSE(UpdateReruConfig(*c, "{\"secret\": 1}"));
      const std::string want = k.mode + " " + login.user + " " +
                               (k.want_group.empty() ? login.user : k.want_group) + "\n";
      EXPECT_EQ(Mode("/etc/hysteria/config.yaml"), want);
      EXPECT_EQ(Mode("/usr/local/etc/reru/config.json"), want);
      EXPECT_EQ(Lab::Shared().Server("cat /etc/hysteria/config.yaml").output, "password: secret\n");
      EXPECT_EQ(Calls(), "systemctl restart hysteria-server.service\nsystemctl restart reru\n");
      EXPECT_EQ(Lab::Shared().Server("ls -A /tmp").output, "");
    }
  }

  // A move that fails names the file and restarts nothing.
  Reset();
  auto c = Login(Lab::Shared().RootLogin());
  ASSERT_TRUE(c);
  Error e = UpdateHysteriaConfig(*c, "new\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("failed to move hysteria.yaml: ", 0), 0u) << e.Message();
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace quarl::sshhelper::lab
