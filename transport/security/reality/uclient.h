#pragma once

// The REALITY client handshake. The client sends a browser's hello whose session id carries,
// sealed with a key only the REALITY server can derive from the hello's X25519 share, the
// client's version, the time and its short id. A REALITY server answers with an Ed25519
// certificate whose signature field is an HMAC of its key under that shared key; anything else is
// an ordinary site, which the client then visits like a browser (spider.h) before failing the
// dial.

#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "transport/security/reality/config.h"
#include "transport/security/reality/spider.h"
#include "transport/security/tls13/config.h"
#include "transport/security/tls13/conn.h"

namespace quarl::reality {

// What tests and tools may set beside the configuration.
struct UClientOptions {
  // The roots an ordinary site's chain is verified against; null: the system's.
  std::shared_ptr<X509_STORE> roots;
  SpiderLimits spider;
  SpiderPaths* paths = &SpiderPaths::Process();
  // Sees the session id's plain bytes just before they are sealed.
  std::function<void(std::string_view plain)> on_session_id;
  // Runs when an unverified dial starts its return delay.
  std::function<void()> on_delay;
};

// The state of one client handshake.
class UConn {
 public:
  // The imitating TLS client over the transport connection.
  std::shared_ptr<tls13::Conn> Conn;
  std::string ServerName;
  std::string AuthKey;  // 32 bytes once the hello is built
  bool Verified = false;

  // The peer-verification step of the handshake, with the chain as the server sent it (DER,
  // leaf first): a REALITY certificate sets Verified; otherwise the chain must be valid for
  // ServerName.
  Error VerifyPeerCertificate(const std::vector<std::string_view>& der_chain);

  std::shared_ptr<X509_STORE> roots;  // null: the system's
};

// The handshake over `conn` with the completed `config` to `dest`. A verified server gives the
// connection; an ordinary site gives "REALITY: processed invalid connection" after the return
// delay, and the connection then belongs to the crawl (the error matches
// security::ErrConnHandedOver). Other failures leave `conn` to the caller.
boost::asio::awaitable<Result<std::shared_ptr<UConn>>> UClient(std::shared_ptr<buf::Conn> conn,
                                                               const RealityConfig& config,
                                                               net::Destination dest,
                                                               UClientOptions opts = {});

// The client settings for one handshake (what UClient hands the TLS client), for inspection.
Result<std::shared_ptr<tls13::ClientConfig>> UClientConfig(const RealityConfig& config,
                                                           const std::shared_ptr<UConn>& uconn,
                                                           UClientOptions opts = {});

// The error every unverified handshake ends with.
const Error& ErrInvalidConnection();

}  // namespace quarl::reality
