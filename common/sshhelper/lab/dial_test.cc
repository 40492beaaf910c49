#include "common/sshhelper/testing/lab.h"

#include "common/sshhelper/sshhelper.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarl::sshhelper::lab {
namespace {

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_SSH_LAB();
    ASSERT_TRUE(Lab::Shared().Started());
  }
  Lab& lab() { return Lab::Shared(); }

  std::shared_ptr<Client> MustDial(const DialConfig& c) {
    auto d = DialBlocking(c);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? d->client : nullptr;
  }
};

TEST_F(DialTest, HostKeyIsRecordedThenPinned) {
  auto first = DialBlocking(lab().RootLogin());
  ASSERT_TRUE(first) << first.error().Message();
  auto want = ParsePublicKeyFromAny(lab().Key("host_key.pub"));
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(first->host_key, *want);
  EXPECT_FALSE(first->client->Close());

  struct Case {
    const char* name;
    std::string pin;
    std::string error;  // empty: the dial succeeds
  };
  const std::string known_hosts = lab().ServerIp() + " " + lab().Key("host_key.pub");
  std::string b64(((first->host_key.size() + 2) / 3) * 4 + 1, '\0');
  b64.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                      reinterpret_cast<const unsigned char*>(first->host_key.data()),
                      static_cast<int>(first->host_key.size()))));
  const std::string pem = "key:\n-----BEGIN SSH PUBLIC KEY-----\n" + b64.substr(0, 40) + "\n" +
                          b64.substr(40) + "\n-----END SSH PUBLIC KEY-----\n";
  for (const auto& c : std::vector<Case>{
           {"wire bytes", first->host_key, ""},
           {"known-hosts line", known_hosts, ""},
           {"PEM block", pem, ""},
           {"another key", lab().Key("other_host_key.pub"),
            "failed to ssh.Dial: ssh: handshake failed: host key mismatch"},
           {"no key", "not a key",
            "failed to parse public key: failed to parse public key in any known format"},
       }) {
    SCOPED_TRACE(c.name);
    DialConfig cfg = lab().RootLogin();
    cfg.host_key = c.pin;
    auto d = DialBlocking(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_TRUE(d->host_key.empty());
      EXPECT_FALSE(d->client->Close());
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), c.error);
    }
  }
}

TEST_F(DialTest, Authentication) {
  struct Case {
    const char* name;
    DialConfig config;
    std::string error_prefix;  // empty: the dial succeeds
  };
  auto with_key = [&](const char* key, const char* passphrase) {
    DialConfig c = lab().SudoLogin();
    c.password.clear();
    c.private_key = lab().Key(key);
    c.private_key_passphrase = passphrase;
    return c;
  };
  DialConfig wrong_password = lab().SudoLogin();
  wrong_password.password = "not it";
  DialConfig nothing = lab().SudoLogin();
  nothing.password.clear();
  DialConfig kbd_wrong = lab().KbdLogin();
  kbd_wrong.password = "not it";
  for (const auto& c : std::vector<Case>{
           {"plain key", lab().RootLogin(), ""},
           {"encrypted key", with_key("enc_key", Lab::kPassphrase), ""},
           {"PEM key", with_key("pem_key", ""), ""},
           {"encrypted key without passphrase", with_key("enc_key", ""),
            "failed to parse private key: "},
           {"encrypted key, wrong passphrase", with_key("enc_key", "wrong"),
            "failed to parse private key: "},
           {"password", lab().SudoLogin(), ""},
           {"keyboard-interactive", lab().KbdLogin(), ""},
           {"wrong password", wrong_password, "failed to ssh.Dial: "},
           {"keyboard-interactive, wrong password", kbd_wrong, "failed to ssh.Dial: "},
           {"no method", nothing, "failed to ssh.Dial: "},
       }) {
    SCOPED_TRACE(c.name);
    auto d = DialBlocking(c.config);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(d) << d.error().Message();
      auto who = d->client->Output("id -un", false);
      EXPECT_FALSE(who.err) << who.err.Message();
      EXPECT_EQ(who.output, c.config.user + "\n");
      EXPECT_FALSE(d->client->Close());
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message().rfind(c.error_prefix, 0), 0u) << d.error().Message();
    }
  }
}

