#include "ui/app/subscription/subscription_links.h"

#include "ui/utils/log.h"

#include <algorithm>
#include <cctype>

namespace corvane::subscription {

SchemeAndHost SchemeAndHostOf(std::string_view url) {
  SchemeAndHost out;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return out;
  out.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before the host are the user's and are never shown or logged.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const size_t end = rest.find(']');
    out.host = std::string(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
  } else {
    out.host = std::string(rest.substr(0, rest.find(':')));
  }
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void SubscriptionLinks::AddSubscription(std::string name, std::string url) {
  runtime::Spawn(loop_, lifetime_.Ref(), run(std::move(name), std::move(url)), "subscription link");
}

runtime::Task<void> SubscriptionLinks::run(std::string name, std::string url) {
  const SchemeAndHost where = SchemeAndHostOf(url);
  utils::Logger().I("subscription link: scheme=" + where.scheme + " host=" + where.host);
  SubscriptionLinkQuestion question{name, where.host};
  const bool yes = co_await ui_.Confirm(std::move(question));
  if (!yes) {
    utils::Logger().I("subscription link declined");
    co_return;
  }
  add_(AddSubscriptionEvent{std::move(name), std::move(url), ""});
}

}  // namespace corvane::subscription
