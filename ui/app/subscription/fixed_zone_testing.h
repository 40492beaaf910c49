#pragma once

// Tests read local dates in one fixed zone (UTC+8, no daylight saving), so that each date has a
// known instant whatever the machine's zone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvane::subscription::testing {

class InFixedZone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  static void TearDownTestSuite() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  static inline std::optional<std::string> saved_;
};

}  // namespace corvane::subscription::testing
