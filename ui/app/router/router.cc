/*
 * Resolves locations to routes, keeps the pages shown for them, and records a back/forward history
 * of the results. Go and Push both run Resolve, which follows redirects and mends unknown
 * locations, then hand the match to Show, which updates the stacks and location_ before emitting
 * the change signal. Pages outside the shell cover the branches without touching their stacks, so
 * Top looks there first. SetTable re-matches the branch pages against the new table and then
 * resolves the current location again. NavigationHistory listens to the signal and uses a flag to
 * tell its own steps from other navigation.
 */
#include "ui/app/router/router.h"

#include <cctype>
#include <utility>

namespace corvane::router {
namespace {

// Empty segments vanish, so "/a//b/" and "/a/b" both give "a" and "b", while "/" gives none and so
// matches the pattern "/".
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%20b+c" becomes "a b c". A percent sign without two hex digits after it, as in "%zz" or a
// trailing "%2", is kept as written.
std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The parent of "/a/b/c" is "/a/b"; "/a" has none (the root is no page).
std::optional<std::string> ParentOf(const std::string& path) {
  std::vector<std::string> segs = Segments(path);
  if (segs.size() <= 1) return std::nullopt;
  std::string out;
  for (size_t i = 0; i + 1 < segs.size(); ++i) out += "/" + segs[i];
  return out;
}

constexpr char kFallback[] = "/setting";

}  // namespace

std::optional<std::map<std::string, std::string>> MatchPattern(const std::string& pattern,
                                                               const std::string& path) {
  std::vector<std::string> want = Segments(pattern), have = Segments(path);
  if (want.size() != have.size()) return std::nullopt;
  std::map<std::string, std::string> params;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i][0] == ':') {
      if (have[i].empty()) return std::nullopt;
      // Decoding comes after the split, so "%2F" in a parameter yields a slash without making a
      // new segment. Literal segments are compared undecoded.
      params[want[i].substr(1)] = Decode(have[i]);
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return params;
}

std::string PathOf(const std::string& location) {
  std::string path = location.substr(0, location.find_first_of("?#"));
  if (path.empty()) path = "/";
  return path;
}

