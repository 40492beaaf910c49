#pragma once

// A realm address names the rendezvous server, the realm token, the realm id and options:
//   realm://TOKEN@HOST:PORT/REALM-ID?lport=N&stun=SERVER
// "realm+http" in place of "realm" reaches the rendezvous server over plain HTTP. The token is a
// secret: no error text here quotes the address or any part of it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::realm {

struct Addr {
  std::string scheme;             // "realm" or "realm+http" (lower case)
  std::string rendezvous_scheme;  // "https" or "http"
  std::string token;              // percent-decoded user information, "user" or "user:password"
  std::string host;               // without brackets
  std::string port;               // as written, else "443" / "80"
  std::string host_port;          // host (bracketed when it holds ":") and port
  std::string realm_id;           // one percent-decoded path segment
  int local_port = 0;             // "lport", 0 when absent
  // Every query parameter, values in the order written ("stun" may repeat).
  std::map<std::string, std::vector<std::string>> params;
};

// Errors are of kind AddrError (or the bare AddrSchemeError for another scheme).
Result<Addr> ParseAddr(std::string_view text);

// Percent-decoding and -encoding of one URL component. `plus_is_space` for query components.
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);
// Escapes everything but letters, digits and "-._~" (safe in a path segment).
std::string EscapePathSegment(std::string_view s);

}  // namespace quarl::realm
