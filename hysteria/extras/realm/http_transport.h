#pragma once

// The HTTP exchange of the rendezvous client over a direct TCP connection, one connection per
// request, HTTPS verified against the system's roots and the rendezvous host name. The rendezvous
// is reached directly, not through the core's routing: the realm is how a server becomes
// reachable at all, so it cannot depend on a route the user configures through it.

#include <memory>

#include "hysteria/extras/realm/client.h"

namespace quarl::realm {

// `insecure`: the rendezvous server's certificate is not verified (the realm token then goes to
// whoever answers; the caller warns about it).
std::shared_ptr<HttpTransport> NewDirectHttpTransport(bool insecure);

}  // namespace quarl::realm
