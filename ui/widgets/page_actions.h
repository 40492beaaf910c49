#pragma once

// The commands of one page: actions of a `Gio::SimpleActionGroup` inserted on the page's top
// widget under a prefix, so buttons, menu items and shortcuts name them ("node.add") instead of
// each connecting a handler. The view binds each action's enabled state from the holder's state;
// a control naming a disabled action is insensitive, so nothing can ask the holder for what it
// would refuse.

#include <giomm/simpleactiongroup.h>
#include <gtkmm.h>

#include <functional>
#include <map>
#include <string>

namespace corvane::widgets {

class PageActions {
 public:
  // Inserts the group on `page` under `prefix`.
  PageActions(Gtk::Widget& page, const std::string& prefix);
  ~PageActions();
  PageActions(const PageActions&) = delete;
  PageActions& operator=(const PageActions&) = delete;

  // Adds the command `name`; `run` sends the holder its event (and does nothing else).
  void Add(const std::string& name, std::function<void()> run, bool enabled = true);
  // From the holder's state; does nothing when unchanged.
  void SetEnabled(const std::string& name, bool enabled);
  bool Enabled(const std::string& name) const;
  // Makes `control` (a button, a menu item: any actionable widget) run the command `name`.
  void Bind(Gtk::Widget& control, const std::string& name);
  // "prefix.name", the action name a control or shortcut takes.
  std::string Detailed(const std::string& name) const { return prefix_ + "." + name; }
  Glib::RefPtr<Gio::SimpleActionGroup> group() { return group_; }

 private:
  Gtk::Widget& page_;
  std::string prefix_;
  Glib::RefPtr<Gio::SimpleActionGroup> group_;
  std::map<std::string, Glib::RefPtr<Gio::SimpleAction>> actions_;
};

}  // namespace corvane::widgets
