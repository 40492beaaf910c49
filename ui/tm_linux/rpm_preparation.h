#pragma once

// What the TUN mode needs of an RPM-based system and how it is undone: a loose reverse-path filter
// (the TUN's replies come back on another interface than the default route's) and two firewall
// rules that accept the TUN's own addresses. Each step that took effect sets its flag, and the undo
// reverses exactly the flagged steps, then clears them, so a later stop has nothing left to undo.
//
// With a sudo password the steps run as `sudo -S ...` with the password on sudo's standard input
// only; without one the programs run directly (the application runs as root, or the user set the
// system up otherwise). Blocking: both functions run on a blocking thread.

#include "common/errors/errors.h"
#include "ui/runtime/command_runner.h"

#include <optional>
#include <string>

namespace kivo::tun {
class TunConfig;
}

namespace corvane::tm_linux {

inline constexpr const char* kRpFilterPath = "/proc/sys/net/ipv4/conf/all/rp_filter";
// The TUN's addresses when its configuration names no DNS address of a family.
inline constexpr const char* kDefaultNat4 = "172.23.27.2";
inline constexpr const char* kDefaultNat6 = "fc20::2";

struct RpmPreparation {
  bool rp_filter_changed = false;
  std::string saved_rp_filter;  // trimmed, as read before the change
  bool ipv4_rule_added = false;
  bool ipv6_rule_added = false;
  // The addresses the rules name, kept for their removal.
  std::string nat4 = kDefaultNat4;
  std::string nat6 = kDefaultNat6;
  // The sudo password of the start that prepared the system; wiped once everything is undone.
  std::optional<std::string> password;

  bool AnythingToUndo() const { return rp_filter_changed || ipv4_rule_added || ipv6_rule_added; }
};

// The first `dns4` and `dns6` of the TUN device, or the defaults. Fails when one is not a plain
// IP address of its family: it becomes part of a firewall rule.
quarl::Error ChooseNatAddresses(const kivo::tun::TunConfig& tun, RpmPreparation& state);

// Reads and loosens the reverse-path filter and adds both firewall rules. A failed step undoes what
// the steps before it did and fails with its own text.
quarl::Error PrepareInRpm(runtime::CommandRunner& runner, RpmPreparation& state);

// Undoes each flagged step in order; a failing command only prints its message. Clears every flag
// and wipes the password.
void CleanUp(runtime::CommandRunner& runner, RpmPreparation& state);

}  // namespace corvane::tm_linux
