#pragma once

// Type URLs of the older naming of the proxy settings messages, mapped to the schema's. A
// configuration written with the old names is mended as JSON text before it is decoded; decoding
// itself never consults the table.

#include <map>
#include <string>
#include <string_view>

namespace quarl::serial {

// Complete type URLs ("type.googleapis.com/<full name>"), old to present. No key occurs inside
// another key or inside a value, so the replacements do not depend on their order.
const std::map<std::string, std::string>& LegacyTypeUrls();

// `json` with every occurrence of every old type URL replaced by the present one.
std::string ReplaceLegacyTypeUrls(std::string_view json);

}  // namespace quarl::serial
