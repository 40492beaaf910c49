#include "app/util/decode/decode.h"

#include "app/util/clash/clash.h"

namespace quarl::util {

Result<sub::common::DecodeResult> Decode(std::string_view text,
                                         const sub::common::ExtraQuery& extra, size_t max_entries) {
  auto clash = clash::ParseClashConfig(text, extra, max_entries);
  if (clash) return clash;
  // A Clash document too long for the bound is not read again as lines.
  if (errors::Is(clash.error(), sub::common::ErrTooManyNodes())) return clash;
  return sub::common::DecodeCommon(text, extra, max_entries);
}

}  // namespace quarl::util
