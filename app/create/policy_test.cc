#include "app/create/policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace quarl::create {
namespace {

using namespace std::chrono_literals;
namespace pb = kivo::policy;

struct TimeoutField {
  const char* name;
  std::function<void(pb::PolicyConfig&, int32_t)> set;
  std::function<clock::Duration(const policy::Policy&)> get;
  std::function<void(policy::Policy&, clock::Duration)> preset;
  clock::Duration builtin;
};

const TimeoutField kFields[] = {
    {"connection_idle_timeout", [](auto& c, int32_t v) { c.set_connection_idle_timeout(v); },
     [](const auto& p) { return p.TcpIdleTimeout(); },
     [](auto& p, auto d) { p.SetTcpIdleTimeout(d); }, policy::Policy::kDefaultTcpIdleTimeout},
    {"udp_idle_timeout", [](auto& c, int32_t v) { c.set_udp_idle_timeout(v); },
     [](const auto& p) { return p.UdpIdleTimeout(); },
     [](auto& p, auto d) { p.SetUdpIdleTimeout(d); }, policy::Policy::kDefaultUdpIdleTimeout},
    {"handshake_timeout", [](auto& c, int32_t v) { c.set_handshake_timeout(v); },
     [](const auto& p) { return p.HandshakeTimeout(); },
     [](auto& p, auto d) { p.SetHandshakeTimeout(d); }, policy::Policy::kDefaultHandshakeTimeout},
    {"upLink_only_timeout", [](auto& c, int32_t v) { c.set_uplink_only_timeout(v); },
     [](const auto& p) { return p.UpLinkOnlyTimeout(); },
     [](auto& p, auto d) { p.SetUpLinkOnlyTimeout(d); }, policy::Policy::kDefaultUpLinkOnlyTimeout},
    {"downLink_only_timeout", [](auto& c, int32_t v) { c.set_downlink_only_timeout(v); },
     [](const auto& p) { return p.DownLinkOnlyTimeout(); },
     [](auto& p, auto d) { p.SetDownLinkOnlyTimeout(d); },
     policy::Policy::kDefaultDownLinkOnlyTimeout},
};

// Each time-out starts from a value an earlier configuration set (77 s), so that "left alone",
// "back to the built-in default" and "switched off" all differ.
TEST(NewPolicyTest, TimeoutValues) {
  struct Case {
    int32_t value;
    std::function<clock::Duration(const TimeoutField&)> want;
  };
  const Case cases[] = {
      {0, [](const auto&) { return clock::Duration(77s); }},
      {300, [](const auto&) { return clock::Duration(300s); }},
      {1, [](const auto&) { return clock::Duration(1s); }},
      {-1, [](const TimeoutField& f) { return f.builtin; }},
      {INT32_MIN, [](const TimeoutField& f) { return f.builtin; }},
      {INT32_MAX, [](const auto&) { return clock::Duration(std::chrono::seconds(INT32_MAX)); }},
  };
  for (const TimeoutField& f : kFields) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + " = " + std::to_string(c.value));
      policy::Policy p;
      for (const TimeoutField& g : kFields) g.preset(p, 77s);
      pb::PolicyConfig config;
      f.set(config, c.value);
      EXPECT_EQ(&NewPolicy(&config, p), &p);
      EXPECT_EQ(f.get(p), c.want(f));
      // The other time-outs are not touched.
      for (const TimeoutField& g : kFields) {
        if (&g != &f) {
          EXPECT_EQ(g.get(p), 77s) << g.name;
        }
      }
    }
  }
}

TEST(NewPolicyTest, BufferSizesPerLevel) {
  policy::Policy p;
  p.SetUserBufferSize(0, 100);
  p.SetUserBufferSize(1, 200);
  p.SetUserBufferSize(2, 300);
  pb::PolicyConfig config;
  (*config.mutable_user_policy_map())[2].set_buffer_size(65536);
  (*config.mutable_user_policy_map())[9].set_buffer_size(0);
  config.set_default_buffer_size(1234);
  NewPolicy(&config, p);
  EXPECT_EQ(p.UserBufferSize(0), 100);
  EXPECT_EQ(p.UserBufferSize(1), 200);
  EXPECT_EQ(p.UserBufferSize(2), 65536);
  EXPECT_EQ(p.UserBufferSize(9), 0);
  EXPECT_EQ(p.DefaultBufferSize(), policy::Policy::kDefaultBufferSize) << "not read here";
}

TEST(NewPolicyTest, NoConfigurationChangesNothing) {
  policy::Policy p;
  p.SetUdpIdleTimeout(5s);
  p.SetUserBufferSize(3, 10);
  EXPECT_EQ(&NewPolicy(nullptr, p), &p);
  EXPECT_EQ(p.UdpIdleTimeout(), 5s);
  EXPECT_EQ(p.UserBufferSize(3), 10);
  EXPECT_EQ(p.TcpIdleTimeout(), policy::Policy::kDefaultTcpIdleTimeout);
  // Without a policy to work on, the process-wide one is meant.
  EXPECT_EQ(&NewPolicy(nullptr), &policy::Default());
}

// Two clients built one after the other in one process: what the second leaves at 0 keeps the
// first one's value.
TEST(NewPolicyTest, LaterConfigurationStartsFromTheEarlierOne) {
  policy::Policy p;
  pb::PolicyConfig first;
  first.set_udp_idle_timeout(300);
  first.set_handshake_timeout(9);
  (*first.mutable_user_policy_map())[1].set_buffer_size(4096);
  NewPolicy(&first, p);
  pb::PolicyConfig second;
  second.set_handshake_timeout(-1);
  NewPolicy(&second, p);
  EXPECT_EQ(p.UdpIdleTimeout(), 300s);
  EXPECT_EQ(p.HandshakeTimeout(), policy::Policy::kDefaultHandshakeTimeout);
  EXPECT_EQ(p.UserBufferSize(1), 4096);
}

}  // namespace
}  // namespace quarl::create
