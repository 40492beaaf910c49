#pragma once

// What the home card of the nodes carrying traffic shows, decided without a display.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::home {

// Nothing, the nodes carrying traffic now, or (in manual selection) the selected nodes.
enum class NodesCardForm { none, active, current };

// Nothing while the mode in force does not use the proxy selector (or that is not known yet).
NodesCardForm NodesCardFormFor(std::optional<bool> showProxySelector, bool anyActive, bool manual);

// The node page's row of a tag the core reports: the decimal number after the last "-", or the
// whole tag when it holds none; none when that is not a positive number.
std::optional<int64_t> NodePageIdOfTag(std::string_view tag);

// A node card narrower than this stands its four figures in two rows.
inline constexpr int kNodeCardOneRowWidth = 300;

}  // namespace corvane::home
