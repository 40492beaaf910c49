#pragma once

// The subscription form: "Name", "Subscription Address" and "Extra link query", filled from the
// data it is given and checked only when the owner saves. Texts are kept exactly as typed.

#include "ui/app/subscription/subscription_page.h"
#include "ui/widgets/form_fields.h"

#include <gtkmm.h>

namespace corvane::subscription {

class SubscriptionFormView : public Gtk::Box {
 public:
  SubscriptionFormView(const SubscriptionFormData& data, const l10n::AppLocalizations& l10n);

  // Shows every field's error; true when the form may be saved.
  bool Validate();
  SubscriptionFormData Data() const;

 private:
  widgets::TextField name_, link_, extra_;
  widgets::FieldGroup fields_;
};

}  // namespace corvane::subscription
