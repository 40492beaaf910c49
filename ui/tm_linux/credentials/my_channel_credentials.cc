/*
 * Builds gRPC TLS channel credentials that present a given client certificate and accept a server
 * only by the SHA-256 of its certificate. Create turns either form of the pin into one raw digest,
 * checks that the client certificate parses, and moves the digest into a verifier held by the TLS
 * options. During a handshake gRPC passes the peer's PEM to that verifier, which hashes it with
 * the same CertificateSha256, so pin and peer are compared in one form. Bad input comes back as an
 * error from Create, while a mismatch is reported as a status in the handshake.
 */
#include "ui/tm_linux/credentials/my_channel_credentials.h"

#include "kivo/transport/security/tls/tls.pb.h"

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::tm_linux::credentials {
namespace {

constexpr size_t kSha256Size = 32;

// Accepts the server only when its certificate is the pinned one.
class PinnedServerVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit PinnedServerVerifier(std::string sha256) : sha256_(std::move(sha256)) {}

  // The verdict goes out through sync_status. Returning true tells gRPC that the check finished
  // synchronously, so the callback is not used and Cancel has nothing to stop.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/, grpc::Status* sync_status) override {
    const grpc::string_ref pem = request->peer_cert();
    auto digest = CertificateSha256(std::string(pem.data(), pem.size()));
    // A peer certificate that cannot be parsed gives no digest and counts as a mismatch. The sizes
    // are compared first because CRYPTO_memcmp reads sha256_.size() bytes from both buffers.
    const bool same = digest && digest->size() == sha256_.size() &&
                      CRYPTO_memcmp(digest->data(), sha256_.data(), sha256_.size()) == 0;
    *sync_status = same ? grpc::Status::OK
                        : grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                       "the server's certificate is not the pinned one");
    return true;  // decided here, at once
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest* /*request*/) override {}

 private:
  std::string sha256_;
};

}  // namespace

quarl::Result<std::string> CertificateSha256(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return quarl::Err(quarl::errors::New("out of memory"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return quarl::Err(quarl::errors::New("no certificate in the PEM text"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The hash covers the DER form, so line breaks or text around the PEM block do not change it.
  if (X509_digest(cert.get(), EVP_sha256(), md, &len) != 1 || len != kSha256Size) {
    return quarl::Err(quarl::errors::New("cannot hash the certificate"));
  }
  // The length is passed explicitly because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(md), len);
}

quarl::Result<std::shared_ptr<grpc::ChannelCredentials>> MyChannelCredentials::Create(
    const kivo::transport::security::tls::Certificate& client, const ServerCertificatePin& pin) {
  std::string sha256;
  // The PEM text wins when both fields are set: if it cannot be read, its error is returned and
  // sha256 is not tried.
  if (!pin.certificate_pem.empty()) {
    auto digest = CertificateSha256(pin.certificate_pem);
    if (!digest) return quarl::Err(digest.error());
    sha256 = std::move(*digest);
  } else if (pin.sha256.size() == kSha256Size) {
    sha256 = pin.sha256;
  } else {
    return quarl::Err(quarl::errors::New("no server certificate is pinned"));
  }
  // A client identity gRPC cannot use would only show as a failed handshake later.
  if (auto readable = CertificateSha256(client.certificate()); !readable) {
    return quarl::Err(quarl::errors::New("the client certificate cannot be read"));
  }
  if (client.key().empty()) return quarl::Err(quarl::errors::New("the client key is missing"));

  std::vector<grpc::experimental::IdentityKeyCertPair> identity = {
      {.private_key = client.key(), .certificate_chain = client.certificate()}};
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(identity);
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  // Without this the provider's key and certificate would not be used, and the client would
  // present no identity.
  options.watch_identity_key_cert_pairs();
  // The pin decides; no authority or name stands behind the server's certificate.
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PinnedServerVerifier>(
          std::move(sha256)));
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      grpc::experimental::TlsCredentials(options);
  if (!credentials) return quarl::Err(quarl::errors::New("cannot build the TLS credentials"));
  return credentials;
}

}  // namespace corvane::tm_linux::credentials
