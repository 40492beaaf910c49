#pragma once

// Header helpers that the proxy server and the listening side of the HTTP-family transports share.

#include <vector>

#include "common/net/address.h"
#include "proxy/http/message.h"

namespace quarl::http {

// Deletes the hop-by-hop headers in place: the fixed set, then "Connection" and every header its
// first value names.
void RemoveHopByHopHeaders(Header& header);

// The addresses of the first "X-Forwarded-For" value, in order: IPs where a part parses as one
// (spaces around it ignored), domains holding the part as written otherwise. Empty without the
// header.
std::vector<net::Address> ParseXForwardedFor(const Header& header);

}  // namespace quarl::http
