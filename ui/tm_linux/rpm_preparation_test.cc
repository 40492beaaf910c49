#include "ui/tm_linux/rpm_preparation.h"

#include "kivo/tun/tun.pb.h"
#include "ui/tm_linux/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::tm_linux {
namespace {

using testing::RecordingRunner;
using Lines = std::vector<std::string>;

constexpr const char* kPassword = "s3cret pass";

// What a step looks like on the command line: with a password, sudo's probe for a rule that needs
// none, then `sudo -k -S -p ''` (the empty prompt shows as two spaces).
std::string Step(bool sudo, const std::string& words) {
  return sudo ? "sudo -n -k -l " + words + "\nsudo -k -S -p  " + words : words;
}

Lines Prepared(bool sudo, const std::string& v4, const std::string& v6) {
  return {
      "cat /proc/sys/net/ipv4/conf/all/rp_filter",
      Step(sudo, "sysctl -w net.ipv4.conf.all.rp_filter=2"),
      Step(sudo, "firewall-cmd --add-rich-rule rule family=ipv4 source address=" + v4 + " accept"),
      Step(sudo, "firewall-cmd --add-rich-rule rule family=ipv6 source address=" + v6 + " accept")};
}
std::string UndoRpFilter(bool sudo, const std::string& value) {
  return Step(sudo, "sysctl -w net.ipv4.conf.all.rp_filter=" + value);
}
std::string UndoRule(bool sudo, const char* family, const std::string& address) {
  return Step(sudo, std::string("firewall-cmd --remove-rich-rule rule family=") + family +
                        " source address=" + address + " accept");
}

// Only sudo hears the password, and only on its standard input; nothing else gets any input.
void ExpectPasswordOnlyOnSudosInput(const std::vector<RecordingRunner::Call>& calls,
                                    const std::optional<std::string>& password) {
  for (const auto& call : calls) {
    SCOPED_TRACE(RecordingRunner::Line(call.argv));
    if (password) {
      EXPECT_EQ(RecordingRunner::Line(call.argv).find(*password), std::string::npos);
    }
    if (call.argv[0] == "sudo" && call.argv[1] == "-n") {
      EXPECT_EQ(call.input, "");  // the probe reads nothing
    } else if (call.argv[0] == "sudo") {
      ASSERT_TRUE(password.has_value());
      EXPECT_EQ(call.input, *password + "\n");
    } else {
      EXPECT_EQ(call.input, "");
    }
  }
}

// The calls one line each, with a sudo probe and the call after it on one entry (as `Step` writes
// them).
Lines StepLines(const std::vector<RecordingRunner::Call>& calls) {
  Lines lines;
  bool after_probe = false;
  for (const auto& call : calls) {
    const std::string line = RecordingRunner::Line(call.argv);
    if (after_probe) {
      lines.back() += "\n" + line;
    } else {
      lines.push_back(line);
    }
    after_probe = call.argv.size() > 1 && call.argv[0] == "sudo" && call.argv[1] == "-n";
  }
  return lines;
}

struct Case {
  const char* name;
  bool password;
  std::vector<std::string> dns4, dns6;
  std::string rp_filter;  // what `cat` prints
  std::string failing;    // the words of the command that exits 1
  std::string error;      // of the preparation, "" for none
  Lines prepare;          // every command of the preparation, its undo of a failure included
  Lines undo;             // of the clean-up after a successful preparation
};

std::vector<Case> Cases() {
  const std::string v4 = kDefaultNat4, v6 = kDefaultNat6;
  std::vector<Case> cases;
  for (bool pw : {false, true}) {
    const Lines all = Prepared(pw, v4, v6);
    cases.push_back({pw ? "PasswordDefaults" : "DirectDefaults",
                     pw,
                     {},
                     {},
                     "1\n",
                     "",
                     "",
                     all,
                     {UndoRpFilter(pw, "1"), UndoRule(pw, "ipv4", v4), UndoRule(pw, "ipv6", v6)}});
    // The saved value is written back as read (trimmed), with or without a password.
    cases.push_back({pw ? "PasswordSavedZero" : "DirectSavedZero",
                     pw,
                     {},
                     {},
                     " 0 \n",
                     "",
                     "",
                     all,
                     {UndoRpFilter(pw, "0"), UndoRule(pw, "ipv4", v4), UndoRule(pw, "ipv6", v6)}});
    // The first DNS address of each family names the rules, and the undo names the same ones.
    cases.push_back({pw ? "PasswordDeviceDns" : "DirectDeviceDns",
                     pw,
                     {"10.9.8.7", "10.0.0.1"},
                     {"fd00::53", "fd00::1"},
                     "1\n",
                     "",
                     "",
                     Prepared(pw, "10.9.8.7", "fd00::53"),
                     {UndoRpFilter(pw, "1"), UndoRule(pw, "ipv4", "10.9.8.7"),
                      UndoRule(pw, "ipv6", "fd00::53")}});
    cases.push_back({pw ? "PasswordReadFails" : "DirectReadFails",
                     pw,
                     {},
                     {},
                     "1\n",
                     "cat",
                     "failed to read /proc/sys/net/ipv4/conf/all/rp_filter",
                     Lines{all[0]},
                     {}});
    cases.push_back({pw ? "PasswordSysctlFails" : "DirectSysctlFails",
                     pw,
                     {},
                     {},
                     "1\n",
                     "rp_filter=2",
                     "failed to set rp_filter to 2",
                     Lines{all[0], all[1]},
                     {}});
    cases.push_back({pw ? "PasswordIpv4RuleFails" : "DirectIpv4RuleFails",
                     pw,
                     {},
                     {},
                     "2\n",
                     "family=ipv4",
                     "failed to add allow nat ip 172.23.27.2 in firewall",
                     Lines{all[0], all[1], all[2], UndoRpFilter(pw, "2")},
                     {}});
    cases.push_back(
        {pw ? "PasswordIpv6RuleFails" : "DirectIpv6RuleFails",
         pw,
         {},
         {},
         "1\n",
         "--add-rich-rule rule family=ipv6",
         "failed to add allow nat ip fc20::2 in firewall",
         Lines{all[0], all[1], all[2], all[3], UndoRpFilter(pw, "1"), UndoRule(pw, "ipv4", v4)},
         {}});
  }
  // An address that is not one would become part of the firewall rule: refused before anything
  // runs.
  cases.push_back({"RuleInjectionRefused",
                   true,
                   {"1.2.3.4 accept rule family=ipv4"},
                   {},
                   "1\n",
                   "",
                   "invalid IPv4 address of the TUN device: \"1.2.3.4 accept rule family=ipv4\"",
                   {},
                   {}});
  cases.push_back({"Ipv4InIpv6Refused",
                   false,
                   {},
                   {"10.0.0.1"},
                   "1\n",
                   "",
                   "invalid IPv6 address of the TUN device: \"10.0.0.1\"",
                   {},
                   {}});
  return cases;
}

class RpmPreparationTest : public ::testing::TestWithParam<Case> {};

TEST_P(RpmPreparationTest, CommandsOfThePreparationAndItsUndo) {
  const Case& c = GetParam();
  RecordingRunner runner;
  runner.SetRpFilter(c.rp_filter);
  runner.Fail(c.failing);
  kivo::tun::TunConfig tun;
  for (const auto& a : c.dns4) tun.mutable_device()->add_dns4(a);
  for (const auto& a : c.dns6) tun.mutable_device()->add_dns6(a);
  RpmPreparation state;
  std::optional<std::string> password;
  if (c.password) password = kPassword;
  state.password = password;

  quarl::Error err = ChooseNatAddresses(tun, state);
  if (!err) err = PrepareInRpm(runner, state);
  EXPECT_EQ(err ? err.Message() : "", c.error);
  auto calls = runner.Take();
  ExpectPasswordOnlyOnSudosInput(calls, password);
  Lines lines = StepLines(calls);
  EXPECT_EQ(lines, c.prepare);
  if (err) {
    // A failed preparation has undone itself: nothing is left for a stop.
    EXPECT_FALSE(state.AnythingToUndo());
    CleanUp(runner, state);
    EXPECT_EQ(runner.TakeLines(), Lines{});
    return;
  }
  // Kept trimmed, for the undo.
  EXPECT_EQ(state.saved_rp_filter, c.rp_filter == " 0 \n" ? "0" : "1");

  CleanUp(runner, state);
  calls = runner.Take();
  ExpectPasswordOnlyOnSudosInput(calls, password);
  lines = StepLines(calls);
  EXPECT_EQ(lines, c.undo);
  EXPECT_FALSE(state.AnythingToUndo());
  EXPECT_FALSE(state.password.has_value());

  // Undone once: a second clean-up runs nothing.
  CleanUp(runner, state);
  EXPECT_EQ(runner.TakeLines(), Lines{});
}

// A rule that needs no password: the step runs with "-n -k" and nothing on its input.
TEST(RpmPreparationSudoTest, ARuleWithoutPasswordGetsNone) {
  RecordingRunner runner;
  runner.SetNoPasswordRule(true);
  RpmPreparation state;
  state.password = kPassword;
  ASSERT_FALSE(PrepareInRpm(runner, state));
  const auto calls = runner.Take();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(RecordingRunner::Line(calls[1].argv),
            "sudo -n -k -l sysctl -w net.ipv4.conf.all.rp_filter=2");
  EXPECT_EQ(RecordingRunner::Line(calls[2].argv),
            "sudo -n -k sysctl -w net.ipv4.conf.all.rp_filter=2");
  for (const auto& call : calls) EXPECT_EQ(call.input, "") << RecordingRunner::Line(call.argv);
  CleanUp(runner, state);
}

INSTANTIATE_TEST_SUITE_P(Table, RpmPreparationTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RpmCleanUpTest, FailingUndoCommandsAreOnlyPrintedAndNotRepeated) {
  RecordingRunner runner;
  RpmPreparation state;
  state.password = kPassword;
  ASSERT_FALSE(PrepareInRpm(runner, state));
  runner.TakeLines();
  runner.Fail("--remove-rich-rule");
  CleanUp(runner, state);
  EXPECT_EQ(StepLines(runner.Take()),
            (Lines{UndoRpFilter(true, "1"), UndoRule(true, "ipv4", kDefaultNat4),
                   UndoRule(true, "ipv6", kDefaultNat6)}));
  EXPECT_FALSE(state.AnythingToUndo());
  CleanUp(runner, state);
  EXPECT_EQ(runner.TakeLines(), Lines{});
}

}  // namespace
}  // namespace corvane::tm_linux
