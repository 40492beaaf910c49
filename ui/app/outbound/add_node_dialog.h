#pragma once

// What the add dialog gives back, and the checks of its Subscription tab.

#include "kivo/outbound/outbound.pb.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::outbound {

// The name, link and extra link query of a subscription being added, as typed.
struct SubscriptionFormData {
  std::string name;
  std::string link;
  std::string extraQuery;
};

// A new node, a subscription, or a chain.
using AddDialogResult = std::variant<kivo::outbound::HandlerConfig, SubscriptionFormData,
                                     kivo::outbound::ChainHandlerConfig>;

// The extra link query: empty, a JSON object, or a query string ("?" first allowed) whose
// percent escapes are whole.
bool IsValidShareLinkQueryExtra(std::string_view text);

// The tabs, in order; the add menu opens the dialog on the Subscription tab.
enum class AddTab { kNode = 0, kSubscription = 1, kChain = 2 };

}  // namespace corvane::outbound
