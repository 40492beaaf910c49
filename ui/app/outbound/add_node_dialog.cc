#include "ui/app/outbound/add_node_dialog.h"

#include <nlohmann/json.hpp>

namespace corvane::outbound {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool IsValidShareLinkQueryExtra(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == '{') {
    auto j = nlohmann::json::parse(text, nullptr, false);
    return !j.is_discarded() && j.is_object();
  }
  if (text.front() == '?') text.remove_prefix(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
      i += 2;
    } else if (c == ' ' || c == '#') {
      return false;
    }
  }
  return true;
}

}  // namespace corvane::outbound
