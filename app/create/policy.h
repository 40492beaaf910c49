#pragma once

// The process-wide policy adjusted by a configuration.

#include "app/policy/policy.h"
#include "kivo/policy/policy.pb.h"

namespace quarl::create {

// Adjusts `policy` in place and returns it. Each time-out in seconds: 0 leaves the current value,
// a positive value is set, a negative one puts the built-in default back. Each entry of
// `user_policy_map` sets that level's buffer size; other levels keep theirs. `default_buffer_size`
// is not read. Without a configuration nothing changes. Nothing is restored afterwards: a later
// configuration starts from what an earlier one left.
policy::Policy& NewPolicy(const kivo::policy::PolicyConfig* config,
                          policy::Policy& policy = policy::Default());

}  // namespace quarl::create
