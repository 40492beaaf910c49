/*
 * Builds the three text fields, fills them from the given data and hands their texts back through
 * Data. The validators keep a reference to the l10n object, so it must outlive the form.
 */
#include "ui/app/subscription/view/subscription_form_view.h"

namespace corvane::subscription {

using l10n::TextId;

SubscriptionFormView::SubscriptionFormView(const SubscriptionFormData& data,
                                           const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      name_("sub/name", l10n.name()),
      link_("sub/link", l10n.Text(TextId::kSubAddress),
            [&l10n](const std::string& t) { return ValidateLink(t, l10n); }),
      extra_(
          "sub/extra-query", l10n.Text(TextId::kHfExtraLinkQuery),
          [&l10n](const std::string& t) { return ValidateShareLinkQueryExtra(t, l10n); },
          l10n.Text(TextId::kSubExtraHelper)) {
  extra_.entry().set_placeholder_text("tx=10&foo=1&sig=a1b2");
  name_.SetText(data.name);
  link_.SetText(data.link);
  extra_.SetText(data.shareLinkQueryExtra);
  // The name has no validator, so it stays out of the group and an empty name never makes Validate
  // fail.
  fields_.Add(link_);
  fields_.Add(extra_);
  for (auto* f : {&name_, &link_, &extra_}) pack_start(*f, Gtk::PACK_SHRINK);
  show_all();
}

bool SubscriptionFormView::Validate() { return fields_.ValidateAll(); }

SubscriptionFormData SubscriptionFormView::Data() const {
  return {name_.Text(), link_.Text(), extra_.Text()};
}

}  // namespace corvane::subscription
