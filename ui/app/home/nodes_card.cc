/*
 * Two stateless functions choose the card's form from three flags and read a node page id out of a
 * core tag.
 */
#include "ui/app/home/nodes_card.h"

#include <charconv>

namespace corvane::home {

NodesCardForm NodesCardFormFor(std::optional<bool> showProxySelector, bool anyActive, bool manual) {
  if (!showProxySelector.value_or(false)) return NodesCardForm::none;
  if (anyActive) return NodesCardForm::active;
  return manual ? NodesCardForm::current : NodesCardForm::none;
}

std::optional<int64_t> NodePageIdOfTag(std::string_view tag) {
  const size_t dash = tag.rfind('-');
  const std::string_view digits = dash == std::string_view::npos ? tag : tag.substr(dash + 1);
  int64_t id = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, id);
  // p != end rejects digits followed by text; "x-0" parses but fails the id <= 0 test.
  if (digits.empty() || ec != std::errc() || p != end || id <= 0) return std::nullopt;
  return id;
}

}  // namespace corvane::home
