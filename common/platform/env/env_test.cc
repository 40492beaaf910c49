/*
 * Checks name normalisation on a table, and the order of lookup by changing the real process
 * environment step by step.
 */
#include "common/platform/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarl::platform {
namespace {

TEST(EnvTest, NormalizeEnvName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"quarl.buf.readv", "QUARL_BUF_READV"}, {"  a.b  ", "A_B"}, {"", ""},
      {"ALREADY_UP", "ALREADY_UP"},           {"x..y", "X__Y"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeEnvName(c.in), c.want) << c.in;
}

TEST(EnvTest, GetValuePrefersTheNameThenTheAlternativeThenTheDefault) {
  const char* name = "kivo.envtest.flag";
  const char* alt = "KIVO_ENVTEST_FLAG";
  auto flag = NewEnvFlag(name);
  EXPECT_EQ(flag.alt_name, alt);
  auto def = [] { return std::string("default"); };
  ::unsetenv(name);
  ::unsetenv(alt);
  // Both variables were removed first, so a value inherited from the shell cannot decide this.
  EXPECT_EQ(flag.GetValue(def), "default");
  ::setenv(alt, "alt", 1);
  EXPECT_EQ(flag.GetValue(def), "alt");
  ::setenv(name, "", 1);  // set, though empty
  // The alternative still holds "alt", so the empty result shows that a name set to nothing wins
  // over it.
  EXPECT_EQ(flag.GetValue(def), "");
  ::setenv(name, "main", 1);
  EXPECT_EQ(flag.GetValue(def), "main");
  ::unsetenv(name);
  ::unsetenv(alt);
}

}  // namespace
}  // namespace quarl::platform
