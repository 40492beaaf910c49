#include "ui/tm_linux/tm_linux_isolate.h"

#include "kivo/config.pb.h"

#include <fmt/format.h>

namespace corvane::tm_linux {

runtime::Task<quarl::Error> TmLinuxIsolate::start(kivo::TmConfig config) {
  SharedCompletion<bool> done(loop_);
  starting_ = done;
  auto spawn = TmIsolate::spawn(loop_, so_path_);
  auto spawned = co_await std::move(spawn);
  if (!spawned) {
    fmt::print("{}\n", spawned.error());
    done.Complete(false);
    co_return spawned.error();
  }
  std::shared_ptr<TmIsolate> isolate = std::move(*spawned);
  isolate_ = isolate;
  auto request = isolate->start(config);
  quarl::Error err = co_await std::move(request);
  if (err) {
    fmt::print("{}\n", err);
    isolate->close();
    if (isolate_ == isolate) isolate_.reset();
  }
  done.Complete(!err);
  co_return err;
}

runtime::Task<quarl::Error> TmLinuxIsolate::stop() {
  if (starting_ && !starting_->IsCompleted()) {
    // Queued behind the start: what it started is stopped once it has.
    auto started = starting_->Wait();
    const bool ok = co_await started;
    if (!ok) co_return quarl::Error();
  }
  std::shared_ptr<TmIsolate> isolate = isolate_;
  if (!isolate) co_return quarl::errors::New("the core's worker is not running");
  auto request = isolate->stop();
  quarl::Error err = co_await std::move(request);
  if (err) co_return err;
  isolate->close();
  if (isolate_ == isolate) isolate_.reset();
  co_return quarl::Error();
}

}  // namespace corvane::tm_linux
