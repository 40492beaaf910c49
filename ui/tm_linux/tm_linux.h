#pragma once

// The Linux platform of the core facade. It keeps the status, publishes every change and picks
// the runner: without a sudo password the core runs in this process on a worker of its own
// (`TmLinuxIsolate`), with one as a root child (`TmLinuxProcess`). On RPM-based systems a TUN start
// first prepares the system (`RpmPreparation`), and the stop, a failed start or the root core's own
// end undoes it. Loop thread only.
//
// Status changes reach listeners on a later turn of the loop, in the order they happened; `state`
// is current at once.

#include "common/errors/errors.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/subject.h"
#include "ui/runtime/task.h"
#include "ui/tm/tm.h"
#include "ui/tm_linux/rpm_preparation.h"

#include <memory>
#include <optional>
#include <string>

namespace corvane::tm_linux {

// quarl.so beside the running program: <exe
// dir>/data/fenra_assets/packages/tm_linux/assets/quarl.so. Prints "pathToLib: " and the path.
std::string getSoPath();

struct TmLinuxOptions {
  std::string so_path;                                     // quarl.so, for the core in this process
  std::string executable;                                  // quarl, for the root core
  std::string sudo = "sudo";                               // what runs the root core
  runtime::Duration stop_wait = std::chrono::seconds(10);  // how long a root core's stop waits
  // What runs the system commands of the RPM preparation; none: real child processes.
  std::shared_ptr<runtime::CommandRunner> commands;
  // Where the release files that mark an RPM-based system are looked for ("" is the host).
  std::string release_root;
};

class TmLinux final : public tm::TmPlatform {
 public:
  // Loads the library at `so_path` into the process once, for the process's life, so that the core
  // stays mapped between the workers that use it. A library that cannot be loaded is reported and
  // fails the starts that need it.
  TmLinux(runtime::Loop& loop, std::string so_path);
  TmLinux(runtime::Loop& loop, TmLinuxOptions options);
  ~TmLinux() override;

  // Prints "TmLinux registerWith" and registers a `TmLinux` on quarl.so beside the program.
  static void registerWith(runtime::Loop& loop);

  runtime::Task<quarl::Error> start(kivo::TmConfig config, std::string configPath,
                                    std::optional<std::string> sudoPassword) override;
  runtime::Task<quarl::Error> stop() override;
  tm::TmStatus state() const override { return status_; }
  runtime::Subject<tm::TmStatusChange>& stateStream() override { return subject_; }

  // Prepares an RPM-based system for the TUN device of `tun`; the password, when given, is kept
  // for the undo.
  runtime::Task<quarl::Error> prepareInRpm(kivo::tun::TunConfig tun,
                                           std::optional<std::string> password);
  // Undoes what the preparation did, once; failures are only printed.
  runtime::Task<void> cleanUp();

 private:
  void Publish(tm::TmStatus status);

  runtime::Loop& loop_;
  TmLinuxOptions options_;
  runtime::BehaviorSubject<tm::TmStatusChange> subject_;
  tm::TmStatus status_ = tm::TmStatus::disconnected;
  std::shared_ptr<tm::TM> runner_;
  std::shared_ptr<runtime::CommandRunner> commands_;
  // Touched only by jobs of `system_`, which run one at a time in order.
  std::shared_ptr<RpmPreparation> rpm_ = std::make_shared<RpmPreparation>();
  runtime::JobThread system_{"rpm-prepare"};
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::tm_linux
