#pragma once

// One configured proxy inbound: its workers (a TCP and a UDP worker per port) and the servers that
// manage users.

#include <memory>
#include <string>
#include <vector>

#include "app/inbound/server.h"
#include "common/lifecycle.h"

namespace quarl::inbound {

class ProxyInbound final : public Inbound, public AsyncStartable {
 public:
  explicit ProxyInbound(std::string tag) : tag_(std::move(tag)) {}

  // Starts the workers in order; when one fails, the ones already started are closed again.
  Error Start() override;
  // The same, awaited on the core: each worker that starts asynchronously is awaited in turn.
  boost::asio::awaitable<Error> StartAsync() override;
  // Closes every worker in order; their errors joined.
  Error Close() override;
  const std::string& Tag() const override { return tag_; }

  // Forwarded to every user manager in order; their errors joined.
  Error AddUser(std::shared_ptr<const i::User> user) override;
  Error RemoveUser(std::shared_ptr<const i::User> user) override;
  void WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport> report) override;

  void AddWorker(std::shared_ptr<common::Runnable> worker) {
    workers_.push_back(std::move(worker));
  }
  void AddUserManage(std::shared_ptr<UserManage> m) { user_manages_.push_back(std::move(m)); }
  const std::vector<std::shared_ptr<common::Runnable>>& GetWorkers() const { return workers_; }

 private:
  std::string tag_;
  std::vector<std::shared_ptr<common::Runnable>> workers_;
  std::vector<std::shared_ptr<UserManage>> user_manages_;
};

}  // namespace quarl::inbound
