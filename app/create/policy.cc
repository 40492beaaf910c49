#include "app/create/policy.h"

#include <chrono>
#include <cstdint>

namespace quarl::create {
namespace {

// A negative count reaches the setter as a negative duration, which is how the policy is told to
// use its built-in default.
template <class Setter>
void Apply(int32_t seconds, Setter set) {
  if (seconds != 0) set(std::chrono::seconds(seconds));
}

}  // namespace

policy::Policy& NewPolicy(const kivo::policy::PolicyConfig* config, policy::Policy& policy) {
  if (config == nullptr) return policy;
  Apply(config->connection_idle_timeout(), [&](auto d) { policy.SetTcpIdleTimeout(d); });
  Apply(config->udp_idle_timeout(), [&](auto d) { policy.SetUdpIdleTimeout(d); });
  Apply(config->handshake_timeout(), [&](auto d) { policy.SetHandshakeTimeout(d); });
  Apply(config->uplink_only_timeout(), [&](auto d) { policy.SetUpLinkOnlyTimeout(d); });
  Apply(config->downlink_only_timeout(), [&](auto d) { policy.SetDownLinkOnlyTimeout(d); });
  for (const auto& [level, user] : config->user_policy_map()) {
    policy.SetUserBufferSize(level, user.buffer_size());
  }
  return policy;
}

}  // namespace quarl::create
