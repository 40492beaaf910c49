/*
 * Checks both call paths for each configured name by setting it in a GrpcConfig and joining the
 * derived service and stream names. Comparing the joined paths covers the splitting, the escaping
 * and the join together. The table holds plain names, names that begin with a slash, and edge
 * cases.
 */
#include <gtest/gtest.h>

#include "transport/protocols/grpc/names.h"

namespace quarl::grpctransport {
namespace {

struct NameCase {
  std::string name;
  std::string tun;    // the Tun path
  std::string multi;  // the TunMulti path
};

class ServiceNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServiceNames, GivePaths) {
  GrpcConfig c;
  c.set_service_name(GetParam().name);
  EXPECT_EQ(CallPath(GetServiceName(c), GetTunStreamName(c)), GetParam().tun);
  EXPECT_EQ(CallPath(GetServiceName(c), GetTunMultiStreamName(c)), GetParam().multi);
}

// With "/x/|down" the text after the last slash splits into an empty segment and "down", so the
// first path ends in a slash. The two bytes \xC3\xA9 are escaped one by one.
INSTANTIATE_TEST_SUITE_P(
    Examples, ServiceNames,
    ::testing::Values(NameCase{"tunnel", "/tunnel/Tun", "/tunnel/TunMulti"},
                      NameCase{"/api/data/stream", "/api/data/stream", "/api/data/stream"},
                      NameCase{"/api/data/up|down", "/api/data/up", "/api/data/down"},
                      NameCase{"", "//Tun", "//TunMulti"}, NameCase{"/solo", "//solo", "//solo"},
                      NameCase{"a/b", "/a%2Fb/Tun", "/a%2Fb/TunMulti"},
                      NameCase{"my tunnel?", "/my%20tunnel%3F/Tun", "/my%20tunnel%3F/TunMulti"},
                      NameCase{"/a b/c?d|e f", "/a%20b/c%3Fd", "/a%20b/e%20f"},
                      NameCase{"/x/up|down|third", "/x/up", "/x/down"},
                      NameCase{"/x/", "/x/", "/x/"}, NameCase{"/x/|down", "/x/", "/x/down"},
                      NameCase{"/s;p,q/t", "/s%3Bp%2Cq/t", "/s%3Bp%2Cq/t"},
                      NameCase{"keep-_.~$&+:=@", "/keep-_.~$&+:=@/Tun", "/keep-_.~$&+:=@/TunMulti"},
                      NameCase{"\xC3\xA9", "/%C3%A9/Tun", "/%C3%A9/TunMulti"}));

}  // namespace
}  // namespace quarl::grpctransport
