#pragma once

// Address-validation tokens of a server's Retry (RFC 9000 section 8.1.2): what the server must
// remember about a client it sent a Retry to, sealed with AES-256-GCM under a key only the server
// knows, so it keeps no state until the client comes back. The token binds the client's IP
// address (the port may change behind a NAT) and the time it was made; it is good for a limited
// time only.
//
// Layout: 12-byte nonce, then sealed: issue time in milliseconds of the clock (8 bytes, big
// endian), the client's first destination id and the Retry's source id (each a length byte and
// the id), then the 16-byte tag. The address is the additional data.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "transport/quic/wire/wire.h"

namespace quarl::quic::endpoint {

struct RetryToken {
  // The client's first destination id (the transport parameter original_destination_connection_id).
  wire::ConnectionId original_dcid;
  // The id the Retry chose (retry_source_connection_id), which the client's new Initials carry.
  wire::ConnectionId retry_scid;
};

// "quic: invalid retry token" (forged, for another address, or damaged); "quic: retry token
// expired".
const Error& ErrInvalidRetryToken();
const Error& ErrRetryTokenExpired();

std::string SealRetryToken(std::span<const uint8_t, 32> key, std::string_view address,
                           const RetryToken& t, clock::TimePoint now,
                           const std::function<void(std::span<uint8_t>)>& random);
Result<RetryToken> OpenRetryToken(std::span<const uint8_t, 32> key, std::string_view address,
                                  wire::Bytes token, clock::TimePoint now,
                                  clock::Duration lifetime);

}  // namespace quarl::quic::endpoint
