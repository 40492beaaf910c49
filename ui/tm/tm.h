#pragma once

// The one facade through which the user interface runs the quarl core: start it with a
// `TmConfig`, stop it, read its status. `Tm` keeps no state; every call goes to the platform
// implementation registered once at start-up (`TmPlatform::instance`), which decides how the core
// runs (in this process or as a root process) and publishes each status change.
//
// Loop thread only: the operations are tasks resumed on the loop, and the status stream delivers
// there.

#include "common/errors/errors.h"
#include "ui/runtime/subject.h"
#include "ui/runtime/task.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {
class TmConfig;
}

namespace corvane::tm {

// The core's status as the platform sees it. `reconnecting` exists for the controller's mapping
// and is never entered by the platform itself; `unknown` follows a failed stop.
enum class TmStatus { disconnected, connecting, connected, disconnecting, reconnecting, unknown };
std::string_view TmStatusName(TmStatus status);

// One status change; changes are equal when their statuses are.
struct TmStatusChange {
  TmStatus status = TmStatus::disconnected;
  friend bool operator==(const TmStatusChange&, const TmStatusChange&) = default;
};

// What runs one core: in this process or as a child. A runner serves the start and the stop of one
// connection.
class TM {
 public:
  virtual ~TM() = default;
  virtual runtime::Task<quarl::Error> stop() = 0;
};

class TmPlatform {
 public:
  virtual ~TmPlatform() = default;

  // Completes once the core runs; fails with the error of the step that failed.
  virtual runtime::Task<quarl::Error> start(kivo::TmConfig config, std::string configPath,
                                            std::optional<std::string> sudoPassword) = 0;
  // Completes once the core has stopped; fails when the runner could not stop it.
  virtual runtime::Task<quarl::Error> stop() = 0;
  virtual TmStatus state() const = 0;
  // The status changes: a new listener first gets the latest change; a change equal to the one
  // before it is not delivered.
  virtual runtime::Subject<TmStatusChange>& stateStream() = 0;

  // The registered implementation, or nullptr before registration.
  static TmPlatform* instance();
  // Registers the process's implementation. It is set once: a second registration is refused
  // (false) and the implementation given is dropped.
  static bool registerInstance(std::unique_ptr<TmPlatform> platform);
  // Tests only: forgets the registered implementation.
  static void resetInstanceForTesting();
};

// The facade, a process-wide object without state of its own.
class Tm {
 public:
  static Tm& instance();

  runtime::Task<quarl::Error> start(kivo::TmConfig config, std::string configPath,
                                    std::optional<std::string> sudoPassword);
  runtime::Task<quarl::Error> stop();
  // `disconnected` while no platform is registered.
  TmStatus state() const;

 private:
  Tm() = default;
};

}  // namespace corvane::tm
