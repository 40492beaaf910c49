// Subscription links: flagging and the form shown in logs never crash; a link that parses comes
// back as a link that parses again with exactly one "flag" of the given value, flagging twice
// changes nothing more, and the logged form carries no query value of the link.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/subscription/subscription.h"
#include "app/util/sub/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string link(reinterpret_cast<const char*>(data), size);
  bool parsed = false;
  std::string once = quarl::subscription::FlagLink(link, "kivo", &parsed);
  if (!parsed) {
    if (once != link) __builtin_trap();
  } else {
    auto u = quarl::sub::url::Parse(once);
    if (!u) __builtin_trap();
    auto flags = u->Query().GetAll("flag");
    if (flags.size() != 1 || flags[0] != "kivo") __builtin_trap();
    bool again_parsed = false;
    if (quarl::subscription::FlagLink(once, "kivo", &again_parsed) != once || !again_parsed) {
      __builtin_trap();
    }
  }
  std::string shown = quarl::subscription::RedactLink(link);
  if (auto u = quarl::sub::url::Parse(shown); u && !u->raw_query.empty()) {
    const quarl::sub::url::Values query = u->Query();
    for (const auto& [k, v] : query.Pairs()) {
      if (v != "***") __builtin_trap();
    }
  }
  return 0;
}
