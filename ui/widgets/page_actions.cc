#include "ui/widgets/page_actions.h"

namespace corvane::widgets {

PageActions::PageActions(Gtk::Widget& page, const std::string& prefix)
    : page_(page), prefix_(prefix), group_(Gio::SimpleActionGroup::create()) {
  page_.insert_action_group(prefix_, group_);
}

PageActions::~PageActions() {
  // A page that holds its own actions and is destroyed by its container has no GTK object left
  // by now, and its groups went with it.
  GtkWidget* page = page_.gobj();
  if (page != nullptr && GTK_IS_WIDGET(page)) {
    gtk_widget_insert_action_group(page, prefix_.c_str(), nullptr);
  }
}

void PageActions::Add(const std::string& name, std::function<void()> run, bool enabled) {
  Glib::RefPtr<Gio::SimpleAction> action = group_->add_action(name, [run = std::move(run)] {
    if (run) run();
  });
  action->set_enabled(enabled);
  actions_[name] = action;
}

void PageActions::SetEnabled(const std::string& name, bool enabled) {
  auto found = actions_.find(name);
  if (found == actions_.end()) return;
  if (found->second->get_enabled() != enabled) found->second->set_enabled(enabled);
}

void PageActions::Bind(Gtk::Widget& control, const std::string& name) {
  if (GTK_IS_ACTIONABLE(control.gobj())) {
    gtk_actionable_set_action_name(GTK_ACTIONABLE(control.gobj()), Detailed(name).c_str());
  }
}

bool PageActions::Enabled(const std::string& name) const {
  auto found = actions_.find(name);
  return found != actions_.end() && found->second->get_enabled();
}

}  // namespace corvane::widgets
