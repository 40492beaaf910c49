#include "app/inbound/manager.h"

#include <mutex>

#include "common/log/log.h"

namespace quarl::inbound {

// Changes take `changes_` for their whole length, so that they happen one at a time and a
// replacement never races the inbound it replaces for a port; the table's lock is taken only
// around reading and writing the table, never while an inbound opens or closes its listeners (a
// start waits for its listener on the core, whose sessions may read the table meanwhile).

Error InboundManager::Start() {
  std::lock_guard change(changes_);
  std::vector<std::pair<std::string, std::shared_ptr<Inbound>>> list;
  {
    std::shared_lock lock(access_);
    list.assign(handlers_.begin(), handlers_.end());
  }
  std::vector<Inbound*> started;
  for (auto& [tag, h] : list) {
    if (Error err = h->Start()) {
      log::Error("failed to start inbound handler", log::F("tag", tag), log::Err(err));
      for (Inbound* s : started) s->Close();
      return err;
    }
    started.push_back(h.get());
  }
  std::unique_lock lock(access_);
  running_ = true;
  return {};
}

Error InboundManager::Close() {
  std::lock_guard change(changes_);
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
  if (errs.empty()) return {};
  return errors::Wrap("failed to close all handlers: {}", errors::Join(std::move(errs)));
}

Error InboundManager::AddInbound(std::shared_ptr<Inbound> inbound) {
  std::lock_guard change(changes_);
  bool running;
  {
    std::shared_lock lock(access_);
    running = running_;
  }
  if (running) {
    if (Error err = inbound->Start()) return err;
  }
  const std::string tag = inbound->Tag();
  std::shared_ptr<Inbound> old;
  {
    std::unique_lock lock(access_);
    auto [it, added] = handlers_.try_emplace(tag, inbound);
    if (!added) {
      old = std::move(it->second);
      it->second = std::move(inbound);
    }
  }
  if (old) {
    if (Error err = old->Close()) {
      log::Warn("failed to close existing inbound", log::F("tag", tag), log::Err(err));
    }
  }
  return {};
}

Result<std::shared_ptr<Inbound>> InboundManager::GetInbound(const std::string& tag) const {
  std::shared_lock lock(access_);
  auto it = handlers_.find(tag);
  if (it == handlers_.end()) return Err(errors::New("handler not found: " + tag));
  return it->second;
}

Error InboundManager::RemoveInbound(const std::string& tag) {
  std::lock_guard change(changes_);
  std::shared_ptr<Inbound> gone;
  {
    std::unique_lock lock(access_);
    auto it = handlers_.find(tag);
    if (it == handlers_.end()) return errors::New("handler not found");
    gone = std::move(it->second);
    handlers_.erase(it);
  }
  if (Error err = gone->Close()) {
    log::Error("failed to close handler", log::F("tag", tag), log::Err(err));
  }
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
