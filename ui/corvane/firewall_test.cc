/*
 * Sends bodies that return or throw through both Firewall overloads and checks what the caller
 * gets back and which lines the log capture holds. A table covers the overload with a failure
 * value, and one throwing body covers the overload without a result.
 */
#include "ui/corvane/firewall.h"

#include "common/log/log.h"

#include <glibmm/error.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

struct Case {
  std::string name;
  std::function<int()> body;
  int want;
  std::string logged;  // empty: nothing is logged
};

// The first row returns 7 while the failure value is -1, so a Firewall that mixed up the two would
// fail here.
TEST(FirewallTest, WhatEscapesIsLoggedAndTheFailureValueReturned) {
  const Case cases[] = {
      {"returns", [] { return 7; }, 7, ""},
      {"std_exception", []() -> int { throw std::runtime_error("view broke"); }, -1, "view broke"},
      {"glib_error",
       []() -> int { throw Glib::Error(G_FILE_ERROR, G_FILE_ERROR_NOENT, "no such theme"); }, -1,
       "no such theme"},
      {"not_an_exception_class", []() -> int { throw 42; }, -1, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarl::log::Capture capture;
    EXPECT_EQ(Firewall("corvane_create_view", -1, c.body), c.want);
    if (c.logged.empty()) {
      EXPECT_THAT(capture.Lines(), SizeIs(0));
      continue;
    }
    // An ASSERT, because the next line indexes Lines()[0] and must not run on an empty list.
    ASSERT_THAT(capture.Lines(), SizeIs(1));
    const std::string line = capture.Lines()[0];
    EXPECT_THAT(line, HasSubstr("uncaught exception at the entry point"));
    EXPECT_THAT(line, HasSubstr("corvane_create_view"));
    EXPECT_THAT(line, HasSubstr(c.logged));
  }
}

TEST(FirewallTest, AnEntryWithoutResultLogsToo) {
  quarl::log::Capture capture;
  Firewall("corvane_command_line", [] { throw std::logic_error("bad hand-over"); });
  ASSERT_THAT(capture.Lines(), SizeIs(1));
  EXPECT_THAT(capture.Lines()[0], HasSubstr("corvane_command_line"));
  EXPECT_THAT(capture.Lines()[0], HasSubstr("bad hand-over"));
}

}  // namespace
}  // namespace corvane
