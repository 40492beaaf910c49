#pragma once

// The Hysteria 2 settings a new node or a new server starts from: the QUIC windows and timers the
// forms show, fast open for a client, empty bandwidth, obfuscation and TLS messages. The node
// forms and the file receiver both start from these.

#include "kivo/proxy/hysteria/hysteria.pb.h"

namespace corvane::common {

kivo::proxy::hysteria::QuicConfig getDefaultQuicConfig();
kivo::proxy::hysteria::Hysteria2ClientConfig getDefaultHysteriaConfig();
kivo::proxy::hysteria::Hysteria2ServerConfig getDefaultHysteriaServerConfig();

}  // namespace corvane::common
