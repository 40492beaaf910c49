#pragma once

// The running proxy inbounds by tag. Starting, closing, adding and removing happen one at a time,
// so a replacement never races the inbound it replaces for a port; none of them holds the table's
// lock while inbounds open or close their listeners, so lookups never wait for a start. Changes
// wait for listeners to open on the core: call them off the core's threads.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/inbound/server.h"
#include "common/lifecycle.h"

namespace quarl::inbound {

class InboundManager final : public common::Runnable {
 public:
  // Starts every inbound in tag order; when one fails the ones started by this call are closed
  // again, the manager stays stopped and that inbound's error is returned.
  Error Start() override;
  // Closes every inbound (they stay in the table): "failed to close all handlers: ..." or none.
  Error Close() override;

  // Adds or replaces by tag. While running the new inbound starts first, before the old one is
  // closed: a replacement on a port the old one holds fails and the old one stays.
  Error AddInbound(std::shared_ptr<Inbound> inbound);
  // "handler not found: <tag>".
  Result<std::shared_ptr<Inbound>> GetInbound(const std::string& tag) const;
  // Closes and removes the inbound (a failure to close is logged); "handler not found" for an
  // unknown tag.
  Error RemoveInbound(const std::string& tag);
  std::vector<std::shared_ptr<Inbound>> GetInbounds() const;
  bool Running() const;

 private:
  // Held for the whole of a change, before access_; never by readers.
  std::mutex changes_;
  mutable std::shared_mutex access_;
  std::map<std::string, std::shared_ptr<Inbound>> handlers_;
  bool running_ = false;
};

}  // namespace quarl::inbound
