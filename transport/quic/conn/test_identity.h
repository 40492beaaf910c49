#pragma once

// For tests only: a P-256 key and a self-signed certificate for "quic.test", made once per
// process, with a store that trusts it.

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "transport/security/tls13/server_handshake.h"

namespace quarl::quic::conn::testing {

// A P-256 key and a self-signed certificate for "quic.test", made once.
struct TestIdentity {
  std::shared_ptr<const tls13::CertifiedKey> cert;
  std::shared_ptr<X509_STORE> roots;
};

inline const TestIdentity& Identity() {
  static TestIdentity id = [] {
    std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 9);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, key.get());
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("quic.test"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:quic.test");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    auto ck = std::make_shared<tls13::CertifiedKey>();
    ck->chain = {std::string(reinterpret_cast<char*>(der), size_t(len))};
    ck->key = key;
    OPENSSL_free(der);
    std::shared_ptr<X509_STORE> roots(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(roots.get(), x);
    X509_free(x);
    return TestIdentity{ck, roots};
  }();
  return id;
}

}  // namespace quarl::quic::conn::testing
