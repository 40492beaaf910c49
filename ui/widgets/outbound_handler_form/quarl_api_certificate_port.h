#pragma once

// The key and certificate services of the node forms, answered by the application API client,
// and the realm address generation when the application hands one.

#include "ui/quarl_api/quarl_api_client.h"
#include "ui/widgets/outbound_handler_form/section.h"

namespace corvane::outbound_handler_form {

class QuarlApiCertificatePort final : public CertificatePort {
 public:
  explicit QuarlApiCertificatePort(quarl_api::QuarlApiClient& client, RealmPort* realm = nullptr)
      : client_(client), realm_(realm) {}
  runtime::Task<quarl::Result<kivo::api::GenerateCertResponse>> generateCert(
      std::string domain) override;
  runtime::Task<quarl::Result<kivo::api::GenerateECHResponse>> generateECHResponse(
      std::string domain) override;
  runtime::Task<std::optional<std::string>> extractCertDomain(std::string pem) override;
  runtime::Task<quarl::Result<kivo::api::GenerateX25519KeyPairResponse>> generateX25519KeyPair()
      override;
  RealmPort* realm() override { return realm_; }

 private:
  quarl_api::QuarlApiClient& client_;
  RealmPort* realm_;
};

}  // namespace corvane::outbound_handler_form
