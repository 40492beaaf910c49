/*
 * Builds a Server from a configuration message in a fixed order: options, then accounts, then a
 * product whose hooks capture the server by shared_ptr and so keep it alive.
 */
#include "proxy/socks/inbound_config.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "i/user.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "proxy/socks/server.h"

namespace quarl::socks {

namespace {

Result<proxy::InboundProduct> BuildInbound(const kivo::proxy::socks::SocksServerConfig& c,
                                           const proxy::InboundBuild& build) {
  ServerOptions o;
  o.address = proxy::ConfiguredAddress(c.address());
  o.udp_enabled = c.udp_enabled();
  switch (c.auth_type()) {
    case kivo::proxy::socks::NO_AUTH:
      o.auth_type = AuthType::NO_AUTH;
      break;
    case kivo::proxy::socks::PASSWORD:
      o.auth_type = AuthType::PASSWORD;
      break;
    default:
      // Guessing would open the proxy to everyone or shut out everyone.
      return Err(errors::New(fmt::format("unknown socks auth type: {}", int(c.auth_type()))));
  }
  auto s = std::make_shared<Server>(o, build.timeouts, build.handler);
  // Accounts are added whatever the auth type is; whether they matter is settled by the branch on
  // PasswordRequired below.
  for (const auto& a : c.accounts())
    s->AddUser(std::make_shared<i::ConfiguredUser>(a.id(), a.secret()));
  proxy::InboundProduct product;
  product.server = s;
  // One hook of the two is set: a lookup by name and password, or a warning for a listen address
  // that needs no password.
  if (s->PasswordRequired()) {
    product.users = [s](std::string_view name, std::string_view password) {
      return s->GetUser(name, password);
    };
  } else {
    product.warn_if_open = [s](const net::Address& listen) { s->WarnIfOpen(listen); };
  }
  return product;
}

}  // namespace

void RegisterInbound(proxy::InboundRegistry& registry) {
  registry.Add<kivo::proxy::socks::SocksServerConfig>(&BuildInbound);
}

}  // namespace quarl::socks
