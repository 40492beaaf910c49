#include "hysteria/extras/realm/backoff.h"

#include <gtest/gtest.h>

namespace quarl::realm {
namespace {

TEST(BackoffTest, DoublesWhileBelowThirtySeconds) {
  Backoff b;
  const int want[] = {1, 2, 4, 8, 16, 32, 32, 32};
  for (int s : want) EXPECT_EQ(b.Next(), std::chrono::seconds(s));
  b.Reset();
  EXPECT_EQ(b.Next(), std::chrono::seconds(1));
}

}  // namespace
}  // namespace quarl::realm
