#include "app/dns/rule.h"

#include <algorithm>
#include <type_traits>
#include <typeinfo>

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

// FakeDns is final, so its exact type answers: the rules ask this for every query, and a failed
// cross-cast through a server with several bases walks its whole hierarchy each time.
static_assert(std::is_final_v<FakeDns>);
bool IsFakeDns(const DnsServerPtr& s) { return s && typeid(*s) == typeid(FakeDns); }

}  // namespace quarl::dns
