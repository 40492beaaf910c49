/*
 * Keeps DNS replies in a mutex-guarded table and strips address records outside a set from a
 * message. Set derives an expiry time from the fixed duration or the answer TTLs; look-ups, sweeps
 * and Set's own replacement check then judge entries by one whole-second freshness test. The table
 * lives in a state object that the periodic sweep shares with the cache. The record filter works
 * on a message in place and touches no cache state.
 */
#include "app/dns/cache.h"

#include <algorithm>
#include <limits>

#include "common/log/log.h"

namespace quarl::dns {

namespace {

int64_t UnixSecondsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Fresh while the expiry second is not before the current second.
bool Fresh(const RRCacheEntry& e, std::chrono::system_clock::time_point now) {
  return UnixSecondsOf(e.expired_at) >= UnixSecondsOf(now);
}

}  // namespace

// Type fills bits 16 to 31 and class the bits below, so type 1 with class 1 gives 0x10001 before
// the multiplication spreads it. Stored keys hash through this overload too, which a look-up by
// view needs to land in the same bucket.
size_t QuestionKeyHash::operator()(const QuestionKeyView& k) const noexcept {
  size_t h = std::hash<std::string_view>()(k.name);
  return h ^ ((size_t{k.type} << 16 | k.qclass) * 0x9e3779b97f4a7c15ULL);
}

void RRCache::State::Cleanup() {
  // Whole seconds, as look-ups count them: an entry a look-up would still serve stays.
  auto now = clock::WallNow();
  std::lock_guard lock(mu);
  std::erase_if(cache, [&](const auto& kv) { return !Fresh(kv.second, now); });
}

RRCache::RRCache(uint32_t duration, clock::Duration cleanup_period,
                 std::optional<task::Executor> ex)
    : duration_(duration), state_(std::make_shared<State>()) {
  if (!ex) return;
  // The task captures the state, not the cache object, so a sweep still running keeps the table
  // and its mutex alive.
  cleanup_cache_.emplace(
      cleanup_period,
      [state = state_]() -> Error {
        state->Cleanup();
        return {};
      },
      *ex);
}

RRCache::~RRCache() {
  if (cleanup_cache_) cleanup_cache_->Close();
}

std::shared_ptr<const dnsmsg::Message> RRCache::Get(const dnsmsg::Question& question) {
  // The view borrows the question's name, so it costs no copy and is used only within this call.
  const QuestionKeyView key = QuestionKeyView::Of(question);
  auto now = clock::WallNow();
  std::lock_guard lock(state_->mu);
  auto it = state_->cache.find(key);
  if (it == state_->cache.end()) return nullptr;
  if (Fresh(it->second, now)) return it->second.msg;
  state_->cache.erase(it);
  return nullptr;
}

void RRCache::Set(dnsmsg::Message reply) {
  Set(std::make_shared<const dnsmsg::Message>(std::move(reply)));
}

void RRCache::Set(std::shared_ptr<const dnsmsg::Message> reply) {
  if (!reply || reply->questions.empty()) return;
  const dnsmsg::Question& q = reply->questions.front();
  // The key copies the name out of the reply, whose pointer is moved into the entry further down.
  QuestionKey key = QuestionKey::Of(q);
  uint32_t lifetime = duration_;
  if (lifetime == 0 && !reply->answers.empty()) {
    // Starts at the largest value so that the first TTL replaces it: TTLs 300 and 60 leave 60.
    lifetime = std::numeric_limits<uint32_t>::max();
    for (const auto& rr : reply->answers) lifetime = std::min(lifetime, rr.ttl);
  }
  auto now = clock::WallNow();
  std::lock_guard lock(state_->mu);
  auto it = state_->cache.find(key);
  if (it != state_->cache.end() && reply->answers.empty() && !it->second.msg->answers.empty() &&
      Fresh(it->second, now)) {
    return;
  }
  RRCacheEntry entry{std::move(reply), now + std::chrono::seconds(lifetime)};
  state_->cache.insert_or_assign(std::move(key), std::move(entry));
}

Error RRCache::Start() {
  if (!cleanup_cache_) {
    state_->Cleanup();
    return {};
  }
  return cleanup_cache_->Start();
}

Error RRCache::Close() { return cleanup_cache_ ? cleanup_cache_->Close() : Error(); }

// Counts expired entries too, until a sweep or a look-up removes them.
size_t RRCache::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->cache.size();
}

void FilterIPRecords(std::vector<dnsmsg::RR>& records, const i::IPSet* set) {
  if (set == nullptr) return;
  size_t before = records.size();
  std::erase_if(records, [set](const dnsmsg::RR& rr) {
    // Both the record type and the decoded data must agree before the address is matched;
    // returning true erases the record.
    if (const auto* a = std::get_if<dnsmsg::A>(&rr.data); rr.type == dnsmsg::kTypeA && a) {
      return !set->Match(a->ip);
    }
    if (const auto* a = std::get_if<dnsmsg::AAAA>(&rr.data); rr.type == dnsmsg::kTypeAAAA && a) {
      return !set->Match(a->ip);
    }
    // An address record whose data did not decode has no address to keep it by.
    return rr.type == dnsmsg::kTypeA || rr.type == dnsmsg::kTypeAAAA;
  });
  log::Debug("filtered IP records", log::F("n", records.size()), log::F("len", before));
}

void IPSetMsgRewriter::Rewrite(dnsmsg::Message& reply) {
  if (!ipset_) return;
  FilterIPRecords(reply.answers, ipset_.get());
  FilterIPRecords(reply.authorities, ipset_.get());
  FilterIPRecords(reply.additionals, ipset_.get());
}

}  // namespace quarl::dns
