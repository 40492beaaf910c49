#pragma once

// Runs the core as a root process: `sudo -k -S -p '' <quarl> run --config <path>`, the sudo
// password given on sudo's standard input only (never in arguments, the environment, a log or an
// error text; the copies this code makes are wiped once written). "-k" makes sudo read the
// password even within the timestamp of an earlier run, so the password never reaches the core's
// input; a rule that needs no password (found by `sudo -n -k -l`) gets `sudo -n -k` and
// /dev/null as input instead. The core counts as started once the control
// service named by the configuration's `grpc` field accepts a connection, tried on the loop every
// second; the wait ends early when the child ends ("Process exited with code N").
//
// The child's standard output and error are the application's own. Its end is watched by a thread
// of its own that reports on the loop; `onExit` then runs exactly once, also after `stop`.
// Loop thread only; the loop must outlive the runner's children.

#include "common/errors/errors.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/tm/tm.h"
#include "ui/tm_linux/completion.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo {
class TmConfig;
}

namespace corvane::tm_linux {

// quarl beside the running program: <exe dir>/data/fenra_assets/packages/tm_linux/assets/quarl.
// Prints "pathToExecutable: " and the path.
std::string getExecutablePath();

// Makes sure the executable at `path` exists and has its owner-execute bit, setting it through
// `sudo -k -S -p '' chmod +x` with the password (or without it under a rule that needs none) when
// it lacks it. Blocking.
quarl::Error ensureExecutable(runtime::CommandRunner& runner, const std::string& sudo,
                              const std::string& path, const std::string& password);

// Writes `password` and a line feed to the descriptor and closes it; wipes its own copy.
quarl::Error WritePassword(int fd, const std::string& password);
// Overwrites the text's bytes, then empties it.
void Wipe(std::string& secret);

struct TmLinuxProcessOptions {
  std::string executable;     // the core executable
  std::string sudo = "sudo";  // the program that runs it as root (looked up on PATH)
  // How long `stop` waits for the child to end, in loop time.
  runtime::Duration stop_wait = std::chrono::seconds(10);
};

class TmLinuxProcess final : public tm::TM {
 public:
  TmLinuxProcess(runtime::Loop& loop, TmLinuxProcessOptions options);
  ~TmLinuxProcess() override;

  // `password` is the caller's, which stays alive until the task ends; it is wiped once written.
  // `onExit` gets the child's status (the negated signal when a signal ended it).
  runtime::Task<quarl::Error> start(const kivo::TmConfig& config, std::string& password,
                                    std::string configPath, std::function<void(int)> onExit);
  // Sends SIGTERM to the child and waits until it has ended, up to `stop_wait` of loop time; then
  // fails naming the process. A stop during a start waits until the child is spawned.
  runtime::Task<quarl::Error> stop() override;

  // Tests: threads that watch a child and have not been joined yet.
  static int LiveWatchersForTesting();

  struct Child;

 private:
  runtime::Loop& loop_;
  TmLinuxProcessOptions options_;
  runtime::BlockingPool pool_{1, "root-core"};
  std::shared_ptr<Child> child_;
  // Completed once the start under way has spawned its child or failed before.
  std::optional<SharedCompletion<bool>> spawning_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::tm_linux
