#pragma once

// The TLS sniffer: the server name of the ClientHello at the start of a TLS session. The QUIC
// sniffer reads the same ClientHello out of its CRYPTO frames through `ReadClientHello`.

#include <cstddef>
#include <span>
#include <string>

#include "common/errors/errors.h"
#include "common/protocol/protocol.h"

namespace quarl::tls {

struct SniffHeader : protocol::SniffResult {
  std::string domain;

  std::string Protocol() const override { return "tls"; }
  std::string Domain() const override { return domain; }
};

// The bytes read so far from the start of a TCP session: the header with the server name of the
// ClientHello in the first record, protocol::ErrNoClue() while that record is incomplete,
// protocol::ErrProtoNeedMoreData() for a server name cut short, or "not TLS header" / "not client
// hello".
Result<SniffHeader> SniffTLS(std::span<const std::byte> b);

// A handshake message (type, 24-bit length, then the ClientHello body): fills `h->domain` with the
// first host name of the server-name extension and returns no error, or returns the errors of
// `SniffTLS`. `h` is untouched on failure.
Error ReadClientHello(std::span<const std::byte> handshake, SniffHeader* h);

}  // namespace quarl::tls
