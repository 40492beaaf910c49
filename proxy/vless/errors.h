#pragma once

#include "common/errors/errors.h"

namespace quarl::vless {

// "XTLS rejected QUIC traffic": the VLESS client's flow refuses QUIC traffic. Its class says that
// this is the protocol's rule, no failure of the handler.
const Error& ErrXtlsRejectedQuic();

}  // namespace quarl::vless
