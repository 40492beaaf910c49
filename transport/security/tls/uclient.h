#pragma once

// The TLS client that imitates a browser: the hello a fingerprint name selects, adapted to the
// node (server name left out with `noSNI`, ALPN by `force_alpn`), sent by this project's TLS 1.3
// client core. The handshake is complete before the connection is returned, so a failure shows
// at the dial and not at the first read.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls13/conn.h"

namespace quarl::tls {

// The secured connection of the imitating client; GetConnectionApplicationProtocol is its own.
using UConn = tls13::Conn;

// A client over `conn` with the hello `config.imitate()` names and the settings of `tls_config`
// (roots, skip verification, pinning, key log, server name, ALPN list; no client certificates,
// tickets or session cache), its handshake done. On failure `conn` is left open for the caller.
boost::asio::awaitable<Result<std::shared_ptr<UConn>>> GetUClient(
    const TlsConfig& config, std::shared_ptr<buf::Conn> conn,
    std::shared_ptr<const Config> tls_config);

// The imitating client's settings for one connection (what GetUClient hands the client core);
// exposed so the hello can be inspected without a peer.
Result<std::shared_ptr<tls13::ClientConfig>> UClientConfig(const TlsConfig& config,
                                                           const Config& tls_config);

}  // namespace quarl::tls
