#pragma once

// The router shown: one stack per shell branch that keeps every page of the branch alive while
// another branch is shown, and the window-wide stack of the pages outside the shell. Pages are
// made by the factory a screen registered for their route; a route without one shows a
// placeholder naming it. Pages are kept while their place in the router's stacks stays the same
// (location and route), so switching branches or widening the window rebuilds nothing.

#include "ui/app/router/router.h"
#include "ui/l10n/l10n.h"

#include <gtkmm/stack.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvane {
class AppServices;
}  // namespace corvane

namespace corvane::router {

using PageFactory = std::function<Gtk::Widget*(const RouteMatch&, AppServices&)>;

class PageRegistry {
 public:
  // One factory per route pattern ("/setting/:settingItem").
  void Register(const std::string& pattern, PageFactory factory);
  // The page for `m`, owned by the caller (floating, for a container to take).
  Gtk::Widget* Make(const RouteMatch& m, AppServices& services,
                    const l10n::AppLocalizations& l10n) const;

 private:
  std::map<std::string, PageFactory> factories_;
};

// Pages of a list of matches in one Gtk::Stack, the last one shown.
class PageStack : public Gtk::Stack {
 public:
  PageStack(const PageRegistry& registry, AppServices& services);
  void Sync(const std::vector<RouteMatch>& stack, const l10n::AppLocalizations& l10n);
  size_t Pages() const { return pages_.size(); }

 private:
  struct Page {
    RouteMatch match;
    Gtk::Widget* widget;  // owned by the stack
  };
  const PageRegistry& registry_;
  AppServices& services_;
  std::vector<Page> pages_;
  int made_ = 0;
};

// The current branch of the shell, with every branch's pages alive.
class BranchesView : public Gtk::Stack {
 public:
  BranchesView(Router& router, const PageRegistry& registry, AppServices& services,
               const l10n::AppLocalizations* l10n);
  ~BranchesView() override { conn_.disconnect(); }
  void SetLocalizations(const l10n::AppLocalizations* l10n) { l10n_ = l10n; }
  void Sync();

 private:
  Router& router_;
  const PageRegistry& registry_;
  AppServices& services_;
  const l10n::AppLocalizations* l10n_;
  std::vector<std::unique_ptr<PageStack>> branches_;
  sigc::connection conn_;
};

// The window's content: the shell, and the pages outside it on top when there are any.
class OutsideView : public Gtk::Stack {
 public:
  OutsideView(Router& router, Gtk::Widget& shell, const PageRegistry& registry,
              AppServices& services, const l10n::AppLocalizations* l10n);
  ~OutsideView() override { conn_.disconnect(); }
  void SetLocalizations(const l10n::AppLocalizations* l10n) { l10n_ = l10n; }
  void Sync();

 private:
  Router& router_;
  const l10n::AppLocalizations* l10n_;
  PageStack pages_;
  sigc::connection conn_;
};

}  // namespace corvane::router
