#pragma once

// The frame every main screen is shown in, in its three arrangements: a bottom bar below 600
// pixels, a navigation rail with the top bar from 600, a permanent drawer with a drag strip from
// 1600. The current branch (router_view.h) moves between them; nothing else is rebuilt while the
// arrangement stays.

#include "ui/app/ports/ports.h"
#include "ui/app/shell/shell_cubit.h"
#include "ui/widgets/narrowest_width.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

namespace corvane::shell {

// The parts the frame places but whose rules are not its own: the connect button in each size, the
// control panel and the quick-action menu around the logo. Each call makes a new managed widget
// (the frame packs it); a part not given leaves its place empty.
enum class StartCloseSize { small, middle, large };
struct ShellParts {
  std::function<Gtk::Widget*(StartCloseSize size, bool raised)> start_close;
  std::function<Gtk::Widget*()> control;
  // Wraps the logo (which it takes into itself).
  std::function<Gtk::Widget*(Gtk::Widget& logo)> quick_actions;
  // Opens the home editor; the top bar's edit button stays off without it.
  std::function<void()> home_edit;
};

// A place for one part: empty, or holding what the part's maker gave.
class PartSlot : public Gtk::Box {
 public:
  explicit PartSlot(Gtk::Widget* part);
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
  MyNavigationRail(ShellCubit& cubit, const ShellParts& parts);
  void Update(const ShellState& s);
  NavEntries& Entries() { return entries_; }

 private:
  PartSlot start_;
  NavEntries entries_;
};

class MyNavigationDrawer : public Gtk::Box {
 public:
  MyNavigationDrawer(ShellCubit& cubit, const ShellParts& parts);
  void Update(const ShellState& s);

 private:
  Gtk::Image logo_;
  PartSlot start_;
  NavEntries entries_;
};

// The 44-pixel title bar of the medium arrangement; the compact one is the same bar without
// window buttons.
class TopBar : public Gtk::Box {
 public:
  TopBar(ShellCubit& cubit, ports::WindowPort& window, std::function<void()> on_close,
         bool window_buttons, const std::string& name, const ShellParts& parts);
  void Update(const ShellState& s);
  WindowButtons* Buttons() { return buttons_.get(); }

 private:
  ShellCubit& cubit_;
  Gtk::Image logo_;
  PartSlot logo_slot_;
  DragArea drag_;
  Gtk::Button home_edit_, settings_, tune_;
  std::unique_ptr<WindowButtons> buttons_;
};

// It asks for the narrowest arrangement's minimum width whatever it shows, so that the window
// takes any width in one request and the arrangement then follows it.
class ShellPage : public widgets::NarrowestWidth<Gtk::Overlay> {
 public:
  // `branches` is the current branch (it moves between arrangements); `on_close` ends the
  // application.
  ShellPage(ShellCubit& cubit, Gtk::Widget& branches, ports::WindowPort& window,
            std::function<void()> on_close, ShellParts parts = {});
  ~ShellPage() override;

  ShellLayout Layout() const { return layout_; }
  // The window's maximised state changed.
  void RefreshWindowButtons();

 protected:
  int NarrowestMinimumWidth() const override;

 private:
  void Update(const ShellState& s);
  void Arrange(ShellLayout layout);
  void Detach();

  // Each arrangement is built the first time the window's width asks for it; the compact one at
  // once, since every measure of the page asks what it needs.
  struct Compact;
  struct Medium;
  struct Large;

  ShellCubit& cubit_;
  Gtk::Widget& branches_;
  ports::WindowPort& window_;
  std::function<void()> on_close_;
  ShellParts parts_;
  ShellLayout layout_;
  bool arranged_ = false;
  std::unique_ptr<Compact> compact_;
  std::unique_ptr<Medium> medium_;
  std::unique_ptr<Large> large_;
  // The connect button floating over the compact page.
  PartSlot fab_;
  // The control panel: the side panel's content at the right edge of the compact and medium
  // arrangements, for good right of the branch in the widest.
  Gtk::Revealer side_panel_;
  PartSlot control_;
  Gtk::Box* branch_parent_ = nullptr;
  Glib::RefPtr<Gio::SimpleActionGroup> actions_;
  sigc::connection conn_;
};

}  // namespace corvane::shell
