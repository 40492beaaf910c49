/*
 * Checks that a logger stored in a context is found again from a context derived from it, while a
 * context without one gives the root logger and so no "sid".
 */
#include "common/log/log_context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quarl::log {
namespace {

TEST(LogContext, LoggerTravelsWithContextAndItsChildren) {
  Capture cap;
  Context bg = context::Background();
  FromContext(bg).Info("root");
  Context ctx = WithLogger(bg, Default().With("sid", 42));
  auto [child, cancel] = context::WithCancel(ctx);
  FromContext(child).Info("child");
  cancel();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(nlohmann::json::parse(lines[0]).contains("sid"));
  EXPECT_EQ(nlohmann::json::parse(lines[1])["sid"], 42);
}

}  // namespace
}  // namespace quarl::log
