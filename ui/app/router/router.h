#pragma once

// The application's places: a table of routes, the router that resolves locations against it and
// keeps the page stacks, and the back/forward history of the mouse's side buttons. No GTK: the
// view (router_view.h) shows what the router holds.
//
// A table has one shell whose branches each keep their own page stack while another branch is
// shown, and routes outside the shell that cover the whole window (the compact settings pages).
// "Go" replaces the stack of the branch it lands in with the location's page (and its parents, for
// routes outside the shell); "push" adds one page on top. A location is a path with an optional
// query ("/node?x=1"); patterns spell parameters as ":name".

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::router {

struct RouteMatch {
  std::string location;   // path and query, as navigated to after redirects
  std::string path;       // without the query
  std::string full_path;  // the pattern of the route, "/setting/:settingItem"
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> query;
  std::any extra;   // what the navigation passed along; empty when nothing
  int branch = -1;  // the shell branch, or -1 for a route outside the shell
  bool operator==(const RouteMatch& o) const {
    return location == o.location && full_path == o.full_path && branch == o.branch;
  }
};

struct Route {
  std::string pattern;  // absolute: "/setting/advanced/system-proxy"
  // Where to go instead; none: this route shows its page.
  std::function<std::optional<std::string>(const RouteMatch&)> redirect;
  // Whether the parameters name a page at all ("/setting/:settingItem" with an unknown item does
  // not); a route that refuses a location does not match it.
  std::function<bool(const RouteMatch&)> accepts;
};

struct RouteTable {
  std::string name;                          // "compact", "large"
  std::vector<std::vector<Route>> branches;  // the shell's branches, in order
  std::vector<Route> outside;                // routes over the whole window, parents first
  // Applied to every location before matching; none leaves it alone.
  std::function<std::optional<std::string>(const std::string& location)> redirect;
  int redirect_limit = 5;
};

// "/a/:b" against "/a/x": the parameters, or none.
std::optional<std::map<std::string, std::string>> MatchPattern(const std::string& pattern,
                                                               const std::string& path);
// Splits "/p?x=1&y" into the path and its query (percent-decoded; "+" reads as a space).
std::string PathOf(const std::string& location);
std::map<std::string, std::string> QueryOf(const std::string& location);

class Router {
 public:
  explicit Router(std::string initial_location) : location_(std::move(initial_location)) {}

  // Replaces the table and resolves the current location against it; the pages of branches that
  // the new table has too stay alive when they still match.
  void SetTable(RouteTable table);
  const RouteTable& Table() const { return table_; }

  void Go(const std::string& location, std::any extra = {});
  void Push(const std::string& location, std::any extra = {});
  // Closes the top page outside the shell, else the top page of the current branch when it is
  // not the branch's only one. False when there was nothing to close.
  bool Pop();

  // The location shown: the top page outside the shell, else the current branch's top page.
  const std::string& Location() const { return location_; }
  const RouteMatch* Top() const;
  int CurrentBranch() const { return current_branch_; }
  const std::vector<RouteMatch>& BranchStack(int branch) const;
  const std::vector<RouteMatch>& OutsideStack() const { return outside_; }
  // The pattern of the page shown, as the shell reads it ("/setting/:settingItem").
  std::string FullPath() const;

  // Emitted after every change of what is shown.
  sigc::signal<void()>& Changed() { return changed_; }

  // The location reached from `location` through redirects (and the mend for unknown locations),
  // matched. Exposed for tests.
  std::optional<RouteMatch> Resolve(const std::string& location) const;

 private:
  struct Found {
    const Route* route = nullptr;
    int branch = -1;
    int outside_index = -1;
  };
  std::optional<RouteMatch> MatchOnce(const std::string& location, Found* found) const;
  std::vector<RouteMatch> OutsideChain(const RouteMatch& m) const;
  void Show(RouteMatch m, bool push);
  void Refresh();

  RouteTable table_;
  std::string location_;
  int current_branch_ = 0;
  int previous_branch_ = 0;
  std::vector<std::vector<RouteMatch>> branch_stacks_;
  std::vector<RouteMatch> outside_;
  sigc::signal<void()> changed_;
};

// The back/forward history of the desktop (mouse buttons 8 and 9, the browser keys). It follows
// the router: every change of location is recorded unless it was a step of the history itself,
// and the location is handed to `remember` (the preference "initialLocation").
class NavigationHistory {
 public:
  NavigationHistory(Router& router, std::function<void(const std::string&)> remember);
  ~NavigationHistory() { conn_.disconnect(); }
  NavigationHistory(const NavigationHistory&) = delete;
  NavigationHistory& operator=(const NavigationHistory&) = delete;

  // Nothing with fewer than two entries (the one is the current page).
  bool Back();
  // Nothing when nothing was left by Back.
  bool Forward();

  const std::vector<std::string>& History() const { return history_; }
  const std::vector<std::string>& ForwardList() const { return forward_; }

 private:
  void OnChanged();
  void Record(const std::string& location);

  Router& router_;
  std::function<void(const std::string&)> remember_;
  std::vector<std::string> history_;
  std::vector<std::string> forward_;
  bool history_navigation_ = false;
  sigc::connection conn_;
};

}  // namespace corvane::router
