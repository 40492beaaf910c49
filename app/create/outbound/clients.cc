#include "app/create/outbound/clients.h"

#include <optional>

#include "app/user/user.h"
#include "proxy/freedom/freedom.h"
#include "proxy/http/client.h"
#include "proxy/shadowsocks/client.h"
#include "proxy/socks/client.h"
#include "proxy/uot/uot.h"

namespace quarl::create::outbound {
namespace {

template <class Settings, class T>
Maker<Settings, T> NotSupported(std::string protocol) {
  return [protocol = std::move(protocol)](Settings) -> Result<std::shared_ptr<T>> {
    return Err(errors::New(protocol + " is not supported yet"));
  };
}

ProtocolClients Make() {
  ProtocolClients c;
  // One line per client; each protocol's package replaces its own.
  c.http = [](HttpClientSettings s) -> Result<std::shared_ptr<i::Handler>> {
    std::optional<http::Account> account;
    if (!s.username.empty() || !s.password.empty()) {
      account = http::Account{std::move(s.username), std::move(s.password)};
    }
    return std::make_shared<http::Client>(
        http::ClientSettings{std::move(s.address), std::move(s.port_picker), std::move(account),
                             s.h1_skip_wait_for_reply, std::move(s.dialer)});
  };
  c.anytls = NotSupported<AnytlsClientSettings, i::Handler>("anytls");
  c.shadowsocks = [](ShadowsocksClientSettings s) -> Result<std::shared_ptr<i::Handler>> {
    auto account = shadowsocks::NewMemoryAccount(
        std::make_shared<user::User>(std::string(), std::move(s.password)),
        static_cast<int32_t>(s.cipher_type), false, false);
    if (!account) return Err(account.error());
    return std::make_shared<shadowsocks::Client>(shadowsocks::ClientSettings{
        std::move(s.address), std::move(s.port_picker), std::move(*account), std::move(s.dialer)});
  };
  c.vless = NotSupported<VlessClientSettings, i::Handler>("vless");
  c.shadowsocks_2022 = NotSupported<Shadowsocks2022ClientSettings, i::Handler>("shadowsocks 2022");
  c.trojan = NotSupported<TrojanClientSettings, i::Handler>("trojan");
  c.vmess_account = NotSupported<VmessAccountSettings, const protocol::Account>("vmess");
  c.vmess = NotSupported<VmessClientSettings, i::Handler>("vmess");
  c.socks = [](SocksClientSettings s) -> Result<std::shared_ptr<i::Handler>> {
    // The process policy outlives every handler: held without owning it.
    std::shared_ptr<const i::TimeoutSetting> policy(std::shared_ptr<void>(), s.policy);
    return std::make_shared<socks::Client>(socks::ClientSettings{
        std::move(s.server_dest), std::move(s.user), std::move(s.secret), std::move(policy),
        s.delay_auth_write, std::move(s.dns), std::move(s.dialer)});
  };
  c.hysteria2 = NotSupported<Hysteria2ClientSettings, i::Outbound>("hysteria2");
  c.freedom = [](FreedomSettings s) -> Result<std::shared_ptr<i::Outbound>> {
    return std::make_shared<freedom::FreedomHandler>(
        std::move(s.tag), std::move(s.dialer), std::move(s.packet_listener), std::move(s.dns));
  };
  c.wireguard = NotSupported<WireguardSettings, i::Outbound>("wireguard");
  c.mux = [](std::shared_ptr<i::Handler>,
             MuxStrategy) -> Result<std::shared_ptr<::quarl::outbound::MuxClientManager>> {
    return Err(errors::New("mux is not supported yet"));
  };
  c.uot = std::make_shared<uot::Framing>();
  return c;
}

}  // namespace

const ProtocolClients& BuiltInClients() {
  static const ProtocolClients clients = Make();
  return clients;
}

}  // namespace quarl::create::outbound
