#include "ui/app/settings/free_subscription_card.h"

#include <fmt/format.h>

namespace corvane::settings {

FreeSubscriptionCubit::FreeSubscriptionCubit(runtime::Loop& loop, FreeSubscriptionPorts ports)
    : Cubit(loop, FreeSubscriptionState{}), ports_(std::move(ports)) {}

std::string FreeSubscriptionCubit::SubscriptionUrl(std::string_view secret) const {
  return ports_.backend_url + "/functions/v1/fetch/" + std::string(secret);
}

void FreeSubscriptionCubit::SetFlags(bool adding, bool resetting) {
  FreeSubscriptionState s = State();
  s.adding = adding;
  s.resetting = resetting;
  Emit(s);
}

runtime::Task<void> FreeSubscriptionCubit::AddFreeSubscription() {
  if (State().adding) co_return;
  SetFlags(true, State().resetting);
  const std::string name(kFreeSubscriptionName);
  quarl::Error failure;
  auto existing = co_await ports_.subs_named(name);
  if (!existing) {
    failure = existing.error();
  } else if (!existing->empty()) {
    ports_.notices->snack(fmt::format("Subscription \"{}\" already exists", name));
  } else {
    auto secret = co_await ports_.get_fetch_secret();
    if (!secret) {
      failure = secret.error();
    } else {
      ports_.add_subscription(name, SubscriptionUrl(*secret));
      ports_.notices->snack(fmt::format("Added subscription \"{}\"", name));
    }
  }
  if (failure) {
    if (ports_.log_error) ports_.log_error("Failed to add free subscription: " + failure.Message());
    ports_.notices->snack(failure.Message());
  }
  SetFlags(false, State().resetting);
}

runtime::Task<void> FreeSubscriptionCubit::ResetSubscriptionLink() {
  if (State().resetting) co_return;
  SetFlags(State().adding, true);
  const std::string name(kFreeSubscriptionName);
  quarl::Error failure;
  auto secret = co_await ports_.reset_fetch_secret();
  if (!secret) {
    failure = secret.error();
  } else {
    auto existing = co_await ports_.subs_named(name);
    if (!existing) {
      failure = existing.error();
    } else if (!existing->empty()) {
      ports_.set_link(existing->front(), SubscriptionUrl(*secret));
      ports_.notices->snack(fmt::format("Reset subscription link for \"{}\"", name));
    } else {
      ports_.notices->snack("Subscription link reset");
    }
  }
  if (failure) {
    if (ports_.log_error) ports_.log_error("Failed to reset subscription link: " + failure.Message());
    ports_.notices->snack(failure.Message());
  }
  SetFlags(State().adding, false);
}

}  // namespace corvane::settings
