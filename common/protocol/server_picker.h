#pragma once

// The servers of a client and the round-robin choice among them for each new connection. A
// server found invalid is dropped when a lookup meets it, and the last server takes its place, so
// the order of the list changes then.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/protocol/server.h"

namespace quarl::protocol {

class ServerList {
 public:
  void AddServer(std::shared_ptr<ServerSpec> s);
  uint32_t Size() const;
  // The valid server at `index`, dropping invalid ones met there first; null when the index is
  // not below the number of servers left.
  std::shared_ptr<ServerSpec> GetServer(uint32_t index);

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::shared_ptr<ServerSpec>> servers_;
};

class ServerPicker {
 public:
  virtual ~ServerPicker() = default;
  virtual void AddServer(std::shared_ptr<ServerSpec> s) = 0;
  // Null when no valid server is left.
  virtual std::shared_ptr<ServerSpec> PickServer() = 0;
};

// Concurrent connections of one client get successive servers.
class RoundRobinServerPicker final : public ServerPicker {
 public:
  void AddServer(std::shared_ptr<ServerSpec> s) override;
  std::shared_ptr<ServerSpec> PickServer() override;

 private:
  std::mutex mu_;
  ServerList serverlist_;
  uint32_t next_index_ = 0;
};

}  // namespace quarl::protocol
