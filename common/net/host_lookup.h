#pragma once

// One blocking getaddrinfo call turned into addresses. Both the DNS package's platform resolver and
// the system dialer's host resolver ask the operating system this way; they differ only in how they
// move the call off the event loop.

#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::net {

// Blocks the calling thread. family is AF_UNSPEC, AF_INET or AF_INET6; the answer keeps the
// system's order with repeats dropped (getaddrinfo lists an address once per socket type).
Result<std::vector<Address>> LookupHost(const std::string& domain, int family);

}  // namespace quarl::net
