#include "ui/app/settings/proxy_share_setting.h"

#include "ui/app/settings/advanced_setting.h"
#include "ui/common/validators.h"

#include <arpa/inet.h>

namespace corvane::settings {

ProxyShareErrors ValidateProxyShare(const ProxyShareForm& form) {
  ProxyShareErrors e;
  if (!form.enabled) return e;
  if (form.address.empty()) {
    e.address = l10n::TextId::kShareInvalidAddress;
  } else if (!common::isValidIp(form.address)) {
    e.address = l10n::TextId::kShareInvalidIp;
  }
  if (!common::isValidPort(form.port)) e.port = l10n::TextId::kShareInvalidPort;
  if (!form.udp_associate.empty() && !common::isValidIp(form.udp_associate)) {
    e.udp_associate = l10n::TextId::kShareInvalidIp;
  }
  return e;
}

bool ProxyShareOpenBeyondLoopback(bool enabled, std::string_view address) {
  if (!enabled) return false;
  const std::string a(address);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) != 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return false;
    // An IPv4-mapped loopback address is loopback too.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] != 127;
    return true;
  }
  // Not an address the form would accept: the inbound would not listen.
  return false;
}

ProxyShareForm StoredProxyShare(const pref_helper::PrefHelperExtension& prefs) {
  return {prefs.proxyShare(), prefs.proxyShareListenAddress(),
          std::to_string(prefs.proxyShareListenPort()), prefs.socksUdpAssociateAddress()};
}

ProxyShareErrors SaveProxyShare(pref_helper::PrefHelperExtension& prefs, const ProxyShareForm& form,
                                const std::function<void()>& on_change) {
  ProxyShareErrors errors = ValidateProxyShare(form);
  if (!errors.Ok()) return errors;
  prefs.setProxyShare(form.enabled);
  prefs.setProxyShareListenAddress(form.address);
  if (std::optional<int64_t> port = ParseWholeNumber(form.port)) {
    prefs.setProxyShareListenPort(*port);
  }
  prefs.setSocksUdpaccociateAddress(form.udp_associate);
  if (on_change) on_change();
  return errors;
}

}  // namespace corvane::settings
