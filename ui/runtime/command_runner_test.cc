#include "ui/runtime/command_runner.h"

#include "common/testutil/emulator.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace corvane::runtime {
namespace {

TEST(CommandRunnerTest, ExitCodesAndOutputs) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"true"}, "", 0, "", ""},
      {{"false"}, "", 1, "", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 7"}, "", 7, "out\n", "err\n"},
      {{"cat"}, "line one\nline two", 0, "line one\nline two", ""},
      // Arguments reach the program as they are: nothing is read as shell syntax.
      {{"printf", "%s|", "$(id)", "a b", ";", "*", "`x`"}, "", 0, "$(id)|a b|;|*|`x`|", ""},
      {{"sh", "-c", "read a; read b; echo \"$b$a\""}, "1\n2\n", 0, "21\n", ""},
  };
  ProcessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto r = runner.Run(c.argv, c.input);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Exited());
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->Status(), c.exit_code);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

TEST(CommandRunnerTest, ReportsTheSignalThatEndedTheChild) {
  ProcessRunner runner;
  auto r = runner.Run({"sh", "-c", "echo before; kill -TERM $$; echo after"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Exited());
  EXPECT_FALSE(r->Succeeded());
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->Status(), -SIGTERM);
  EXPECT_EQ(r->out, "before\n");
}

TEST(CommandRunnerTest, LargeInputAndBothOutputsAtOnceDoNotDeadlock) {
  // Far more than a pipe holds in each direction, so the child blocks on its outputs while the
  // runner is still writing its input unless both are served together.
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "0123456789\n";
  ProcessRunner runner;
  auto r = runner.Run({"sh", "-c", "tee /dev/stderr"}, input);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, input);
}

TEST(CommandRunnerTest, AChildThatDoesNotReadItsInputEndsTheRunNormally) {
  std::string input(4 << 20, 'x');
  ProcessRunner runner;
  auto r = runner.Run({"sh", "-c", "exec 0<&-; echo done"}, input);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "done\n");
  // The write that failed with EPIPE left no SIGPIPE behind for this thread.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(CommandRunnerTest, ProgramsThatCannotStartAreErrors) {
  if (quarl::testutil::UnderEmulator()) {
    GTEST_SKIP() << "qemu-user runs posix_spawn's child as a fork: a failed exec ends the child "
                    "with 127 instead of reaching the parent as an error";
  }
  ProcessRunner runner;
  auto missing = runner.Run({"kivo-no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("kivo-no-such-program-here"), std::string::npos);
  EXPECT_FALSE(runner.Run({}));
  EXPECT_FALSE(runner.Run({"/etc/hostname"}));  // not executable
}

}  // namespace
}  // namespace corvane::runtime
