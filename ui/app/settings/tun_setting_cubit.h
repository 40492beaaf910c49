#pragma once

// The TUN device's settings as one editor: the values start as the stored ones, live only in the
// editor until "Save", and are then stored together (no field is checked: what is typed reaches
// the core at its next start), after which a connected core is restarted in the background.

#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvane::settings {

// What the form holds: the seven texts as typed, the IPv4/IPv6 handling and the switch.
struct TunSettingValues {
  pref_helper::TUN46Setting tun46 = kivo::tun::TunConfig_TUN46Setting_DYNAMIC;
  std::string cidr4, cidr6, dns4, dns6, routes4, routes6, mtu;
  bool reject_ipv6 = true;
  bool operator==(const TunSettingValues&) const = default;
};

struct TunSettingState {
  TunSettingValues values;
  // The explanation under the menu for the chosen handling; none for both families.
  std::optional<l10n::TextId> description;
  bool saved = false;
  bool operator==(const TunSettingState&) const = default;
};

// The MTU field's value: a decimal integer of at least 1, white space around it ignored; anything
// else (empty, a word, 0, a negative number, too large) is no value, which stores the default.
std::optional<int64_t> ParseTunMtu(const std::string& text);

class TunSettingCubit : public runtime::Cubit<TunSettingState> {
 public:
  // `restart` restarts a connected core and is not waited for.
  TunSettingCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs,
                  std::function<void()> restart);

  // The menu's choice: changes the shown value only.
  void Choose46(pref_helper::TUN46Setting v);
  void SetRejectIpv6(bool on);
  // Stores the nine values in the order the settings are read back, then restarts.
  void Save(const TunSettingValues& typed);

  static std::optional<l10n::TextId> DescriptionOf(pref_helper::TUN46Setting v);

 private:
  pref_helper::PrefHelperExtension& prefs_;
  std::function<void()> restart_;
};

}  // namespace corvane::settings
