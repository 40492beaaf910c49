#include "ui/app/server/deploy/quick_deploy.h"

#include "kivo/common/net/net.pb.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "kivo/transport/protocols/grpc/grpc.pb.h"
#include "kivo/transport/protocols/splithttp/splithttp.pb.h"
#include "kivo/transport/protocols/websocket/websocket.pb.h"
#include "ui/app/server/deploy/templates.h"
#include "ui/common/utils.h"
#include "ui/common/validators.h"
#include "ui/data/ssh_server/server_credentials.h"
#include "ui/utils/log.h"

#include <openssl/rand.h>

#include <cstdio>
#include <utility>

namespace corvane::deploy {

namespace ob = kivo::outbound;
namespace tls = kivo::transport::security::tls;
namespace reality = kivo::transport::security::reality;
namespace xhttp = kivo::transport::protocols::splithttp;

std::string NewUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string AlternativeServerName(std::string_view site) {
  const std::string root = common::getRootDomain(site);
  return (site.substr(0, 3) == "www" ? "api." : "www.") + root;
}

Error CheckTargetSite(std::string_view site) {
  if (!common::isDomain(site)) return quarl::errors::New("Invalid Address");
  return {};
}

DeployRandom DeployRandom::Default() {
  return {common::generateUniqueNumbers, NewUuid, common::generateRealisticDomain};
}

runtime::Task<Result<kivo::api::DeployResponse>> QuickDeployOption::Send(
    database::SshServer row, kivo::api::DeployRequest request) {
  auto ssh = co_await gateway_.Connect(std::move(row));
  if (!ssh) co_return quarl::Err(ssh.error());
  *request.mutable_ssh_config() = std::move(*ssh);
  request.set_disable_firewall(disable_firewall_);
  co_return co_await gateway_.api().deploy(std::move(request));
}

namespace {

std::string JoinPorts(const std::vector<int>& ports, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < from + count; ++i) {
    if (!out.empty()) out += ",";
    out += std::to_string(ports[i]);
  }
  return out;
}

template <class M>
ob::HandlerConfig Node(const database::SshServer& row, const std::string& suffix,
                       const std::string& address, const M& protocol) {
  ob::HandlerConfig h;
  auto* o = h.mutable_outbound();
  o->set_tag(row.name + suffix);
  o->set_address(address);
  o->mutable_protocol()->PackFrom(protocol);
  return h;
}

void PortRanges(ob::OutboundHandlerConfig* o, const std::vector<int>& ports, size_t from,
                size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    auto* r = o->add_ports();
    r->set_from(static_cast<uint32_t>(ports[i]));
    r->set_to(static_cast<uint32_t>(ports[i]));
  }
}

tls::TlsConfig PinnedTls(const std::string& server_name, const std::string& hash) {
  tls::TlsConfig t;
  t.set_server_name(server_name);
  t.set_allow_insecure(true);
  t.add_pinned_peer_certificate_chain_sha256(hash);
  return t;
}

reality::RealityConfig RealityClient(const std::string& public_key, const std::string& name) {
  reality::RealityConfig r;
  r.set_fingerprint("chrome");
  r.set_public_key(public_key);
  r.set_server_name(name);
  return r;
}

DeployResult WithErrors(std::vector<ob::HandlerConfig> handlers,
                        const kivo::api::DeployResponse& r) {
  return {std::move(handlers), r.bbr_error(), r.firewall_error()};
}

Error CheckPorts(const std::vector<int>& ports) {
  if (ports.size() != 10) return quarl::errors::New("ten ports are needed");
  return {};
}

}  // namespace

