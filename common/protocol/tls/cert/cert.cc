#include "common/protocol/tls/cert/cert.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quarl::cert {

namespace {

using std::chrono::hours;
using std::chrono::system_clock;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using GensPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// The newest OpenSSL error on this thread as an error value (the queue is emptied).
Error OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  } else {
    text = std::string(fallback);
  }
  ERR_clear_error();
  return errors::New(std::move(text));
}

Error Failure(std::string message, Error cause) {
  return errors::Base(std::move(message), std::move(cause));
}

std::string Der(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

// An X.509 certificate from DER that must be consumed whole.
Result<X509Ptr> ParseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Err(OpenSslError("malformed certificate"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Err(errors::New("x509: trailing data"));
  }
  return x;
}

// The parent's signing key: SEC 1 EC, else PKCS #8 of any type, else PKCS #1 RSA; none when the
// bytes are of none of these forms.
PkeyPtr ParseParentKey(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  long len = static_cast<long>(der.size());
  auto whole = [&](const unsigned char* p) { return p == begin + der.size(); };
  {
    const unsigned char* p = begin;
    PkeyPtr k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    if (k && whole(p)) return k;
  }
  {
    const unsigned char* p = begin;
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (p8 && whole(p)) {
      PkeyPtr k(EVP_PKCS82PKEY(p8.get()));
      if (k) return k;
    }
  }
  {
    const unsigned char* p = begin;
    PkeyPtr k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (k && whole(p)) return k;
  }
  ERR_clear_error();
  return nullptr;
}

// The label of the text's first PEM block when it names one of the key forms a parent key may
// take. Such a key is of a known form, only not in the DER the parent certificate carries.
std::optional<std::string_view> ParentKeyPemLabel(std::string_view text) {
  static constexpr std::string_view kLabels[] = {"EC PRIVATE KEY", "PRIVATE KEY",
                                                 "RSA PRIVATE KEY"};
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t b = text.find(kBegin);
  while (b != std::string_view::npos && b > 0 && text[b - 1] != '\n') {
    b = text.find(kBegin, b + 1);
  }
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(b + kBegin.size());
  for (std::string_view label : kLabels) {
    if (rest.starts_with(label) && rest.substr(label.size()).starts_with("-----")) return label;
  }
  return std::nullopt;
}

Error AddExtension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(x, ext.get(), -1)) return OpenSslError("cannot add an extension");
  return {};
}

Error AddDnsNames(X509* x, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  GensPtr gens(sk_GENERAL_NAME_new_null());
  for (const auto& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!g || !s || !ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()))) {
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(s);
      return OpenSslError("cannot encode a DNS name");
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens.get(), g);
  }
  if (!X509_add1_ext_i2d(x, NID_subject_alt_name, gens.get(), 0, 0)) {
    return OpenSslError("cannot add the subject alternative names");
  }
  return {};
}

bool SetTime(ASN1_TIME* field, system_clock::time_point t) {
  return ASN1_TIME_set(field, system_clock::to_time_t(t)) != nullptr;
}

// The signature digest for a key: SHA-256, none for the keys that sign messages whole.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) return nullptr;
  return EVP_sha256();
}

Result<X509Ptr> ParseFirstBlock(std::string_view pem) {
  auto block = DecodePEM(pem);
  if (!block) return Err(errors::New("failed to decode PEM block"));
  auto x = ParseDer(block->bytes);
  if (!x) return Err(errors::Wrap("failed to parse certificate: {}", x.error()));
  return std::move(*x);
}

