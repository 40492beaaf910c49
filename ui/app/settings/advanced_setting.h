#pragma once

// The inline sections of the advanced settings as one holder: the switches that shape how the
// core carries traffic, the fallback, dial and policy time-outs, and the ports of the two local
// system-proxy inbounds. Every value is stored at once; only the switches restart a connected
// core (the controller's restart, which does nothing while the core is down, so the value reaches
// the next start). The text fields and the ports reach the core at its next start. No GTK here.

#include "common/errors/errors.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::repo {
class SetRepo;
}

namespace corvane::settings {

enum class AdvancedSwitch {
  sniff,
  interruptSessionsOnHandlerChange,
  changeIpv6ToDomain,
  automaticallyAddFallbackDomain,
  changeDomainToIpv6,
  changeDomainToIpv4,
  rejectQuicHysteria,
};

// The fixed English message logged with the error when the switch's restart fails.
std::string_view ApplyFailureMessage(AdvancedSwitch which);

enum class PolicyField { connectionIdle, udpIdle, upLinkOnly, downLinkOnly };
inline constexpr std::array<PolicyField, 4> kPolicyFields = {
    PolicyField::connectionIdle, PolicyField::udpIdle, PolicyField::upLinkOnly,
    PolicyField::downLinkOnly};
// 60, 120, -1, -1 seconds.
int64_t PolicyDefault(PolicyField field);

struct AdvancedSwitches {
  bool sniff = true;
  bool interruptSessionsOnHandlerChange = true;
  bool changeIpv6ToDomain = true;
  bool automaticallyAddFallbackDomain = true;
  bool changeDomainToIpv6 = false;
  bool changeDomainToIpv4 = false;
  bool rejectQuicHysteria = true;
  bool Get(AdvancedSwitch which) const;
  void Set(AdvancedSwitch which, bool on);
  bool operator==(const AdvancedSwitches&) const = default;
};

struct AdvancedState {
  AdvancedSwitches switches;
  // The texts of the fields, seeded from the stored values in decimal.
  std::string fallback_timeout;
  std::string direct_dialing_timeout;
  std::string global_dial_timeout;
  std::array<std::string, 4> policy;  // in `kPolicyFields` order
  bool dynamic_ports = false;
  std::string socks_port;
  std::string http_port;
  bool operator==(const AdvancedState&) const = default;
};

// An optional "-" then decimal digits, white space around it ignored; none for an empty text, a
// bare sign, other characters or a number beyond a signed 64-bit integer.
std::optional<int64_t> ParseWholeNumber(std::string_view text);
// What a policy field keeps of a typed text: its longest leading part that is an optional "-"
// followed by digits ("12ab3" keeps "12", "-" keeps "-", "a1" keeps nothing).
std::string KeepLeadingSignedDigits(std::string_view text);
// "Field Required" for an empty text, one that is no number, and 0; none otherwise.
std::optional<l10n::TextId> ValidatePolicyTimeout(std::string_view text);
// "Empty" for an empty port field; any other text is accepted.
std::optional<l10n::TextId> ValidateSystemProxyPort(std::string_view text);

// Runs `restart` as a task of its own and awaits its outcome. The restart goes on to its end when
// the one who asked goes away meanwhile (a page closed mid-restart): a restart abandoned halfway
// would keep the controller's mark and turn every later restart away.
runtime::Task<quarl::Error> RestartDetached(runtime::Loop& loop,
                                            std::function<runtime::Task<quarl::Error>()> restart);

struct AdvancedPorts {
  pref_helper::PrefHelperExtension* prefs = nullptr;
  common::RootNotices* notices = nullptr;
  // Where the domain set "Fallback" is looked up and added.
  repo::SetRepo* sets = nullptr;
  // The controller's restart rule.
  std::function<runtime::Task<quarl::Error>()> restart;
};

class AdvancedSettingCubit : public runtime::Cubit<AdvancedState> {
 public:
  // Reads every value once; a value changed elsewhere later is not shown.
  AdvancedSettingCubit(runtime::Loop& loop, AdvancedPorts ports);

  // Stores and shows the switch's new value, then restarts a connected core and waits for it; a
  // failed restart is logged and its text shown, and the value stays. The two domain-to-IP
  // switches exclude each other: turning one on turns the other off before the restart. The
  // fallback switch makes sure the domain set "Fallback" exists first (a failure there skips the
  // restart).
  runtime::Task<void> Toggle(AdvancedSwitch which, bool on);
  // The same, started on the loop; it ends when the holder closes.
  void StartToggle(AdvancedSwitch which, bool on);

  // Digits-only fields: each edit stores the number; an empty text stores nothing, except that an
  // empty global dial time-out stores 0.
  void EditFallbackTimeout(std::string text);
  void EditDirectDialingTimeout(std::string text);
  void EditGlobalDialTimeout(std::string text);
  // Keeps the leading signed digits of `text` as the field's text (returned) and stores it when
  // it reads as a number other than 0.
  std::string EditPolicy(PolicyField field, std::string text);

  // "Random Ports" (true) or "Static Ports" (false), stored also when already chosen.
  void ChooseDynamicPorts(bool random);
  // A non-empty text is stored read as a decimal number (not checked against the port range).
  void EditSocksPort(std::string text);
  void EditHttpPort(std::string text);

 private:
  runtime::Task<quarl::Error> EnsureFallbackSet();
  void Store(AdvancedSwitch which, bool on);

  AdvancedPorts ports_;
};

}  // namespace corvane::settings