runtime::Task<Result<DeployResult>> BasicQuickDeploy::deploy(database::SshServer row) {
  const std::vector<int> ports = random_.ports();
  if (Error err = CheckPorts(ports)) co_return quarl::Err(err);
  const std::string vmess_ports = JoinPorts(ports, 0, 5);
  const std::string ss_ports = JoinPorts(ports, 5, 5);
  const std::string uuid = random_.uuid();
  auto record = co_await ssh_server::ReadServerRecord(storage_, row.storageKey);
  if (!record) co_return quarl::Err(record.error());
  const std::string base = record->user == "root" ? "/root" : "/home/" + record->user;
  const std::string cert_path = base + "/kivo/certs/cert.pem";
  const std::string key_path = base + "/kivo/certs/key.pem";

  auto reru = FillJsonTemplate(k1ReruJson, {{"__VMESS_PORT__", vmess_ports},
                                            {"__SS_PORT__", ss_ports},
                                            {"__TLS_PORT__", tlsPort},
                                            {"__UUID__", uuid},
                                            {"__CERTIFICATE_PATH__", cert_path},
                                            {"__KEY_PATH__", key_path}});
  if (!reru) co_return quarl::Err(reru.error());
  auto hysteria = FillYamlTemplate(k1HysteriaYaml, {{"__TLS_PORT__", std::to_string(tlsPort)},
                                                    {"__UUID__", uuid},
                                                    {"__CERTIFICATE_PATH__", cert_path},
                                                    {"__KEY_PATH__", key_path}});
  if (!hysteria) co_return quarl::Err(hysteria.error());
  const std::string domain = random_.domain();
  auto cert = co_await gateway_.api().generateCert(domain);
  if (!cert) co_return quarl::Err(cert.error());

  kivo::api::DeployRequest request;
  request.set_reru_config(*reru);
  request.set_hysteria_config(*hysteria);
  (*request.mutable_files())[cert_path] = cert->cert();
  (*request.mutable_files())[key_path] = cert->key();
  auto response = co_await Send(row, std::move(request));
  if (!response) co_return quarl::Err(response.error());

  std::vector<ob::HandlerConfig> out;
  kivo::proxy::vmess::VmessClientConfig vmess;
  vmess.set_id(uuid);
  out.push_back(Node(row, " vmess", row.address, vmess));
  PortRanges(out.back().mutable_outbound(), ports, 0, 5);
  kivo::proxy::shadowsocks::ShadowsocksClientConfig ss;
  ss.set_cipher_type(kivo::proxy::shadowsocks::CHACHA20_POLY1305);
  ss.set_password(uuid);
  out.push_back(Node(row, " ss", row.address, ss));
  PortRanges(out.back().mutable_outbound(), ports, 5, 5);
  const std::vector<int> tls_port{tlsPort};
  kivo::proxy::hysteria::Hysteria2ClientConfig hy;
  hy.set_auth(uuid);
  hy.mutable_bandwidth()->set_max_rx(80);
  *hy.mutable_tls_config() = PinnedTls(domain, cert->cert_hash());
  out.push_back(Node(row, " hysteria", row.address, hy));
  PortRanges(out.back().mutable_outbound(), tls_port, 0, 1);
  kivo::proxy::vless::VlessClientConfig vless;
  vless.set_id(uuid);
  vless.set_flow("xtls-rprx-vision");
  out.push_back(Node(row, " vless", row.address, vless));
  PortRanges(out.back().mutable_outbound(), tls_port, 0, 1);
  *out.back().mutable_outbound()->mutable_transport()->mutable_tls() =
      PinnedTls(domain, cert->cert_hash());
  co_return WithErrors(std::move(out), *response);
}

