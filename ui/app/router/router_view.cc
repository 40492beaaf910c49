#include "ui/app/router/router_view.h"

#include "ui/widgets/name.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>

namespace corvane::router {
namespace {

std::string Replace(std::string text, std::string_view key, const std::string& value) {
  if (size_t at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

}  // namespace

void PageRegistry::Register(const std::string& pattern, PageFactory factory) {
  factories_[pattern] = std::move(factory);
}

Gtk::Widget* PageRegistry::Make(const RouteMatch& m, AppServices& services,
                                const l10n::AppLocalizations& l10n) const {
  if (auto it = factories_.find(m.full_path); it != factories_.end()) {
    if (Gtk::Widget* page = it->second(m, services)) return page;
  }
  // The page of a later version: it says which route it stands for (the pattern, never the
  // location, which may carry a query).
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  box->set_name("placeholder:" + m.full_path);
  auto* label = Gtk::make_managed<Gtk::Label>(
      Replace(l10n.Text(l10n::TextId::kPageComingSoon), "{route}", m.full_path));
  label->set_name("placeholder-route");
  label->set_line_wrap(true);
  label->set_valign(Gtk::ALIGN_CENTER);
  label->set_vexpand(true);
  box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  box->show_all();
  return box;
}

PageStack::PageStack(const PageRegistry& registry, AppServices& services)
    : registry_(registry), services_(services) {
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  set_hexpand(true);
  set_vexpand(true);
}

void PageStack::Sync(const std::vector<RouteMatch>& stack, const l10n::AppLocalizations& l10n) {
  size_t keep = 0;
  while (keep < pages_.size() && keep < stack.size() && pages_[keep].match == stack[keep]) ++keep;
  while (pages_.size() > keep) {
    Gtk::Widget* w = pages_.back().widget;
    pages_.pop_back();
    remove(*w);  // managed: the stack's reference was the last
  }
  for (size_t i = keep; i < stack.size(); ++i) {
    Gtk::Widget* w = registry_.Make(stack[i], services_, l10n);
    w->show();
    add(*w, "page-" + std::to_string(made_++));
    pages_.push_back(Page{stack[i], w});
  }
  if (!pages_.empty()) set_visible_child(*pages_.back().widget);
}

BranchesView::BranchesView(Router& router, const PageRegistry& registry, AppServices& services,
                           const l10n::AppLocalizations* l10n)
    : router_(router), registry_(registry), services_(services), l10n_(l10n) {
  set_name("shell-branches");
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  set_hexpand(true);
  set_vexpand(true);
  conn_ = router_.Changed().connect([this] { Sync(); });
  Sync();
}

void BranchesView::Sync() {
  const size_t n = router_.Table().branches.size();
  while (branches_.size() < n) {
    branches_.push_back(std::make_unique<PageStack>(registry_, services_));
    PageStack& s = *branches_.back();
    s.show();
    add(s, "branch-" + std::to_string(branches_.size() - 1));
  }
  const l10n::AppLocalizations& l10n =
      l10n_ ? *l10n_ : l10n::AppLocalizations::Of(l10n::Language::en);
  // A table with fewer branches leaves the others empty (and their pages gone).
  for (size_t b = 0; b < branches_.size(); ++b) branches_[b]->Sync(router_.BranchStack(b), l10n);
  const int current = router_.CurrentBranch();
  if (current >= 0 && current < static_cast<int>(branches_.size())) {
    set_visible_child(*branches_[current]);
  }
}

OutsideView::OutsideView(Router& router, Gtk::Widget& shell, const PageRegistry& registry,
                         AppServices& services, const l10n::AppLocalizations* l10n)
    : router_(router), l10n_(l10n), pages_(registry, services) {
  set_name("root-navigator");
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
  set_transition_duration(200);
  // A stack shows only visible children: the shell is shown before it is chosen.
  shell.show();
  add(shell, "shell");
  pages_.show();
  add(pages_, "outside");
  conn_ = router_.Changed().connect([this] { Sync(); });
  Sync();
}

void OutsideView::Sync() {
  const l10n::AppLocalizations& l10n =
      l10n_ ? *l10n_ : l10n::AppLocalizations::Of(l10n::Language::en);
  pages_.Sync(router_.OutsideStack(), l10n);
  set_visible_child(router_.OutsideStack().empty() ? "shell" : "outside");
}

}  // namespace corvane::router
