#include "app/util/tag.h"

#include "kivo/outbound/outbound.pb.h"

namespace quarl::util {

std::string GetTag(const kivo::outbound::HandlerConfig* config) {
  if (config == nullptr) return {};
  if (config->has_outbound()) return config->outbound().tag();
  if (config->has_chain()) return config->chain().tag();
  return {};
}

}  // namespace quarl::util
