#include "ui/app/outbound/outbound_page/group_selector_view.h"

#include "ui/widgets/name.h"

namespace corvane::outbound_page {

using outbounds_bloc::NodeGroup;
using TextId = l10n::TextId;

namespace {

database::Subscription RowOf(const outbound_repo::MySubscription& s) {
  database::Subscription row;
  row.id = s.id;
  row.name = s.name;
  row.link = s.link;
  row.remainingData = s.remainingData;
  row.endTime = s.endTime;
  row.website = s.website;
  row.description = s.description;
  row.lastUpdate = s.lastUpdate;
  row.lastSuccessUpdate = s.lastSuccessUpdate;
  row.placeOnTop = s.placeOnTop;
  row.shareLinkQueryExtra = s.shareLinkQueryExtra;
  return row;
}

std::string NameOf(const NodeGroup& g) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, outbound_repo::AllGroup>) {
          return "all";
        } else {
          return v.name;
        }
      },
      g);
}

bool PinnedOf(const NodeGroup& g) {
  return std::visit(
      [](const auto& v) -> bool {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, outbound_repo::AllGroup>) {
          return false;
        } else {
          return v.placeOnTop;
        }
      },
      g);
}

}  // namespace

std::string GroupSelectorView::KeyOf(const NodeGroup& g) {
  if (const auto* s = std::get_if<outbound_repo::MySubscription>(&g)) {
    return "sub-" + std::to_string(s->id);
  }
  if (const auto* s = std::get_if<database::Subscription>(&g)) return "sub-" + std::to_string(s->id);
  if (std::holds_alternative<outbound_repo::AllGroup>(g)) return "all";
  return "group-" + NameOf(g);
}

GroupSelectorView::GroupSelectorView(runtime::Loop& loop, outbounds_bloc::OutboundBloc& bloc,
                                     const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), loop_(loop), bloc_(bloc), l10n_(l10n), menu_(*this) {
  set_name("node-group-selector");
  set_size_request(-1, 40);
  strip_.set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_NEVER);
  strip_.set_hexpand(true);
  strip_.add(chips_);
  chips_.set_valign(Gtk::ALIGN_CENTER);
  strip_.add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  // The wheel scrolls the strip sideways by its vertical turn.
  scroll_ = strip_.signal_scroll_event().connect(
      [this](GdkEventScroll* e) {
        double dy = 0;
        if (e->direction == GDK_SCROLL_SMOOTH) {
          dy = e->delta_y * 50;
        } else if (e->direction == GDK_SCROLL_DOWN) {
          dy = 50;
        } else if (e->direction == GDK_SCROLL_UP) {
          dy = -50;
        }
        auto h = strip_.get_hadjustment();
        h->set_value(std::clamp(h->get_value() + dy, h->get_lower(),
                                h->get_upper() - h->get_page_size()));
        return true;
      },
      false);
  pack_start(strip_, Gtk::PACK_EXPAND_WIDGET);
}

GroupSelectorView::~GroupSelectorView() { menu_.Close(); }

std::string GroupSelectorView::Label(const std::string& name) const {
  if (name == "default") return l10n_.Text(TextId::kNodeGroupDefault);
  if (name == "free") return l10n_.Text(TextId::kNodeGroupFree);
  if (name == "all") return l10n_.Text(TextId::kNodeGroupAll);
  return name;
}

void GroupSelectorView::Show(const outbounds_bloc::OutboundState& state,
                             std::optional<double> width) {
  const bool compact = !width || *width < 600;
  if (compact != compact_ || !built_) {
    compact_ = compact;
    built_ = true;
    gs_.clear();
    chip_list_.clear();
    chip_keys_.clear();
    if (drop_) {
      remove(*drop_);
      drop_.reset();
    }
    strip_.set_visible(!compact);
  }
  if (compact) {
    ShowDropDown(state);
  } else {
    ShowChips(state);
  }
  gs_ = state.gs;
}

