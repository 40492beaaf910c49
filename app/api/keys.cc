// Cryptographic material for node and server configurations, the log upload and the default
// interface's IPv6 state.

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/api/kit.h"
#include "app/util/http_client.h"
#include "app/util/keys.h"
#include "common/log/log.h"
#include "common/protocol/tls/cert/cert.h"
#include "i/netmon.h"

namespace quarl::api {
namespace {

namespace pb = kivo::api;

constexpr auto kCertValidity = std::chrono::hours(8760);
constexpr auto kUploadTimeout = std::chrono::seconds(60);

bool HasCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!x) return false;
  X509_free(x);
  return true;
}

}  // namespace

Reply<pb::GenerateCertResponse> GenerateCert(KitPtr, Context, pb::GenerateCertRequest req) {
  auto now = std::chrono::system_clock::now();
  auto c = cert::Generate(
      nullptr, {cert::DNSNames({req.domain()}), cert::CommonName(req.domain()),
                cert::NotBefore(now - kCertValidity), cert::NotAfter(now + kCertValidity)});
  if (!c) co_return Err(c.error());
  // The key goes out under the label of its PKCS #8 content, which every reader takes.
  auto [cert_pem, key_pem] = c->ToPEM();
  auto hash = cert::GetCertHash(cert_pem);
  if (!hash) co_return Err(hash.error());
  pb::GenerateCertResponse out;
  out.set_cert(cert_pem);
  out.set_key(key_pem);
  out.set_cert_hash(*hash);
  co_return out;
}

Reply<pb::GetCertDomainResponse> GetCertDomain(KitPtr, Context, pb::GetCertDomainRequest req) {
  auto domain = cert::ExtractDomainFromCertificate(req.cert());
  if (!domain) co_return Err(domain.error());
  pb::GetCertDomainResponse out;
  out.set_domain(*domain);
  co_return out;
}

Reply<pb::GenerateECHResponse> GenerateECH(KitPtr, Context, pb::GenerateECHRequest req) {
  auto set = util::ExecuteECH(req.domain());
  if (!set) co_return Err(set.error());
  pb::GenerateECHResponse out;
  out.set_config(std::string(set->config_list.begin(), set->config_list.end()));
  out.set_key(std::string(set->key.begin(), set->key.end()));
  co_return out;
}

Reply<pb::GenerateX25519KeyPairResponse> GenerateX25519KeyPair(KitPtr, Context,
                                                               pb::GenerateX25519KeyPairRequest) {
  auto pair = util::Curve25519Genkey(false, "");
  if (!pair) co_return Err(pair.error());
  pb::GenerateX25519KeyPairResponse out;
  out.set_pub(pair->public_key);
  out.set_pri(pair->private_key);
  co_return out;
}

Reply<pb::UploadLogResponse> UploadLog(KitPtr kit, Context ctx, pb::UploadLogRequest req) {
  if (!HasCertificate(req.ca())) co_return Err(errors::New("failed to parse CA certificate"));
  auto post = util::NewRequest(ctx, "POST", req.url());
  if (!post) co_return Err(post.error());
  post->headers = {{"Version", req.version()},
                   {"Authorization", req.secret()},
                   {"Content-Type", "application/json"}};
  post->body = req.body();
  auto client = util::HandlerToHttpClient(kit->direct);
  client->timeout = kUploadTimeout;
  client->extra_roots_pem = req.ca();
  client->roots_only = true;
  client->tls_server_name = req.sni();
  auto resp = co_await client->Do(std::move(*post));
  if (!resp) co_return Err(resp.error());
  std::string body;
  std::vector<std::byte> chunk(16 * 1024);
  for (;;) {
    auto r = co_await (*resp)->Read(chunk);
    if (!r) {
      if (errors::Is(r.error(), errors::Eof())) break;
      co_return Err(r.error());
    }
    if (body.size() < (1u << 20)) body.append(reinterpret_cast<const char*>(chunk.data()), *r);
  }
  const int status = (*resp)->status;
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("Response status: {} {}", status, (*resp)->reason));
  }
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("Response body: {}", body));
  }
  (*resp)->Close();
  if (status != 200) co_return Err(errors::New("failed to upload log"));
  co_return pb::UploadLogResponse();
}

Reply<pb::DefaultNICHasGlobalV6Response> DefaultNICHasGlobalV6(KitPtr kit, Context,
                                                               pb::DefaultNICHasGlobalV6Request) {
  if (!kit->mon) co_return Err(errors::New("default nic monitor not set"));
  auto has = kit->mon->HasGlobalIPv6();
  if (!has) co_return Err(has.error());
  pb::DefaultNICHasGlobalV6Response out;
  out.set_has_global_v6(*has);
  co_return out;
}

}  // namespace quarl::api
