#pragma once

// DNS rules: which server answers a query. A rule holds conditions, all of which must match, and
// the server that answers when they do; a rule without conditions matches every query. Rules are
// read-only once built and shared between the hijacker's snapshots.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/dns/server.h"

namespace quarl::i {
class DomainSet;
}  // namespace quarl::i

namespace quarl::dns {

// The name a domain condition sees: the query's name with one trailing dot removed, except for
// the root name ".", which stays as it is.
std::string TrimTrailingDot(std::string name);

// Conditions see only queries with at least one question.
class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Match(const DnsMsgMeta& meta) const = 0;
};

// Matches queries that come from a client (`src` present), never the core's own look-ups.
class HasSrcCondition final : public Condition {
 public:
  bool Match(const DnsMsgMeta& meta) const override;
};

class PreferDomainCondition final : public Condition {
 public:
  explicit PreferDomainCondition(std::shared_ptr<const i::DomainSet> set) : set_(std::move(set)) {}
  bool Match(const DnsMsgMeta& meta) const override;

 private:
  std::shared_ptr<const i::DomainSet> set_;
};

class IncludedTypesCondition final : public Condition {
 public:
  explicit IncludedTypesCondition(std::vector<uint16_t> types) : types_(std::move(types)) {}
  bool Match(const DnsMsgMeta& meta) const override;
  const std::vector<uint16_t>& Types() const noexcept { return types_; }

 private:
  std::vector<uint16_t> types_;
};

struct DnsRule {
  std::vector<std::shared_ptr<const Condition>> conditions;
  DnsServerPtr dns_server;
  // Stops at the first condition that fails.
  bool Match(const DnsMsgMeta& meta) const;
};

// Whether `s` is a fake-IP server: its rules are switched by the fake-DNS flag and answered at
// once by the hijacker.
bool IsFakeDns(const DnsServerPtr& s);

}  // namespace quarl::dns
