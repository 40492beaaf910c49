#pragma once

// Tests read local dates in one fixed zone (UTC+8, no daylight saving), so that each date has a
// known instant whatever the machine's zone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvane::subscription::testing {

// Sets the zone for the test suite and puts the earlier one back after it.
class FixedZone {
 public:
  static void Set() {
    if (const char* tz = std::getenv("TZ")) saved() = tz;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  static void Restore() {
    if (saved()) {
      setenv("TZ", saved()->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  static std::optional<std::string>& saved() {
    static std::optional<std::string> value;
    return value;
  }
};

class InFixedZone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FixedZone::Set(); }
  static void TearDownTestSuite() { FixedZone::Restore(); }
};

}  // namespace corvane::subscription::testing
