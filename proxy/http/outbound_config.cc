/*
 * Turns an HTTP proxy client configuration message into an outbound handler. RegisterOutbound ties
 * the message type to BuildOutbound, which gathers the settings and hands them to the injected
 * maker; NewOutboundClient is the default maker and constructs the Client. Failures travel along
 * that path as Result values.
 */
#include "proxy/http/outbound_config.h"

#include <optional>

#include "kivo/proxy/http/http.pb.h"
#include "proxy/http/client.h"

namespace quarl::http {

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::http::HttpClientConfig& m,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Handler>& make) {
  // A failure of ports() returns from here, so the maker never runs.
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  return i::ProductOf(make({b.address, std::move(ports), m.account().username(),
                            m.account().password(), m.h1_skip_wait_for_reply(), b.dialer}));
}

Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings s) {
  std::optional<Account> account;
  // One field is enough: an empty name with password "x" still yields an account.
  if (!s.username.empty() || !s.password.empty()) {
    account = Account{std::move(s.username), std::move(s.password)};
  }
  return std::make_shared<Client>(ClientSettings{std::move(s.address), std::move(s.port_picker),
                                                 std::move(account), s.h1_skip_wait_for_reply,
                                                 std::move(s.dialer)});
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Handler> make) {
  registry.Add<kivo::proxy::http::HttpClientConfig>(
      [make = std::move(make)](const kivo::proxy::http::HttpClientConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

}  // namespace quarl::http
