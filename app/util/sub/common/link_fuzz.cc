// One line read as a Hysteria 2 link and rewritten with a stored extra query taken from the input
// itself: the query step never fails and the rewritten link is read like any other.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/util/sub/common/common.h"
#include "app/util/sub/sub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t split = text.find('\n');
  std::string link = text.substr(0, split);
  std::string stored = split == std::string::npos ? std::string() : text.substr(split + 1);
  (void)quarl::sub::common::ParseHysteriaFromLink(link);
  auto extra = quarl::sub::ShareLinkQueryExtraFromStored(stored);
  std::string rewritten = quarl::sub::common::ApplyShareLinkQueryExtra(
      link, extra.value_or(quarl::sub::common::ExtraQuery{}));
  (void)quarl::sub::common::ParseHysteriaFromLink(rewritten);
  (void)quarl::sub::common::DecodeCommon(rewritten, {});
  return 0;
}
