#pragma once

// The frame every main screen is shown in, in its three arrangements: a bottom bar below 600
// pixels, a navigation rail with the top bar from 600, a permanent drawer with a drag strip from
// 1600. The current branch (router_view.h) moves between them; nothing else is rebuilt while the
// arrangement stays.

#include "ui/app/ports/ports.h"
#include "ui/app/shell/shell_cubit.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

namespace corvane::shell {

// The connect button's place until the connection issue fills it.
enum class StartCloseSize { small, middle, large };
class StartCloseButton : public Gtk::Button {
 public:
  explicit StartCloseButton(StartCloseSize size);
  void SetLanguage(l10n::Language language);
};

// Minimise, maximise or restore, close.
class WindowButtons : public Gtk::Box {
 public:
  WindowButtons(ports::WindowPort& window, std::function<void()> on_close);
  // The maximise button's icon follows the window's state.
  void Refresh();
  void SetLanguage(l10n::Language language);

 private:
  ports::WindowPort& window_;
  std::function<void()> on_close_;
  Gtk::Button minimize_, maximize_, close_;
  Gtk::Image minimize_icon_, maximize_icon_, close_icon_;
  l10n::Language language_ = l10n::Language::en;
};

// A region that moves the window when dragged and maximises it on a double click.
class DragArea : public Gtk::EventBox {
 public:
  explicit DragArea(ports::WindowPort& window);

 private:
  bool OnPress(GdkEventButton* e);
  ports::WindowPort& window_;
};

// The navigation entries, in one of three shapes.
class NavEntries : public Gtk::Box {
 public:
  enum class Shape { rail, drawer, bottom };
  NavEntries(ShellCubit& cubit, Shape shape);
  void Update(const ShellState& s);
  // The texts shown, in order (for tests).
  std::vector<std::string> Labels() const;

 private:
  struct Entry {
    Gtk::ToggleButton* button;
    Gtk::Image* icon;
    Gtk::Label* label;
  };
  ShellCubit& cubit_;
  Shape shape_;
  std::vector<Entry> entries_;
  bool updating_ = false;
};

class MyNavigationRail : public Gtk::Box {
 public:
  explicit MyNavigationRail(ShellCubit& cubit);
  void Update(const ShellState& s);
  NavEntries& Entries() { return entries_; }

 private:
  StartCloseButton start_{StartCloseSize::small};
  NavEntries entries_;
};

class MyNavigationDrawer : public Gtk::Box {
 public:
  explicit MyNavigationDrawer(ShellCubit& cubit);
  void Update(const ShellState& s);

 private:
  Gtk::Image logo_;
  StartCloseButton start_{StartCloseSize::large};
  NavEntries entries_;
};

// The 44-pixel title bar of the medium arrangement; the compact one is the same bar without
// window buttons.
class TopBar : public Gtk::Box {
 public:
  TopBar(ShellCubit& cubit, ports::WindowPort& window, std::function<void()> on_close,
         bool window_buttons, const std::string& name);
  void Update(const ShellState& s);
  WindowButtons* Buttons() { return buttons_.get(); }

 private:
  ShellCubit& cubit_;
  Gtk::Image logo_;
  DragArea drag_;
  Gtk::Button home_edit_, settings_, tune_;
  std::unique_ptr<WindowButtons> buttons_;
};

class ShellPage : public Gtk::Overlay {
 public:
  // `branches` is the current branch (it moves between arrangements); `on_close` ends the
  // application.
  ShellPage(ShellCubit& cubit, Gtk::Widget& branches, ports::WindowPort& window,
            std::function<void()> on_close);
  ~ShellPage() override;

  ShellLayout Layout() const { return layout_; }
  // The window's maximised state changed.
  void RefreshWindowButtons();

 private:
  void Update(const ShellState& s);
  void Arrange(ShellLayout layout);
  void Detach();

  // Each arrangement is built the first time the window's width asks for it.
  struct Compact;
  struct Medium;
  struct Large;

  ShellCubit& cubit_;
  Gtk::Widget& branches_;
  ports::WindowPort& window_;
  std::function<void()> on_close_;
  ShellLayout layout_;
  bool arranged_ = false;
  std::unique_ptr<Compact> compact_;
  std::unique_ptr<Medium> medium_;
  std::unique_ptr<Large> large_;
  StartCloseButton fab_{StartCloseSize::middle};
  // The side panel (the control panel comes with its own issue).
  Gtk::Revealer side_panel_;
  Gtk::Label side_panel_label_;
  Gtk::Box* branch_parent_ = nullptr;
  Glib::RefPtr<Gio::SimpleActionGroup> actions_;
  sigc::connection conn_;
};

}  // namespace corvane::shell
