#include "ui/corvane/root_view.h"

#include <glib.h>

namespace corvane {
namespace {

// Arguments come from the command line and from links, in whatever encoding the caller used;
// labels take UTF-8 only. Invalid bytes are shown as U+FFFD rather than dropping the argument.
Glib::ustring Displayable(const std::string& arg) {
  gchar* valid = g_utf8_make_valid(arg.data(), static_cast<gssize>(arg.size()));
  Glib::ustring out(valid);
  g_free(valid);
  return out;
}

}  // namespace

RootView::RootView(const std::vector<std::string>& args)
    : lines_box_(Gtk::ORIENTATION_VERTICAL, 6) {
  set_name("corvane-root");
  set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  lines_box_.set_name("corvane-arguments");
  lines_box_.set_border_width(12);
  add(lines_box_);
  AddLaunch(args);
  show_all();
}

void RootView::AddLaunch(const std::vector<std::string>& args) {
  for (const std::string& arg : args) AddLine(arg);
}

void RootView::AddLine(const std::string& arg) {
  auto* label = Gtk::make_managed<Gtk::Label>(Displayable(arg));
  label->set_name("argument-" + std::to_string(lines_.size()));
  label->set_xalign(0);
  label->set_selectable(true);
  label->set_line_wrap(true);
  label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  lines_box_.pack_start(*label, Gtk::PACK_SHRINK);
  label->show();
  lines_.push_back(label);
}

std::vector<std::string> RootView::Lines() const {
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const Gtk::Label* label : lines_) out.push_back(label->get_text());
  return out;
}

}  // namespace corvane
