#include "app/inbound/manager.h"

#include <mutex>

#include "common/log/log.h"

namespace quarl::inbound {

Error InboundManager::Start() {
  std::unique_lock lock(access_);
  std::vector<Inbound*> started;
  for (auto& [tag, h] : handlers_) {
    if (Error err = h->Start()) {
      log::Error("failed to start inbound handler", log::F("tag", tag), log::Err(err));
      for (Inbound* s : started) s->Close();
      return err;
    }
    started.push_back(h.get());
  }
  running_ = true;
  return {};
}

Error InboundManager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  std::vector<Error> errs;
  for (auto& [tag, h] : handlers_) {
    if (Error e = h->Close()) errs.push_back(e);
  }
  if (errs.empty()) return {};
  return errors::Wrap("failed to close all handlers: {}", errors::Join(std::move(errs)));
}

Error InboundManager::AddInbound(std::shared_ptr<Inbound> inbound) {
  std::unique_lock lock(access_);
  if (running_) {
    if (Error err = inbound->Start()) return err;
  }
  const std::string tag = inbound->Tag();
  auto it = handlers_.find(tag);
  if (it != handlers_.end()) {
    if (Error err = it->second->Close()) {
      log::Warn("failed to close existing inbound", log::F("tag", tag), log::Err(err));
    }
    it->second = std::move(inbound);
    return {};
  }
  handlers_.emplace(tag, std::move(inbound));
  return {};
}

Result<std::shared_ptr<Inbound>> InboundManager::GetInbound(const std::string& tag) const {
  std::shared_lock lock(access_);
  auto it = handlers_.find(tag);
  if (it == handlers_.end()) return Err(errors::New("handler not found: " + tag));
  return it->second;
}

Error InboundManager::RemoveInbound(const std::string& tag) {
  std::unique_lock lock(access_);
  auto it = handlers_.find(tag);
  if (it == handlers_.end()) return errors::New("handler not found");
  if (Error err = it->second->Close()) {
    log::Error("failed to close handler", log::F("tag", tag), log::Err(err));
  }
  handlers_.erase(it);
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
