#pragma once

// The name a server's certificate is checked against, shared by every TLS client of the core.

#include <openssl/x509_vfy.h>

#include <string_view>

#include "common/errors/errors.h"

namespace quarl::tls13 {

// Sets `name` as the identity `param` verifies: an IP address (bracketed or not) as its canonical
// text against the IP names, anything else as a host name. A name libcrypto cannot take, or an IP
// address with a zone (no certificate names one), is an error, so that a handshake never goes on
// with no name checked.
Error SetVerifyName(X509_VERIFY_PARAM* param, std::string_view name);

}  // namespace quarl::tls13
