#pragma once

// The QUIC sniffer: recognises a client's first flight, removes the Initial packets' protection
// with the keys anyone can derive from the packet itself (through the QUIC stack's packet
// protection), reassembles the ClientHello from the CRYPTO frames (across packets and datagrams)
// and reads the server name from it. Its namespace is `quicsniff`, since `quic` is the stack's.

#include <openssl/evp.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/protocol/protocol.h"

namespace quarl::quicsniff {

struct SniffHeader : protocol::SniffResult {
  std::string domain;

  std::string Protocol() const override { return "quic"; }
  std::string Domain() const override { return domain; }
};

// `b` is every datagram payload read so far, one after another; it is never changed. Besides the
// two shared sentinels and the errors of the ClientHello reader, the answer may be one of the
// errors below.
Result<SniffHeader> SniffQUIC(std::span<const std::byte> b);

// HKDF-Expand of `secret` with the info of TLS 1.3's HKDF-Expand-Label ("tls13 " + label,
// `context`), filling all of `out`.
Error HkdfExpandLabel(const EVP_MD* hash, std::span<const std::byte> secret,
                      std::span<const std::byte> context, std::string_view label,
                      std::span<std::byte> out);

// "not initial packet": a short header, a missing fixed bit, or a frame an Initial cannot carry.
const Error& ErrNotInitialPacket();
// "not quic": another version, a truncated header, a bad token or a packet length below 4.
const Error& ErrNotQuic();
// "short buffer": CRYPTO data beyond what the ClientHello may take.
const Error& ErrShortBuffer();
// "unexpected EOF": a frame field cut short or unreadable.
const Error& ErrUnexpectedEof();
// "cipher: message authentication failed": an Initial that does not decrypt with its keys.
const Error& ErrDecryption();

}  // namespace quarl::quicsniff