runtime::Task<Result<DeployResult>> MasqueradeQuickDeploy::deploy(database::SshServer row) {
  // Before anything is drawn or sent: the site goes into the server's configuration.
  if (Error err = CheckTargetSite(targetSite)) co_return quarl::Err(err);
  if (!cdnDomain.empty() && !common::isDomain(cdnDomain)) {
    co_return quarl::Err(quarl::errors::New("Invalid Address"));
  }
  const std::string uuid = random_.uuid();
  const std::string path = "/" + random_.uuid();
  const std::string cdn_path = "/" + random_.uuid();
  const std::string alt = AlternativeServerName(targetSite);
  auto keys = co_await gateway_.api().generateX25519KeyPair();
  if (!keys) co_return quarl::Err(keys.error());
  auto reru = FillJsonTemplate(k2ReruJson, {{"__UUID__", uuid},
                                            {"__PORT__", 443},
                                            {"__SERVER_NAME__", targetSite},
                                            {"__SERVER_NAME1__", alt},
                                            {"__DEST__", targetSite + ":443"},
                                            {"__PRIVATE_KEY__", keys->pri()},
                                            {"__XHTTP_PATH__", path},
                                            {"__XHTTP_PORT_CDN__", cdnXhttpPort},
                                            {"__XHTTP_PATH_CDN__", cdn_path}});
  if (!reru) co_return quarl::Err(reru.error());
  kivo::api::DeployRequest request;
  request.set_reru_config(*reru);
  auto response = co_await Send(row, std::move(request));
  if (!response) co_return quarl::Err(response.error());

  auto public_key = common::decodeBase64(keys->pub());
  const std::string pbk = public_key ? *public_key : keys->pub();
  const reality::RealityConfig r = RealityClient(pbk, targetSite);
  std::vector<ob::HandlerConfig> out;
  kivo::proxy::vless::VlessClientConfig vless;
  vless.set_id(uuid);
  auto add_reality = [&](const std::string& suffix, const char* flow, const char* mode, bool down) {
    kivo::proxy::vless::VlessClientConfig v = vless;
    if (flow) v.set_flow(flow);
    out.push_back(Node(row, suffix, row.address, v));
    auto* o = out.back().mutable_outbound();
    o->set_port(443);
    auto* t = o->mutable_transport();
    if (mode) {
      auto* x = t->mutable_splithttp();
      x->set_path(path);
      x->set_mode(mode);
      if (down) {
        auto* d = x->mutable_downloadsettings();
        d->set_address(row.address);
        d->set_port(443);
        d->mutable_xhttp_config()->set_path(path);
        *d->mutable_reality() = r;
      }
    }
    *t->mutable_reality() = r;
  };
  add_reality(" reality", "xtls-rprx-vision", nullptr, false);
  add_reality(" reality packet-up", nullptr, "packet-up", false);
  add_reality(" reality stream-one", nullptr, "stream-one", false);
  add_reality(" reality stream-up", nullptr, "stream-up", true);
  if (!cdnDomain.empty()) {
    kivo::proxy::vmess::VmessClientConfig vmess;
    vmess.set_id(uuid);
    tls::TlsConfig t_cdn;
    t_cdn.set_server_name(cdnDomain);
    auto add_cdn = [&](const std::string& suffix, const char* mode, int down) {
      out.push_back(Node(row, suffix, cdnDomain, vmess));
      auto* o = out.back().mutable_outbound();
      o->set_port(443);
      auto* t = o->mutable_transport();
      auto* x = t->mutable_splithttp();
      x->set_path(cdn_path);
      x->set_mode(mode);
      x->set_host(cdnDomain);
      if (down == 1) {
        auto* d = x->mutable_downloadsettings();
        d->set_address(cdnDomain);
        d->set_port(443);
        d->mutable_xhttp_config()->set_path(cdn_path);
        d->mutable_xhttp_config()->set_host(cdnDomain);
        *d->mutable_tls() = t_cdn;
      } else if (down == 2) {
        auto* d = x->mutable_downloadsettings();
        d->set_address(row.address);
        d->set_port(443);
        d->mutable_xhttp_config()->set_path(cdn_path);
        *d->mutable_reality() = RealityClient(pbk, alt);
      }
      *t->mutable_tls() = t_cdn;
    };
    add_cdn(" cdn packet-up", "packet-up", 0);
    add_cdn(" cdn stream-one", "stream-one", 0);
    add_cdn(" cdn stream-up", "stream-up", 1);
    add_cdn(" cdn上行reality下行", "stream-up", 2);
  }
  co_return WithErrors(std::move(out), *response);
}

