#include "common/protocol/server_picker.h"

namespace quarl::protocol {

void ServerList::AddServer(std::shared_ptr<ServerSpec> s) {
  std::unique_lock lock(lock_);
  servers_.push_back(std::move(s));
}

uint32_t ServerList::Size() const {
  std::shared_lock lock(lock_);
  return static_cast<uint32_t>(servers_.size());
}

std::shared_ptr<ServerSpec> ServerList::GetServer(uint32_t index) {
  std::unique_lock lock(lock_);
  while (index < servers_.size()) {
    if (servers_[index]->IsValid()) return servers_[index];
    if (index + 1 != servers_.size()) servers_[index] = std::move(servers_.back());
    servers_.pop_back();
  }
  return nullptr;
}

void RoundRobinServerPicker::AddServer(std::shared_ptr<ServerSpec> s) {
  serverlist_.AddServer(std::move(s));
}

std::shared_ptr<ServerSpec> RoundRobinServerPicker::PickServer() {
  std::lock_guard lock(mu_);
  uint32_t index = next_index_;
  auto server = serverlist_.GetServer(index);
  if (!server) {
    index = 0;
    server = serverlist_.GetServer(index);
  }
  next_index_ = index + 1;
  if (next_index_ >= serverlist_.Size()) next_index_ = 0;
  return server;
}

}  // namespace quarl::protocol
