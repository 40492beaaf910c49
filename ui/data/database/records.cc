#include "ui/data/database/records.h"

#include "ui/data/database/app_database.h"

namespace corvane::database {

std::vector<std::string> CustomRouteMode::getSelectorTags() const {
  std::vector<std::string> tags;
  for (const auto& rule : routerConfig.rules()) {
    if (!rule.selector_tag().empty()) tags.push_back(rule.selector_tag());
  }
  return tags;
}

bool CustomRouteMode::hasDefaultProxySelector() const {
  for (const auto& rule : routerConfig.rules()) {
    if (rule.selector_tag() == kProxySelector) return true;
  }
  return false;
}

}  // namespace corvane::database
