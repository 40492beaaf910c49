#pragma once

// The Basic scheme of proxy authentication: "Basic " and the Base64 of "user:password".

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarl::http {

std::string BasicAuthorization(std::string_view user, std::string_view password);

// (user, password) of a "Basic ..." value; none when the value is not one (wrong scheme, bad
// Base64, no colon).
std::optional<std::pair<std::string, std::string>> ParseBasicAuthorization(std::string_view value);

}  // namespace quarl::http