runtime::Task<Result<DeployResult>> AllInOneQuickDeploy::deploy(database::SshServer row) {
  if ((!cdnDomain.empty() && !common::isDomain(cdnDomain)) ||
      (!realityDomain.empty() && !common::isDomain(realityDomain))) {
    co_return quarl::Err(quarl::errors::New("Invalid Address"));
  }
  const std::string ws_path = "/" + random_.uuid();
  const std::string domain = random_.domain();
  auto cert = co_await gateway_.api().generateCert(domain);
  if (!cert) co_return quarl::Err(cert.error());
  auto keys = co_await gateway_.api().generateX25519KeyPair();
  if (!keys) co_return quarl::Err(keys.error());
  const std::string secret = random_.uuid();
  std::optional<kivo::api::GenerateCertResponse> cdn_cert;
  if (!cdnDomain.empty()) {
    auto c = co_await gateway_.api().generateCert(cdnDomain);
    if (!c) co_return quarl::Err(c.error());
    cdn_cert = *c;
  }

  kivo::inbound::MultiProxyInboundConfig multi;
  auto* user = multi.add_users();
  user->set_id("kivo");
  user->set_secret(secret);
  multi.set_address("0.0.0.0");
  multi.set_tag("multi");
  multi.add_ports(static_cast<uint32_t>(port));
  multi.add_protocols()->PackFrom(kivo::proxy::vmess::VmessServerConfig());
  multi.add_protocols()->PackFrom(kivo::proxy::trojan::TrojanServerConfig());
  multi.add_protocols()->PackFrom(kivo::proxy::anytls::AnytlsServerConfig());
  kivo::proxy::hysteria::Hysteria2ServerConfig hy;
  auto* hy_cert = hy.mutable_tls_config()->add_certificates();
  hy_cert->set_certificate(cert->cert());
  hy_cert->set_key(cert->key());
  multi.add_protocols()->PackFrom(hy);
  auto* ws = multi.add_transport_protocols();
  ws->set_path(ws_path);
  ws->mutable_websocket()->set_path(ws_path);
  auto* grpc = multi.add_transport_protocols();
  grpc->set_h2(true);
  grpc->mutable_grpc()->set_service_name("kivo");
  auto* sec = multi.add_security_configs();
  sec->add_domains(domain);
  auto* c1 = sec->mutable_tls()->add_certificates();
  c1->set_certificate(cert->cert());
  c1->set_key(cert->key());
  if (cdn_cert) {
    sec->add_domains(cdnDomain);
    auto* c2 = sec->mutable_tls()->add_certificates();
    c2->set_certificate(cdn_cert->cert());
    c2->set_key(cdn_cert->key());
  }
  if (!realityDomain.empty()) {
    auto private_key = common::decodeBase64(keys->pri());
    if (!private_key) co_return quarl::Err(quarl::errors::New("invalid X25519 private key"));
    auto* rs = multi.add_security_configs();
    rs->add_domains(realityDomain);
    auto* re = rs->mutable_reality();
    re->set_dest(realityDomain + ":443");
    re->add_server_names(realityDomain);
    re->set_private_key(*private_key);
    // One fixed short id: clients made from this inbound carry it.
    re->add_short_ids(std::string("\x6b\x69\x76\x6f\x01\x02\x03\x04", 8));
  }
  kivo::ServerConfig config;
  *config.add_multi_inbounds() = multi;
  kivo::api::DeployRequest request;
  *request.mutable_kivo_config() = config;
  auto response = co_await Send(row, std::move(request));
  if (!response) co_return quarl::Err(response.error());

  auto converted =
      co_await gateway_.api().convertInboundToOutbound(row.address, row.name, multi, std::nullopt);
  if (!converted) co_return quarl::Err(converted.error());
  std::vector<ob::HandlerConfig> out;
  for (auto& o : *converted) {
    ob::HandlerConfig h;
    *h.mutable_outbound() = std::move(o);
    out.push_back(std::move(h));
  }
  if (cdn_cert) {
    kivo::proxy::vmess::VmessClientConfig vmess;
    vmess.set_id(secret);
    out.push_back(Node(row, " cdn", cdnDomain, vmess));
    auto* o = out.back().mutable_outbound();
    o->set_port(443);
    o->mutable_transport()->mutable_websocket()->set_path(ws_path);
    o->mutable_transport()->mutable_tls()->set_server_name(cdnDomain);
  }
  co_return WithErrors(std::move(out), *response);
}

runtime::Task<Result<DeployResult>> Deployer::deploy(database::SshServer row,
                                                     QuickDeployOption& kind) {
  if (ids_.count(row.id)) co_return quarl::Err(quarl::errors::New(std::string(kUnderDeployment)));
  const int64_t id = row.id;
  ids_.insert(id);
  NotifyListeners();
  auto result = co_await kind.deploy(std::move(row));
  if (!result) utils::Logger().E("Failed to deploy", result.error().Message());
  ids_.erase(id);
  NotifyListeners();
  co_return result;
}

std::vector<std::string> SideTaskFailures(const DeployResult& r,
                                          const l10n::AppLocalizations* l10n) {
  std::vector<std::string> out;
  if (!r.bbrError.empty()) {
    out.push_back(l10n ? l10n->Text(l10n::TextId::kDeployBbrFailed) + ": " + r.bbrError
                       : "BBR failed to enable");
  }
  if (!r.firewallError.empty()) {
    out.push_back(l10n ? l10n->Text(l10n::TextId::kDeployFirewallFailed) + ": " + r.firewallError
                       : "Firewall failed to disable");
  }
  return out;
}

}  // namespace corvane::deploy
