#include "app/util/decode/decode.h"

#include "app/util/clash/clash.h"
#include "common/strings/strings.h"

namespace quarl::util {

namespace {

// A failed entry keeps the bytes that made it fail, and those need not be UTF-8; it is reported in
// the schema's text fields (the decode reply, a subscription's failures), which refuse them.
Result<sub::common::DecodeResult> Reportable(Result<sub::common::DecodeResult> r) {
  if (!r) return r;
  for (auto& f : r->FailedNodes) {
    if (!strings::ValidUtf8(f)) f = strings::ToValidUtf8(f);
  }
  if (!strings::ValidUtf8(r->Description)) r->Description = strings::ToValidUtf8(r->Description);
  return r;
}

}  // namespace

Result<sub::common::DecodeResult> Decode(std::string_view text,
                                         const sub::common::ExtraQuery& extra, size_t max_entries) {
  auto clash = clash::ParseClashConfig(text, extra, max_entries);
  if (clash) return Reportable(std::move(clash));
  // A Clash document too long for the bound is not read again as lines.
  if (errors::Is(clash.error(), sub::common::ErrTooManyNodes())) return clash;
  return Reportable(sub::common::DecodeCommon(text, extra, max_entries));
}

}  // namespace quarl::util