void GroupSelectorView::ShowDropDown(const outbounds_bloc::OutboundState& state) {
  std::vector<widgets::DropDown::Entry> entries{{"all", Label("all")}};
  for (const NodeGroup& g : state.gs) entries.push_back({KeyOf(g), Label(NameOf(g))});
  const std::string selected = state.selected ? KeyOf(*state.selected) : "all";
  if (!drop_) {
    drop_ = std::make_unique<widgets::DropDown>(
        "node-group-dropdown", entries, selected, [this](const std::string& id) {
          if (id == "all") {
            bloc_.Add(outbounds_bloc::SelectedGroupChangeEvent{NodeGroup{outbound_repo::AllGroup{}}});
            return;
          }
          for (const NodeGroup& g : gs_) {
            if (KeyOf(g) == id) {
              bloc_.Add(outbounds_bloc::SelectedGroupChangeEvent{g});
              return;
            }
          }
        });
    drop_->set_size_request(100, -1);
    drop_->set_focus_on_click(false);
    drop_->set_valign(Gtk::ALIGN_CENTER);
    drop_->set_hexpand(false);
    pack_start(*drop_, Gtk::PACK_SHRINK);
    reorder_child(*drop_, 0);
    drop_->show();
  } else {
    drop_->SetEntries(entries, selected);
  }
}

std::vector<widgets::MenuEntry> GroupSelectorView::MenuOf(const NodeGroup& g) const {
  const std::string key = "node-group-" + KeyOf(g);
  std::vector<widgets::MenuEntry> out;
  const auto* sub = std::get_if<outbound_repo::MySubscription>(&g);
  const auto* group = std::get_if<database::OutboundHandlerGroup>(&g);
  widgets::MenuEntry pin{key + "-pin",
                         l10n_.Text(PinnedOf(g) ? TextId::kNodeGroupUntop : TextId::kNodeGroupTop),
                         nullptr};
  if (sub) {
    pin.run = [this, row = RowOf(*sub)] {
      bloc_.Add(outbounds_bloc::SubscriptionPlaceOnTopEvent{row});
    };
  } else if (group) {
    pin.run = [this, row = *group] {
      bloc_.Add(outbounds_bloc::OutboundHandlerGroupPlaceOnTopEvent{row});
    };
  }
  out.push_back(pin);
  if (NameOf(g) == "default") return out;
  if (sub) {
    widgets::MenuEntry del{key + "-delete", l10n_.Text(TextId::kDelete),
                           [this, row = RowOf(*sub)] {
                             bloc_.Add(outbounds_bloc::SubscriptionDeleteEvent{row});
                           }};
    del.divider_before = true;
    out.push_back(del);
  } else if (group) {
    widgets::MenuEntry del{key + "-delete", l10n_.Text(TextId::kNodeGroupDelete),
                           [this, row = *group] {
                             bloc_.Add(outbounds_bloc::DeleteGroupEvent{row});
                           }};
    del.divider_before = true;
    out.push_back(del);
    out.push_back({key + "-delete-with-nodes", l10n_.Text(TextId::kNodeGroupDeleteWithNodes),
                   [this, g] { bloc_.Add(outbounds_bloc::DeleteGroupAndNodesEvent{g}); }});
  }
  return out;
}

void GroupSelectorView::ShowChips(const outbounds_bloc::OutboundState& state) {
  std::vector<std::string> keys;
  for (const NodeGroup& g : state.gs) keys.push_back(KeyOf(g) + "|" + NameOf(g) + "|" +
                                                     (PinnedOf(g) ? "1" : "0"));
  if (keys != chip_keys_) {
    chip_list_.clear();
    chip_keys_ = keys;
    for (const NodeGroup& g : state.gs) {
      Chip c;
      c.chip = std::make_unique<widgets::ChoiceChip>(
          "node-group-" + KeyOf(g), Label(NameOf(g)), false, [this, g](bool on) {
            if (on) {
              bloc_.Add(outbounds_bloc::SelectedGroupChangeEvent{g});
            } else {
              bloc_.Add(outbounds_bloc::SelectedGroupChangeEvent{std::nullopt});
            }
          });
      widgets::ChoiceChip* chip = c.chip.get();
      c.watcher = std::make_unique<widgets::PressWatcher>(
          *chip, loop_,
          widgets::PressWatcher::Handlers{
              nullptr, nullptr,
              [this, g](const widgets::PressPoint& at) { menu_.Open(at, MenuOf(g)); }});
      chips_.pack_start(*chip, Gtk::PACK_SHRINK);
      chip->show_all();
      chip_list_.push_back(std::move(c));
    }
  }
  const std::string selected = state.selected ? NameOf(*state.selected) : "";
  for (size_t i = 0; i < state.gs.size() && i < chip_list_.size(); ++i) {
    chip_list_[i].chip->SetSelected(state.selected.has_value() &&
                                    !std::holds_alternative<outbound_repo::AllGroup>(
                                        *state.selected) &&
                                    NameOf(state.gs[i]) == selected);
  }
}

}  // namespace corvane::outbound_page
