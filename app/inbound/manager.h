#pragma once

// The running proxy inbounds by tag. Changes of one tag happen one at a time, so a replacement
// never races the inbound it replaces for a port; changes of other tags go on meanwhile: no lock
// is held while inbounds open or close their listeners, so neither lookups nor a change of
// another inbound wait for a slow start. Changes wait for listeners to open on the core (each
// worker's start posts to its loop and waits for the completion): call them off the core's
// threads.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
  // Marks the tags of a change as being changed, waiting while another change holds one of them;
  // `all` marks every tag (a start or a close of the whole manager).
  void BeginChange(const std::vector<std::string>& tags, bool all = false);
  void EndChange(const std::vector<std::string>& tags, bool all = false);

  // Guards `changing_` and `whole_`; held only to mark and unmark, never across a start or close.
  std::mutex changes_;
  std::condition_variable changed_;
  std::set<std::string> changing_;  // tags with a change in flight
  bool whole_ = false;              // a start or close of every inbound is in flight
  mutable std::shared_mutex access_;
  std::map<std::string, std::shared_ptr<Inbound>> handlers_;
  bool running_ = false;
  bool starting_ = false;  // a Start is in flight
  // Started by AddInbound during a Start, closed again when that Start fails.
  std::vector<std::shared_ptr<Inbound>> added_while_starting_;
};

}  // namespace quarl::inbound
