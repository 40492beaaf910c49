#include "proxy/http/inbound_config.h"

#include <memory>
#include <utility>
#include <vector>

#include "kivo/proxy/http/http.pb.h"
#include "proxy/http/server.h"

namespace quarl::http {

namespace {

// The users of the password-protected servers of a shared port, as the HTTP server checks them;
// none when no server there demands a password.
Authenticator SharedUsers(std::vector<proxy::UserLookup> users) {
  if (users.empty()) return {};
  return [users = std::move(users)](std::string_view name,
                                    std::string_view password) -> std::shared_ptr<const i::User> {
    for (const auto& lookup : users) {
      if (auto u = lookup(name, password)) return u;
    }
    return nullptr;
  };
}

Result<proxy::InboundProduct> BuildInbound(const kivo::proxy::http::HttpServerConfig&,
                                           const proxy::InboundBuild& build) {
  proxy::InboundProduct later;
  later.later =
      [build](const std::vector<proxy::UserLookup>& users) -> Result<proxy::InboundProduct> {
    auto s =
        std::make_shared<Server>(ServerSettings{build.timeouts, build.handler, SharedUsers(users)});
    proxy::InboundProduct product;
    product.server = s;
    if (!s->PasswordRequired()) {
      product.warn_if_open = [s](const net::Address& listen) { s->WarnIfOpen(listen); };
    }
    return product;
  };
  return later;
}

}  // namespace

void RegisterInbound(proxy::InboundRegistry& registry) {
  registry.Add<kivo::proxy::http::HttpServerConfig>(&BuildInbound);
}

}  // namespace quarl::http
