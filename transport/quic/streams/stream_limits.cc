/*
 * Numbers the streams of both sides and bounds how many may be opened, separately for
 * bidirectional and unidirectional ones. Our own opens take the next index at once or wait in a
 * queue that a raised limit drains; the peer's are deduced from the ids its frames name, and its
 * limit moves up as its streams close.
 */
#include "transport/quic/streams/stream_limits.h"

#include <algorithm>

#include "transport/quic/streams/errors.h"

namespace quarl::quic::streams {

namespace {
// Stream counts cannot pass 2^60 (RFC 9000 section 4.6).
constexpr uint64_t kMaxStreams = uint64_t{1} << 60;
}  // namespace

StreamLimits::StreamLimits(const Config& c) : is_server_(c.is_server) {
  local_[0].limit = std::min(c.peer_max_bidi, kMaxStreams);
  local_[1].limit = std::min(c.peer_max_uni, kMaxStreams);
  remote_[0].limit = remote_[0].window = c.max_incoming_bidi;
  remote_[1].limit = remote_[1].window = c.max_incoming_uni;
}

Result<uint64_t> StreamLimits::Open(Dir d) {
  Local& l = local_[size_t(d)];
  // Queued opens keep their turn.
  if (!l.waiting.empty() || l.next >= l.limit) {
    l.blocked = true;
    return Err(ErrTooManyOpenStreams());
  }
  return IdOf(d, l.next++, is_server_);
}

uint64_t StreamLimits::QueueOpen(Dir d) {
  Local& l = local_[size_t(d)];
  l.blocked = true;
  l.waiting.push_back(next_ticket_);
  return next_ticket_++;
}

bool StreamLimits::CancelOpen(uint64_t ticket) {
  // Tickets come from one counter shared by both directions, so a ticket matches in at most one
  // queue.
  for (Local& l : local_) {
    auto it = std::find(l.waiting.begin(), l.waiting.end(), ticket);
    if (it != l.waiting.end()) {
      l.waiting.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::pair<uint64_t, uint64_t>> StreamLimits::OnMaxStreams(Dir d, uint64_t max) {
  Local& l = local_[size_t(d)];
  std::vector<std::pair<uint64_t, uint64_t>> granted;
  // A lower value than before is a reordered frame; a value past 2^60 the connection refuses
  // when it decodes the frame.
  if (max <= l.limit) return granted;
  l.limit = std::min(max, kMaxStreams);
  while (!l.waiting.empty() && l.next < l.limit) {
    granted.emplace_back(l.waiting.front(), IdOf(d, l.next++, is_server_));
    l.waiting.pop_front();
  }
  // If opens still wait, blocked stays set and the new limit is reported in turn: with next at 3
  // and two waiting, a maximum of 4 grants one and leaves 4 to report.
  if (l.waiting.empty()) l.blocked = false;
  return granted;
}

std::optional<uint64_t> StreamLimits::TakeStreamsBlocked(Dir d) {
  Local& l = local_[size_t(d)];
  if (!l.blocked || l.reported == l.limit) return std::nullopt;
  l.reported = l.limit;
  return l.limit;
}

Result<uint64_t> StreamLimits::OnPeerStream(uint64_t id) {
  const Dir d = DirOf(id);
  const uint64_t index = id / 4;
  if (IsLocal(id)) {
    if (index >= local_[size_t(d)].next) return Err(ErrStreamState());
    return 0;
  }
  Remote& r = remote_[size_t(d)];
  if (index >= r.limit) return Err(ErrStreamLimit());
  if (index < r.next) return 0;
  // Index 4 with next at 2 opens three streams: 2, 3 and 4.
  uint64_t opened = index + 1 - r.next;
  r.next = index + 1;
  return opened;
}

std::optional<uint64_t> StreamLimits::OnPeerStreamClosed(Dir d) {
  Remote& r = remote_[size_t(d)];
  ++r.closed;
  // Give credit back in batches of an eighth of the window (at least one stream).
  uint64_t pending = r.closed + r.window - r.limit;
  // With a window of 100 the batch is 12: the twelfth close moves the limit from 100 to 112.
  if (pending < std::max<uint64_t>(1, r.window / 8)) return std::nullopt;
  r.limit = std::min(r.closed + r.window, kMaxStreams);
  return r.limit;
}

}  // namespace quarl::quic::streams
