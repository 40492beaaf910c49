/*
 * Shows the TUN settings as a form in a dialog and stores them after the dialog has closed with a
 * value. The menu and the switch report each choice to the cubit, whose new state comes back
 * through OnState. The seven texts stay in their fields until Typed() gathers them.
 * ShowTunSettings keeps the cubit and the form for the length of one dialog, awaits the result and
 * then calls Save.
 */
#include "ui/app/settings/tun_setting_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <memory>
#include <string>
#include <vector>

namespace corvane::settings {
namespace {

using l10n::TextId;

// The menu's ids are the enum's numbers as decimal text. The form's callback turns them back with
// std::stoi, which throws on text that does not start with a number, so the ids must stay numeric.
std::string IdOf(pref_helper::TUN46Setting v) { return std::to_string(static_cast<int>(v)); }

std::vector<widgets::DropDown::Entry> Entries(const l10n::AppLocalizations& t) {
  return {{IdOf(kivo::tun::TunConfig_TUN46Setting_FOUR_ONLY), t.Text(TextId::kTunSettingFourOnly)},
          {IdOf(kivo::tun::TunConfig_TUN46Setting_BOTH), t.Text(TextId::kTunSettingBoth)},
          {IdOf(kivo::tun::TunConfig_TUN46Setting_DYNAMIC), t.Text(TextId::kTunSettingDynamic)}};
}

void Hint(widgets::TextField& f, const std::string& text) { f.entry().set_placeholder_text(text); }

}  // namespace

TunSettingForm::TunSettingForm(TunSettingCubit& cubit, const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      cubit_(cubit),
      l10n_(l10n),
      tun46_("tun-46-setting", Entries(l10n), IdOf(cubit.State().values.tun46),
             [this](const std::string& id) {
               int n = std::stoi(id);
               // Numbers that name no declared enum value are dropped before the cast.
               if (kivo::tun::TunConfig_TUN46Setting_IsValid(n)) {
                 cubit_.Choose46(static_cast<pref_helper::TUN46Setting>(n));
               }
             }),
      cidr4_("tun-cidr4", l10n.Text(TextId::kTunSettingCidr4)),
      cidr6_("tun-cidr6", l10n.Text(TextId::kTunSettingCidr6)),
      dns4_("tun-dns4", l10n.Text(TextId::kTunSettingDns4)),
      dns6_("tun-dns6", l10n.Text(TextId::kTunSettingDns6)),
      routes4_("tun-routes4", l10n.Text(TextId::kTunSettingRoutes4)),
      routes6_("tun-routes6", l10n.Text(TextId::kTunSettingRoutes6)),
      mtu_("tun-mtu", l10n.Text(TextId::kTunSettingMtu)),
      reject_("tun-reject-ipv6", l10n.Text(TextId::kTunSettingRejectIpv6),
              cubit.State().values.reject_ipv6, [this](bool on) { cubit_.SetRejectIpv6(on); }) {
  const TunSettingValues& v = cubit.State().values;
  Hint(cidr4_, l10n.Text(TextId::kTunSettingCidr4Hint));
  Hint(cidr6_, l10n.Text(TextId::kTunSettingCidr6Hint));
  Hint(dns4_, l10n.Text(TextId::kTunSettingDns4Hint));
  Hint(dns6_, l10n.Text(TextId::kTunSettingDns6Hint));
  Hint(routes4_, l10n.Text(TextId::kTunSettingRoutes4Hint));
  Hint(routes6_, l10n.Text(TextId::kTunSettingRoutes6Hint));
  Hint(mtu_, l10n.Text(TextId::kTunSettingMtuHint));
  mtu_.entry().set_input_purpose(Gtk::INPUT_PURPOSE_NUMBER);
  // The texts are filled in once. OnState leaves these fields alone, so a change of the menu or
  // the switch cannot overwrite what is being typed.
  cidr4_.SetText(v.cidr4);
  cidr6_.SetText(v.cidr6);
  dns4_.SetText(v.dns4);
  dns6_.SetText(v.dns6);
  routes4_.SetText(v.routes4);
  routes6_.SetText(v.routes6);
  mtu_.SetText(v.mtu);
  // Enter moves on to the next field; the MTU's ends the input.
  widgets::TextField* order[] = {&cidr4_, &cidr6_, &dns4_, &dns6_, &routes4_, &routes6_, &mtu_};
  // The bound leaves out the last field: seven fields get six handlers, the last one leading from
  // routes6_ to mtu_. Each handler copies next, a pointer to a member of the form, so it stays
  // valid after order is gone.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    widgets::TextField* next = order[i + 1];
    order[i]->entry().signal_activate().connect([next] { next->entry().grab_focus(); });
  }
  // Wrapped lines would otherwise ask for their whole length and widen the dialog past the kit's.
  description_.set_xalign(0);
  description_.set_line_wrap(true);
  description_.set_max_width_chars(48);
  description_.get_style_context()->add_class(widgets::type::kBodySmall);
  reject_help_.set_xalign(0);
  reject_help_.set_line_wrap(true);
  reject_help_.set_max_width_chars(48);
  reject_help_.set_text(l10n.Text(TextId::kTunSettingRejectIpv6Help));
  reject_help_.get_style_context()->add_class(widgets::type::kBodySmall);
  pack_start(tun46_, Gtk::PACK_SHRINK);
  pack_start(description_, Gtk::PACK_SHRINK);
  for (widgets::TextField* f : order) pack_start(*f, Gtk::PACK_SHRINK);
  pack_start(reject_, Gtk::PACK_SHRINK);
  pack_start(reject_help_, Gtk::PACK_SHRINK);
  show_all();
  // show_all() has just made description_ visible as well, so the state is applied after it to
  // hide the label again when the chosen handling has no description.
  OnState(cubit.State());
  state_ = cubit.Listen([this](const TunSettingState& s) { OnState(s); });
}

void TunSettingForm::OnState(const TunSettingState& s) {
  // A widget is written only where it differs from the state, so a flip of the switch does not
  // touch the menu.
  if (tun46_.Selected() != IdOf(s.values.tun46)) tun46_.SetSelected(IdOf(s.values.tun46));
  if (s.description) {
    const std::string text = l10n_.Text(*s.description);
    if (description_.get_text() != text) description_.set_text(text);
  }
  // Without a description the label keeps its old text but is hidden, and a hidden child takes no
  // room in a Gtk::Box.
  description_.set_visible(s.description.has_value());
  if (reject_.Active() != s.values.reject_ipv6) reject_.SetActive(s.values.reject_ipv6);
}

// Starting from the cubit's values fills in the menu and the switch; the seven texts are then laid
// over them. Nothing is trimmed or parsed here, so an MTU of " 1400 " leaves as it is and is read
// in Save.
TunSettingValues TunSettingForm::Typed() const {
  TunSettingValues v = cubit_.State().values;
  v.cidr4 = cidr4_.Text();
  v.cidr6 = cidr6_.Text();
  v.dns4 = dns4_.Text();
  v.dns6 = dns6_.Text();
  v.routes4 = routes4_.Text();
  v.routes6 = routes6_.Text();
  v.mtu = mtu_.Text();
  return v;
}

runtime::Task<bool> ShowTunSettings(widgets::EditorPlace place,
                                    pref_helper::PrefHelperExtension& prefs,
                                    std::function<void()> restart) {
  // Both locals live in the coroutine's frame and so survive the co_await below. The form refers
  // to the cubit, so it is declared second and destroyed first.
  TunSettingCubit cubit(place.loop, prefs, std::move(restart));
  TunSettingForm form(cubit, place.l10n);
  // Saving in the dialog only closes it with the typed values. The reference to form holds because
  // the form stays alive while the dialog is awaited.
  std::function<void(widgets::AdaptiveContext<TunSettingValues>&)> on_save =
      [&form](widgets::AdaptiveContext<TunSettingValues>& ctx) { ctx.Close(form.Typed()); };
  widgets::AdaptiveOptions options;
  options.title = place.l10n.Text(TextId::kTunSettingTitle);
  std::optional<TunSettingValues> typed =
      co_await widgets::showMyAdaptiveDialog<TunSettingValues>(place, form, on_save, options);
  // An empty result skips Save, so the preferences stay as they were: choices in the menu and the
  // switch had reached only the cubit's state, which goes away with the frame.
  if (!typed) co_return false;
  cubit.Save(*typed);
  co_return true;
}

}  // namespace corvane::settings
