#pragma once

// What the add dialog gives back.

#include "kivo/outbound/outbound.pb.h"
#include "ui/app/subscription/subscription_page.h"

#include <variant>

namespace corvane::outbound {

// The name, link and extra link query of a subscription being added, as typed: the one
// subscription form's data.
using subscription::SubscriptionFormData;

// A new node, a subscription, or a chain.
using AddDialogResult = std::variant<kivo::outbound::HandlerConfig, SubscriptionFormData,
                                     kivo::outbound::ChainHandlerConfig>;

// The tabs, in order; the add menu opens the dialog on the Subscription tab.
enum class AddTab { kNode = 0, kSubscription = 1, kChain = 2 };

}  // namespace corvane::outbound
