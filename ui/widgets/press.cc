/*
 * Turns raw button events into taps, double taps and context requests, and shows a menu for the
 * latter. `PressWatcher` starts a timer on a primary press: a release before it fires is a tap,
 * otherwise the held press asks for the context, as a right click does at once. `Clickable` wraps
 * a card and routes these results to its callback and its `ContextMenu`.
 */
#include "ui/widgets/press.h"

#include "ui/widgets/name.h"

namespace corvane::widgets {

PressWatcher::PressWatcher(Gtk::Widget& target, runtime::Loop& loop, Handlers handlers)
    : target_(target), loop_(loop), handlers_(std::move(handlers)) {
  target_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  // Before the widget's own handlers: a right click must not reach a button's click.
  press_ = target_.signal_button_press_event().connect(
      [this](GdkEventButton* e) { return OnPress(e); }, /*after=*/false);
  release_ = target_.signal_button_release_event().connect(
      [this](GdkEventButton* e) { return OnRelease(e); }, /*after=*/false);
}

// Only reads the flag, so asking twice gives the same answer. The callback scheduled in
// `OnRelease` or the next primary press resets it.
bool PressWatcher::TakeLongPress() { return long_pressed_; }

bool PressWatcher::OnPress(GdkEventButton* e) {
  // The long press uses this point after the handler has returned, so it holds its own reference
  // to the window and a copy of the event.
  PressPoint point{
      Glib::wrap(e->window, /*take_copy=*/true), e->x, e->y,
      std::shared_ptr<GdkEvent>(gdk_event_copy(reinterpret_cast<GdkEvent*>(e)), gdk_event_free)};
  if (e->button == GDK_BUTTON_SECONDARY && e->type == GDK_BUTTON_PRESS) {
    if (handlers_.context) handlers_.context(point);
    return true;
  }
  if (e->button != GDK_BUTTON_PRIMARY) return false;
  // GDK sends a double click as press, release, press, double press, release. The second press has
  // already started a timer and set `pressed_`; undoing both keeps the last release from counting
  // as another tap.
  if (e->type == GDK_2BUTTON_PRESS) {
    long_press_.Cancel();
    pressed_ = false;
    if (handlers_.double_tap) {
      handlers_.double_tap();
      return true;
    }
    return false;
  }
  if (e->type != GDK_BUTTON_PRESS) return false;
  pressed_ = true;
  long_pressed_ = false;
  point_ = std::move(point);
  long_press_ = loop_.After(kLongPress, [this] {
    pressed_ = false;
    long_pressed_ = true;
    if (handlers_.context) handlers_.context(point_);
  });
  return false;
}

bool PressWatcher::OnRelease(GdkEventButton* e) {
  if (e->button != GDK_BUTTON_PRIMARY) return false;
  long_press_.Cancel();
  if (long_pressed_) {
    // The click a button makes of this release belongs to the long press; later ones do not.
    end_long_press_ = loop_.After(runtime::Duration::zero(), [this] { long_pressed_ = false; });
  }
  // A long or double press has already reset `pressed_`, so its release isn't a tap.
  const bool was_tap = pressed_;
  pressed_ = false;
  if (was_tap && handlers_.tap) {
    handlers_.tap();
    return true;
  }
  return false;
}

Gtk::Menu& ContextMenu::menu() {
  if (menu_ == nullptr) {
    menu_ = std::make_unique<Gtk::Menu>();
    menu_->set_name("context-menu");
    menu_->attach_to_widget(attach_to_);
  }
  return *menu_;
}

void ContextMenu::Open(const PressPoint& at, const std::vector<MenuEntry>& entries) {
  Gtk::Menu& shown = menu();
  // `items_` owns the menu items, so the old ones leave the menu before they are destroyed.
  for (auto& item : items_) shown.remove(*item);
  items_.clear();
  bool first = true;
  for (const MenuEntry& entry : entries) {
    // A divider asked for by the first entry is left out, as nothing stands above it.
    if (entry.divider_before && !first) {
      items_.push_back(std::make_unique<Gtk::SeparatorMenuItem>());
      shown.append(*items_.back());
    }
    auto item = std::make_unique<Gtk::MenuItem>(entry.label);
    Name(*item, entry.name);
    if (entry.run) {
      item->signal_activate().connect(entry.run);
    } else {
      item->set_sensitive(false);
    }
    shown.append(*item);
    items_.push_back(std::move(item));
    first = false;
  }
  shown.show_all();
  if (at.window) {
    // A one-pixel rectangle places the menu's corner at the press. The saved event goes along
    // because a long press opens the menu from a timer, with no current event.
    const Gdk::Rectangle rect(static_cast<int>(at.x), static_cast<int>(at.y), 1, 1);
    shown.popup_at_rect(at.window, rect, Gdk::GRAVITY_NORTH_WEST, Gdk::GRAVITY_NORTH_WEST,
                        at.trigger.get());
  } else {
    shown.popup_at_pointer(at.trigger.get());
  }
}

void ContextMenu::Close() {
  if (menu_ != nullptr) menu_->popdown();
}

Clickable::Clickable(runtime::Loop& loop, const std::string& name, Gtk::Widget& card,
                     std::function<void()> on_tap, std::vector<MenuEntry> menu)
    : on_tap_(std::move(on_tap)),
      entries_(std::move(menu)),
      menu_(*this),
      watcher_(*this, loop,
               {[this] {
                  shape_.unset_state_flags(Gtk::STATE_FLAG_ACTIVE);
                  if (on_tap_) on_tap_();
                },
                nullptr,
                [this](const PressPoint& at) {
                  shape_.unset_state_flags(Gtk::STATE_FLAG_ACTIVE);
                  if (!entries_.empty()) menu_.Open(at, entries_);
                }}) {
  Name(*this, name);
  get_accessible()->set_role(Atk::ROLE_PUSH_BUTTON);
  set_visible_window(false);
  set_above_child(true);  // the card's own widgets show; the presses come here
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  shape_.get_style_context()->add_class("kivo-clickable");
  shape_.pack_start(card, Gtk::PACK_EXPAND_WIDGET);
  add(shape_);
  enter_ = signal_enter_notify_event().connect([this](GdkEventCrossing*) {
    shape_.set_state_flags(Gtk::STATE_FLAG_PRELIGHT, false);
    return false;
  });
  leave_ = signal_leave_notify_event().connect([this](GdkEventCrossing*) {
    shape_.unset_state_flags(Gtk::STATE_FLAG_PRELIGHT | Gtk::STATE_FLAG_ACTIVE);
    return false;
  });
  // Connected after the watcher's own handler, which returns false for a single primary press and
  // so lets it through to here; a right click stops there and doesn't mark the card active.
  signal_button_press_event().connect(
      [this](GdkEventButton* e) {
        if (e->button == GDK_BUTTON_PRIMARY) shape_.set_state_flags(Gtk::STATE_FLAG_ACTIVE, false);
        return false;
      },
      /*after=*/false);
}

}  // namespace corvane::widgets
