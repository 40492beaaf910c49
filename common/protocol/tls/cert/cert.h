#pragma once

// X.509 certificates for the core's own TLS endpoints: generation (self-signed or issued by a
// parent), PEM encoding, and the few checks made on certificates given in configurations.

#include "common/errors/errors.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarl::cert {

// A certificate and its private key, both DER. A generated key is PKCS #8 of an ECDSA P-256 key.
struct Certificate {
  std::string certificate;
  std::string private_key;

  // The certificate as a "CERTIFICATE" block and the key as a "PRIVATE KEY" block (RFC 7468,
  // Base64 wrapped at 64 columns).
  std::pair<std::string, std::string> ToPEM() const;
};

// The template a certificate is made from, as the options see it.
struct Template {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
  std::vector<std::string> dns_names;
  std::string common_name;
};

using Option = std::function<void(Template&)>;
Option NotBefore(std::chrono::system_clock::time_point t);
Option NotAfter(std::chrono::system_clock::time_point t);
// Replaces any earlier list of DNS subject-alternative names.
Option DNSNames(std::vector<std::string> names);
Option CommonName(std::string name);

// A new certificate for a new P-256 key: self-signed without a parent, else issued and signed by
// the parent (whose key may be SEC 1 EC, PKCS #8 of any type, or PKCS #1 RSA). Valid from one
// hour ago to one hour ahead unless an option says otherwise; for server authentication only.
// A parent key that does not parse fails with "failed to parse parent private key" when it is a
// PEM block labelled with one of those forms (the key must be DER), else with "failed to create
// certificate".
Result<Certificate> Generate(const Certificate* parent, const std::vector<Option>& options = {});

// The contents of the first PEM block of each text; labels and contents are not checked.
Result<Certificate> ParseCertificate(std::string_view cert_pem, std::string_view key_pem);

// The SHA-256 of the DER certificate in the first PEM block.
Result<std::string> GetCertHash(std::string_view cert_pem);

// The first DNS subject-alternative name, else the subject's common name.
Result<std::string> ExtractDomainFromCertificate(std::string_view cert_pem);

// Whether the certificate verifies against the system's roots (now, no intermediates, no name
// check, server authentication). A certificate that does not verify gives false, not an error.
Result<bool> TrustedBySystemCA(std::string_view cert_pem);

// PEM helpers. `EncodePEM` wraps the Base64 at 64 columns unless `one_line`.
std::string EncodePEM(std::string_view label, std::string_view der, bool one_line = false);
struct PemBlock {
  std::string type;
  std::string bytes;
};
// The first well-formed block of the text, or none.
std::optional<PemBlock> DecodePEM(std::string_view text);

}  // namespace quarl::cert
