#include "common/serial/type_name.h"

#include <google/protobuf/duration.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "kivo/config.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/router/router.pb.h"

namespace quarl::serial {
namespace {

template <class T>
void ExpectDescriptorName() {
  EXPECT_EQ(TypeNameOf<T>(), T::descriptor()->full_name());
}

// The name read without the descriptor is the descriptor's full name, nested types and types of
// other packages included.
TEST(TypeName, IsTheDescriptorsFullName) {
  EXPECT_EQ(TypeNameOf<kivo::TmConfig>(), "kivo.TmConfig");
  ExpectDescriptorName<kivo::TmConfig>();
  ExpectDescriptorName<kivo::proxy::socks::SocksServerConfig>();
  ExpectDescriptorName<kivo::router::RuleConfig_Fallback>();
  ExpectDescriptorName<kivo::router::RuleConfig_Fallback_Action>();
  ExpectDescriptorName<google::protobuf::Duration>();
}

}  // namespace
}  // namespace quarl::serial
