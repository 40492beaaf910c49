#include "common/protocol/tls/cert/cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quarl::cert {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::StartsWith;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

X509Ptr ParseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

int64_t Unix(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<int64_t>(timegm(&tm));
}

int64_t Unix(system_clock::time_point t) { return system_clock::to_time_t(t); }

std::string DerOf(X509* x) {
  int n = i2d_X509(x, nullptr);
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

std::string KeyDer(EVP_PKEY* k, bool pkcs8) {
  if (pkcs8) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
    std::string out(n, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
  }
  int n = i2d_PrivateKey(k, nullptr);  // the key type's own form: SEC 1 or PKCS #1
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_PrivateKey(k, &p);
  return out;
}

// A certificate authority made with OpenSSL alone, named "Parent CA".
Certificate MakeParent(PkeyPtr key, bool pkcs8) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Parent CA"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  EXPECT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
  return Certificate{.certificate = DerOf(x.get()), .private_key = KeyDer(key.get(), pkcs8)};
}

TEST(GenerateTest, SelfSignedDefaults) {
  auto before = system_clock::now();
  auto c = Generate(nullptr);
  ASSERT_TRUE(c) << c.error().Message();
  X509Ptr x = ParseDer(c->certificate);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_NEAR(Unix(X509_get0_notBefore(x.get())), Unix(before - hours(1)), 2);
  EXPECT_NEAR(Unix(X509_get0_notAfter(x.get())), Unix(before + hours(1)), 2);
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_key_usage(x.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);

  // The key is PKCS #8 of a P-256 key, and it is the one the certificate names.
  const auto* p = reinterpret_cast<const unsigned char*>(c->private_key.data());
  PKCS8_PRIV_KEY_INFO* p8 =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(c->private_key.size()));
  ASSERT_NE(p8, nullptr);
  PkeyPtr key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  ASSERT_TRUE(key);
  char group[64];
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);

  // Two certificates never share a serial number.
  auto c2 = Generate(nullptr);
  ASSERT_TRUE(c2);
  X509Ptr x2 = ParseDer(c2->certificate);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x.get()), X509_get0_serialNumber(x2.get())), 0);
}

TEST(GenerateTest, OptionsSetValidityAndNames) {
  auto now = system_clock::now();
  auto c = Generate(
      nullptr, {NotBefore(now - hours(8760)), NotAfter(now + hours(8760)), DNSNames({"a.example"}),
                DNSNames({"b.example", "c.example"}), CommonName("cn.example")});
  ASSERT_TRUE(c) << c.error().Message();
  X509Ptr x = ParseDer(c->certificate);
  EXPECT_EQ(Unix(X509_get0_notBefore(x.get())), Unix(now - hours(8760)));
  EXPECT_EQ(Unix(X509_get0_notAfter(x.get())), Unix(now + hours(8760)));
  auto pems = c->ToPEM();
  auto domain = ExtractDomainFromCertificate(pems.first);
  ASSERT_TRUE(domain);
  EXPECT_EQ(*domain, "b.example");  // the later list replaced the earlier one
}

TEST(GenerateTest, IssuedByParentsOfEveryKeyForm) {
  struct Case {
    const char* name;
    const char* type;
    const char* param;
    bool pkcs8;
    int signature_nid;
  } cases[] = {
      {"PKCS #1 RSA", "RSA", nullptr, false, NID_sha256WithRSAEncryption},
      {"SEC 1 EC", "EC", "P-256", false, NID_ecdsa_with_SHA256},
      {"PKCS #8 EC", "EC", "P-256", true, NID_ecdsa_with_SHA256},
      {"PKCS #8 RSA", "RSA", nullptr, true, NID_sha256WithRSAEncryption},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PkeyPtr key(tc.param ? EVP_PKEY_Q_keygen(nullptr, nullptr, tc.type, tc.param)
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, tc.type, size_t{2048}));
    ASSERT_TRUE(key);
    X509Ptr parent_x;
    Certificate parent = MakeParent(PkeyPtr(EVP_PKEY_dup(key.get())), tc.pkcs8);
    parent_x = ParseDer(parent.certificate);
    auto c = Generate(&parent, {CommonName("child")});
    ASSERT_TRUE(c) << c.error().Message();
    X509Ptr x = ParseDer(c->certificate);
    EXPECT_EQ(X509_get_signature_nid(x.get()), tc.signature_nid);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(parent_x.get())),
              0);
    EXPECT_EQ(X509_verify(x.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x.get())), EVP_PKEY_EC);
  }
}

