#pragma once

// The first datagram of a QUIC v1 client: one Initial packet carrying a TLS ClientHello, protected
// with the Initial keys of its destination connection ID (RFC 9001, section 5) and padded to 1200
// bytes. Enough for a server (or anything that echoes) to answer; the handshake is never carried
// further.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::util {

// `dcid` and `scid` at most 20 bytes each; `server_name` empty: no server name extension. Fails
// only when the crypto library does.
Result<std::vector<uint8_t>> BuildQuicClientInitial(std::span<const uint8_t> dcid,
                                                    std::span<const uint8_t> scid,
                                                    std::string_view server_name = {});

}  // namespace quarl::util
