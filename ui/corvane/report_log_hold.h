#pragma once

// The report log while the log upload reads and deletes its files: the file is closed (what
// waited written), and the events of that time wait in memory instead of being dropped. They are
// written first into the file opened after it, or dropped with it when the user stopped sharing
// logs meanwhile. At most `kMaxHeldEvents` wait; later ones of the same hold are dropped.
//
//   ReportLogHold hold(loop, utils::LogDirsIn(support));
//   hold.Hold();    // before the folder is read
//   hold.Resume();  // after: a new "latest.txt", the held events first
//
// Loop thread; any thread may log meanwhile.

#include "ui/runtime/loop.h"
#include "ui/utils/log.h"

#include <cstddef>
#include <memory>

namespace corvane {

class ReportLogHold {
 public:
  static constexpr size_t kMaxHeldEvents = 2000;

  ReportLogHold(runtime::Loop& loop, utils::LogDirs dirs) : loop_(loop), dirs_(std::move(dirs)) {}

  // Closes the report log's file; its events wait from now on.
  void Hold();
  // Opens the report log's file again, with what waited written first. Without a hold: opens it.
  void Resume();
  // Empties the report log and drops what waited.
  void Drop();

  class Held;

 private:
  runtime::Loop& loop_;
  utils::LogDirs dirs_;
  std::shared_ptr<Held> held_;
};

}  // namespace corvane
