#include "ui/data/outbound_types/outbound_types.h"

namespace corvane::outbound {

std::optional<Col> ColFromIndex(int64_t position) {
  if (position < 0 || position >= kColCount) return std::nullopt;
  return static_cast<Col>(position);
}

std::string_view OutboundViewModeName(OutboundViewMode mode) {
  return mode == OutboundViewMode::grid ? "grid" : "list";
}

std::optional<OutboundViewMode> OutboundViewModeFromName(std::string_view name) {
  if (name == "list") return OutboundViewMode::list;
  if (name == "grid") return OutboundViewMode::grid;
  return std::nullopt;
}

}  // namespace corvane::outbound
