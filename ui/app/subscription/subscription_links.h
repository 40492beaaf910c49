#pragma once

// The "add" and "install-config" links of the "kivo" scheme: any web page can open one, so the
// subscription is added only after the user said "Yes" to a question that names its host and
// name ("No" is the default answer). The link itself may carry the user's token: only its scheme
// and host reach the log.

#include "ui/app/subscription/subscription_bloc.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"

#include <functional>
#include <string>
#include <string_view>

namespace corvane::subscription {

struct SubscriptionLinkQuestion {
  std::string name;
  std::string host;  // empty when the address names none
  bool operator==(const SubscriptionLinkQuestion&) const = default;
};

class SubscriptionLinkUi {
 public:
  virtual ~SubscriptionLinkUi() = default;
  // True only when the user said "Yes"; closing the dialog or Escape is "No".
  virtual runtime::Task<bool> Confirm(SubscriptionLinkQuestion question) = 0;
};

// The scheme and host of an address ("https", "sub.example.com"); empty parts when it has none.
struct SchemeAndHost {
  std::string scheme;
  std::string host;
};
SchemeAndHost SchemeAndHostOf(std::string_view url);

class SubscriptionLinks {
 public:
  using AddFn = std::function<void(AddSubscriptionEvent)>;
  SubscriptionLinks(runtime::Loop& loop, SubscriptionLinkUi& ui, AddFn add)
      : loop_(loop), ui_(ui), add_(std::move(add)) {}

  // What the link handler hands on; asks on its own.
  void AddSubscription(std::string name, std::string url);
  runtime::Task<void> run(std::string name, std::string url);

 private:
  runtime::Loop& loop_;
  SubscriptionLinkUi& ui_;
  AddFn add_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::subscription
