#pragma once

#include "common/errors/errors.h"

namespace quarl::hysteria {

// "reject quic over hysteria2": the Hysteria 2 client refuses QUIC traffic. Its class says that
// this is the protocol's rule, no failure of the handler.
const Error& ErrRejectQuic();

}  // namespace quarl::hysteria
