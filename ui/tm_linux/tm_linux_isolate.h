#pragma once

// Runs the core in this process: each start spawns a worker (`TmIsolate`) that serves exactly that
// start and the matching stop. Loop thread only.

#include "common/errors/errors.h"
#include "ui/runtime/loop.h"
#include "ui/tm/tm.h"
#include "ui/tm_linux/completion.h"
#include "ui/tm_linux/tm_isolate.h"

#include <memory>
#include <optional>
#include <string>

namespace corvane::tm_linux {

class TmLinuxIsolate final : public tm::TM {
 public:
  TmLinuxIsolate(runtime::Loop& loop, std::string so_path)
      : loop_(loop), so_path_(std::move(so_path)) {}

  // Spawns a worker and starts the core there. On any failure the worker is closed and forgotten.
  runtime::Task<quarl::Error> start(kivo::TmConfig config);
  // Stops the core, then closes and forgets the worker. A failed stop keeps the worker, so that the
  // next stop goes to it again. A stop while the worker is being spawned or the core is starting
  // waits for the start to end, then stops what it started (nothing, when the start failed).
  runtime::Task<quarl::Error> stop() override;

  bool HasWorkerForTesting() const { return isolate_ != nullptr; }

 private:
  runtime::Loop& loop_;
  std::string so_path_;
  std::shared_ptr<TmIsolate> isolate_;
  // Completed when the start under way ends; none while no start runs.
  std::optional<SharedCompletion<bool>> starting_;
};

}  // namespace corvane::tm_linux
