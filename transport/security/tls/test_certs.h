/*
 * MakeCert generates a P-256 key, fills in a certificate, signs it with the issuer's key or its
 * own, and returns it as OpenSSL objects and as encoded strings. A chain is built from the root
 * down, since each issuer is an earlier result. TestCert owns both OpenSSL handles, so it moves
 * but does not copy.
 */
#pragma once

// Certificates for the tests of this package: a CA, intermediates and leaves with chosen names and
// validity, made with libcrypto, in PEM.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>

namespace quarl::tls::testing {

struct TestCert {
  std::string cert_pem;  // the certificate alone
  std::string key_pem;
  std::string der;
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;

  TestCert() = default;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  TestCert(TestCert&& o) noexcept { *this = std::move(o); }
  // Swapping hands this object's old handles to `o`, whose destructor frees them; after move
  // construction those are null, which the free functions accept.
  TestCert& operator=(TestCert&& o) noexcept {
    std::swap(cert_pem, o.cert_pem);
    std::swap(key_pem, o.key_pem);
    std::swap(der, o.der);
    std::swap(x509, o.x509);
    std::swap(key, o.key);
    return *this;
  }
  ~TestCert() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }
};

struct CertParams {
  std::string name;  // common name and, for leaves, the one DNS name
  bool ca = false;
  long not_before = -3600;     // seconds from now
  // Negative values work too: -60 with the default not_before gives a certificate that expired a
  // minute ago.
  long not_after = 24 * 3600;  // seconds from now
  std::string ip;              // an IP subject-alternative name for leaves
};

inline std::string Pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // `p` points into the BIO's own buffer, so the copy must come before BIO_free.
  std::string out(p, size_t(n));
  BIO_free(b);
  return out;
}

inline void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext appends a copy (-1 means at the end), so `e` is still ours to free.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// Self-signed when `issuer` is null.
inline TestCert MakeCert(const CertParams& params, const TestCert* issuer = nullptr) {
  TestCert c;
  c.key = EVP_EC_gen("P-256");
  c.x509 = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.x509, 2);
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(c.x509), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c.x509), params.not_before);
  X509_gmtime_adj(X509_getm_notAfter(c.x509), params.not_after);
  X509_set_pubkey(c.x509, c.key);
  X509_NAME* n = X509_get_subject_name(c.x509);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(params.name.c_str()), -1, -1,
                             0);
  // When self-signed, the issuer name is read from this certificate's own subject, so the subject
  // must be set first.
  X509* issuer_x = issuer ? issuer->x509 : c.x509;
  X509_set_issuer_name(c.x509, X509_get_subject_name(issuer_x));
  if (params.ca) {
    AddExt(c.x509, issuer_x, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.x509, issuer_x, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(c.x509, issuer_x, NID_basic_constraints, "critical,CA:FALSE");
    std::string san = "DNS:" + params.name;
    if (!params.ip.empty()) san += ",IP:" + params.ip;
    AddExt(c.x509, issuer_x, NID_subject_alt_name, san.c_str());
    AddExt(c.x509, issuer_x, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // The signature covers every field and extension above, so it comes after them and before
  // encoding.
  X509_sign(c.x509, issuer ? issuer->key : c.key, EVP_sha256());
  c.cert_pem = Pem(c.x509);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, c.key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long len = BIO_get_mem_data(b, &p);
  c.key_pem.assign(p, size_t(len));
  BIO_free(b);
  unsigned char* d = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  int dl = i2d_X509(c.x509, &d);
  c.der.assign(reinterpret_cast<char*>(d), size_t(dl));
  OPENSSL_free(d);
  return c;
}

}  // namespace quarl::tls::testing
