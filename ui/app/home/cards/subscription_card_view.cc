/*
 * Builds the home page's subscription cards from stored rows. HomeSubscriptionCard lays out one
 * row as it is at construction and does not refresh itself. The two wrappers decide which row that
 * is: SubscriptionByIdCard loads one by id a single time, while FirstSubscriptionCard watches the
 * repository and builds a new card for each list it receives. Both wrappers stay empty until a row
 * arrives.
 */
#include "ui/app/home/cards/subscription_card_view.h"

#include "ui/data/database_provider/database_provider.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::home_cards {

using l10n::TextId;
using subscription::ExpiryIcon;

namespace {

const char* ExpiryIconName(ExpiryIcon icon) {
  switch (icon) {
    case ExpiryIcon::kPassed:
      return "dialog-error-symbolic";
    case ExpiryIcon::kNear:
      return "dialog-warning-symbolic";
    default:
      return "x-office-calendar-symbolic";
  }
}

// Uses the clock supplied in the dependencies when there is one, which lets a caller fix the time
// that expiry is judged against.
subscription::TimePoint Now(const SubscriptionCardDeps& d) {
  if (d.now) return d.now();
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace

// Everything shown comes from model_, computed once from the row, the bloc's state and the current
// time. A later change needs a new card.
HomeSubscriptionCard::HomeSubscriptionCard(const SubscriptionCardDeps& d,
                                           const database::Subscription& sub)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      model_(subscription::BuildTile(sub, d.bloc.State(), Now(d), d.l10n)),
      update_(d.bloc, sub),
      card_("home-subscription-" + std::to_string(sub.id), model_.name, "emblem-shared-symbolic",
            body_, nullptr, &update_) {
  const std::string id = std::to_string(model_.id);
  if (model_.usage) {
    usage_text_.set_text(*model_.usage);
    usage_text_.set_name("home-sub-usage-" + id);
    usage_.pack_start(usage_text_, Gtk::PACK_SHRINK);
    // The expiry shares the usage row, so it is shown only when there is a usage to show.
    if (model_.expiry) {
      expiry_icon_.set_from_icon_name(ExpiryIconName(model_.expiryIcon), Gtk::ICON_SIZE_MENU);
      if (model_.expiryIcon == ExpiryIcon::kPassed) {
        expiry_icon_.get_style_context()->add_class("kivo-sub-error");
      }
      expiry_text_.set_text(*model_.expiry);
      expiry_text_.set_name("home-sub-expiry-" + id);
      // Packed from the end, so the text is at the right edge with its icon to the left.
      usage_.pack_end(expiry_text_, Gtk::PACK_SHRINK);
      usage_.pack_end(expiry_icon_, Gtk::PACK_SHRINK);
    }
    body_.pack_start(usage_, Gtk::PACK_SHRINK);
  }
  // A failure takes the place of the time of the last update; the two are never shown together.
  if (model_.failed) {
    status_icon_.set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_MENU);
    status_text_.set_text(d.l10n.Text(TextId::kSubFailure));
    status_.get_style_context()->add_class("kivo-sub-error");
    status_text_.get_style_context()->add_class("kivo-sub-error");
  } else {
    status_icon_.set_from_icon_name("document-open-recent-symbolic", Gtk::ICON_SIZE_MENU);
    status_text_.set_text(d.l10n.Text(TextId::kSubUpdatedAt) + " " + model_.updatedAt);
    status_text_.get_style_context()->add_class("kivo-sub-muted");
  }
  status_text_.get_style_context()->add_class(widgets::type::kBodySmall);
  status_text_.set_name("home-sub-status-" + id);
  status_.pack_start(status_icon_, Gtk::PACK_SHRINK);
  status_.pack_start(status_text_, Gtk::PACK_SHRINK);
  body_.pack_start(status_, Gtk::PACK_SHRINK);
  pack_start(card_, Gtk::PACK_SHRINK);
  show_all();
}

SubscriptionByIdCard::SubscriptionByIdCard(SubscriptionCardDeps deps, int64_t id)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), d_(std::move(deps)) {
  runtime::Spawn(d_.loop, lifetime_.Ref(), Load(this, id), "home subscription card");
}

// Static, with the card passed as self. self is used again after the co_await, which is valid only
// while the card exists; the constructor gives Spawn lifetime_.Ref() along with this task.
runtime::Task<void> SubscriptionByIdCard::Load(SubscriptionByIdCard* self, int64_t id) {
  auto sub = co_await self->d_.repo.getSubById(id);
  if (!sub || !*sub) co_return;  // gone, or unreadable: the card shows nothing
  self->card_ = std::make_unique<HomeSubscriptionCard>(self->d_, **sub);
  self->card_->set_margin_bottom(10);
  self->pack_start(*self->card_, Gtk::PACK_SHRINK);
  self->show_all();
}

FirstSubscriptionCard::FirstSubscriptionCard(SubscriptionCardDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), d_(std::move(deps)) {
  Watch();
  // databases is optional. When present, a change of database starts a new watch, since the old
  // stream was opened before the change.
  if (d_.databases) database_changed_ = d_.databases->AddListener([this] { Watch(); });
}

void FirstSubscriptionCard::Watch() {
  watch_ = d_.repo.getStreamOfSubs(
      1, [this](quarl::Result<std::vector<outbound_repo::MySubscription>> subs) {
        // A failed read keeps the card already shown, while an empty list below removes it.
        if (!subs) return;
        // The old card is taken out of the box before it is destroyed, and card_ is then null if
        // no new one follows.
        if (card_) remove(*card_);
        card_.reset();
        if (subs->empty()) return;
        card_ = std::make_unique<HomeSubscriptionCard>(d_, subs->front().ToRow());
        pack_start(*card_, Gtk::PACK_SHRINK);
        show_all();
      });
}

// The stream's callback captures this, so it is cancelled before the members it uses are
// destroyed.
FirstSubscriptionCard::~FirstSubscriptionCard() { watch_.Cancel(); }

}  // namespace corvane::home_cards