TEST(GenerateTest, BadParents) {
  auto good = Generate(nullptr);
  ASSERT_TRUE(good);
  const std::string& cert = good->certificate;
  const std::string& key = good->private_key;
  struct Case {
    const char* name;
    std::string certificate, private_key;
    const char* error;  // the first line
  } cases[] = {
      {"key of no known form", cert, "not a key", "failed to create certificate"},
      {"key cut short", cert, key.substr(0, key.size() / 2), "failed to create certificate"},
      {"PEM block of another kind", cert, EncodePEM("CERTIFICATE", key),
       "failed to create certificate"},
      {"PKCS #8 key as PEM", cert, EncodePEM("PRIVATE KEY", key),
       "failed to parse parent private key"},
      {"EC key block of garbage", cert, EncodePEM("EC PRIVATE KEY", "garbage"),
       "failed to parse parent private key"},
      {"RSA key block after text", cert, "the key:\n" + EncodePEM("RSA PRIVATE KEY", "x"),
       "failed to parse parent private key"},
      {"key block with broken Base64", cert,
       "-----BEGIN EC PRIVATE KEY-----\n!!!!\n-----END EC PRIVATE KEY-----\n",
       "failed to parse parent private key"},
      {"key block and bad certificate", "not a certificate", EncodePEM("PRIVATE KEY", key),
       "failed to parse parent private key"},
      {"bad certificate", "not a certificate", key, "failed to parse parent certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate parent{.certificate = c.certificate, .private_key = c.private_key};
    auto r = Generate(&parent);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(std::string(c.error) + "\n"));
  }
}

TEST(PemTest, OpenSslLoadsWhatWeWrite) {
  auto c = Generate(nullptr);
  ASSERT_TRUE(c);
  auto [cert_pem, key_pem] = c->ToPEM();
  EXPECT_THAT(key_pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  for (bool one_line : {false, true}) {
    SCOPED_TRACE(one_line);
    std::string cp = EncodePEM("CERTIFICATE", c->certificate, one_line);
    std::string kp = EncodePEM("PRIVATE KEY", c->private_key, one_line);
    if (one_line) {
      EXPECT_EQ(std::count(cp.begin(), cp.end(), '\n'), 3);
      EXPECT_EQ(std::count(kp.begin(), kp.end(), '\n'), 3);
    } else {
      EXPECT_EQ(cp, cert_pem);
      EXPECT_EQ(kp, key_pem);
    }
    BIO* cb = BIO_new_mem_buf(cp.data(), static_cast<int>(cp.size()));
    X509Ptr x(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
    BIO_free(cb);
    ASSERT_TRUE(x);
    BIO* kb = BIO_new_mem_buf(kp.data(), static_cast<int>(kp.size()));
    PkeyPtr k(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
    BIO_free(kb);
    ASSERT_TRUE(k);
    EXPECT_EQ(X509_check_private_key(x.get(), k.get()), 1);
    EXPECT_EQ(X509_verify(x.get(), k.get()), 1);
  }
}

TEST(PemTest, DecodeSkipsMalformedBlocksAndKeepsLabels) {
  std::string text = "junk\n-----BEGIN A-----\n!!!!\n-----END A-----\n" +
                     EncodePEM("ANY LABEL", "hello") + EncodePEM("SECOND", "x");
  auto b = DecodePEM(text);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "ANY LABEL");
  EXPECT_EQ(b->bytes, "hello");
  EXPECT_FALSE(DecodePEM("no block at all"));
  EXPECT_FALSE(DecodePEM("-----BEGIN X-----\nAAAA\n"));  // no end line
}

TEST(ParseCertificateTest, FirstBlocksWhateverTheirLabels) {
  auto r = ParseCertificate(EncodePEM("WHATEVER", "c"), EncodePEM("EC PRIVATE KEY", "k"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->certificate, "c");
  EXPECT_EQ(r->private_key, "k");
  r = ParseCertificate("none", EncodePEM("K", "k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to decode certificate");
  r = ParseCertificate(EncodePEM("C", "c"), "none");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to decode key");
}

TEST(InspectTest, HashDomainAndTrust) {
  auto c = Generate(nullptr, {CommonName("only.cn")});
  ASSERT_TRUE(c);
  std::string pem = c->ToPEM().first;

  auto h = GetCertHash(pem);
  ASSERT_TRUE(h);
  unsigned char want[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(c->certificate.data()), c->certificate.size(),
         want);
  EXPECT_EQ(*h, std::string(reinterpret_cast<char*>(want), sizeof want));

  auto d = ExtractDomainFromCertificate(pem);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "only.cn");

  auto none = Generate(nullptr);
  ASSERT_TRUE(none);
  d = ExtractDomainFromCertificate(none->ToPEM().first);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "no domain found in certificate");

  auto t = TrustedBySystemCA(pem);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(*t);
}

TEST(InspectTest, Errors) {
  for (auto f : {+[](std::string_view p) { return ErrorOf(GetCertHash(p)); },
                 +[](std::string_view p) { return ErrorOf(ExtractDomainFromCertificate(p)); },
                 +[](std::string_view p) { return ErrorOf(TrustedBySystemCA(p)); }}) {
    EXPECT_EQ(f("no pem").Message(), "failed to decode PEM block");
    EXPECT_THAT(f(EncodePEM("CERTIFICATE", "garbage")).Message(),
                StartsWith("failed to parse certificate: "));
  }
  auto c = Generate(nullptr);
  ASSERT_TRUE(c);
  auto trailing = GetCertHash(EncodePEM("CERTIFICATE", c->certificate + "x"));
  ASSERT_FALSE(trailing);
  EXPECT_THAT(trailing.error().Message(), StartsWith("failed to parse certificate: "));
}

}  // namespace
}  // namespace quarl::cert