// "/p?x=1&y&x=2#f" gives x as "1" and y as the empty string.
std::map<std::string, std::string> QueryOf(const std::string& location) {
  std::map<std::string, std::string> out;
  size_t q = location.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest(location);
  rest = rest.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    size_t eq = part.find('=');
    if (!part.empty()) {
      std::string key = Decode(part.substr(0, eq));
      // The first of repeated keys wins, as a link's reader would take it.
      out.emplace(key, eq == std::string_view::npos ? "" : Decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// Tries the branches in order, then the outside routes, and returns the first match, so of two
// patterns that fit, the one listed earlier wins. The query takes no part except through accepts.
// *found is written on success only, and its route points into table_, so it holds until the table
// is replaced.
std::optional<RouteMatch> Router::MatchOnce(const std::string& location, Found* found) const {
  const std::string path = PathOf(location);
  auto try_route = [&](const Route& r, int branch, int outside_index) -> std::optional<RouteMatch> {
    auto params = MatchPattern(r.pattern, path);
    if (!params) return std::nullopt;
    RouteMatch m;
    m.location = location;
    m.path = path;
    m.full_path = r.pattern;
    m.params = std::move(*params);
    m.query = QueryOf(location);
    m.branch = branch;
    if (r.accepts && !r.accepts(m)) return std::nullopt;
    *found = Found{&r, branch, outside_index};
    return m;
  };
  for (size_t b = 0; b < table_.branches.size(); ++b) {
    for (const Route& r : table_.branches[b]) {
      if (auto m = try_route(r, static_cast<int>(b), -1)) return m;
    }
  }
  for (size_t i = 0; i < table_.outside.size(); ++i) {
    if (auto m = try_route(table_.outside[i], -1, static_cast<int>(i))) return m;
  }
  return std::nullopt;
}

std::optional<RouteMatch> Router::Resolve(const std::string& start) const {
  std::string location = start.empty() ? "/" : start;
  bool fell_back = false;
  // Every redirect or mend uses up one pass. A limit of 5 allows six passes, so five changes of
  // location can still be followed by the match that ends the search.
  for (int hops = 0; hops <= table_.redirect_limit; ++hops) {
    if (table_.redirect) {
      // A redirect to the same location counts as none; otherwise a rule that maps a place to
      // itself would use up the passes.
      if (auto to = table_.redirect(location); to && *to != location) {
        location = *to;
        continue;
      }
    }
    Found found;
    std::optional<RouteMatch> m = MatchOnce(location, &found);
    if (!m) {
      // A location this table does not know (the compact-only settings pages after widening, an
      // old stored location): its nearest parent that the table knows, else the settings.
      std::optional<std::string> parent = ParentOf(PathOf(location));
      while (parent) {
        Found f;
        if (MatchOnce(*parent, &f)) break;
        parent = ParentOf(*parent);
      }
      if (parent) {
        // The parent goes through the loop again instead of being returned, so redirects apply to
        // it too. The query of the unknown location is dropped.
        location = *parent;
      } else if (!fell_back) {
        // The fallback is tried once; if the table cannot match it either, the next failure ends
        // the search.
        fell_back = true;
        location = kFallback;
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (found.route->redirect) {
      if (auto to = found.route->redirect(*m); to && *to != location) {
        location = *to;
        continue;
      }
    }
    return m;
  }
  return std::nullopt;  // redirect loop
}

std::vector<RouteMatch> Router::OutsideChain(const RouteMatch& m) const {
  // Every outside route whose pattern is a parent of the match's path, parents first, then the
  // match: "/setting/advanced/system-proxy" shows over "/setting/advanced" over "/setting".
  std::vector<RouteMatch> chain;
  std::optional<std::string> parent = ParentOf(m.path);
  std::vector<std::string> parents;
  while (parent) {
    parents.insert(parents.begin(), *parent);
    parent = ParentOf(*parent);
  }
  for (const std::string& p : parents) {
    Found f;
    std::optional<RouteMatch> pm = MatchOnce(p, &f);
    // A parent that a branch shows, or that merely redirects, has no page of its own over the
    // window and is left out.
    if (pm && pm->branch < 0 && !f.route->redirect) chain.push_back(std::move(*pm));
  }
  chain.push_back(m);
  return chain;
}

void Router::Show(RouteMatch m, bool push) {
  branch_stacks_.resize(table_.branches.size());
  if (m.branch >= 0) {
    auto& stack = branch_stacks_[m.branch];
    if (push && !stack.empty()) {
      stack.push_back(std::move(m));
    } else {
      stack = {std::move(m)};
    }
    if (current_branch_ != stack.back().branch) previous_branch_ = current_branch_;
    current_branch_ = stack.back().branch;
    outside_.clear();
  } else if (push) {
    outside_.push_back(std::move(m));
  } else {
    // The branch stacks and current_branch_ stay as they were, so closing these pages uncovers
    // what was beneath them.
    outside_ = OutsideChain(m);
  }
  const RouteMatch* top = Top();
  // The location has to be up to date before the signal, because listeners such as
  // NavigationHistory read it from the router.
  location_ = top ? top->location : location_;
  changed_.emit();
}

void Router::Go(const std::string& location, std::any extra) {
  std::optional<RouteMatch> m = Resolve(location);
  if (!m) return;
  // Attached after resolving, so the redirect and accepts functions see a match with no extra.
  m->extra = std::move(extra);
  Show(std::move(*m), false);
}

void Router::Push(const std::string& location, std::any extra) {
  std::optional<RouteMatch> m = Resolve(location);
  if (!m) return;
  m->extra = std::move(extra);
  Show(std::move(*m), true);
}

bool Router::Pop() {
  if (!outside_.empty()) {
    outside_.pop_back();
  } else if (current_branch_ < static_cast<int>(branch_stacks_.size()) &&
             branch_stacks_[current_branch_].size() > 1) {
    branch_stacks_[current_branch_].pop_back();
  } else {
    return false;
  }
  if (Top() == nullptr && current_branch_ < static_cast<int>(table_.branches.size()) &&
      !table_.branches[current_branch_].empty()) {
    // The last page over the window closed onto a branch never shown: its first page.
    Go(table_.branches[current_branch_].front().pattern);
    // Go has already emitted the change, so returning here avoids a second signal.
    return true;
  }
  if (const RouteMatch* top = Top()) location_ = top->location;
  changed_.emit();
  return true;
}

// The pointer refers into one of the stacks and holds only until the pages next change.
const RouteMatch* Router::Top() const {
  if (!outside_.empty()) return &outside_.back();
  if (current_branch_ >= 0 && current_branch_ < static_cast<int>(branch_stacks_.size()) &&
      !branch_stacks_[current_branch_].empty()) {
    return &branch_stacks_[current_branch_].back();
  }
  return nullptr;
}

const std::vector<RouteMatch>& Router::BranchStack(int branch) const {
  static const std::vector<RouteMatch> kNone;
  if (branch < 0 || branch >= static_cast<int>(branch_stacks_.size())) return kNone;
  return branch_stacks_[branch];
}

std::string Router::FullPath() const {
  const RouteMatch* top = Top();
  return top ? top->full_path : "";
}

void Router::SetTable(RouteTable table) {
  table_ = std::move(table);
  // Pages that the new table still has keep their place (and so their widgets).
  std::vector<std::vector<RouteMatch>> kept(table_.branches.size());
  for (size_t b = 0; b < branch_stacks_.size() && b < kept.size(); ++b) {
    for (const RouteMatch& old : branch_stacks_[b]) {
      Found f;
      std::optional<RouteMatch> m = MatchOnce(old.location, &f);
      // The first page that no longer fits takes those above it along: from A, B, C with B
      // unknown, only A stays.
      if (!m || m->branch != static_cast<int>(b) || m->full_path != old.full_path) break;
      m->extra = old.extra;
      kept[b].push_back(std::move(*m));
    }
  }
  branch_stacks_ = std::move(kept);
  if (current_branch_ >= static_cast<int>(branch_stacks_.size())) {
    // The branch shown is not in this table: the one shown before it, when it is.
    current_branch_ = previous_branch_ < static_cast<int>(branch_stacks_.size()) &&
                              !branch_stacks_[previous_branch_].empty()
                          ? previous_branch_
                          : 0;
  }
  const std::string location = location_;
  outside_.clear();
  std::optional<RouteMatch> m = Resolve(location);
  if (!m) {
    changed_.emit();
    return;
  }
  const auto& stack = m->branch >= 0 ? branch_stacks_[m->branch] : branch_stacks_.front();
  // The page is already on top, so Show is skipped: it would cut the branch's stack down to this
  // one page.
  if (m->branch >= 0 && !stack.empty() && stack.back().location == m->location) {
    current_branch_ = m->branch;
    location_ = m->location;
    changed_.emit();
    return;
  }
  Show(std::move(*m), false);
}

NavigationHistory::NavigationHistory(Router& router,
                                     std::function<void(const std::string&)> remember)
    : router_(router), remember_(std::move(remember)) {
  conn_ = router_.Changed().connect([this] { OnChanged(); });
}

void NavigationHistory::OnChanged() {
  const std::string& location = router_.Location();
  if (location.empty() || location == "/") return;
  if (remember_) remember_(location);
  if (history_navigation_) {
    history_navigation_ = false;
    return;
  }
  Record(location);
}

void NavigationHistory::Record(const std::string& location) {
  if (location.empty() || location == "/") return;
  // A table swap emits even when the location stays the same; returning here keeps that from
  // adding a duplicate or emptying the forward list.
  if (!history_.empty() && history_.back() == location) return;
  history_.push_back(location);
  // After a step back from /b to /a, going to /c leaves the history /a, /c, and Forward can no
  // longer reach /b.
  forward_.clear();
}

bool NavigationHistory::Back() {
  if (history_.size() < 2) return false;
  // From /a, /b, /c a step back leaves /a, /b and puts /c on forward_, so the last entry is now
  // the target.
  forward_.push_back(history_.back());
  history_.pop_back();
  // Matters when a redirect lands the step somewhere else: without the flag, Record would append
  // that place and empty forward_.
  history_navigation_ = true;
  router_.Go(history_.back());
  // A step that changed nothing (the target redirects to where we are) leaves no flag behind.
  history_navigation_ = false;
  return true;
}

bool NavigationHistory::Forward() {
  if (forward_.empty()) return false;
  // The place left last comes first: two steps back from /a, /b, /c leave /c, /b in forward_, and
  // Forward goes to /b.
  history_.push_back(forward_.back());
  forward_.pop_back();
  history_navigation_ = true;
  router_.Go(history_.back());
  history_navigation_ = false;
  return true;
}

}  // namespace corvane::router
