#pragma once

// Keeps the nodes' test results fresh: every `nodeTestInterval` minutes (at least one) it looks for
// nodes whose latency or speed results are older than the interval and hands them to the node
// page's state holder to test. The tests and their results are that holder's; this only picks the
// nodes. Loop thread only.

#include "common/errors/errors.h"
#include "ui/data/database/outbound_handler.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/ui_common/periodic_task.h"

#include <memory>
#include <vector>

namespace corvane::ui_common {

// What the service needs of the node list and its state holder.
class NodeTestPort {
 public:
  virtual ~NodeTestPort() = default;
  // All nodes, ordered by id.
  virtual runtime::Task<quarl::Result<std::vector<database::OutboundHandler>>> getHandlers() = 0;
  // The holder's latency test and speed test of these nodes.
  virtual void statusTest(std::vector<database::OutboundHandler> nodes) = 0;
  virtual void speedTest(std::vector<database::OutboundHandler> nodes) = 0;
};

inline constexpr runtime::Duration kSpeedTestPause = std::chrono::seconds(2);

class NodeTestService {
 public:
  // Starts at once when `autoTestNodes` is on.
  NodeTestService(runtime::Loop& loop, NodeTestPort& nodes, pref_helper::PreferenceStore& store);

  void start();
  void stop();
  // Stores the interval; a task that exists takes it as its period.
  void resetInterval(int64_t minutes);

  PeriodicTask* task() { return task_.get(); }

 private:
  runtime::Task<quarl::Error> CheckAndTestNodes();
  // An interval of 0 minutes would rerun without a pause and count every node as due: it is
  // taken as one minute.
  static int64_t EffectiveMinutes(int64_t minutes) { return minutes < 1 ? 1 : minutes; }

  runtime::Loop& loop_;
  NodeTestPort& nodes_;
  pref_helper::PreferenceStore& store_;
  pref_helper::PrefHelperExtension prefs_;
  std::unique_ptr<PeriodicTask> task_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::ui_common
