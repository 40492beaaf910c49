#pragma once

// The TLS channel credentials of the application API client, in a package of their own so that
// gRPC stays out of the core's runners. The client presents the certificate and key that
// GenerateTls made as its identity, offers ALPN "grpc-exp" and "h2" (gRPC's own TLS does), and
// accepts exactly one server certificate: the one the caller pins, given whole or as the SHA-256
// of its DER encoding. The server's chain is not checked against any authority and its names are
// not matched: the pin says which server this is.

#include "common/errors/errors.h"

#include <memory>
#include <string>

namespace grpc {
class ChannelCredentials;
}
namespace kivo::transport::security::tls {
class Certificate;
}

namespace corvane::tm_linux::credentials {

// Which server certificate to accept: its PEM text, or else the 32 bytes of the SHA-256 of its DER
// encoding.
struct ServerCertificatePin {
  std::string certificate_pem;
  std::string sha256;
};

// The SHA-256 of the DER encoding of the first certificate in `pem`; fails when there is none.
quarl::Result<std::string> CertificateSha256(const std::string& pem);

class MyChannelCredentials {
 public:
  // `client` holds the PEM certificate and key (GenerateTls's). Fails when the pin names no
  // certificate or the client's certificate and key cannot be read.
  static quarl::Result<std::shared_ptr<grpc::ChannelCredentials>> Create(
      const kivo::transport::security::tls::Certificate& client, const ServerCertificatePin& pin);
};

}  // namespace corvane::tm_linux::credentials
