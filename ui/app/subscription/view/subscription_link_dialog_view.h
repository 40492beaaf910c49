#pragma once

// The question a subscription link asks before anything is added: the subscription's name and
// host, "No" (the default, focused) and "Yes".

#include "ui/app/subscription/subscription_links.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace corvane::subscription {

class SubscriptionLinkDialog : public Gtk::Dialog {
 public:
  SubscriptionLinkDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                         const SubscriptionLinkQuestion& question, std::function<void(bool)> done);

 private:
  Gtk::Label text_, name_, host_;
  std::function<void(bool)> done_;
};

class GtkSubscriptionLinkUi final : public SubscriptionLinkUi {
 public:
  GtkSubscriptionLinkUi(Gtk::Window& parent, runtime::Loop& loop,
                        const l10n::AppLocalizations& l10n)
      : parent_(parent), loop_(loop), l10n_(l10n) {}
  runtime::Task<bool> Confirm(SubscriptionLinkQuestion question) override;

 private:
  Gtk::Window& parent_;
  runtime::Loop& loop_;
  const l10n::AppLocalizations& l10n_;
  std::unique_ptr<SubscriptionLinkDialog> dialog_;
};

}  // namespace corvane::subscription
