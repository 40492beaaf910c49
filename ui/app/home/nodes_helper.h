#pragma once

// The recommended-nodes card's holder: the fastest or lowest-latency usable nodes (followed from
// the database) or the nodes used most recently (read on demand), the record of the node the core
// reports in use, switching a node, and testing one with one tap. Loop thread only.

#include "kivo/grpcservice/grpcservice.pb.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"

#include <sigc++/connection.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::home {

using database::OutboundHandler;
using pref_helper::NodesHelperSegment;

// What a node test measured: status, latency in milliseconds, speed in megabits per second.
struct NodeFigures {
  int64_t ok = 0;
  int64_t ping = 0;
  double speed = 0;
};

struct NodesHelperPorts {
  outbound_repo::OutboundRepo& repo;
  pref_helper::PrefHelperExtension& prefs;
  // The node list's one-node test (it stores the results).
  std::function<runtime::Task<NodeFigures>(OutboundHandler)> test;
  // The node list's switch of a node on or off; ends when the switch is done.
  std::function<runtime::Task<void>(OutboundHandler, bool)> switchHandler;
  // The core's reports of the nodes in use.
  std::function<sigc::connection(sigc::slot<void(const kivo::grpcservice::HandlerBeingUsed&)>)>
      listenInUse;
};

struct NodesHelperState {
  NodesHelperSegment segment = NodesHelperSegment::fastest;
  std::vector<OutboundHandler> rows;
  std::set<int64_t> testing;
};

// The node id a report's tag names: the decimal number before its first "-", or 0.
int64_t NodeIdOfTag(const std::string& tag);

class NodesHelperCubit final : public runtime::Cubit<NodesHelperState> {
 public:
  static constexpr int64_t kListLimit = 10;
  // Entries shown while the window is narrower than 600 or not measured yet.
  static constexpr size_t kCompactEntries = 3;

  NodesHelperCubit(runtime::Loop& loop, NodesHelperPorts ports);
  ~NodesHelperCubit() override;
  void Close() override;

  void setSegment(NodesHelperSegment segment);
  void onHandlerBeingUsed(const kivo::grpcservice::HandlerBeingUsed& report);
  // The row at `index` on or off; in manual selection the row's switch and a tap on it do this.
  void switchEntry(size_t index, bool selected) { Start(switchHandler(index, selected)); }
  // Tests the entry at `index`; a second test of a node still being tested does nothing.
  void testEntry(size_t index) { Start(test(index)); }
  // The entries a window of `width` shows.
  static size_t ShownCount(size_t rows, std::optional<double> width);

 private:
  void load();
  runtime::Task<void> loadRecent();
  runtime::Task<void> switchHandler(size_t index, bool selected);
  runtime::Task<void> test(size_t index);

  NodesHelperPorts p_;
  database::WatchHandle watch_;
  sigc::connection in_use_;
};

}  // namespace corvane::home
