#pragma once

// The answer cache of an upstream DNS server, and the rewriter that keeps only the address
// records of chosen IP sets in a reply.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock/clock.h"
#include "common/dns/message/message.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"
#include "common/task/periodic.h"
#include "i/sets.h"

namespace quarl::dns {

// A question as a table key: the name as exact text (case preserved), the type and the class.
struct QuestionKey {
  std::string name;
  uint16_t type = 0;
  uint16_t qclass = 0;
  static QuestionKey Of(const dnsmsg::Question& q) { return {q.name, q.type, q.qclass}; }
  bool operator==(const QuestionKey&) const = default;
};
// A question looked up as it stands, without a key of its own: a look-up on every query made a
// copy of the name only to compare it.
struct QuestionKeyView {
  std::string_view name;
  uint16_t type = 0;
  uint16_t qclass = 0;
  static QuestionKeyView Of(const dnsmsg::Question& q) { return {q.name, q.type, q.qclass}; }
};
struct QuestionKeyHash {
  using is_transparent = void;
  size_t operator()(const QuestionKey& k) const noexcept {
    return (*this)(QuestionKeyView{k.name, k.type, k.qclass});
  }
  size_t operator()(const QuestionKeyView& k) const noexcept;
};
struct QuestionKeyEq {
  using is_transparent = void;
  static QuestionKeyView View(const QuestionKey& k) { return {k.name, k.type, k.qclass}; }
  static QuestionKeyView View(const QuestionKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const QuestionKeyView x = View(a);
    const QuestionKeyView y = View(b);
    return x.type == y.type && x.qclass == y.qclass && x.name == y.name;
  }
};

// A stored reply; shared read-only with every caller served from it.
struct RRCacheEntry {
  std::shared_ptr<const dnsmsg::Message> msg;
  std::chrono::system_clock::time_point expired_at;
};

// How often a client's own cache (one made for it alone, not shared) drops what expired.
inline constexpr std::chrono::seconds kOwnCacheCleanup{30};

// Replies stored by their first question (name as exact text, type, class) until they expire.
// Time is wall time read from the injectable clock, compared in whole Unix seconds.
class RRCache : public common::Runnable {
 public:
  // `duration` seconds, when not 0, is the lifetime of every entry whatever its TTLs; otherwise
  // an entry lives for the smallest TTL of its answers (0 without answers). The clean-up runs
  // every `cleanup_period` on `ex` once started; without an executor there is no periodic
  // clean-up and expired entries go when they are next looked up.
  RRCache(uint32_t duration, clock::Duration cleanup_period,
          std::optional<task::Executor> ex = std::nullopt);
  ~RRCache() override;

  // The stored reply for the question while its expiry second is not before the current one; an
  // expired entry is removed on the way.
  std::shared_ptr<const dnsmsg::Message> Get(const dnsmsg::Question& question);
  // Stores the reply under its first question; a reply without a question is not stored, and a
  // reply without answers never replaces a fresh one that has answers.
  void Set(dnsmsg::Message reply);
  void Set(std::shared_ptr<const dnsmsg::Message> reply);

  // Starts the periodic clean-up (which runs once at once); Close stops it.
  Error Start() override;
  Error Close() override;

  size_t Size() const;

  struct State {
    mutable std::mutex mu;
    std::unordered_map<QuestionKey, RRCacheEntry, QuestionKeyHash, QuestionKeyEq> cache;
    // Removes every entry whose expiry lies before now.
    void Cleanup();
  };

 private:
  const uint32_t duration_;
  std::shared_ptr<State> state_;
  std::optional<task::Periodic> cleanup_cache_;
};

// Changes a reply in place before it is used or stored.
class MsgRewriter {
 public:
  virtual ~MsgRewriter() = default;
  virtual void Rewrite(dnsmsg::Message& reply) = 0;
};

// Keeps, in every section, the records that are not A or AAAA and the address records whose
// address the set matches.
class IPSetMsgRewriter final : public MsgRewriter {
 public:
  explicit IPSetMsgRewriter(std::shared_ptr<const i::IPSet> ipset) : ipset_(std::move(ipset)) {}
  void Rewrite(dnsmsg::Message& reply) override;

 private:
  std::shared_ptr<const i::IPSet> ipset_;
};

// Drops from `records`, in place and in order, the A and AAAA records whose address `set` does
// not match; with no set the list stays as it is.
void FilterIPRecords(std::vector<dnsmsg::RR>& records, const i::IPSet* set);

}  // namespace quarl::dns
