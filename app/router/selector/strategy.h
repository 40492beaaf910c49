#pragma once

// Selection strategies narrow a selector's candidates by their results to the handlers in use, and
// say which measures they need (and so which timers the selector runs). They hold no state: one
// value of each serves every selector.

#include <vector>

#include "app/router/selector/candidate.h"
#include "kivo/router/selector.pb.h"

namespace quarl::selector {

class SelectStrategy {
 public:
  virtual ~SelectStrategy() = default;
  virtual bool Ping() const = 0;
  // The chosen candidates, in candidate order.
  virtual std::vector<OutHandlerPtr> Select(const std::vector<OutHandlerPtr>& candidates) const = 0;
  virtual bool Speed() const = 0;
  virtual bool Usable() const = 0;
};

// The strategy of a configuration value; a value outside the schema's enum gives ALL with a
// warning.
const SelectStrategy& StrategyFor(kivo::router::SelectorConfig::SelectingStrategy s);

}  // namespace quarl::selector
