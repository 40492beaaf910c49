#pragma once

// The tag-keyed set of outbound handlers and the factory that builds handlers from their
// configurations.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "i/handler.h"

namespace kivo::outbound {
class HandlerConfig;
}  // namespace kivo::outbound

namespace quarl::i {

class OutboundManager {
 public:
  virtual ~OutboundManager() = default;
  virtual Error AddHandlers(std::vector<OutboundPtr> handlers) = 0;
  virtual std::vector<OutboundPtr> GetAllHandlers() = 0;
  // Null when no handler has the tag.
  virtual OutboundPtr GetHandler(std::string_view tag) = 0;
  virtual void ReplaceHandlers(std::vector<OutboundPtr> handlers) = 0;
};

class HandlerFactory {
 public:
  virtual ~HandlerFactory() = default;
  // Several configurations make a chain.
  virtual Result<OutboundPtr> CreateHandler(
      std::span<const kivo::outbound::HandlerConfig* const> configs) = 0;
};

}  // namespace quarl::i
