/*
 * Keeps a cancel function for each session under selector, then handler, then session id, all
 * guarded by one mutex. Interrupting moves the chosen functions into a local list and erases their
 * entries under the lock, then calls them once it is released. Levels left empty are removed, so a
 * selector is present just while it has a session.
 */
#include "i/session_tracker.h"

#include <vector>

namespace quarl::i {

const Error& ErrHandlerFilteredOut() {
  static const Error e = errors::New("handler filtered out");
  return e;
}

void SessionTracker::Track(const std::string& selector, const std::string& handler, session::ID id,
                           CancelFn cancel) {
  if (selector.empty() || handler.empty() || !cancel) return;
  std::lock_guard lock(mu_);
  // Creates the missing levels on the way, which is why the empty arguments are turned away first.
  sessions_[selector][handler][id] = std::move(cancel);
}

void SessionTracker::Untrack(const std::string& selector, const std::string& handler,
                             session::ID id) {
  if (selector.empty() || handler.empty()) return;
  std::lock_guard lock(mu_);
  auto s = sessions_.find(selector);
  if (s == sessions_.end()) return;
  auto h = s->second.find(handler);
  if (h == s->second.end()) return;
  h->second.erase(id);
  // Pruning goes from the inside out: the handler has to be gone before the selector can be seen
  // as empty.
  if (h->second.empty()) s->second.erase(h);
  if (s->second.empty()) sessions_.erase(s);
}

void SessionTracker::InterruptAll(const std::string& selector) {
  if (selector.empty()) return;
  std::vector<CancelFn> cancels;
  {
    std::lock_guard lock(mu_);
    auto s = sessions_.find(selector);
    if (s == sessions_.end()) return;
    for (auto& [tag, sessions] : s->second) {
      for (auto& [id, cancel] : sessions) cancels.push_back(std::move(cancel));
    }
    sessions_.erase(s);
  }
  for (auto& c : cancels) c(ErrHandlerFilteredOut());
}

void SessionTracker::InterruptExcept(const std::string& selector,
                                     const std::set<std::string>& keep) {
  if (selector.empty()) return;
  std::vector<CancelFn> cancels;
  {
    std::lock_guard lock(mu_);
    auto s = sessions_.find(selector);
    if (s == sessions_.end()) return;
    // Erasing returns the next handler, so the loop steps forward itself only past a kept one.
    // With handlers A, B and C and `keep` {A}, B and C are erased and the selector stays for A.
    for (auto h = s->second.begin(); h != s->second.end();) {
      if (keep.count(h->first)) {
        ++h;
        continue;
      }
      for (auto& [id, cancel] : h->second) cancels.push_back(std::move(cancel));
      h = s->second.erase(h);
    }
    if (s->second.empty()) sessions_.erase(s);
  }
  for (auto& c : cancels) c(ErrHandlerFilteredOut());
}

size_t SessionTracker::Count(const std::string& selector, const std::string& handler) const {
  std::lock_guard lock(mu_);
  auto s = sessions_.find(selector);
  if (s == sessions_.end()) return 0;
  auto h = s->second.find(handler);
  return h == s->second.end() ? 0 : h->second.size();
}

bool SessionTracker::HasSelector(const std::string& selector) const {
  std::lock_guard lock(mu_);
  return sessions_.count(selector) > 0;
}

}  // namespace quarl::i
