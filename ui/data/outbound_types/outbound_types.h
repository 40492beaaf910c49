#pragma once

// Types of the node page that other parts of the user interface use: the groups a node list can
// show, the node table's columns, view and small-screen columns, and the event that asks the page
// to read its nodes again.

#include "ui/data/database/records.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::outbound {

// The node table's columns in their stored order (the preference "sortCol" holds the position).
enum class Col {
  select = 0,
  countryIcon = 1,
  remark = 2,
  remarkProtocol = 3,
  address = 4,
  protocol = 5,
  usable = 6,
  speed = 7,
  ping = 8,
  active = 9,
};
inline constexpr int kColCount = 10;
// The column at `position`, none outside 0..9.
std::optional<Col> ColFromIndex(int64_t position);

// The sort direction multiplies the comparison result.
inline constexpr int kAscending = 1;
inline constexpr int kDescending = -1;

enum class OutboundViewMode { list = 0, grid = 1 };
// "list" or "grid": what the preference stores.
std::string_view OutboundViewModeName(OutboundViewMode mode);
std::optional<OutboundViewMode> OutboundViewModeFromName(std::string_view name);

// Which columns the node table shows on small screens.
struct OutboundTableSmallScreenPreference {
  bool showProtocol = false;
  bool showOk = true;
  bool showLatency = false;
  bool showSpeed = true;
  bool showActive = true;
  bool showAddress = false;
  friend bool operator==(const OutboundTableSmallScreenPreference&,
                         const OutboundTableSmallScreenPreference&) = default;
};

// A subscription shown as a node group.
struct MySubscription : database::Subscription {
  MySubscription() = default;
  explicit MySubscription(database::Subscription row) : database::Subscription(std::move(row)) {}
};

// The pseudo-group of every node.
struct AllGroup {
  friend bool operator==(const AllGroup&, const AllGroup&) = default;
};

// A group the node page offers: a stored group, a subscription, or all nodes.
using NodeGroup = std::variant<database::OutboundHandlerGroup, MySubscription, AllGroup>;

// The node page's event that reads its node list again from the repository.
struct SyncEvent {};

}  // namespace corvane::outbound
