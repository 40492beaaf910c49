#pragma once

// The REALITY server's look at a client's first hello, without I/O: whether the client proves the
// listener's key (its X25519 share, the listener's private key and HKDF-SHA256 give an AuthKey
// that opens the session id with AES-256-GCM, the hello with its session id zeroed as associated
// data) and passes the listener's settings (client version, time, short id, server name). An
// authenticated client is served with a fresh Ed25519 certificate whose signature field is
// HMAC-SHA512(AuthKey, public key), the check the REALITY client makes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "transport/security/reality/config.h"
#include "transport/security/tls13/server_handshake.h"

namespace quarl::reality {

struct HelloAuth {
  std::string auth_key;  // 32 bytes
  std::string server_name;
  std::array<uint8_t, 3> client_version{};
  uint32_t unix_time = 0;
  std::array<uint8_t, kShortIdSize> short_id{};
};

// The authentication of `hello` (a whole ClientHello handshake message) at `now_ms` (Unix
// milliseconds); the reason it fails otherwise (for the DEBUG lines of `show`; never a key).
Result<HelloAuth> AuthenticateHello(const ServerSettings& settings, std::string_view hello,
                                    int64_t now_ms);

// The certificate for an authenticated client: a fresh Ed25519 key, self-signed, with its
// signature field replaced by HMAC-SHA512(auth_key, public key).
Result<std::shared_ptr<const tls13::CertifiedKey>> AuthCertificate(std::string_view auth_key,
                                                                   std::string_view name);

// The own TLS server's settings for the clients of a REALITY listener once `auth` is known: the
// certificate above, Ed25519 signing whatever the hello lists, no ALPN unless set, the key log.
std::shared_ptr<tls13::ServerConfig> AuthServerConfig(const ServerSettings& settings,
                                                      const HelloAuth& auth);

}  // namespace quarl::reality
