#pragma once

// Node import: a pasted text, a subscription body or a share link read as a Clash configuration
// first and, when it is none, as share links.

#include <cstdint>
#include <string_view>

#include "app/util/sub/common/common.h"

namespace quarl::util {

// The Clash reading's result when the text is a Clash document (an empty text and a mapping
// without proxies among them); otherwise whatever the share-link reader returns. Either fails with
// sub::common::ErrTooManyNodes() past `max_entries`. An entry whose node holds text that is not
// UTF-8 is a failed one; the failed entries and the description come back as UTF-8, each byte
// that is not replaced by U+FFFD.
Result<sub::common::DecodeResult> Decode(std::string_view text,
                                         const sub::common::ExtraQuery& extra,
                                         size_t max_entries = SIZE_MAX);

}  // namespace quarl::util
