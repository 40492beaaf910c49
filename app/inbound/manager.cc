#include "app/inbound/manager.h"

#include <mutex>

#include "common/log/log.h"

namespace quarl::inbound {

// A change marks the tags it touches under `changes_` and unmarks them when done; the lock is
// held only for the marking, never while an inbound opens or closes its listeners, so a change of
// another tag (and any lookup) goes on meanwhile. The table's lock is taken only around reading
// and writing the table (a start waits for its listener on the core, whose sessions may read the
// table meanwhile).

void InboundManager::BeginChange(const std::vector<std::string>& tags, bool all) {
  std::unique_lock lock(changes_);
  changed_.wait(lock, [&] {
    if (whole_) return false;
    if (all) return changing_.empty();
    for (const auto& t : tags) {
      if (changing_.count(t)) return false;
    }
    return true;
  });
  if (all) whole_ = true;
  changing_.insert(tags.begin(), tags.end());
}

void InboundManager::EndChange(const std::vector<std::string>& tags, bool all) {
  {
    std::lock_guard lock(changes_);
    if (all) whole_ = false;
    for (const auto& t : tags) changing_.erase(t);
  }
  changed_.notify_all();
}

Error InboundManager::Start() {
  std::vector<std::pair<std::string, std::shared_ptr<Inbound>>> list;
  std::vector<std::string> tags;
  {
    std::shared_lock lock(access_);
    list.assign(handlers_.begin(), handlers_.end());
  }
  for (const auto& [tag, h] : list) tags.push_back(tag);
  BeginChange(tags);
  {
    std::unique_lock lock(access_);
    starting_ = true;
    // The table as it is now that the marks hold: what was added before them is started here,
    // what is added from now on starts itself.
    list.assign(handlers_.begin(), handlers_.end());
  }
  std::vector<Inbound*> started;
  Error failed;
  for (auto& [tag, h] : list) {
    if (Error err = h->Start()) {
      log::Error("failed to start inbound handler", log::F("tag", tag), log::Err(err));
      for (Inbound* s : started) s->Close();
      failed = err;
      break;
    }
    started.push_back(h.get());
  }
  std::vector<std::shared_ptr<Inbound>> added;
  {
    std::unique_lock lock(access_);
    starting_ = false;
    if (!failed) running_ = true;
    added.swap(added_while_starting_);
  }
  // Inbounds added (and started) during a start that failed stop with the manager.
  if (failed) {
    for (auto& h : added) h->Close();
  }
  EndChange(tags);
  return failed;
}

Error InboundManager::Close() {
  BeginChange({}, true);
  std::vector<std::shared_ptr<Inbound>> list;
  {
    std::unique_lock lock(access_);
    running_ = false;
    for (auto& [tag, h] : handlers_) list.push_back(h);
  }
  std::vector<Error> errs;
  for (auto& h : list) {
    if (Error e = h->Close()) errs.push_back(e);
  }
  EndChange({}, true);
  if (errs.empty()) return {};
  return errors::Wrap("failed to close all handlers: {}", errors::Join(std::move(errs)));
}

Error InboundManager::AddInbound(std::shared_ptr<Inbound> inbound) {
  const std::string tag = inbound->Tag();
  BeginChange({tag});
  bool running;
  {
    std::shared_lock lock(access_);
    // A manager that is starting starts what is added meanwhile too.
    running = running_ || starting_;
  }
  if (running) {
    if (Error err = inbound->Start()) {
      EndChange({tag});
      return err;
    }
  }
  std::shared_ptr<Inbound> old;
  bool stopped_meanwhile = false;
  {
    std::unique_lock lock(access_);
    if (running && starting_) added_while_starting_.push_back(inbound);
    stopped_meanwhile = running && !running_ && !starting_;
    auto [it, added] = handlers_.try_emplace(tag, inbound);
    if (!added) {
      old = std::move(it->second);
      it->second = std::move(inbound);
    }
  }
  // The start it joined failed: it stays in the table, stopped like the others.
  if (stopped_meanwhile) inbound->Close();
  if (old) {
    if (Error err = old->Close()) {
      log::Warn("failed to close existing inbound", log::F("tag", tag), log::Err(err));
    }
  }
  EndChange({tag});
  return {};
}

Result<std::shared_ptr<Inbound>> InboundManager::GetInbound(const std::string& tag) const {
  std::shared_lock lock(access_);
  auto it = handlers_.find(tag);
  if (it == handlers_.end()) return Err(errors::New("handler not found: " + tag));
  return it->second;
}

Error InboundManager::RemoveInbound(const std::string& tag) {
  BeginChange({tag});
  std::shared_ptr<Inbound> gone;
  {
    std::unique_lock lock(access_);
    auto it = handlers_.find(tag);
    if (it == handlers_.end()) {
      lock.unlock();
      EndChange({tag});
      return errors::New("handler not found");
    }
    gone = std::move(it->second);
    handlers_.erase(it);
  }
  if (Error err = gone->Close()) {
    log::Error("failed to close handler", log::F("tag", tag), log::Err(err));
  }
  EndChange({tag});
  return {};
}

std::vector<std::shared_ptr<Inbound>> InboundManager::GetInbounds() const {
  std::shared_lock lock(access_);
  std::vector<std::shared_ptr<Inbound>> out;
  out.reserve(handlers_.size());
  for (const auto& [tag, h] : handlers_) out.push_back(h);
  return out;
}

bool InboundManager::Running() const {
  std::shared_lock lock(access_);
  return running_;
}

}  // namespace quarl::inbound
