#pragma once

// The proxy-sharing form: whether the core runs one more inbound, tagged "proxyShare", serving
// SOCKS and HTTP on an address and port of the local network. Edits live in the form until
// "Save", which checks the shown fields, stores the four values together and hands the change to
// a running core without a restart. No GTK here.

#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::settings {

struct ProxyShareForm {
  bool enabled = false;
  std::string address;
  std::string port;
  std::string udp_associate;
  bool operator==(const ProxyShareForm&) const = default;
};

struct ProxyShareErrors {
  std::optional<l10n::TextId> address, port, udp_associate;
  bool Ok() const { return !address && !port && !udp_associate; }
  bool operator==(const ProxyShareErrors&) const = default;
};

// The checks "Save" makes; the fields are checked only while sharing is on (they are hidden
// otherwise).
ProxyShareErrors ValidateProxyShare(const ProxyShareForm& form);

// Whether the form, as stored, lets any device that reaches the address use the proxy: sharing
// on and an address other than a loopback one (the shared inbound has no password).
bool ProxyShareOpenBeyondLoopback(bool enabled, std::string_view address);

// The form as stored.
ProxyShareForm StoredProxyShare(const pref_helper::PrefHelperExtension& prefs);

// Checks and, when every shown field passes, stores the form and calls `on_change` (the
// controller's live change, not waited for). With sharing off, a port text that does not read as
// a number keeps the stored port. Returns the messages of the failing fields.
ProxyShareErrors SaveProxyShare(pref_helper::PrefHelperExtension& prefs, const ProxyShareForm& form,
                                const std::function<void()>& on_change);

}  // namespace corvane::settings
