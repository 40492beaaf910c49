#pragma once

// The in-process core's worker. Each start of the core in this process gets a thread of its own
// that opens quarl.so itself, builds its own bindings and calls Start and Stop there, so that the
// loop stays free while the core starts or stops. The loop side and the worker share no objects:
// requests go to the worker through its command queue as copies, and the worker's replies come
// back as functions posted to the loop. Requests are numbered and replies matched by number.
//
// `TmIsolate` is the loop side's handle on one worker, used on the loop thread only. It is the only
// side that ends the worker: `close` (or destroying the handle) sends "shutdown"; the thread is
// joined on the loop once it has ended, so nothing is left behind and the loop never blocks on it.
// The worker posts to the loop until it has ended: the loop must outlive every worker (the
// application's loop lives as long as the process).

#include "common/errors/errors.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/tm_linux/completion.h"

#include <map>
#include <memory>
#include <string>

namespace kivo {
class TmConfig;
}

namespace corvane::tm_linux {

// A request sent to a closed handle.
const quarl::Error& ClosedError();
// A request still waiting when its handle was closed.
const quarl::Error& IsolateClosedError();

// How the worker reports a failed call: the description is "Exception: " followed by the library's
// text. The worker keeps no stack trace to send.
struct RemoteError {
  std::string description;
  std::string stack_trace;
};
// The description of a remote error, when `err` is one.
const RemoteError* AsRemoteError(const quarl::Error& err);

class TmIsolate {
 public:
  // Starts a worker that will open the library at `so_path`, and completes once the worker runs.
  // Fails when no thread can be started; nothing stays open then.
  static runtime::Task<quarl::Result<std::unique_ptr<TmIsolate>>> spawn(runtime::Loop& loop,
                                                                        std::string so_path);
  ~TmIsolate();
  TmIsolate(const TmIsolate&) = delete;
  TmIsolate& operator=(const TmIsolate&) = delete;

  // One request each; "Closed" once the handle is closed, "Isolate closed" when it closes first.
  runtime::Task<quarl::Error> start(const kivo::TmConfig& config);
  runtime::Task<quarl::Error> stop();
  // Ends the worker; requests still waiting fail with "Isolate closed". Nothing once closed.
  void close();
  bool isClosed() const;

  // Tests: the number of requests waiting for their replies.
  size_t PendingForTesting() const;
  // Worker threads of the process not yet joined: an application that ends waits for none to be
  // left, as a worker may still be stopping its core and unloading the library.
  static int LiveWorkers();
  static int LiveWorkersForTesting() { return LiveWorkers(); }

  struct Shared;  // the loop side's state, which the posted replies reach weakly

 private:
  explicit TmIsolate(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  runtime::Task<quarl::Error> Send(std::shared_ptr<const kivo::TmConfig> config);

  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::tm_linux
