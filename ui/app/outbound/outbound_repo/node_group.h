#pragma once

// The node groups the node page offers: a stored group, a subscription (as its row or as the page's
// `MySubscription`), or the pseudo-group of all nodes.

#include "ui/data/database/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvane::outbound_repo {

// A subscription presented as a node group; the update stamp is not carried.
struct MySubscription {
  int64_t id = 0;
  std::string name;
  std::string link;
  std::optional<double> remainingData;
  std::optional<int64_t> endTime;
  std::string website;
  std::string description;
  int64_t lastUpdate = 0;
  int64_t lastSuccessUpdate = 0;
  bool placeOnTop = false;
  std::string shareLinkQueryExtra;

  static MySubscription From(const database::Subscription& s) {
    return MySubscription{s.id,
                          s.name,
                          s.link,
                          s.remainingData,
                          s.endTime,
                          s.website,
                          s.description,
                          s.lastUpdate,
                          s.lastSuccessUpdate,
                          s.placeOnTop,
                          s.shareLinkQueryExtra};
  }
  // The row back, its update stamp unset.
  database::Subscription ToRow() const {
    database::Subscription s;
    s.id = id;
    s.name = name;
    s.link = link;
    s.remainingData = remainingData;
    s.endTime = endTime;
    s.website = website;
    s.description = description;
    s.lastUpdate = lastUpdate;
    s.lastSuccessUpdate = lastSuccessUpdate;
    s.placeOnTop = placeOnTop;
    s.shareLinkQueryExtra = shareLinkQueryExtra;
    return s;
  }
};

struct AllGroup {};

using NodeGroup =
    std::variant<database::OutboundHandlerGroup, database::Subscription, MySubscription, AllGroup>;

}  // namespace corvane::outbound_repo
