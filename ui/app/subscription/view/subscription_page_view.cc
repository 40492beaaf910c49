/*
 * Shows the subscriptions as a grid of tiles under a header with update and settings buttons. Two
 * sources drive the page: the repository's watch delivers rows, which OnSubs orders and announces
 * to the grid, and the bloc's states switch the spinners and rebuild the tiles when an update
 * ends. The grid asks BuildTile for an index into rows_, so rows_ has to be set before the count.
 * Tiles are snapshots, replaced rather than changed, apart from their update button. The editor
 * and the settings run as coroutines whose frames own the widgets they show.
 */
#include "ui/app/subscription/view/subscription_page_view.h"

#include "ui/app/subscription/view/subscription_form_view.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/utils/log.h"
#include "ui/widgets/max_width.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <utility>

namespace corvane::subscription {

using l10n::TextId;

namespace {

constexpr const char* kRefreshIcon = "view-refresh-symbolic";

// The result serves both as the icon's name and as its accessible description. kNone shares the
// calendar, but the tile asks only when it has an expiry text to show.
const char* ExpiryIconName(ExpiryIcon icon) {
  switch (icon) {
    case ExpiryIcon::kPassed:
      return "dialog-error-symbolic";
    case ExpiryIcon::kNear:
      return "dialog-warning-symbolic";
    case ExpiryIcon::kCalendar:
    case ExpiryIcon::kNone:
      break;
  }
  return "x-office-calendar-symbolic";
}

void Small(Gtk::Label& label) { label.get_style_context()->add_class(widgets::type::kBodySmall); }

}  // namespace

// --- UpdateSubButton ---

UpdateSubButton::UpdateSubButton(SubscriptionBloc& bloc, database::Subscription sub)
    : bloc_(bloc), sub_(std::move(sub)) {
  widgets::Name(*this, "sub-update-" + std::to_string(sub_.id));
  set_relief(Gtk::RELIEF_NONE);
  set_valign(Gtk::ALIGN_CENTER);
  refresh_.set_from_icon_name(kRefreshIcon, Gtk::ICON_SIZE_BUTTON);
  spinner_.set_size_request(16, 16);
  // The event carries the row as it was when the tile was built; a change of the table reaches the
  // button only through a new tile.
  signal_clicked().connect([this] { bloc_.Add(UpdateSubscriptionEvent{sub_}); });
  // updating_ is still empty here, which differs from both true and false, so this first call
  // always puts a child into the button. Later states arrive through the listener.
  OnState(bloc_.State());
  state_ = bloc_.Listen([this](const SubscriptionState& s) { OnState(s); });
}

void UpdateSubButton::OnState(const SubscriptionState& s) {
  const bool updating = s.updatingSubs.count(sub_.id) != 0;
  // While all are updating, a subscription whose id is not in updatingSubs has its button disabled
  // but keeps the refresh icon; the spinner depends on the id alone.
  set_sensitive(!s.updatingAll && !updating);
  // States also arrive for changes to other subscriptions. Leaving here spares the button a
  // pointless swap of its child and a restart of the spinner.
  if (updating_ == updating) return;
  updating_ = updating;
  // A button holds one child, so the old one has to go before the other is added. Both are members
  // of this class, so removing one does not destroy it and it can be added again later.
  if (get_child() != nullptr) remove();
  if (updating) {
    add(spinner_);
    spinner_.start();
    spinner_.show();
  } else {
    spinner_.stop();
    add(refresh_);
    refresh_.show();
  }
}

// --- SubscriptionTile ---

SubscriptionTile::SubscriptionTile(const SubscriptionPageDeps& d, const database::Subscription& sub,
                                   std::function<void()> edit)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      model_(subscription::BuildTile(sub, d.bloc.State(), d.now(), d.l10n)),
      update_(d.bloc, sub) {
  // The card is filled from model_, which is computed once in the constructor from the row, the
  // bloc's state and the clock. A later failure or a nearer expiry therefore shows only when the
  // page builds a new tile.
  card_.get_style_context()->add_class("kivo-sub-tile");
  if (model_.pinned) card_.get_style_context()->add_class("kivo-sub-tile-pinned");
  name_.set_text(model_.name);
  name_.set_xalign(0);
  name_.set_ellipsize(Pango::ELLIPSIZE_END);
  name_.get_style_context()->add_class(widgets::type::kTitleSmall);
  name_.set_name("sub-name-" + std::to_string(model_.id));
  top_.pack_start(name_, Gtk::PACK_EXPAND_WIDGET);
  top_.pack_end(update_, Gtk::PACK_SHRINK);
  card_.pack_start(top_, Gtk::PACK_SHRINK);

  // The middle line has one use at a time: usage wins over the description, and the expiry appears
  // only beside a usage. With neither usage nor description the line is left out.
  if (model_.usage) {
    usage_icon_.set_from_icon_name("network-transmit-receive-symbolic", Gtk::ICON_SIZE_MENU);
    usage_text_.set_text(*model_.usage);
    usage_text_.set_ellipsize(Pango::ELLIPSIZE_END);
    usage_text_.set_name("sub-usage-" + std::to_string(model_.id));
    usage_.pack_start(usage_icon_, Gtk::PACK_SHRINK);
    usage_.pack_start(usage_text_, Gtk::PACK_SHRINK);
    if (model_.expiry) {
      expiry_icon_.set_from_icon_name(ExpiryIconName(model_.expiryIcon), Gtk::ICON_SIZE_MENU);
      expiry_icon_.set_name("sub-expiry-icon-" + std::to_string(model_.id));
      // Screen readers (and flows) tell the three icons apart by what they mean.
      expiry_icon_.get_accessible()->set_name("sub-expiry-icon-" + std::to_string(model_.id));
      expiry_icon_.get_accessible()->set_description(ExpiryIconName(model_.expiryIcon));
      if (model_.expiryIcon == ExpiryIcon::kPassed) {
        expiry_icon_.get_style_context()->add_class("kivo-sub-error");
      }
      expiry_text_.set_text(*model_.expiry);
      expiry_text_.set_name("sub-expiry-" + std::to_string(model_.id));
      // Widgets packed at the end are laid out from the right, so packing the text first puts the
      // icon to its left.
      usage_.pack_end(expiry_text_, Gtk::PACK_SHRINK);
      usage_.pack_end(expiry_icon_, Gtk::PACK_SHRINK);
    }
    card_.pack_start(usage_, Gtk::PACK_SHRINK);
  } else if (model_.description) {
    description_.set_text(*model_.description);
    description_.set_xalign(0);
    description_.set_ellipsize(Pango::ELLIPSIZE_END);
    description_.set_tooltip_text(*model_.description);
    Small(description_);
    card_.pack_start(description_, Gtk::PACK_SHRINK);
  }

  // A failure takes the place of the last update time instead of being added to it.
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
  Small(status_text_);
  status_text_.set_name("sub-status-" + std::to_string(model_.id));
  status_.pack_start(status_icon_, Gtk::PACK_SHRINK);
  status_.pack_start(status_text_, Gtk::PACK_SHRINK);
  // Packed at the end, the status keeps to the bottom of the card whether or not there is a middle
  // line.
  card_.pack_end(status_, Gtk::PACK_SHRINK);

  const std::string id = std::to_string(model_.id);
  // An action missing from the deps becomes an empty function, not a lambda around an empty one:
  // such a lambda would test as set and throw std::bad_function_call when chosen. The lambdas copy
  // the action and the row, so they do not depend on the references passed to this constructor.
  // For id 7 the home layout receives "SUBSCRIPTION_7".
  std::vector<widgets::MenuEntry> menu{
      {"sub-edit", d.l10n.Text(TextId::kEdit), edit},
      {"sub-add-home", d.l10n.Text(TextId::kAddToHomeScreen),
       d.actions.addToHome
           ? std::function<void()>([f = d.actions.addToHome, id] { f("SUBSCRIPTION_" + id); })
           : std::function<void()>()},
      {"sub-top", d.l10n.Text(model_.pinned ? TextId::kNodeGroupUntop : TextId::kNodeGroupTop),
       d.actions.togglePin ? std::function<void()>([f = d.actions.togglePin, sub] { f(sub); })
                           : std::function<void()>()},
      {"sub-share", d.l10n.Text(TextId::kSubShare),
       d.actions.share ? std::function<void()>([f = d.actions.share, sub] { f(sub); })
                       : std::function<void()>()},
      {"sub-delete", d.l10n.Text(TextId::kDelete),
       d.actions.remove ? std::function<void()>([f = d.actions.remove, sub] { f(sub); })
                        : std::function<void()>(),
       /*divider_before=*/true},
  };
  // The menu already holds its own copy of edit, so the original can be moved into the tap
  // handler.
  click_ = std::make_unique<widgets::Clickable>(d.loop, "sub-tile-" + id, card_, std::move(edit),
                                                std::move(menu));
  pack_start(*click_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

// --- SubscriptionPageView ---

SubscriptionPageView::SubscriptionPageView(SubscriptionPageDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      d_(std::move(deps)),
      grid_("sub-tiles", 250, kTileHeight, kTileGap,
            [this](size_t index) { return BuildTile(index); }) {
  // Set before the first tile is built, because each tile calls d.now() and an empty std::function
  // would throw. A caller may supply its own clock, which is then kept.
  if (!d_.now) {
    d_.now = [] {
      return std::chrono::time_point_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now());
    };
  }
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(8);
  widgets::Name(update_all_, "sub-update-all");
  update_all_icon_.set_from_icon_name(kRefreshIcon, Gtk::ICON_SIZE_BUTTON);
  update_all_spinner_.set_size_request(16, 16);
  update_all_label_.set_text(d_.l10n.Text(TextId::kSubUpdateAll));
  update_all_box_.pack_start(update_all_icon_, Gtk::PACK_SHRINK);
  update_all_box_.pack_start(update_all_spinner_, Gtk::PACK_SHRINK);
  update_all_box_.pack_start(update_all_label_, Gtk::PACK_SHRINK);
  update_all_.add(update_all_box_);
  update_all_.get_style_context()->add_class("kivo-tonal");
  update_all_.signal_clicked().connect(
      [this] { d_.bloc.Add(UpdateSubscriptionsButtonClickedEvent{}); });
  widgets::Name(settings_, "sub-settings");
  settings_.set_image_from_icon_name("emblem-system-symbolic", Gtk::ICON_SIZE_BUTTON);
  settings_.set_relief(Gtk::RELIEF_NONE);
  settings_.set_tooltip_text(d_.l10n.Text(TextId::kSubSettings));
  settings_.signal_clicked().connect([this] { OpenSettings(); });
  header_.pack_start(update_all_, Gtk::PACK_SHRINK);
  header_.pack_end(add_slot_, Gtk::PACK_SHRINK);
  header_.pack_end(settings_, Gtk::PACK_SHRINK);
  if (d_.addAnchor) add_slot_.pack_start(*d_.addAnchor, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);
  grid_.SetColumnRule([](int width) { return TileColumns(width); });
  // A vertical scrollbar that is always present keeps the width, and so the number of columns,
  // from changing with the number of rows.
  grid_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
  pack_start(grid_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  // These come after show_all, which has already made the inner widgets visible. From here on a
  // container's show_all cannot bring back the icon or spinner that OnState has hidden.
  update_all_icon_.set_no_show_all(true);
  update_all_spinner_.set_no_show_all(true);
  update_all_spinner_.hide();
  OnState(d_.bloc.State());
  state_ = d_.bloc.Listen([this](const SubscriptionState& s) { OnState(s); });
  Watch();
  if (d_.databases) {
    // When the database is replaced, Watch runs again and its new subscription takes the place of
    // the old one in watch_.
    database_changed_ = d_.databases->AddListener([this] { Watch(); });
  }
}

void SubscriptionPageView::Watch() {
  watch_ = d_.repo.getStreamOfSubs(
      std::nullopt, [this](quarl::Result<std::vector<outbound_repo::MySubscription>> subs) {
        // After a failed read the rows shown so far stay on the page; the error is only logged.
        if (!subs) {
          utils::Logger().E("subscription list", subs.error().Message());
          return;
        }
        std::vector<database::Subscription> rows;
        rows.reserve(subs->size());
        for (const auto& m : *subs) rows.push_back(m.ToRow());
        OnSubs(std::move(rows));
      });
}

// The watch callback captures this, so it is cancelled while rows_ and grid_, which it writes to,
// still exist.
SubscriptionPageView::~SubscriptionPageView() { watch_.Cancel(); }

void SubscriptionPageView::OnSubs(std::vector<database::Subscription> subs) {
  // The rows are stored before the count is set, since the grid builds its tiles by reading rows_
  // through BuildTile.
  rows_ = PinnedFirst(std::move(subs));
  grid_.SetCount(rows_.size());
}

void SubscriptionPageView::OnState(const SubscriptionState& s) {
  // A download that failed writes nothing when it ends: the tiles are made again once an update
  // is over, so that its "Failure" shows without waiting for the next change of the table.
  bool ended = last_state_.updatingAll && !s.updatingAll;
  // An update is over when an id from the last state is absent from the new one: going from {3, 5}
  // to {5} marks 3 as ended, while going from {5} to {3, 5} marks nothing.
  for (int64_t id : last_state_.updatingSubs) ended = ended || s.updatingSubs.count(id) == 0;
  last_state_ = s;
  // The count has not changed; the call is made for the rebuild, in which each new tile reads the
  // bloc's state afresh.
  if (ended) grid_.SetCount(rows_.size());
  update_all_.set_sensitive(!s.updatingAll);
  // updating_all_ starts empty, so the first state always sets the icon and the spinner; after
  // that only a change gets past this line.
  if (updating_all_ == s.updatingAll) return;
  updating_all_ = s.updatingAll;
  update_all_icon_.set_visible(!s.updatingAll);
  update_all_spinner_.set_visible(s.updatingAll);
  if (s.updatingAll) {
    update_all_spinner_.start();
  } else {
    update_all_spinner_.stop();
  }
}

std::unique_ptr<Gtk::Widget> SubscriptionPageView::BuildTile(size_t index) {
  // An index past the end, as after the list has shrunk, yields no widget.
  if (index >= rows_.size()) return nullptr;
  // Copied, because the tile's edit callback may run after OnSubs has replaced rows_.
  const database::Subscription sub = rows_[index];
  return std::make_unique<SubscriptionTile>(d_, sub, [this, sub] { Edit(sub); });
}

void SubscriptionPageView::Edit(const database::Subscription& sub) {
  // RunEdit takes the row by value: a coroutine outlives this call once it suspends, and a
  // reference to the caller's row could dangle by then. Passing lifetime_ ties the task to the
  // page, whose raw pointer it uses.
  runtime::Spawn(d_.loop, lifetime_.Ref(), RunEdit(this, sub), "edit subscription");
}

void SubscriptionPageView::OpenSettings() {
  runtime::Spawn(d_.loop, lifetime_.Ref(), RunSettings(this), "subscription settings");
}

runtime::Task<void> SubscriptionPageView::RunEdit(SubscriptionPageView* self,
                                                  database::Subscription sub) {
  // The place is asked for at each opening, so the editor gets the window and layout of that
  // moment.
  widgets::EditorPlace place = self->d_.place();
  std::optional<SubscriptionFormData> edited = co_await ShowEditSubscription(place, sub);
  if (!edited) co_return;
  // EditOf may return no event, and then nothing is sent to the bloc.
  if (auto event = EditOf(sub, *edited)) self->d_.bloc.Add(std::move(*event));
}

runtime::Task<void> SubscriptionPageView::RunSettings(SubscriptionPageView* self) {
  widgets::EditorPlace place = self->d_.place();
  // The cubit lives in the coroutine's frame, and the settings view that refers to it is gone when
  // the awaited call returns.
  UpdateSettingsCubit cubit(self->d_.loop, self->d_.prefs, self->d_.settings);
  co_await ShowUpdateSettings(place, cubit);
}

// --- the editor ---

runtime::Task<std::optional<SubscriptionFormData>> ShowEditSubscription(
    widgets::EditorPlace place, database::Subscription sub) {
  // The form and its frame are locals of the coroutine, so they survive the suspension while the
  // dialog is open, and on_save can hold the form by reference.
  SubscriptionFormView form(FormDataOf(sub), place.l10n);
  widgets::MaxWidth frame(400);
  frame.add(form);
  frame.show_all();
  std::function<void(widgets::AdaptiveContext<SubscriptionFormData>&)> on_save =
      [&form](widgets::AdaptiveContext<SubscriptionFormData>& ctx) {
        // Returning without Close leaves the editor open, with the fields' errors showing.
        if (!form.Validate()) return;
        ctx.Close(form.Data());
      };
  widgets::AdaptiveOptions options;
  options.title = place.l10n.Text(TextId::kSubEditTitle);
  std::optional<SubscriptionFormData> result =
      co_await widgets::showMyAdaptiveDialog<SubscriptionFormData>(place, frame, on_save, options);
  // The form is not a managed widget, so it is detached from the frame while both are still alive.
  frame.remove();
  co_return result;
}

// --- the update settings ---

UpdateSettingsView::UpdateSettingsView(UpdateSettingsCubit& cubit,
                                       const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      cubit_(cubit),
      l10n_(l10n),
      auto_update_("sub-auto-update", l10n.Text(TextId::kSubAutoUpdate), cubit.State().autoUpdate,
                   [this](bool on) { cubit_.SetAutoUpdate(on); }),
      slider_(Gtk::ORIENTATION_HORIZONTAL) {
  widgets::Name(slider_, "sub-interval");
  // The slider moves over indices into UpdateIntervals, not over durations: a list of five
  // intervals would give the range 0 to 4 with a mark at each whole step.
  const double last = static_cast<double>(UpdateIntervals().size() - 1);
  slider_.set_range(0, last);
  slider_.set_increments(1, 1);
  slider_.set_digits(0);
  slider_.set_draw_value(false);
  slider_.set_size_request(-1, -1);
  slider_.set_hexpand(true);
  for (int i = 0; i <= static_cast<int>(last); ++i) slider_.add_mark(i, Gtk::POS_BOTTOM, "");
  slider_.signal_value_changed().connect([this] {
    // set_value in OnState also emits this signal; the flag keeps a value that came from the cubit
    // from being sent back to it as if the user had moved the slider.
    if (!updating_) cubit_.SetSliderValue(slider_.get_value());
  });
  interval_label_.set_text(l10n.Text(TextId::kSubUpdateInterval));
  interval_label_.set_xalign(0);
  interval_value_.set_name("sub-interval-value");
  interval_row_.pack_start(interval_label_, Gtk::PACK_EXPAND_WIDGET);
  interval_row_.pack_end(interval_value_, Gtk::PACK_SHRINK);
  interval_.pack_start(interval_row_, Gtk::PACK_SHRINK);
  // At most 460 wide, and narrower with the window.
  auto* slider_frame = Gtk::make_managed<widgets::MaxWidth>(460);
  slider_frame->add(slider_);
  interval_.pack_start(*slider_frame, Gtk::PACK_SHRINK);
  pack_start(auto_update_, Gtk::PACK_SHRINK);
  pack_start(interval_, Gtk::PACK_SHRINK);
  show_all();
  // Shown only while auto update is on, whatever the container shows.
  interval_.set_no_show_all(true);
  OnState(cubit_.State());
  state_ = cubit_.Listen([this](const UpdateSettingsState& s) { OnState(s); });
}

void UpdateSettingsView::OnState(const UpdateSettingsState& s) {
  // Raised for the whole method and lowered at its end, so no early return may be added in between
  // without resetting it; otherwise the slider would stop reaching the cubit.
  updating_ = true;
  auto_update_.SetActive(s.autoUpdate);
  interval_.set_visible(s.autoUpdate);
  if (slider_.get_value() != s.position) slider_.set_value(s.position);
  // The position is cast to an index with no range check, so the cubit has to keep it between 0
  // and the last entry of UpdateIntervals.
  const std::string label =
      formatSubscriptionInterval(l10n_, UpdateIntervals()[static_cast<size_t>(s.position)]);
  if (interval_value_.get_text() != label) interval_value_.set_text(label);
  slider_.set_tooltip_text(label);
  updating_ = false;
}

runtime::Task<void> ShowUpdateSettings(widgets::EditorPlace place, UpdateSettingsCubit& cubit) {
  // The settings keep to the page up to a width of 600 inclusive, where editors already open
  // dialogs: the editor's placement is asked with that width moved below the line.
  common::MyLayout layout;
  const std::optional<double> width = place.layout.width();
  // At a width of exactly 600 the layout is told 599, so the settings open as a page, while 601 is
  // passed on unchanged. The cast drops fractions, so 600.7 is judged as 600. With no known width
  // the new layout keeps its defaults.
  if (width) layout.setFields(SettingsAsDialog(static_cast<int>(*width)) ? *width : 599, 0);
  widgets::EditorPlace here{place.window, place.pages, layout, place.loop, place.l10n};
  UpdateSettingsView content(cubit, place.l10n);
  widgets::MaxWidth frame(520);
  frame.add(content);
  frame.show_all();
  // The result carries no information and is discarded below: each change has already gone to the
  // cubit when it was made.
  std::function<void(widgets::AdaptiveContext<bool>&)> on_save =
      [](widgets::AdaptiveContext<bool>& ctx) { ctx.Close(true); };
  widgets::AdaptiveOptions options;
  options.editable = false;
  options.title = place.l10n.Text(TextId::kSubSettings);
  options.cancel_text = place.l10n.Text(TextId::kClose);
  (void)co_await widgets::showMyAdaptiveDialog<bool>(here, frame, on_save, options);
  frame.remove();
}

}  // namespace corvane::subscription
