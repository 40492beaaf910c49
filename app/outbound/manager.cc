#include "app/outbound/manager.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "common/log/log.h"

namespace quarl::outbound {

Error Manager::AddHandlers(std::vector<i::OutboundPtr> handlers) {
  std::unique_lock lock(mu_);
  for (auto& h : handlers) {
    if (!h) continue;
    handlers_[h->Tag()] = std::move(h);
  }
  LogHandlersLocked();
  NotifyLocked();
  return {};
}

Error Manager::RemoveHandlers(const std::vector<std::string>& tags) {
  std::unique_lock lock(mu_);
  for (const auto& t : tags) handlers_.erase(t);
  if (handlers_.empty()) log::Warn("no handlers now");
  LogHandlersLocked();
  NotifyLocked();
  return {};
}

void Manager::ReplaceHandlers(std::vector<i::OutboundPtr> handlers) {
  std::unique_lock lock(mu_);
  handlers_.clear();
  for (auto& h : handlers) {
    if (!h) continue;
    handlers_[h->Tag()] = std::move(h);
  }
  LogHandlersLocked();
  NotifyLocked();
}

i::OutboundPtr Manager::GetHandler(std::string_view tag) {
  std::shared_lock lock(mu_);
  auto it = handlers_.find(std::string(tag));
  return it == handlers_.end() ? nullptr : it->second;
}

std::vector<i::OutboundPtr> Manager::GetAllHandlers() {
  std::shared_lock lock(mu_);
  std::vector<i::OutboundPtr> out;
  out.reserve(handlers_.size());
  for (const auto& [tag, h] : handlers_) out.push_back(h);
  return out;
}

void Manager::AddHandlerObserver(std::shared_ptr<HandlerObserver> o) {
  if (!o) return;
  std::unique_lock lock(mu_);
  observers_.push_back(std::move(o));
}

void Manager::RemoveHandlerObserver(const HandlerObserver* o) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(observers_.begin(), observers_.end(),
                         [o](const auto& p) { return p.get() == o; });
  if (it != observers_.end()) observers_.erase(it);
}

Error Manager::Start() {
  // A copy, so that a handler's start never runs over a map another thread could change.
  std::vector<i::OutboundPtr> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [tag, h] : handlers_) all.push_back(h);
  }
  for (const auto& h : all) {
    if (auto err = common::StartIfAble(h.get())) return err;
  }
  return {};
}

Error Manager::Close() {
  std::unique_lock lock(mu_);
  for (const auto& [tag, h] : handlers_) {
    if (auto err = common::CloseIfAble(h.get())) return err;
  }
  return {};
}

void Manager::LogHandlersLocked() const {
  std::vector<std::string> tags;
  tags.reserve(handlers_.size());
  for (const auto& [tag, h] : handlers_) tags.push_back(tag);
  log::Info("all outbound handlers", log::F("handlers", tags));
}

void Manager::NotifyLocked() {
  for (const auto& o : observers_) {
    task::Spawn(
        ex_,
        [o]() -> boost::asio::awaitable<void> {
          o->OnHandlerChanged();
          co_return;
        },
        "outbound handler observer");
  }
}

}  // namespace quarl::outbound
