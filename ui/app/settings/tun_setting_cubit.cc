/*
 * Copies the stored TUN preferences into an in-memory state, lets the menu and the switch change
 * that copy, and writes everything back in Save. The texts are not tracked while they are typed:
 * the caller hands them to Save, which combines them with the menu and switch values held in the
 * state. Save takes effect once per cubit, since nothing here clears the saved flag again.
 */
#include "ui/app/settings/tun_setting_cubit.h"

#include <cctype>
#include <charconv>

namespace corvane::settings {
namespace {

TunSettingValues Stored(const pref_helper::PrefHelperExtension& p) {
  TunSettingValues v;
  v.tun46 = p.tun46Setting();
  v.cidr4 = p.tunCidr4();
  v.cidr6 = p.tunCidr6();
  v.dns4 = p.tunDns4();
  v.dns6 = p.tunDns6();
  v.routes4 = p.tunRoutes4();
  v.routes6 = p.tunRoutes6();
  v.mtu = std::to_string(p.tunMtu());
  v.reject_ipv6 = p.rejectIpv6();
  return v;
}

}  // namespace

std::optional<int64_t> ParseTunMtu(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  if (first == last) return std::nullopt;
  int64_t v = 0;
  // A leading "+" reads as a decimal sign; from_chars takes only "-".
  if (text[first] == '+' && last - first > 1 && text[first + 1] != '-') ++first;
  const char* begin = text.data() + first;
  const char* end = text.data() + last;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  // from_chars stops at the first character it cannot use, so ptr must have reached the end:
  // "12ab" yields 12 with two characters left and is refused. A number too large for int64_t is
  // reported through ec, as is a lone "+", which is not skipped above.
  if (ec != std::errc() || ptr != end || v < 1) return std::nullopt;
  return v;
}

std::optional<l10n::TextId> TunSettingCubit::DescriptionOf(pref_helper::TUN46Setting v) {
  switch (v) {
    case kivo::tun::TunConfig_TUN46Setting_DYNAMIC:
      return l10n::TextId::kTunSettingDynamicHelp;
    case kivo::tun::TunConfig_TUN46Setting_FOUR_ONLY:
      return l10n::TextId::kTunSettingFourOnlyHelp;
    default:
      return std::nullopt;
  }
}

TunSettingCubit::TunSettingCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs,
                                 std::function<void()> restart)
    : runtime::Cubit<TunSettingState>(
          loop, TunSettingState{Stored(prefs), DescriptionOf(prefs.tun46Setting()), false},
          {.drop_equal = true}),
      prefs_(prefs),
      restart_(std::move(restart)) {}

void TunSettingCubit::Choose46(pref_helper::TUN46Setting v) {
  TunSettingState next = State();
  next.values.tun46 = v;
  next.description = DescriptionOf(v);
  Emit(std::move(next));
}

void TunSettingCubit::SetRejectIpv6(bool on) {
  TunSettingState next = State();
  next.values.reject_ipv6 = on;
  Emit(std::move(next));
}

void TunSettingCubit::Save(const TunSettingValues& typed) {
  if (State().saved) return;
  // The setters trim; nothing is checked.
  prefs_.setTunCidr4(typed.cidr4);
  prefs_.setTunCidr6(typed.cidr6);
  prefs_.setTunDns4(typed.dns4);
  prefs_.setTunDns6(typed.dns6);
  prefs_.setTunRoutes4(typed.routes4);
  prefs_.setTunRoutes6(typed.routes6);
  prefs_.setTunMtu(ParseTunMtu(typed.mtu));
  // The menu and the switch are taken from the state; the copies of them in typed are not used.
  prefs_.setTun46Setting(State().values.tun46);
  prefs_.setRejectIpv6(State().values.reject_ipv6);
  // Runs after the setters, so a restart can already read the new values.
  if (restart_) restart_();
  TunSettingState next = State();
  // The state keeps the texts as typed: after " 1400 " it still holds the spaces, while the stored
  // MTU is 1400.
  next.values = typed;
  next.values.tun46 = State().values.tun46;
  next.values.reject_ipv6 = State().values.reject_ipv6;
  next.saved = true;
  Emit(std::move(next));
}

}  // namespace corvane::settings
