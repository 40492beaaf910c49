#pragma once

// The free subscription card of the account page: "Add Free Subscription" adds the subscription
// "Max" (found by that exact name, case-sensitive) at the user's personal address, the backend's
// base address + "/functions/v1/fetch/" + the user's fetch secret; "Reset subscription link" has
// the backend replace the secret and points "Max" at the new address. The secret is kept only
// inside the subscription's address and never logged. Messages are always English. No GTK here.

#include "common/errors/errors.h"
#include "ui/common/notices.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::settings {

inline constexpr std::string_view kFreeSubscriptionName = "Max";

struct FreeSubscriptionPorts {
  // The backend's base address ("https://host").
  std::string backend_url;
  std::function<runtime::Task<quarl::Result<std::string>>()> get_fetch_secret;
  std::function<runtime::Task<quarl::Result<std::string>>()> reset_fetch_secret;
  // The ids of the subscriptions stored under exactly this name, in table order.
  std::function<runtime::Task<quarl::Result<std::vector<int64_t>>>(std::string name)> subs_named;
  // The subscription list's events: add (then fetched at once), and a new link for one.
  std::function<void(std::string name, std::string link)> add_subscription;
  std::function<void(int64_t id, std::string link)> set_link;
  common::RootNotices* notices = nullptr;
  std::function<void(std::string line)> log_error;
};

struct FreeSubscriptionState {
  bool adding = false;
  bool resetting = false;
  bool operator==(const FreeSubscriptionState&) const = default;
};

class FreeSubscriptionCubit : public runtime::Cubit<FreeSubscriptionState> {
 public:
  FreeSubscriptionCubit(runtime::Loop& loop, FreeSubscriptionPorts ports);

  std::string SubscriptionUrl(std::string_view secret) const;
  runtime::Task<void> AddFreeSubscription();
  runtime::Task<void> ResetSubscriptionLink();
  void StartAdd() { Start(AddFreeSubscription(), "add free subscription"); }
  void StartReset() { Start(ResetSubscriptionLink(), "reset subscription link"); }

 private:
  void SetFlags(bool adding, bool resetting);

  FreeSubscriptionPorts ports_;
};

}  // namespace corvane::settings
