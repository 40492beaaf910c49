#include "common/sshhelper/quote.h"

#include "common/sshhelper/testing/words.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quarl::sshhelper {
namespace {

// What /bin/sh prints for `printf %s WORD`, WORD being the quoted value: the shell's own reading.
std::string ShellReads(const std::string& word) {
  int out[2];
  if (pipe(out) != 0) return "<pipe failed>";
  const std::string script = "printf %s " + word;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Run where nothing can be made by accident, should a value be expanded after all.
    if (chdir("/proc") != 0) _exit(125);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got;
}

struct QuoteCase {
  std::string value;
  std::string want;
};

const std::vector<QuoteCase> kQuoteCases = {
    {"tcp", "tcp"},
    {"/etc/iptables/rules.v4", "/etc/iptables/rules.v4"},
    {"user@host:1,2+3=4%5_6-7", "user@host:1,2+3=4%5_6-7"},
    {"", "''"},
    {"a b", "'a b'"},
    {"it's", "'it'\\''s'"},
    {"'", "''\\'''"},
    {"$(touch /tmp/x)", "'$(touch /tmp/x)'"},
    {"`id`", "'`id`'"},
    {"a\nb", "'a\nb'"},
    {"\"$HOME\"", "'\"$HOME\"'"},
    {"*", "'*'"},
    {"~root", "'~root'"},
    {"-n", "-n"},
    {"back\\slash", "'back\\slash'"},
    {"\xff\xfe", "'\xff\xfe'"},
};

TEST(Quote, GivesTheExpectedWord) {
  for (const auto& c : kQuoteCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Quote(c.value), c.want);
  }
}

TEST(Quote, TheShellReadsBackTheValue) {
  for (const auto& c : kQuoteCases) {
    SCOPED_TRACE(c.value);
    // printf reads a leading "-" as an option; the value itself is checked by the splitter below.
    if (!c.value.empty() && c.value[0] == '-') continue;
    EXPECT_EQ(ShellReads(Quote(c.value)), c.value);
  }
}

TEST(Quote, IsExactlyOneWordForTheSplitter) {
  for (const auto& c : kQuoteCases) {
    SCOPED_TRACE(c.value);
    auto words = testing::SplitWords(Quote(c.value));
    ASSERT_TRUE(words.has_value());
    ASSERT_EQ(words->size(), 1u);
    EXPECT_EQ((*words)[0], c.value);
  }
}

TEST(SplitWords, RefusesWhatTheShellWouldExpand) {
  for (const char* text : {"$(x)", "a;b", "`x`", "\"$HOME\"", "a|b", "a\nb", "'open"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(testing::SplitWords(text).has_value());
  }
  auto words = testing::SplitWords("a 'b c'\"d\" e\\ f");
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, (std::vector<std::string>{"a", "b cd", "e f"}));
}

}  // namespace
}  // namespace quarl::sshhelper
