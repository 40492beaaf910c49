#pragma once

// Presses as the screens read them: a tap, a double tap, and the context request that a
// secondary (right) click or a long press makes, with the point it was made at. Long presses are
// timed on the loop, so tests hold a press with a fake loop. `ContextMenu` opens a menu at that
// point; `Clickable` is a card that reacts to all three.

#include "ui/runtime/loop.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::widgets {

// Where a context request was made: the event window and the point in it.
struct PressPoint {
  Glib::RefPtr<Gdk::Window> window;
  double x = 0, y = 0;
  // A copy of the press that asked, which the menu's grab and placement read.
  std::shared_ptr<GdkEvent> trigger;
};

class PressWatcher {
 public:
  static constexpr runtime::Duration kLongPress = std::chrono::milliseconds(500);

  struct Handlers {
    std::function<void()> tap;         // a primary press and release that was no long press
    std::function<void()> double_tap;  // the second press of a double click
    std::function<void(const PressPoint&)> context;  // right click or long press
  };
  // Watches `target`, which must outlive the watcher (make the watcher a member of the widget
  // that owns `target`). A widget with a click of its own (a button) keeps it: `tap` may then be
  // left empty, and `TakeLongPress` tells its click handler to ignore the click that ends a long
  // press.
  PressWatcher(Gtk::Widget& target, runtime::Loop& loop, Handlers handlers);

  // True from a long press until the loop's next turn after its release: the click a button
  // makes of that release is no tap.
  bool TakeLongPress();
  bool Pressed() const { return pressed_; }

 private:
  bool OnPress(GdkEventButton* e);
  bool OnRelease(GdkEventButton* e);

  Gtk::Widget& target_;
  runtime::Loop& loop_;
  Handlers handlers_;
  bool pressed_ = false;
  bool long_pressed_ = false;
  PressPoint point_;
  runtime::Timer long_press_;
  runtime::Timer end_long_press_;
  ScopedConnection press_, release_;
};

struct MenuEntry {
  std::string name;  // the item's widget name
  std::string label;
  std::function<void()> run;  // none: the entry is shown disabled
  bool divider_before = false;
};

// A menu opened at a point; its items are made anew on each opening.
class ContextMenu {
 public:
  explicit ContextMenu(Gtk::Widget& attach_to) : attach_to_(attach_to) {}
  void Open(const PressPoint& at, const std::vector<MenuEntry>& entries);
  void Close();
  bool IsOpen() const { return menu_ != nullptr && menu_->get_visible(); }
  Gtk::Menu& menu();

 private:
  // Made when first opened: a menu is a window of its own, dearer than the chip it serves, and
  // most chips never open theirs.
  Gtk::Widget& attach_to_;
  std::unique_ptr<Gtk::Menu> menu_;
  std::vector<std::unique_ptr<Gtk::MenuItem>> items_;
};

// A card with a hover and press effect in its own shape (radius 16): a tap runs `on_tap`; a long
// press or a right click opens a menu of `menu` at the pointer (no menu when it is empty).
class Clickable : public Gtk::EventBox {
 public:
  Clickable(runtime::Loop& loop, const std::string& name, Gtk::Widget& card,
            std::function<void()> on_tap, std::vector<MenuEntry> menu = {});
  ContextMenu& context_menu() { return menu_; }
  void SetMenu(std::vector<MenuEntry> menu) { entries_ = std::move(menu); }

 private:
  Gtk::Box shape_;
  std::function<void()> on_tap_;
  std::vector<MenuEntry> entries_;
  ContextMenu menu_;
  PressWatcher watcher_;
  ScopedConnection enter_, leave_;
};

}  // namespace corvane::widgets
