#pragma once

// Stream identifiers and their limits on both sides (RFC 9000 sections 2.1 and 4.6).
//
// Local opens are numbered in order and bounded by the peer's MAX_STREAMS; an open that must not
// wait fails at once with ErrTooManyOpenStreams, one that may wait is queued and granted, in
// order, when MAX_STREAMS raises the limit; the STREAMS_BLOCKED report is due once per limit.
// The peer's streams are bounded by the limit we announced: a stream past it is
// ErrStreamLimit (STREAM_LIMIT_ERROR); each of its streams that ends gives the credit back,
// announced in batches by MAX_STREAMS.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::quic::streams {

enum class Dir : uint8_t { kBidi = 0, kUni = 1 };

inline bool IsUni(uint64_t id) { return (id & 2) != 0; }
inline bool IsServerInitiated(uint64_t id) { return (id & 1) != 0; }
inline Dir DirOf(uint64_t id) { return IsUni(id) ? Dir::kUni : Dir::kBidi; }

class StreamLimits {
 public:
  struct Config {
    bool is_server = false;
    // What we let the peer open (our initial_max_streams_bidi / _uni).
    uint64_t max_incoming_bidi = 100;
    uint64_t max_incoming_uni = 100;
    // What the peer let us open (its transport parameters).
    uint64_t peer_max_bidi = 0;
    uint64_t peer_max_uni = 0;
  };
  explicit StreamLimits(const Config& c);

  // Opens our next stream; ErrTooManyOpenStreams at the limit.
  Result<uint64_t> Open(Dir d);
  // Queues an open that waits for credit; returns its ticket.
  uint64_t QueueOpen(Dir d);
  // A waiting open given up (its waiter was cancelled); false when it was already granted.
  bool CancelOpen(uint64_t ticket);
  // The peer's MAX_STREAMS: the queued opens now granted, as (ticket, stream id), in order.
  std::vector<std::pair<uint64_t, uint64_t>> OnMaxStreams(Dir d, uint64_t max);
  // The STREAMS_BLOCKED limit to report, once per limit, when an open hit it.
  std::optional<uint64_t> TakeStreamsBlocked(Dir d);

  // A frame named the peer's stream `id`: the number of streams it newly opens (lower-numbered
  // ones of its kind open implicitly). ErrStreamLimit past our limit; ErrStreamState for a stream
  // of ours we never opened.
  Result<uint64_t> OnPeerStream(uint64_t id);
  // One of the peer's streams ended; returns the MAX_STREAMS value to announce when one is due.
  std::optional<uint64_t> OnPeerStreamClosed(Dir d);

  bool IsLocal(uint64_t id) const { return IsServerInitiated(id) == is_server_; }
  uint64_t OpenedLocal(Dir d) const { return local_[size_t(d)].next; }
  uint64_t PeerLimit(Dir d) const { return local_[size_t(d)].limit; }
  uint64_t IncomingLimit(Dir d) const { return remote_[size_t(d)].limit; }
  uint64_t OpenedByPeer(Dir d) const { return remote_[size_t(d)].next; }

 private:
  struct Local {
    uint64_t next = 0;   // count of streams opened
    uint64_t limit = 0;  // peer's MAX_STREAMS
    std::deque<uint64_t> waiting;
    bool blocked = false;
    std::optional<uint64_t> reported;
  };
  struct Remote {
    uint64_t next = 0;  // count of streams opened by the peer
    uint64_t limit = 0;
    uint64_t window = 0;
    uint64_t closed = 0;
  };
  uint64_t IdOf(Dir d, uint64_t index, bool server) const {
    return index * 4 + (d == Dir::kUni ? 2 : 0) + (server ? 1 : 0);
  }

  bool is_server_;
  std::array<Local, 2> local_;
  std::array<Remote, 2> remote_;
  uint64_t next_ticket_ = 1;
};

}  // namespace quarl::quic::streams
