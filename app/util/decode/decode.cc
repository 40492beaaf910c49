#include "app/util/decode/decode.h"

#include "app/util/clash/clash.h"

namespace quarl::util {

Result<sub::common::DecodeResult> Decode(std::string_view text,
                                         const sub::common::ExtraQuery& extra) {
  auto clash = clash::ParseClashConfig(text, extra);
  if (clash) return clash;
  return sub::common::DecodeCommon(text, extra);
}

}  // namespace quarl::util
