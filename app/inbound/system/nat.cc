#include "app/inbound/system/nat.h"

#include <mutex>

#include "common/log/log.h"

namespace quarl::system {

NatSessionPtr Nat::OnSyn(const SrcDst& pair, uint32_t seq, clock::TimePoint now) {
  std::unique_lock lock(mu_);
  PruneLocked(now);
  if (auto it = by_pair_.find(pair); it != by_pair_.end() && it->second->syn_seq == seq) {
    // A retransmitted SYN: the same connection, so the same port.
    // Its one entry in pending_ is moved on when it comes due.
    it->second->last_syn = now;
    return it->second;
  }
  constexpr size_t kPorts = kLastNatPort - kFirstNatPort + 1;
  const uint16_t start = natport_;
  // A full table needs no search to know it; it takes over the port of the session that ended
  // first, if any has.
  bool full = by_port_.size() >= kPorts;
  bool reused = false;
  while (full && !ended_.empty()) {
    NatSessionPtr old = ended_.front().lock();
    ended_.pop_front();
    if (!old) continue;
    auto at = by_port_.find(old->nat_port);
    if (at == by_port_.end() || at->second != old) continue;
    natport_ = old->nat_port;
    RemoveLocked(old);
    reused = true;
    break;
  }
  while (!reused) {
    ++natport_;
    if (natport_ == 65535) {
      natport_ = 10000;
      continue;
    }
    if (full || natport_ == start) {
      ++dropped_;
      if (!logged_full_ || now - last_full_log_ >= std::chrono::seconds(1)) {
        logged_full_ = true;
        last_full_log_ = now;
        log::Error("no available nat port", log::F("dropped", dropped_));
      }
      return nullptr;
    }
    if (!by_port_.contains(natport_)) break;
  }
  auto s = std::make_shared<NatSession>();
  s->src = pair.src;
  s->sport = pair.sport;
  s->dst = pair.dst;
  s->dport = pair.dport;
  s->nat_port = natport_;
  s->syn_seq = seq;
  s->last_syn = now;
  by_pair_[pair] = s;
  by_port_[natport_] = s;
  pending_.push_back({now + kUnacceptedLifetime, s});
  return s;
}

NatSessionPtr Nat::Get(const SrcDst& pair) const {
  std::shared_lock lock(mu_);
  auto it = by_pair_.find(pair);
  return it == by_pair_.end() ? nullptr : it->second;
}

NatSessionPtr Nat::FindByPort(uint16_t port) const {
  std::shared_lock lock(mu_);
  auto it = by_port_.find(port);
  return it == by_port_.end() ? nullptr : it->second;
}

void Nat::MarkAccepted(const NatSessionPtr& s) {
  std::unique_lock lock(mu_);
  s->accepted = true;
}

void Nat::Remove(const NatSessionPtr& s) {
  std::unique_lock lock(mu_);
  RemoveLocked(s);
}

void Nat::MarkEnded(const NatSessionPtr& s) {
  std::unique_lock lock(mu_);
  if (s->ended) return;
  s->ended = true;
  ended_.push_back(s);
  // Sessions leave the table in about the order they ended: the gone ones are dropped here.
  while (!ended_.empty() && ended_.front().expired()) ended_.pop_front();
}

void Nat::RemoveLocked(const NatSessionPtr& s) {
  if (auto it = by_port_.find(s->nat_port); it != by_port_.end() && it->second == s) {
    by_port_.erase(it);
  }
  SrcDst pair{s->src, s->sport, s->dst, s->dport};
  if (auto it = by_pair_.find(pair); it != by_pair_.end() && it->second == s) by_pair_.erase(it);
}

void Nat::Prune(clock::TimePoint now) {
  std::unique_lock lock(mu_);
  PruneLocked(now);
}

void Nat::PruneLocked(clock::TimePoint now) {
  while (!pending_.empty() && pending_.front().due <= now) {
    NatSessionPtr s = pending_.front().s.lock();
    pending_.pop_front();
    if (!s || s->accepted) continue;
    if (s->last_syn + kUnacceptedLifetime <= now) {
      RemoveLocked(s);
    } else {
      // A repeated SYN came meanwhile. One entry per session keeps the queue as small as the
      // table; the entry may now sit behind later ones, which only delays its removal a little.
      pending_.push_back({s->last_syn + kUnacceptedLifetime, s});
    }
  }
}

size_t Nat::Size() const {
  std::shared_lock lock(mu_);
  return by_port_.size();
}

uint64_t Nat::Dropped() const {
  std::shared_lock lock(mu_);
  return dropped_;
}

}  // namespace quarl::system
