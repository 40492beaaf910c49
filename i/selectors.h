#pragma once

// Selectors as routing sees them: a rule that names a selector tag gets the handler that selector
// currently offers for the session. The registry is read on every routed session, concurrently.

#include <memory>
#include <string>
#include <string_view>

#include "common/session/session.h"
#include "i/handler.h"

namespace quarl::i {

class Selector {
 public:
  virtual ~Selector() = default;
  virtual const std::string& Tag() const = 0;
  // Null when the selector holds no handler.
  virtual OutboundPtr GetHandler(session::Info& info) = 0;
};
using SelectorPtr = std::shared_ptr<Selector>;

class Selectors {
 public:
  virtual ~Selectors() = default;
  // Null when no selector has the tag.
  virtual SelectorPtr GetSelector(std::string_view tag) = 0;
};

}  // namespace quarl::i
