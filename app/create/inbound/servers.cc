// The inbound servers of this build: the translation of each server's settings, and the one list
// that registers them.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/create/inbound/server_registry.h"
#include "app/user/user.h"
#include "i/handler.h"
#include "i/timeout.h"
#include "kivo/proxy/dokodemo/dokodemo.pb.h"
#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "proxy/http/server.h"
#include "proxy/portforward/door.h"
#include "proxy/socks/server.h"

namespace quarl::create::inbound {

namespace {

// The factory of servers configured by messages of type M.
template <class M>
void Register(ServerRegistry& registry, Error (*make)(const M&, ServerBuild&)) {
  registry.Add(M::descriptor()->full_name(),
               [make](const google::protobuf::Message& config, ServerBuild& build) {
                 // The registry is keyed by the message's type: this is a message of type M.
                 return make(static_cast<const M&>(config), build);
               });
}

std::shared_ptr<user::User> ToUser(const kivo::user::UserConfig& u) {
  return std::make_shared<user::User>(u.id(), u.secret());
}

// An IP address for an IP literal, a domain address for anything else, none for the empty text.
net::Address AddressOf(const std::string& text) {
  if (text.empty()) return net::Address();
  return net::ParseAddress(text);
}

Error Socks(const kivo::proxy::socks::SocksServerConfig& c, ServerBuild& build) {
  socks::ServerOptions o;
  o.address = AddressOf(c.address());
  o.udp_enabled = c.udp_enabled();
  switch (c.auth_type()) {
    case kivo::proxy::socks::NO_AUTH:
      o.auth_type = socks::AuthType::NO_AUTH;
      break;
    case kivo::proxy::socks::PASSWORD:
      o.auth_type = socks::AuthType::PASSWORD;
      break;
    default:
      // Guessing would open the proxy to everyone or shut out everyone.
      return errors::New(fmt::format("unknown socks auth type: {}", int(c.auth_type())));
  }
  auto s = std::make_shared<socks::Server>(o, build.timeouts, build.handler);
  for (const auto& a : c.accounts()) s->AddUser(ToUser(a));
  ServerEntry entry{s, nullptr};
  if (s->PasswordRequired()) {
    build.password_users.push_back([s](std::string_view name, std::string_view password) {
      return s->GetUser(name, password);
    });
  } else {
    entry.warn_if_open = [s](const net::Address& listen) { s->WarnIfOpen(listen); };
  }
  build.servers.push_back(std::move(entry));
  return Error();
}

// The users of the password-protected servers of a shared port, as the HTTP server checks them;
// none when no server there demands a password.
http::Authenticator SharedUsers(std::vector<UserLookup> users) {
  if (users.empty()) return {};
  return [users = std::move(users)](std::string_view name,
                                    std::string_view password) -> std::shared_ptr<const i::User> {
    for (const auto& lookup : users) {
      if (auto u = lookup(name, password)) return u;
    }
    return nullptr;
  };
}

// Made last, once the SOCKS servers whose users it shares are known; its place in the order is
// kept. On a port shared with a SOCKS server that demands a password, the HTTP server demands the
// same users: otherwise the port would be open to anyone who speaks HTTP.
Error Http(const kivo::proxy::http::HttpServerConfig&, ServerBuild& build) {
  const size_t at = build.servers.size();
  build.servers.emplace_back();
  build.finish.push_back([at](ServerBuild& b) {
    auto s = std::make_shared<http::Server>(
        http::ServerSettings{b.timeouts, b.handler, SharedUsers(b.password_users)});
    ServerEntry entry{s, nullptr};
    if (!s->PasswordRequired()) {
      entry.warn_if_open = [s](const net::Address& listen) { s->WarnIfOpen(listen); };
    }
    b.servers[at] = std::move(entry);
    return Error();
  });
  return Error();
}

Error PortForward(const kivo::proxy::dokodemo::DokodemoConfig& c, ServerBuild& build) {
  portforward::DoorSettings d;
  d.Address = AddressOf(c.address());
  d.Port = net::Port(static_cast<uint16_t>(c.port()));
  for (int n : c.networks()) d.Networks.push_back(static_cast<net::Network>(n));
  d.Handler = build.handler;
  build.servers.push_back(ServerEntry{std::make_shared<portforward::Door>(std::move(d)), nullptr});
  return Error();
}

// Known, not run by this build: the inbound refuses it once every setting has been read.
Error Hysteria2(const kivo::proxy::hysteria::Hysteria2ServerConfig& c, ServerBuild& build) {
  build.hysteria2 = std::make_shared<kivo::proxy::hysteria::Hysteria2ServerConfig>(c);
  return Error();
}

}  // namespace

void RegisterServers(ServerRegistry& registry) {
  Register(registry, &Socks);
  Register(registry, &Http);
  Register(registry, &PortForward);
  Register(registry, &Hysteria2);
}

const ServerRegistry& InboundServers() {
  static const ServerRegistry registry = [] {
    ServerRegistry r;
    RegisterServers(r);
    return r;
  }();
  return registry;
}

}  // namespace quarl::create::inbound
