#pragma once

// The home page's subscription cards: `HomeSubscriptionCard` shows one subscription (its name
// with an update button, the usage and expiry, the last update or "Failure"), as the subscription
// tiles do. `SubscriptionByIdCard` ("SUBSCRIPTION_" and an id) loads its subscription once and
// shows nothing while loading or when it is gone; `FirstSubscriptionCard` ("subscription")
// follows the first subscription, pinned ones first, and shows nothing while there is none.

#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/subscription/view/subscription_page_view.h"
#include "ui/widgets/home_card.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

namespace corvane::database_provider {
class DatabaseProvider;
}

namespace corvane::home_cards {

struct SubscriptionCardDeps {
  runtime::Loop& loop;
  subscription::SubscriptionBloc& bloc;
  outbound_repo::OutboundRepo& repo;
  const l10n::AppLocalizations& l10n;
  // The wall clock, for the expiry icon.
  std::function<subscription::TimePoint()> now;
  // Where a restore or reset replaces the database: the card then follows the new one.
  database_provider::DatabaseProvider* databases = nullptr;
};

class HomeSubscriptionCard : public Gtk::Box {
 public:
  HomeSubscriptionCard(const SubscriptionCardDeps& d, const database::Subscription& sub);
  const subscription::TileModel& Model() const { return model_; }

 private:
  subscription::TileModel model_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box usage_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label usage_text_, expiry_text_, status_text_;
  Gtk::Image expiry_icon_, status_icon_;
  Gtk::Box status_{Gtk::ORIENTATION_HORIZONTAL, 4};
  subscription::UpdateSubButton update_;
  widgets::HomeCard card_;
};

class SubscriptionByIdCard : public Gtk::Box {
 public:
  SubscriptionByIdCard(SubscriptionCardDeps deps, int64_t id);
  HomeSubscriptionCard* Card() { return card_.get(); }

 private:
  static runtime::Task<void> Load(SubscriptionByIdCard* self, int64_t id);
  SubscriptionCardDeps d_;
  std::unique_ptr<HomeSubscriptionCard> card_;
  runtime::Lifetime lifetime_;
};

class FirstSubscriptionCard : public Gtk::Box {
 public:
  explicit FirstSubscriptionCard(SubscriptionCardDeps deps);
  ~FirstSubscriptionCard() override;
  HomeSubscriptionCard* Card() { return card_.get(); }

 private:
  void Watch();
  SubscriptionCardDeps d_;
  std::unique_ptr<HomeSubscriptionCard> card_;
  database::WatchHandle watch_;
  widgets::ScopedConnection database_changed_;
};

}  // namespace corvane::home_cards
