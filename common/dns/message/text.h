#pragma once

// Pieces shared by the wire and text halves of the codec; not part of the package's interface.

#include "common/dns/message/message.h"

namespace quarl::dnsmsg {

// Appends the presentation form of one label's bytes.
void AppendLabelText(std::string& out, std::span<const uint8_t> label);
// The raw bytes of each label of a presentation-form name; checks the length bounds.
Result<std::vector<std::string>> NameLabels(std::string_view name);
// Decodes the data of a record of `type` held alone in `rdata` (no compression targets).
Result<RData> UnpackRData(uint16_t type, std::span<const uint8_t> rdata);

}  // namespace quarl::dnsmsg
