/*
 * Fills the recommended-nodes list from one of two sources: a database stream for the fastest and
 * lowest-latency segments, or a single read of the remembered ids for the recent one. load()
 * chooses the source and runs at construction and on a segment change. Asynchronous results are
 * checked against the current state before they are emitted, because the segment can change while
 * they are under way.
 */
#include "ui/app/home/nodes_helper.h"

#include <charconv>
#include <utility>

namespace corvane::home {

int64_t NodeIdOfTag(const std::string& tag) {
  // "7-3" gives "7"; without a dash find() returns npos and the whole tag is taken; "-5" leaves an
  // empty head, which yields 0.
  const std::string_view head = std::string_view(tag).substr(0, tag.find('-'));
  int64_t id = 0;
  const char* end = head.data() + head.size();
  auto [p, ec] = std::from_chars(head.data(), end, id);
  if (head.empty() || ec != std::errc() || p != end) return 0;
  return id;
}

NodesHelperCubit::NodesHelperCubit(runtime::Loop& loop, NodesHelperPorts ports)
    : Cubit(loop, NodesHelperState{ports.prefs.nodesHelperSegment(), {}, {}}),
      p_(std::move(ports)) {
  if (p_.listenInUse) {
    in_use_ = p_.listenInUse(
        [this](const kivo::grpcservice::HandlerBeingUsed& r) { onHandlerBeingUsed(r); });
  }
  load();
}

NodesHelperCubit::~NodesHelperCubit() { Close(); }

void NodesHelperCubit::Close() {
  in_use_.disconnect();
  watch_ = {};
  Cubit::Close();
}

void NodesHelperCubit::setSegment(NodesHelperSegment segment) {
  NodesHelperState next = State();
  next.segment = segment;
  Emit(std::move(next));
  p_.prefs.setNodesHelperSegment(segment);
  load();
}

void NodesHelperCubit::load() {
  // Drops the previous segment's stream first; the recent list has none, so it must not keep an
  // old one.
  watch_ = {};
  if (State().segment == NodesHelperSegment::recent) {
    Start(loadRecent(), "recent nodes");
    return;
  }
  outbound_repo::HandlerFilter filter;
  filter.usable = true;
  filter.limit = kListLimit;
  if (State().segment == NodesHelperSegment::fastest) {
    filter.orderBySpeed1MBDesc = true;
  } else {
    filter.orderByPingAsc = true;
  }
  const NodesHelperSegment wanted = State().segment;
  watch_ = p_.repo.getHandlersStream(
      filter, [this, wanted](quarl::Result<std::vector<OutboundHandler>> rows) {
        // A failed read keeps the rows already shown, and rows for a segment the user has since
        // left are dropped.
        if (!rows || IsClosed() || State().segment != wanted) return;
        NodesHelperState next = State();
        next.rows = std::move(*rows);
        Emit(std::move(next));
      });
}

runtime::Task<void> NodesHelperCubit::loadRecent() {
  std::vector<int64_t> ids = p_.prefs.recentlyUsedNodeIds();
  std::vector<OutboundHandler> rows;
  if (!ids.empty()) {
    auto found = co_await p_.repo.getHandlersByIds(ids);
    if (!found) co_return;
    rows = std::move(*found);
  }
  // The segment may have changed during the read above.
  if (State().segment != NodesHelperSegment::recent) co_return;
  NodesHelperState next = State();
  next.rows = std::move(rows);
  Emit(std::move(next));
}

void NodesHelperCubit::onHandlerBeingUsed(const kivo::grpcservice::HandlerBeingUsed& report) {
  // Reports naming no node or several are ignored; "direct" gives id 0 and is not recorded.
  if (report.tags_size() != 1) return;
  const int64_t id = NodeIdOfTag(report.tags(0));
  if (id > 0) p_.prefs.addRecentlyUsedNodeId(id);
  if (State().segment == NodesHelperSegment::recent) Start(loadRecent(), "recent nodes");
}

runtime::Task<void> NodesHelperCubit::switchHandler(size_t index, bool selected) {
  if (index >= State().rows.size()) co_return;
  // Copied, since the rows may be replaced while the switch is awaited.
  const OutboundHandler row = State().rows[index];
  const bool recent = State().segment == NodesHelperSegment::recent;
  // In the recent list a switch must not reorder the list under the user's pointer.
  if (!recent) p_.prefs.addRecentlyUsedNodeId(row.id);
  if (p_.switchHandler) co_await p_.switchHandler(row, selected);
  if (!IsClosed() && State().segment == NodesHelperSegment::recent) co_await loadRecent();
}

runtime::Task<void> NodesHelperCubit::test(size_t index) {
  if (index >= State().rows.size() || !p_.test) co_return;
  const OutboundHandler row = State().rows[index];
  if (State().testing.count(row.id)) co_return;
  NodesHelperState marked = State();
  marked.testing.insert(row.id);
  Emit(std::move(marked));
  const NodeFigures got = co_await p_.test(row);
  if (IsClosed()) co_return;
  // Starts from the present state, not from `marked`, so that rows or a segment changed during the
  // test survive; the row is found again by id because its index may have moved.
  NodesHelperState next = State();
  next.testing.erase(row.id);
  // The other lists follow the database; the recent one is read on demand.
  if (next.segment == NodesHelperSegment::recent) {
    for (OutboundHandler& h : next.rows) {
      if (h.id != row.id) continue;
      h.ok = got.ok;
      h.ping = got.ping;
      h.speed = got.speed;
    }
  }
  Emit(std::move(next));
}

size_t NodesHelperCubit::ShownCount(size_t rows, std::optional<double> width) {
  if (!width || *width < 600) return std::min(rows, kCompactEntries);
  return rows;
}

}  // namespace corvane::home
