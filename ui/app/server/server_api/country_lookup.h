#pragma once

// The country of a server's address, for the flag on its card. A name is resolved first and its
// first address taken; that address is asked of an IP-geolocation service over HTTPS, and the
// `countryCode` of its JSON answer is the result. Only the resolved address, never the typed
// text, goes into the request. Any failure gives none, with its reason for the debug log: a card
// without a flag is all that is lost.

#include "ui/runtime/io_thread.h"
#include "ui/runtime/task.h"

#include <optional>
#include <string>

namespace corvane::server_api {

// The service is a setting: the address to ask is appended to it.
inline constexpr const char* kCountryServiceSetting = "KIVO_IP_GEOLOCATION_URL";
inline constexpr const char* kCountryService = "https://freeipapi.com/api/json/";
std::string CountryServiceFromSettings();

struct CountryAnswer {
  std::optional<std::string> code;
  // Empty when the service answered; else what the log says: "getCountryCode: HTTP <status>" or
  // "getCountryCode error" with `detail`.
  std::string failure;
  std::string detail;
};

// On `io`'s thread; resumes on the caller's loop.
runtime::Task<CountryAnswer> LookUpCountryCode(runtime::IoThread& io, std::string service,
                                               std::string address);

}  // namespace corvane::server_api
