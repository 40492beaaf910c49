#pragma once

// Header helpers of the proxy server; ParseXForwardedFor, which the listening side of the
// HTTP-family transports reads too, is common/http's.

#include <vector>

#include "common/http/forwarded.h"
#include "common/net/address.h"
#include "proxy/http/message.h"

namespace quarl::http {

// Deletes the hop-by-hop headers in place: the fixed set, then "Connection" and every header its
// first value names.
void RemoveHopByHopHeaders(Header& header);

}  // namespace quarl::http
