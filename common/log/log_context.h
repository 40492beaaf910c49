#pragma once

// The logger that travels with a `Context` (a session's logger carries its "sid" and the like).
// Header-only so that the logger itself does not depend on contexts: a user of these helpers
// links common_context.

#include "common/context/context.h"
#include "common/log/log.h"

#include <memory>
#include <utility>

namespace quarl::log {

inline const context::Key<const Logger> kLoggerKey{"logger"};

// The logger stored in `ctx` or an ancestor; the root logger when there is none.
inline Logger FromContext(const Context& ctx) {
  if (auto l = ctx.Value(kLoggerKey)) return *l;
  return Default();
}

// A child of `ctx` that carries `logger`.
inline Context WithLogger(const Context& ctx, Logger logger) {
  return context::WithValue(ctx, kLoggerKey, std::make_shared<const Logger>(std::move(logger)));
}

}  // namespace quarl::log
