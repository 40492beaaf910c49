#pragma once

// The TLS ClientHello reader shared by the TLS and QUIC sniffers.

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

// Reads the server name of a ClientHello handshake message into `h->domain`. A name that still
// holds bytes of 0x20 or lower (missing data left as zeros) gives ErrProtoNeedMoreData().
Error ReadClientHello(std::span<const std::byte> handshake, SniffHeader* h);

// "not client hello", "not TLS header".
const Error& ErrNotClientHello();
const Error& ErrNotTLSHeader();

}  // namespace quarl::tls
