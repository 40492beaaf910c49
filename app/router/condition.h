#pragma once

// The conditions of routing rules and fallbacks.
//
// A condition first tries to decide from the session record alone (`Check`): that is pure, takes no
// lock and never waits, so the rules the router walks past on every session cost no coroutine. A
// condition that would have to sniff the stream, resolve the target domain or look up the
// application answers `kNeedsApply`, and only then is it awaited (`Apply`), which may change the
// session and hands back the reader-writer to continue with.
//
// Ownership: conditions are built once with the router and are read-only afterwards; they hold
// their sets, sniffers and resolver by shared_ptr and are shared by every pick running at once.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/session/session.h"
#include "i/dns.h"
#include "i/handler.h"
#include "i/sets.h"

namespace quarl::sniff {
class Sniffer;
}  // namespace quarl::sniff

namespace quarl::router {

enum class Verdict { kFails, kHolds, kNeedsApply };

// No reader-writer: a null stream.
inline bool IsNone(const i::SessionStream& rw) {
  if (auto* s = std::get_if<i::StreamPtr>(&rw)) return *s == nullptr;
  return std::get<i::PacketStreamPtr>(rw) == nullptr;
}

class Condition {
 public:
  virtual ~Condition() = default;

  struct Applied {
    i::SessionStream rw;
    bool holds = false;
  };

  // Decides without waiting and without touching the session, or answers kNeedsApply.
  virtual Verdict Check(const session::Info& info, const i::SessionStream& rw) const = 0;
  // The whole evaluation. The returned reader-writer replaces `rw` for everything after it,
  // whether or not the condition held.
  virtual boost::asio::awaitable<Applied> Apply(Context ctx, session::Info& info,
                                                i::SessionStream rw) const;
};
using ConditionPtr = std::shared_ptr<const Condition>;

// Member conditions in order: AND, stopping at the first that does not hold. An empty group never
// holds.
class Conditions final : public Condition {
 public:
  explicit Conditions(std::vector<ConditionPtr> conditions) : conditions_(std::move(conditions)) {}
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;
  boost::asio::awaitable<Applied> Apply(Context ctx, session::Info& info,
                                        i::SessionStream rw) const override;
  const std::vector<ConditionPtr>& Members() const noexcept { return conditions_; }

 private:
  std::vector<ConditionPtr> conditions_;
};

class ConditionTrue final : public Condition {
 public:
  Verdict Check(const session::Info&, const i::SessionStream&) const override {
    return Verdict::kHolds;
  }
};

class InboundTagMatcher final : public Condition {
 public:
  explicit InboundTagMatcher(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;

 private:
  std::vector<std::string> tags_;
};

// A 16-byte target IP that is not IPv4-mapped.
class Ipv6Matcher final : public Condition {
 public:
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;
};

// The source IP, or the target IP with the resolve modes for a domain target:
// - hard: every resolved address must be in the set;
// - soft and rewrite: the first address in the set wins and becomes the target;
// - soft without rewrite: the first address in the set wins, the domain target stays.
// With hard and a soft mode together, the first address decides.
class IpMatcher final : public Condition {
 public:
  struct Options {
    bool match_source_ip = false;
    bool resolve_hard = false;
    bool resolve_soft_and_rewrite = false;
    bool resolve_soft_no_rewrite = false;
  };
  IpMatcher(std::shared_ptr<const i::IPSet> set, std::shared_ptr<i::IPResolver> resolver,
            Options options)
      : set_(std::move(set)), resolver_(std::move(resolver)), options_(options) {}
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;
  boost::asio::awaitable<Applied> Apply(Context ctx, session::Info& info,
                                        i::SessionStream rw) const override;

 private:
  bool AnyResolveFlag() const noexcept {
    return options_.resolve_hard || options_.resolve_soft_and_rewrite ||
           options_.resolve_soft_no_rewrite;
  }

  std::shared_ptr<const i::IPSet> set_;
  std::shared_ptr<i::IPResolver> resolver_;
  Options options_;
};

// The session's protocol, after sniffing when the session was not sniffed yet. "http" (what the
// sniffer reports) and "http1" (what rules are written with) name the same protocol.
class ConditionProtocol final : public Condition {
 public:
  ConditionProtocol(std::shared_ptr<const sniff::Sniffer> sniffer,
                    std::vector<std::string> protocols);
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;
  boost::asio::awaitable<Applied> Apply(Context ctx, session::Info& info,
                                        i::SessionStream rw) const override;

 private:
  bool Matches(const std::string& protocol) const;

  std::shared_ptr<const sniff::Sniffer> sniffer_;
  std::vector<std::string> protocols_;
};

// The target domain, else the sniffed domain; a stream that was not sniffed yet is sniffed first
// unless `skip_sniff`.
class DomainMatcher final : public Condition {
 public:
  DomainMatcher(std::shared_ptr<const i::DomainSet> set, bool skip_sniff,
                std::shared_ptr<const sniff::Sniffer> sniffer)
      : set_(std::move(set)), skip_sniff_(skip_sniff), sniffer_(std::move(sniffer)) {}
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;
  boost::asio::awaitable<Applied> Apply(Context ctx, session::Info& info,
                                        i::SessionStream rw) const override;

 private:
  std::shared_ptr<const i::DomainSet> set_;
  bool skip_sniff_;
  std::shared_ptr<const sniff::Sniffer> sniffer_;
};

class NetworkMatcher final : public Condition {
 public:
  explicit NetworkMatcher(std::array<bool, 8> list) : list_(list) {}
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;

 private:
  std::array<bool, 8> list_;
};

struct PortRange {
  uint16_t from = 0;
  uint16_t to = 0;  // inclusive; below `from`: an empty range
};

class PortMatcher final : public Condition {
 public:
  PortMatcher(std::vector<PortRange> ranges, bool on_source)
      : ranges_(std::move(ranges)), on_source_(on_source) {}
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;

 private:
  std::vector<PortRange> ranges_;
  bool on_source_;
};

class UserMatcher final : public Condition {
 public:
  explicit UserMatcher(std::vector<std::string> users) : users_(std::move(users)) {}
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;

 private:
  std::vector<std::string> users_;
};

// The application identifier, looked up on first use.
class AppIdMatcher final : public Condition {
 public:
  explicit AppIdMatcher(std::shared_ptr<const i::AppSet> set) : set_(std::move(set)) {}
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;
  boost::asio::awaitable<Applied> Apply(Context ctx, session::Info& info,
                                        i::SessionStream rw) const override;

 private:
  std::shared_ptr<const i::AppSet> set_;
};

class ConditionFakeIp final : public Condition {
 public:
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;
};

// Neither a domain target nor a sniffed domain.
class HasNoDomain final : public Condition {
 public:
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;
};

// Domain, else target IP, else application: OR in that order, each seeing the reader-writer the
// one before returned.
class AllMatcher final : public Condition {
 public:
  AllMatcher(ConditionPtr domain, ConditionPtr ip, ConditionPtr app)
      : members_{std::move(domain), std::move(ip), std::move(app)} {}
  Verdict Check(const session::Info& info, const i::SessionStream& rw) const override;
  boost::asio::awaitable<Applied> Apply(Context ctx, session::Info& info,
                                        i::SessionStream rw) const override;

 private:
  std::array<ConditionPtr, 3> members_;
};

}  // namespace quarl::router
