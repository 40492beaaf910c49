#include "ui/widgets/outbound_handler_form/quarl_api_certificate_port.h"

namespace corvane::outbound_handler_form {

runtime::Task<quarl::Result<kivo::api::GenerateCertResponse>> QuarlApiCertificatePort::generateCert(
    std::string domain) {
  quarl::Result<kivo::api::GenerateCertResponse> r = co_await client_.generateCert(domain);
  co_return r;
}

runtime::Task<quarl::Result<kivo::api::GenerateECHResponse>>
QuarlApiCertificatePort::generateECHResponse(std::string domain) {
  quarl::Result<kivo::api::GenerateECHResponse> r = co_await client_.generateECHResponse(domain);
  co_return r;
}

runtime::Task<std::optional<std::string>> QuarlApiCertificatePort::extractCertDomain(
    std::string pem) {
  std::optional<std::string> r = co_await client_.extractCertDomain(pem);
  co_return r;
}

runtime::Task<quarl::Result<kivo::api::GenerateX25519KeyPairResponse>>
QuarlApiCertificatePort::generateX25519KeyPair() {
  quarl::Result<kivo::api::GenerateX25519KeyPairResponse> r =
      co_await client_.generateX25519KeyPair();
  co_return r;
}

}  // namespace corvane::outbound_handler_form
