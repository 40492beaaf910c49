/*
 * Drives the registry with two generated message types, one registered and one left out. The
 * registry lasts as long as the process, so a registration made in one test is still there in the
 * next, and PacketConfig must stay unregistered throughout.
 */
#include "common/creator/creator.h"

#include <gtest/gtest.h>

#include "kivo/transport/headers/noop/noop.pb.h"
#include "kivo/transport/headers/tls/tls.pb.h"

namespace quarl::creator {
namespace {

using kivo::transport::headers::noop::Config;
using kivo::transport::headers::tls::PacketConfig;

TEST(CreatorTest, RegisterCreateAndRefuseTwice) {
  Error first = RegisterConfig<Config>(
      [](const Context&, const Config&) -> Result<std::any> { return std::any(42); });
  ASSERT_FALSE(first) << first.Message();
  // Gives 7 instead of 42, so that the object made below shows which creator was kept.
  Error again = RegisterConfig<Config>(
      [](const Context&, const Config&) -> Result<std::any> { return std::any(7); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "kivo.transport.headers.noop.Config is already registered");

  auto made = CreateObject(Context(), Config());
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(std::any_cast<int>(*made), 42);  // the first creator stayed
  EXPECT_TRUE(IsRegistered("kivo.transport.headers.noop.Config"));
}

TEST(CreatorTest, UnknownTypeIsNotRegistered) {
  auto made = CreateObject(Context(), PacketConfig());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "kivo.transport.headers.tls.PacketConfig is not registered");
}

}  // namespace
}  // namespace quarl::creator
