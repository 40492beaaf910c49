#include "app/dns/rule.h"

#include <algorithm>

#include "app/dns/fakedns.h"
#include "i/sets.h"

namespace quarl::dns {

std::string TrimTrailingDot(std::string name) {
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

bool HasSrcCondition::Match(const DnsMsgMeta& meta) const { return meta.src.has_value(); }

bool PreferDomainCondition::Match(const DnsMsgMeta& meta) const {
  if (!set_ || meta.msg.questions.empty()) return false;
  return set_->Match(TrimTrailingDot(meta.msg.questions.front().name));
}

bool IncludedTypesCondition::Match(const DnsMsgMeta& meta) const {
  if (meta.msg.questions.empty()) return false;
  return std::find(types_.begin(), types_.end(), meta.msg.questions.front().type) != types_.end();
}

bool DnsRule::Match(const DnsMsgMeta& meta) const {
  for (const auto& c : conditions) {
    if (!c->Match(meta)) return false;
  }
  return true;
}

bool IsFakeDns(const DnsServerPtr& s) { return dynamic_cast<const FakeDns*>(s.get()) != nullptr; }

}  // namespace quarl::dns