std::string Base64(std::string_view der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding; blanks and line ends are skipped.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  size_t count = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    ++count;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (count % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

}  // namespace

Option NotBefore(system_clock::time_point t) {
  return [t](Template& tpl) { tpl.not_before = t; };
}
Option NotAfter(system_clock::time_point t) {
  return [t](Template& tpl) { tpl.not_after = t; };
}
Option DNSNames(std::vector<std::string> names) {
  return [names = std::move(names)](Template& tpl) { tpl.dns_names = names; };
}
Option CommonName(std::string name) {
  return [name = std::move(name)](Template& tpl) { tpl.common_name = name; };
}

std::string EncodePEM(std::string_view label, std::string_view der, bool one_line) {
  std::string b64 = Base64(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  if (one_line) {
    out += b64;
    out += '\n';
  } else {
    for (size_t i = 0; i < b64.size(); i += 64) {
      out.append(b64, i, 64);
      out += '\n';
    }
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

std::optional<PemBlock> DecodePEM(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while (true) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) return std::nullopt;
    // The begin line must start a line.
    if (b > 0 && text[b - 1] != '\n') {
      pos = b + 1;
      continue;
    }
    size_t type_start = b + kBegin.size();
    size_t type_end = text.find(kDashes, type_start);
    size_t eol = text.find('\n', type_start);
    if (type_end == std::string_view::npos || (eol != std::string_view::npos && type_end > eol)) {
      pos = type_start;
      continue;
    }
    std::string type(text.substr(type_start, type_end - type_start));
    size_t body = text.find('\n', type_end);
    if (body == std::string_view::npos) return std::nullopt;
    ++body;
    std::string end_line = fmt::format("-----END {}-----", type);
    size_t e = text.find(end_line, body);
    if (e == std::string_view::npos) {
      pos = body;
      continue;
    }
    auto bytes = DecodeBase64(text.substr(body, e - body));
    if (!bytes) {
      pos = e + end_line.size();
      continue;
    }
    return PemBlock{std::move(type), std::move(*bytes)};
  }
}

std::pair<std::string, std::string> Certificate::ToPEM() const {
  return {EncodePEM("CERTIFICATE", certificate), EncodePEM("PRIVATE KEY", private_key)};
}

Result<Certificate> Generate(const Certificate* parent, const std::vector<Option>& options) {
  ERR_clear_error();
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Err(Failure("failed to generate self private key", OpenSslError("keygen")));

  PkeyPtr parent_key;
  if (parent) {
    parent_key = ParseParentKey(parent->private_key);
    if (!parent_key) {
      if (auto label = ParentKeyPemLabel(parent->private_key)) {
        return Err(
            Failure("failed to parse parent private key",
                    errors::New(fmt::format("a PEM \"{}\" block where DER is expected", *label))));
      }
    }
  }
  EVP_PKEY* signer = parent ? parent_key.get() : key.get();

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return Err(Failure("failed to generate serial number", OpenSslError("random source")));
  }
  BnPtr serial_bn(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  Asn1IntPtr serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  if (!serial) return Err(Failure("failed to generate serial number", OpenSslError("bignum")));

  auto now = system_clock::now();
  Template tpl{.not_before = now - hours(1), .not_after = now + hours(1)};
  for (const auto& opt : options) opt(tpl);

  X509Ptr issuer_cert;
  if (parent) {
    auto p = ParseDer(parent->certificate);
    if (!p) return Err(Failure("failed to parse parent certificate", p.error()));
    issuer_cert = std::move(*p);
  }

  auto create_failure = [](Error cause) { return Failure("failed to create certificate", cause); };
  X509Ptr x(X509_new());
  if (!x || !X509_set_version(x.get(), X509_VERSION_3) ||
      !X509_set_serialNumber(x.get(), serial.get()) ||
      !SetTime(X509_getm_notBefore(x.get()), tpl.not_before) ||
      !SetTime(X509_getm_notAfter(x.get()), tpl.not_after) ||
      !X509_set_pubkey(x.get(), key.get())) {
    return Err(create_failure(OpenSslError("cannot fill the certificate")));
  }
  NamePtr subject(X509_NAME_new());
  if (!tpl.common_name.empty() &&
      !X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(tpl.common_name.data()),
                                  static_cast<int>(tpl.common_name.size()), -1, 0)) {
    return Err(create_failure(OpenSslError("cannot set the common name")));
  }
  if (!X509_set_subject_name(x.get(), subject.get()) ||
      !X509_set_issuer_name(
          x.get(), issuer_cert ? X509_get_subject_name(issuer_cert.get()) : subject.get())) {
    return Err(create_failure(OpenSslError("cannot set the names")));
  }
  X509* issuer_for_ext = issuer_cert ? issuer_cert.get() : x.get();
  if (auto e = AddExtension(x.get(), issuer_for_ext, NID_key_usage,
                            "critical,digitalSignature,keyEncipherment")) {
    return Err(create_failure(e));
  }
  if (auto e = AddExtension(x.get(), issuer_for_ext, NID_ext_key_usage, "serverAuth")) {
    return Err(create_failure(e));
  }
  if (auto e = AddExtension(x.get(), issuer_for_ext, NID_basic_constraints, "critical,CA:FALSE")) {
    return Err(create_failure(e));
  }
  if (auto e = AddDnsNames(x.get(), tpl.dns_names)) return Err(create_failure(e));
  if (!signer) {
    return Err(create_failure(errors::New("the parent's private key is of no known form")));
  }
  if (X509_sign(x.get(), signer, DigestFor(signer)) <= 0) {
    return Err(create_failure(OpenSslError("signing failed")));
  }

  Certificate out;
  out.certificate = Der(x.get());
  if (out.certificate.empty()) return Err(create_failure(OpenSslError("cannot encode")));

  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : -1;
  if (n <= 0) return Err(Failure("Unable to marshal private key", OpenSslError("PKCS #8")));
  out.private_key.resize(static_cast<size_t>(n));
  auto* kp = reinterpret_cast<unsigned char*>(out.private_key.data());
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &kp);
  return out;
}

Result<Certificate> ParseCertificate(std::string_view cert_pem, std::string_view key_pem) {
  auto c = DecodePEM(cert_pem);
  if (!c) return Err(errors::New("failed to decode certificate"));
  auto k = DecodePEM(key_pem);
  if (!k) return Err(errors::New("failed to decode key"));
  return Certificate{.certificate = std::move(c->bytes), .private_key = std::move(k->bytes)};
}

Result<std::string> GetCertHash(std::string_view cert_pem) {
  QUARL_ASSIGN_OR_RETURN(auto x, ParseFirstBlock(cert_pem));
  std::string der = Der(x.get());
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<std::string> ExtractDomainFromCertificate(std::string_view cert_pem) {
  QUARL_ASSIGN_OR_RETURN(auto x, ParseFirstBlock(cert_pem));
  GensPtr gens(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (gens) {
    for (int i = 0; i < sk_GENERAL_NAME_num(gens.get()); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens.get(), i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  X509_NAME* subject = X509_get_subject_name(x.get());
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    std::string cn(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                   static_cast<size_t>(ASN1_STRING_length(s)));
    if (!cn.empty()) return cn;
  }
  ERR_clear_error();
  return Err(errors::New("no domain found in certificate"));
}

Result<bool> TrustedBySystemCA(std::string_view cert_pem) {
  QUARL_ASSIGN_OR_RETURN(auto x, ParseFirstBlock(cert_pem));
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    return Err(errors::Wrap("failed to get system cert pool: {}", OpenSslError("no store")));
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), x.get(), nullptr) != 1) {
    return Err(errors::Wrap("failed to get system cert pool: {}", OpenSslError("no context")));
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace quarl::cert
