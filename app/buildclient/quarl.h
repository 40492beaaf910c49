#pragma once

// Builds one core instance from a `TmConfig`.

#include "app/buildclient/builder.h"
#include "app/client/client.h"
#include "common/errors/errors.h"
#include "common/task/task.h"
#include "kivo/config.pb.h"

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quarl::buildclient {

// Applied to the builder, in order, before any step: it may offer features in advance (a ready
// TUN device, a default-interface monitor) that the steps then reuse.
using Option = std::function<Error(Builder&)>;

// One step of the build. Steps run in the order of `Steps()`; a step whose configuration is
// present but whose feature is not built yet fails the build with an error of kind
// `NotSupported` ("tun is not supported yet").
struct Step {
  std::string_view name;
  Error (*run)(kivo::TmConfig& config, Builder& b, client::Client& c);
};
std::span<const Step> Steps();

// The kind of the errors of configurations this build cannot serve yet.
extern const errors::Kind NotSupported;

// Builds the instance: options, then every step in order, then every component joins the client
// in creation order. Fills an absent `log` of `config` with a disabled one and changes nothing
// else. A failed build closes what it had made (inbounds, components, the logger) and returns the
// step's error (joined with any close error). An option or step that throws fails the build the
// same way ("internal error in step geo: <what>").
Result<std::unique_ptr<client::Client>> NewQuarl(kivo::TmConfig& config,
                                                 const std::vector<Option>& options = {});
// The same on `core`, which it starts; the instance's loops, timers and sessions live on it, so the
// core must outlive the instance.
Result<std::unique_ptr<client::Client>> NewQuarl(task::CoreContext& core, kivo::TmConfig& config,
                                                 const std::vector<Option>& options = {});

// The core that NewQuarl without one builds on: one per process, made at first use and kept to
// the end of the process (the executable and quarl.so shut it down there).
task::CoreContext& ProcessCore();

}  // namespace quarl::buildclient
