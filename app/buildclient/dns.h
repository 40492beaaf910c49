#pragma once

// The DNS step of the client build: the IP-to-domain map, the static records, the client's three
// resolvers, the hijacker, the outbound tagged "dns" and the set of all DNS servers.

#include "app/buildclient/builder.h"
#include "app/client/client.h"
#include "common/errors/errors.h"
#include "kivo/config.pb.h"

namespace quarl::buildclient {

// Without DNS servers everything is made at once (the system resolver behind the client's
// resolvers, a hijacker without rules, an empty server set). With DNS servers the servers, rules,
// hijacker, "dns" outbound and server set are made once the dispatcher, the geo sets, the outbound
// manager, the default-interface monitor and the dialer factory exist; the set is offered last.
Error NewDNS(kivo::TmConfig& config, Builder& b, client::Client& c);

}  // namespace quarl::buildclient