TEST_F(DialTest, RootAndSudoOfEachLogin) {
  DialConfig key_and_password = lab().SudoLogin();
  key_and_password.private_key = lab().Key("enc_key");
  key_and_password.private_key_passphrase = Lab::kPassphrase;
  struct Case {
    const char* name;
    DialConfig config;
    bool root, passwordless;
    std::string wrapped;
  };
  for (const auto& c : std::vector<Case>{
           {"root", lab().RootLogin(), true, false, "id -u"},
           {"sudo with password", lab().SudoLogin(), false, false, "sudo -S id -u"},
           {"passwordless sudo", lab().NoPwLogin(), false, true, "sudo id -u"},
           {"keyboard-interactive", lab().KbdLogin(), false, false, "sudo -S id -u"},
           {"key, password for sudo", key_and_password, false, false, "sudo -S id -u"},
       }) {
    SCOPED_TRACE(c.name);
    auto client = MustDial(c.config);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Root(), c.root);
    EXPECT_EQ(client->IsRoot(), c.root);
    EXPECT_EQ(client->PasswordlessSudo(), c.passwordless);
    EXPECT_EQ(client->GetSudoCmd("id -u"), c.wrapped);
    auto id = client->Output("id -u", true);
    EXPECT_FALSE(id.err) << id.err.Message() << " " << id.output;
    EXPECT_EQ(id.output, "0\n");
    EXPECT_FALSE(client->Close());
  }
}

TEST_F(DialTest, SudoPasswordNeverOnACommandLine) {
  auto client = MustDial(lab().SudoLogin());
  ASSERT_TRUE(client);
  // The server samples every command line a bounded number of times while sudo commands run, one
  // after another, until the sampling ends.
  std::atomic<bool> sampled{false};
  testutil::CommandResult samples;
  std::thread sampler([&] {
    samples = lab().Server("for i in $(seq 1 60); do ps -eo args; done");
    sampled = true;
  });
  for (int i = 0; i < 50 && !sampled; ++i) EXPECT_FALSE(client->Run("sleep 0.1", true));
  sampler.join();
  ASSERT_EQ(samples.exit_code, 0);
  // The sampling saw the commands, and never the password.
  EXPECT_NE(samples.output.find("sudo -S sleep 0.1"), std::string::npos);
  EXPECT_EQ(samples.output.find(Lab::kSudoPassword), std::string::npos);
  EXPECT_FALSE(client->Close());
}

TEST_F(DialTest, BlackHoleFailsWithinTheConnectBound) {
  ASSERT_EQ(lab()
                .Server("nft add table inet hole && nft add chain inet hole in "
                        "'{ type filter hook input priority -10; }' && "
                        "nft add rule inet hole in tcp dport 9 drop")
                .exit_code,
            0);
  DialConfig c = lab().RootLogin();
  c.addr = lab().ServerIp() + ":9";
  c.timeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  auto d = DialBlocking(c);
  const auto took = std::chrono::steady_clock::now() - start;
  lab().Server("nft delete table inet hole");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message().rfind("failed to ssh.Dial: ", 0), 0u) << d.error().Message();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(DialTest, CommandResults) {
  auto client = MustDial(lab().NoPwLogin());
  ASSERT_TRUE(client);
  const std::string cmd = "echo out; echo err >&2; exit 3";
  EXPECT_EQ(client->Run(cmd, false).Message(), "Process exited with status 3");
  auto out = client->Output(cmd, false);
  EXPECT_EQ(out.output, "out\n");
  EXPECT_EQ(out.err.Message(), "failed to run command: Process exited with status 3");
  auto combined = client->CombinedOutput("echo out; sleep 0.1; echo err >&2", false);
  EXPECT_FALSE(combined.err);
  EXPECT_EQ(combined.output, "out\nerr\n");
  auto both = client->StdOutAndStdErr("echo out; echo err >&2", true);
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->out, "out\n");
  EXPECT_EQ(both->err, "err\n");
  EXPECT_FALSE(client->StdOutAndStdErr("false", false));
  // A big output arrives whole.
  auto big = client->Output("head -c 3000000 /dev/zero | tr '\\0' a", false);
  EXPECT_FALSE(big.err);
  EXPECT_EQ(big.output.size(), 3000000u);
  EXPECT_TRUE(client->CommandExists("sh", false));
  EXPECT_FALSE(client->CommandExists("no-such-program-here", true));
  EXPECT_FALSE(client->Close());
}

