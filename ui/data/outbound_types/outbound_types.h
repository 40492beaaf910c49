#pragma once

// Types of the node page that other parts of the user interface use: the groups a node list can
// show, the node table's columns, view and small-screen columns, and the event that asks the page
// to read its nodes again.

#include "ui/data/database/outbound_handler.h"
#include "ui/data/database/records.h"

#include <cstdint>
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

// The live figures of a node carrying traffic: rate, latency in milliseconds, upload and download
// speed in bytes per second.
struct NodeMetrics {
  int64_t rate = 0;
  int64_t latency = 0;
  int64_t upload = 0;
  int64_t download = 0;
  friend bool operator==(const NodeMetrics&, const NodeMetrics&) = default;
};

// A node as the dashboard and the node page show it while it carries traffic.
struct NodeInfo {
  // The tag as the core reports it: a handler row's decimal id, or a prefix, "-" and such an id.
  std::string tag;
  std::string name;
  // The row's server IP when known, else the configuration's server address.
  std::string address;
  // The country flag's asset path; empty for the generic globe.
  std::string icon;
  database::OutboundHandler handler;
  NodeMetrics metrics;
};

}  // namespace corvane::outbound
