#include "common/sshhelper/install.h"

#include <gtest/gtest.h>

#include <string>

namespace quarl::sshhelper {
namespace {

// The names that reach an install script's command line, checked before anything runs.
TEST(InstallUserName, OnlyPlainLoginNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"root", true},
      {"_svc", true},
      {"kv-admin_2", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"Admin", false},
      {"1admin", false},
      {"-admin", false},
      {"kv admin", false},
      {"kv$USER", false},
      {"kv;reboot", false},
      {"kv'x", false},
      {"kv\nx", false},
      {"kv.x", false},
      {std::string("kv\0x", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUserName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace quarl::sshhelper
