#pragma once

// Runs the core in this process: each start spawns a worker (`TmIsolate`) that serves exactly that
// start and the matching stop. Loop thread only.

#include "common/errors/errors.h"
#include "ui/runtime/loop.h"
#include "ui/tm/tm.h"
#include "ui/tm_linux/tm_isolate.h"

#include <memory>
#include <string>

namespace corvane::tm_linux {

class TmLinuxIsolate final : public tm::TM {
 public:
  TmLinuxIsolate(runtime::Loop& loop, std::string so_path)
      : loop_(loop), so_path_(std::move(so_path)) {}

  // Spawns a worker and starts the core there. On any failure the worker is closed and forgotten.
  runtime::Task<quarl::Error> start(kivo::TmConfig config);
  // Stops the core, then closes and forgets the worker. A failed stop keeps the worker, so that the
  // next stop goes to it again.
  runtime::Task<quarl::Error> stop() override;

  bool HasWorkerForTesting() const { return isolate_ != nullptr; }

 private:
  runtime::Loop& loop_;
  std::string so_path_;
  std::shared_ptr<TmIsolate> isolate_;
};

}  // namespace corvane::tm_linux