TEST_F(DialTest, ShRunKeepsItsQuotesAndRunsWhollyAsRoot) {
  for (const DialConfig& c : {lab().SudoLogin(), lab().RootLogin()}) {
    SCOPED_TRACE(c.user);
    auto client = MustDial(c);
    ASSERT_TRUE(client);
    lab().Server("rm -f /root/shrun");
    EXPECT_FALSE(
        client->ShRun("printf '%s|' \"it's\" '$HOME' > /root/shrun && id -u >> /root/shrun"));
    EXPECT_EQ(lab().Server("cat /root/shrun").output, "it's|$HOME|0\n");
    EXPECT_FALSE(client->Close());
  }
}

TEST_F(DialTest, ConcurrentCommandsShareTheConnection) {
  auto client = MustDial(lab().SudoLogin());
  ASSERT_TRUE(client);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string want = std::to_string(t * 100 + i);
        auto r = client->Output("sleep 0.0" + std::to_string(i) + "; echo " + want, i % 2 == 0);
        if (!r.err && r.output == want + "\n") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 64);
  EXPECT_FALSE(client->Close());
}

// A command's output is what it printed and nothing else, whole to its last byte, which comes with
// the channel's end (data, EOF, exit status and close in one read of the connection). Short
// commands on threads at once make that common.
TEST_F(DialTest, OutputIsExactlyWhatTheCommandPrinted) {
  auto client = MustDial(lab().RootLogin());
  ASSERT_TRUE(client);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  std::mutex mu;
  std::string first_bad;
  constexpr int kThreads = 4, kRounds = 25;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int lines = 200 + 37 * t + i;
        auto r = client->CombinedOutput("seq 1 " + std::to_string(lines) + "; echo end", false);
        std::string want;
        for (int n = 1; n <= lines; ++n) want += std::to_string(n) + "\n";
        want += "end\n";
        if (!r.err && r.output == want) {
          ++good;
          continue;
        }
        std::lock_guard lock(mu);
        if (first_bad.empty()) {
          // What differs: the start and the end of the output.
          first_bad =
              (r.err ? r.err.Message() + "; " : "") + "output begins: " + r.output.substr(0, 60) +
              " ... ends: " + r.output.substr(r.output.size() > 60 ? r.output.size() - 60 : 0);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRounds) << first_bad;
  EXPECT_FALSE(client->Close());
}

TEST_F(DialTest, ClosedClientFailsEveryOperation) {
  auto client = MustDial(lab().RootLogin());
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
  EXPECT_EQ(client->Run("true", false).Message(),
            "failed to create session: ssh: connection closed");
  EXPECT_EQ(client->Output("true", false).err.Message(),
            "failed to create session: ssh: connection closed");
  auto mem = client->DownloadRemoteFileToMemory("/etc/hostname");
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().Message(),
            "failed to get sftp client: failed to create sftp client: ssh: connection closed");
}

TEST_F(DialTest, CloseWhileACommandRuns) {
  auto client = MustDial(lab().RootLogin());
  ASSERT_TRUE(client);
  CommandOutput r;
  // A length of its own, so that the check finds this command only; it ends by itself soon after.
  std::thread runner([&] { r = client->Output("sleep 3.217; echo late", false); });
  // The command runs on the server before the connection goes.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return lab().Server("pgrep -x -f 'sleep 3.217'").exit_code == 0; }));
  EXPECT_FALSE(client->Close());
  runner.join();
  EXPECT_EQ(r.err.Message(), "failed to run command: ssh: connection closed");
  EXPECT_EQ(r.output, "");
}

TEST_F(DialTest, LoopsAwaitTheBlockingPool) {
  task::CoreContext core(2);
  core.Start();
  auto body = [&]() -> boost::asio::awaitable<std::string> {
    auto dialed = co_await Dial(lab().RootLogin());
    if (!dialed) co_return "dial: " + dialed.error().Message();
    auto client = dialed->client;
    // Called on the loop itself, a blocking operation refuses.
    const std::string refused = client->Output("true", false).err.Message();
    auto echo = [](Client& c) { return c.Output("echo pool", false); };
    CommandOutput r = co_await client->Do(echo);
    auto close = [](Client& c) { return c.Close(); };
    Error closed = co_await client->Do(close);
    co_return refused + "|" + r.output + "|" + closed.Message();
  };
  auto f = testutil::Start(core.Worker(0), body());
  EXPECT_EQ(f.get(), "failed to create session: ssh: blocking call on a core loop|pool\n|");
  core.Shutdown();
}

}  // namespace
}  // namespace quarl::sshhelper::lab
