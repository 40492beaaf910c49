#pragma once

// The core's tag-keyed set of outbound handlers. The router looks handlers up by tag; selectors
// that choose among all handlers read the whole set and register as observers; the control
// service adds, removes and replaces handlers while the core runs.
//
// Observers are told of every change, each in a task of its own on the manager's executor; the
// changing call does not wait for them, and several changes in a row may be told in any order.
// An observer that reads the set sees the new one once the changing call has returned.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/errors.h"
#include "common/lifecycle.h"
#include "common/task/task.h"
#include "i/outbound_manager.h"

namespace quarl::outbound {

class HandlerObserver {
 public:
  virtual ~HandlerObserver() = default;
  virtual void OnHandlerChanged() = 0;
};

class Manager final : public i::OutboundManager, public common::Runnable {
 public:
  explicit Manager(task::Executor ex) : ex_(std::move(ex)) {}

  // Stores each handler under its tag, replacing one of the same tag. Never fails.
  Error AddHandlers(std::vector<i::OutboundPtr> handlers) override;
  // Tags not present are ignored. Never fails.
  Error RemoveHandlers(const std::vector<std::string>& tags);
  void ReplaceHandlers(std::vector<i::OutboundPtr> handlers) override;
  i::OutboundPtr GetHandler(std::string_view tag) override;
  // In no fixed order.
  std::vector<i::OutboundPtr> GetAllHandlers() override;

  // The same observer may be added twice and is then told twice.
  void AddHandlerObserver(std::shared_ptr<HandlerObserver> o);
  // Removes the first registration of this object.
  void RemoveHandlerObserver(const HandlerObserver* o);

  // Starts every handler that can start; the first error ends the loop and is returned. Runs
  // once before traffic flows, so it takes no lock.
  Error Start() override;
  // Closes every handler that can close; the first error ends the loop. The handlers stay.
  Error Close() override;

 private:
  // Called with the write lock held.
  void LogHandlersLocked() const;
  void NotifyLocked();

  const task::Executor ex_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, i::OutboundPtr> handlers_;
  std::vector<std::shared_ptr<HandlerObserver>> observers_;
};

}  // namespace quarl::outbound
