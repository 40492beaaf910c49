#pragma once

// The TCP translation table of the system-stack TUN inbound. Each connection an application opens
// through the TUN gets a translation port: its packets are rewritten to come from that port of the
// translation address and go to the inbound's listener, and the listener's answers are found again
// by that port.
//
// Bounds: translation ports are 10001 to 65534 (handed out in rising order with wrap-around,
// skipping ports in use). A session whose connection is never accepted (a SYN that never
// completes) is removed 60 seconds after its last SYN, on the injectable clock. A session whose
// connection has ended keeps its port a while for late packets; when every port is taken, the
// port of the session that ended first is taken over (late packets lose to a new connection), and
// only when no session has ended is a SYN refused at once and counted, with at most one log line
// a second. Nothing here waits.

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "common/clock/clock.h"
#include "common/net/address.h"

namespace quarl::system {

inline constexpr uint16_t kFirstNatPort = 10001;
inline constexpr uint16_t kLastNatPort = 65534;
// How long a session that no listener accepted stays after its last SYN.
inline constexpr clock::Duration kUnacceptedLifetime = std::chrono::seconds(60);

struct SrcDst {
  net::Address src;
  uint16_t sport = 0;
  net::Address dst;
  uint16_t dport = 0;
  friend bool operator==(const SrcDst&, const SrcDst&) = default;
};

struct SrcDstHash {
  size_t operator()(const SrcDst& k) const noexcept {
    size_t h = k.src.Hash();
    h = h * 1000003u ^ k.dst.Hash();
    return h * 1000003u ^ (size_t(k.sport) << 16 | k.dport);
  }
};

struct NatSession {
  net::Address src;
  uint16_t sport = 0;
  net::Address dst;
  uint16_t dport = 0;
  uint16_t nat_port = 0;
  // The sequence number of the SYN that made the session, and when the last such SYN came.
  uint32_t syn_seq = 0;
  clock::TimePoint last_syn{};
  bool accepted = false;  // guarded by the table's lock
  bool ended = false;     // likewise
};
using NatSessionPtr = std::shared_ptr<NatSession>;

class Nat {
 public:
  // The session for a SYN of the pair: the pair's session again when this is a repeated SYN (same
  // sequence number), else a new one with a fresh port, which the pair then names. Null when no
  // port is free (the SYN is to be dropped; Dropped() counts it).
  NatSessionPtr OnSyn(const SrcDst& pair, uint32_t seq, clock::TimePoint now);
  NatSessionPtr Get(const SrcDst& pair) const;
  NatSessionPtr FindByPort(uint16_t port) const;
  // A listener accepted the session's connection: it is no longer removed for being unaccepted.
  void MarkAccepted(const NatSessionPtr& s);
  // Deletes the session's port entry, and the pair's entry while it still names this session.
  void Remove(const NatSessionPtr& s);
  // The session's connection has ended: its port may be taken over when the table is full.
  void MarkEnded(const NatSessionPtr& s);
  // Removes unaccepted sessions whose last SYN is kUnacceptedLifetime old (OnSyn does it too).
  void Prune(clock::TimePoint now);

  size_t Size() const;
  uint64_t Dropped() const;

 private:
  void PruneLocked(clock::TimePoint now);
  void RemoveLocked(const NatSessionPtr& s);

  struct Pending {
    clock::TimePoint due;
    std::weak_ptr<NatSession> s;
  };

  mutable std::shared_mutex mu_;
  std::unordered_map<SrcDst, NatSessionPtr, SrcDstHash> by_pair_;
  std::unordered_map<uint16_t, NatSessionPtr> by_port_;
  std::deque<Pending> pending_;  // in SYN order, so in order of due time
  std::deque<std::weak_ptr<NatSession>> ended_;  // in order of their end
  uint16_t natport_ = 10000;
  uint64_t dropped_ = 0;
  clock::TimePoint last_full_log_{};
  bool logged_full_ = false;
};

}  // namespace quarl::system
