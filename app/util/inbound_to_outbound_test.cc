/*
 * Feeds hand-built server settings through the conversion and compares the client settings and
 * handlers that come back, first for protocol settings, TLS and REALITY on their own, then for
 * whole inbounds. Small builders make certificates, users and base inbounds. The inbound tests are
 * tables: a case changes a fresh base inbound or brings its own, and Shape flattens the resulting
 * handlers to one line each, so that a comparison covers their number, order, tags and layers at
 * once. Error tables compare the start of the message, because library text may follow it. One TLS
 * test changes an environment variable of the process and has to put it back before it can fail.
 */
#include "app/util/inbound_to_outbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/protocol/tls/cert/cert.h"
#include "common/serial/serial.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::util {
namespace {

namespace pb = google::protobuf;
using kivo::inbound::MultiProxyInboundConfig;
using kivo::inbound::ProxyInboundConfig;
using kivo::outbound::OutboundHandlerConfig;
using kivo::transport::TransportConfig;
using kivo::transport::security::reality::RealityConfig;
using kivo::transport::security::tls::TlsConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace proxy = kivo::proxy;

// Turns pairs of hex digits into raw bytes, so "0123" gives the two bytes 0x01 and 0x23. A last
// unpaired digit is dropped, and a pair such as "zz" makes std::stoi throw. It is meant for the
// literals in these tests.
std::string Hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Gives the raw 32-byte digest and not its hex form, because the pins in the client settings are
// compared as bytes.
std::string Sha256(std::string_view der) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// A self-signed certificate for `dns` (none: only the common name) in PEM.
std::string SelfSigned(std::vector<std::string> dns, std::string cn = "") {
  // Passing no issuer makes the certificate sign itself. With both `dns` and `cn` left empty the
  // result carries no name at all, which the error test for a nameless certificate relies on.
  auto c = cert::Generate(nullptr, {cert::DNSNames(std::move(dns)), cert::CommonName(cn)});
  EXPECT_TRUE(c) << c.error().Message();
  return c->ToPEM().first;
}

// The pin covers the DER bytes, so the PEM armour has to come off before hashing. `pem` must be
// text that decodes, such as the output of SelfSigned.
std::string DerOf(const std::string& pem) { return cert::DecodePEM(pem)->bytes; }

// UnpackTo also compares the type URL with M, so this checks which client setting was produced as
// well as reading it. A mismatch marks the test as failed but does not stop it: a default M comes
// back, since a fatal assertion cannot be used in a function that returns a value.
template <class M>
M Unpack(const pb::Any& any) {
  M m;
  EXPECT_TRUE(any.UnpackTo(&m)) << any.type_url();
  return m;
}

// `secret` is what the protocols take as password, key or VMess id. `id` shows up in the SOCKS
// client alone, as its user name.
kivo::user::UserConfig User(std::string id, std::string secret) {
  kivo::user::UserConfig u;
  u.set_id(std::move(id));
  u.set_secret(std::move(secret));
  return u;
}

// Fills in the PEM text and nothing else, in the order given, and that order decides the order of
// the client settings. An empty list gives settings without certificates.
TlsConfig ServerTls(const std::vector<std::string>& pems) {
  TlsConfig t;
  for (const auto& p : pems) t.add_certificates()->set_certificate(p);
  return t;
}

// The handler's shape in one line: tag, protocol type, transport protocol and security.
std::string Shape(const OutboundHandlerConfig& h) {
  std::string s = h.tag() + " " + std::string(serial::AnyTypeName(h.protocol()));
  // A handler with no transport message ends in "plain", while one that has the message but chose
  // no protocol shows "-". The two must stay apart, because the multi-inbound tests expect both
  // for the same client protocol.
  if (!h.has_transport()) return s + " plain";
  const TransportConfig& t = h.transport();
  // The case value of a oneof is the field number of the chosen member, so the descriptor can
  // supply the name, for example "websocket". The unset case is 0, which is no field number and
  // would look up a null descriptor, so it is handled first.
  s += t.protocol_case() == TransportConfig::PROTOCOL_NOT_SET
           ? " -"
           : " " + TransportConfig::descriptor()->FindFieldByNumber(t.protocol_case())->name();
  if (t.has_tls()) s += " tls:" + t.tls().server_name();
  if (t.has_reality()) s += " reality:" + t.reality().server_name();
  return s;
}

std::vector<std::string> Shapes(const OutboundConfigs& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(Shape(h));
  return out;
}

// Seven settings go in and six come out in the same order: the VLESS setting at the end is passed
// over without an error.
TEST(ClientProtocols, EachServerSettingGivesItsClientSetting) {
  const auto user = User("alice", "s3cret");
  pb::RepeatedPtrField<pb::Any> in;
  proxy::socks::SocksServerConfig socks;
  *socks.add_accounts() = User("bob", "other");  // not read
  *in.Add() = serial::PackAny(socks);
  *in.Add() = serial::PackAny(proxy::vmess::VmessServerConfig());
  proxy::trojan::TrojanServerConfig trojan;
  // The flag is set to true because a false one would look the same as a flag that was not copied.
  trojan.set_vision(true);
  *in.Add() = serial::PackAny(trojan);
  *in.Add() = serial::PackAny(proxy::anytls::AnytlsServerConfig());
  proxy::shadowsocks2022::Shadowsocks2022ServerConfig ss22;
  ss22.set_method("2022-blake3-aes-128-gcm");
  *in.Add() = serial::PackAny(ss22);
  proxy::shadowsocks::ShadowsocksServerConfig ss;
  ss.set_cipher_type(proxy::shadowsocks::CHACHA20_POLY1305);
  *in.Add() = serial::PackAny(ss);
  *in.Add() = serial::PackAny(proxy::vless::VlessServerConfig());  // gives nothing

  auto out = proxyProtocolToOutboundConfig(in, user);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 6u);
  auto c0 = Unpack<proxy::socks::SocksClientConfig>((*out)[0]);
  EXPECT_EQ(c0.name(), "alice");
  EXPECT_EQ(c0.password(), "s3cret");
  auto c1 = Unpack<proxy::vmess::VmessClientConfig>((*out)[1]);
  // The VMess id comes from the user's secret, not from the user's id, which would be "alice"
  // here.
  EXPECT_EQ(c1.id(), "s3cret");
  EXPECT_EQ(c1.security(), proxy::vmess::SecurityType_UNKNOWN);
  EXPECT_EQ(c1.alter_id(), 0u);
  auto c2 = Unpack<proxy::trojan::TrojanClientConfig>((*out)[2]);
  EXPECT_EQ(c2.password(), "s3cret");
  EXPECT_TRUE(c2.vision());
  auto c3 = Unpack<proxy::anytls::AnytlsClientConfig>((*out)[3]);
  EXPECT_EQ(c3.password(), "s3cret");
  EXPECT_EQ(c3.idle_session_timeout(), 0u);
  auto c4 = Unpack<proxy::shadowsocks2022::Shadowsocks2022ClientConfig>((*out)[4]);
  EXPECT_EQ(c4.key(), "s3cret");
  EXPECT_EQ(c4.method(), "2022-blake3-aes-128-gcm");
  auto c5 = Unpack<proxy::shadowsocks::ShadowsocksClientConfig>((*out)[5]);
  EXPECT_EQ(c5.password(), "s3cret");
  EXPECT_EQ(c5.cipher_type(), proxy::shadowsocks::CHACHA20_POLY1305);
}

TEST(ClientProtocols, Hysteria2GivesOneClientPerCertificate) {
  proxy::hysteria::Hysteria2ServerConfig h;
  *h.mutable_tls_config() = ServerTls({SelfSigned({"one.example"}), SelfSigned({"two.example"})});
  h.mutable_obfs()->mutable_salamander()->set_password("obfs");
  h.mutable_quic()->set_max_idle_timeout(30);
  h.mutable_realm()->set_realm_addr("realm://x");
  h.mutable_bandwidth()->set_max_tx_mbps(5);  // the server's own limits are not copied
  pb::RepeatedPtrField<pb::Any> in;
  *in.Add() = serial::PackAny(h);
  auto out = proxyProtocolToOutboundConfig(in, User("u", "pw"));
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 2u);
  const char* names[] = {"one.example", "two.example"};
  for (size_t i = 0; i < 2; ++i) {
    auto c = Unpack<proxy::hysteria::Hysteria2ClientConfig>((*out)[i]);
    EXPECT_EQ(c.tls_config().server_name(), names[i]);
    EXPECT_EQ(c.auth(), "pw");
    EXPECT_EQ(c.obfs().salamander().password(), "obfs");
    EXPECT_EQ(c.quic().max_idle_timeout(), 30u);
    EXPECT_EQ(c.realm().realm_addr(), "realm://x");
    // The conversion supplies this receive limit itself: the server setting above holds just a
    // send limit of 5, and that one must not reach the client.
    EXPECT_EQ(c.bandwidth().max_rx_mbps(), 240u);
    EXPECT_EQ(c.bandwidth().max_tx_mbps(), 0u);
    EXPECT_EQ(c.bandwidth().max_rx(), 0u);
  }

  pb::RepeatedPtrField<pb::Any> no_tls;
  *no_tls.Add() = serial::PackAny(proxy::hysteria::Hysteria2ServerConfig());
  // The Hysteria 2 branch puts its own prefix before the message of
  // serverTlsConfigToClientTlsConfig, so this text proves both that the certificates are required
  // and that the inner error is passed on.
  auto bad = proxyProtocolToOutboundConfig(no_tls, User("u", "pw"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to convert tls config: no certificates");
}

// The first setting converts without trouble, yet the call gives an error and no partial list. The
// second is an Any with an empty type URL, which matches no message type.
TEST(ClientProtocols, AnUnpackableSettingFailsTheCall) {
  pb::RepeatedPtrField<pb::Any> in;
  *in.Add() = serial::PackAny(proxy::vmess::VmessServerConfig());
  in.Add();  // unset
  auto out = proxyProtocolToOutboundConfig(in, User("u", "pw"));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), StartsWith("failed to unmarshal protocol: "));
}

TEST(ServerTls, UntrustedCertificateIsPinnedTrustedOneIsNot) {
  // A CA written to a file the crypto library reads as the system's roots.
  tls::testing::TestCert ca = tls::testing::MakeCert({.name = "Test Root", .ca = true});
  tls::testing::TestCert issued = tls::testing::MakeCert({.name = "issued.example"}, &ca);
  // This has to be a writable array and not a pointer to a literal, because mkstemp replaces the
  // six X characters in place with the name it picked.
  char path[] = "/tmp/kivo-roots-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, ca.cert_pem.data(), ca.cert_pem.size()), ssize_t(ca.cert_pem.size()));
  close(fd);
  const char* old = getenv("SSL_CERT_FILE");
  // The text is copied before setenv runs, since changing the variable may invalidate the pointer
  // from getenv. After that `old` serves only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", path, 1);

  const std::string self = SelfSigned({"self.example", "alt.example"});
  const std::string cn_only = SelfSigned({}, "cn.example");
  // The three certificates cover the three outcomes: self-signed with two DNS names, of which the
  // first is used; signed by the root in the file; and self-signed with just a common name, which
  // then serves as the server name.
  TlsConfig server = ServerTls({self, issued.cert_pem, cn_only});
  server.set_ech_config("ech-bytes");
  // The server name, next protocol and imitate values are set so that the checks below can show
  // that they do not pass to the client. The ECH bytes above are the one extra setting that does.
  server.set_server_name("ignored");
  server.add_next_protocol("h2");
  server.set_imitate("chrome");
  auto out = serverTlsConfigToClientTlsConfig(server);

  // The environment is restored before the first assertion on the result. A failed ASSERT leaves
  // the function at once, and later tests would then run with a root file that is gone. A variable
  // that was absent is removed again, which is not the same as setting it to an empty string.
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  unlink(path);

  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 3u);
  // An empty `pin` stands for a certificate that the roots vouch for: no pin is expected and the
  // usual verification stays on.
  struct Want {
    std::string name;
    bool insecure;
    std::string pin;
  } want[] = {{"self.example", true, Sha256(DerOf(self))},
              {"issued.example", false, ""},
              {"cn.example", true, Sha256(DerOf(cn_only))}};
  for (size_t i = 0; i < 3; ++i) {
    const TlsConfig& c = (*out)[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(c.server_name(), want[i].name);
    EXPECT_EQ(c.allow_insecure(), want[i].insecure);
    if (want[i].pin.empty()) {
      EXPECT_EQ(c.pinned_peer_certificate_chain_sha256_size(), 0);
    } else {
      ASSERT_EQ(c.pinned_peer_certificate_chain_sha256_size(), 1);
      EXPECT_EQ(c.pinned_peer_certificate_chain_sha256(0), want[i].pin);
    }
    EXPECT_EQ(c.ech_config(), "ech-bytes");
    EXPECT_EQ(c.imitate(), "");
    EXPECT_EQ(c.next_protocol_size(), 0);
    EXPECT_EQ(c.certificates_size(), 0);
  }

  // Without the CA file the issued certificate is not vouched for either.
  auto alone = serverTlsConfigToClientTlsConfig(ServerTls({issued.cert_pem}));
  ASSERT_TRUE(alone) << alone.error().Message();
  EXPECT_TRUE((*alone)[0].allow_insecure());
  ASSERT_EQ((*alone)[0].pinned_peer_certificate_chain_sha256_size(), 1);
  EXPECT_EQ((*alone)[0].pinned_peer_certificate_chain_sha256(0), Sha256(issued.der));
}

// The path case fails at PEM decoding because the certificate text is empty, whether or not the
// file exists. The garbage case has valid PEM armour around bytes that are no certificate, so it
// gets one step further and fails in the parser.
TEST(ServerTls, Errors) {
  TlsConfig by_path;
  by_path.add_certificates()->set_certificate_filepath("/etc/ssl/cert.pem");
  TlsConfig garbage = ServerTls({cert::EncodePEM("CERTIFICATE", "nonsense")});
  TlsConfig nameless = ServerTls({SelfSigned({})});
  struct {
    const char* what;
    TlsConfig config;
    std::string error;
  } cases[] = {
      {"none", TlsConfig(), "no certificates"},
      {"path only", by_path, "failed to decode PEM block"},
      {"not a certificate", garbage, "failed to parse certificate: "},
      {"no name", nameless, "no domain found in certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = serverTlsConfigToClientTlsConfig(c.config);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Message(), StartsWith(c.error));
  }
}

TEST(ServerReality, PublicKeyOfTheRfc7748Example) {
  // RFC 7748 section 6.1 (../shared/vectors/rfc/rfc7748.xml lines 523-526): Alice's private key
  // and X25519(a, 9).
  RealityConfig server;
  // The 64 hex digits become the 32 raw bytes that the key field holds. The expected public key
  // below is decoded in the same way.
  server.set_private_key(Hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  server.add_server_names("a.example");
  server.add_server_names("b.example");
  // Two short ids are given to show that the first is used for both server names, and that ids are
  // not paired with names by position.
  server.add_short_ids(Hex("0123"));
  server.add_short_ids(Hex("4567"));
  server.set_dest("a.example:443");
  auto out = serverRealityConfigToClientRealityConfig(server);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 2u);
  const std::string want = Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  for (size_t i = 0; i < 2; ++i) {
    const RealityConfig& c = (*out)[i];
    EXPECT_EQ(c.server_name(), i == 0 ? "a.example" : "b.example");
    EXPECT_EQ(c.public_key(), want);
    EXPECT_EQ(c.short_id(), Hex("0123"));
    EXPECT_EQ(c.fingerprint(), "");
    EXPECT_EQ(c.pbk(), "");
    EXPECT_EQ(c.sid(), "");
    // The private key has to stay with the server. The client settings carry just the public key
    // derived from it, and the fields checked around this line stay empty too.
    EXPECT_EQ(c.private_key(), "");
    EXPECT_EQ(c.dest(), "");
  }
}

// A usable key without server names is a success with an empty list, and a name without short ids
// gives an empty short id. Neither counts as an error.
TEST(ServerReality, EdgeCases) {
  RealityConfig no_names;
  no_names.set_private_key(std::string(32, '\x01'));
  auto none = serverRealityConfigToClientRealityConfig(no_names);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  RealityConfig no_ids = no_names;
  no_ids.add_server_names("x");
  auto empty_id = serverRealityConfigToClientRealityConfig(no_ids);
  ASSERT_TRUE(empty_id);
  ASSERT_EQ(empty_id->size(), 1u);
  EXPECT_EQ((*empty_id)[0].short_id(), "");

  // The lengths are an empty key and the two neighbours of the required 32 bytes, so both a short
  // and a long key are refused instead of being padded or cut.
  for (size_t len : {0, 31, 33}) {
    RealityConfig bad;
    bad.set_private_key(std::string(len, 'k'));
    bad.add_server_names("x");
    auto out = serverRealityConfigToClientRealityConfig(bad);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Message(), StartsWith("failed to generate pubkey: "));
  }
}

// A single inbound with a VMess setting among `protocols`, a Trojan setting as `protocol`, a
// WebSocket transport and one user.
ProxyInboundConfig SingleInbound() {
  // The list `protocols` is converted before the single `protocol`, so the VMess handlers precede
  // the Trojan ones. Bob is there to show that the second user's password is not used.
  ProxyInboundConfig in;
  in.set_tag("in");
  in.add_ports(443);
  *in.add_protocols() = serial::PackAny(proxy::vmess::VmessServerConfig());
  *in.mutable_protocol() = serial::PackAny(proxy::trojan::TrojanServerConfig());
  *in.add_users() = User("alice", "pw");
  *in.add_users() = User("bob", "other");
  in.mutable_transport()->mutable_websocket()->set_path("/ws");
  // The socket mark belongs to the server's host and is set here so that the tests can see it
  // dropped, while the WebSocket path is kept.
  in.mutable_transport()->mutable_socket()->set_mark(7);
  return in;
}

// Numbering runs through the security settings inside each protocol. With two protocols and two
// certificates, the second protocol with the second certificate gets 2 + 2 = 4, hence "srv-in-4".
TEST(SingleInbound, Combinations) {
  const std::string c1 = SelfSigned({"one.example"});
  const std::string c2 = SelfSigned({"two.example"});
  RealityConfig reality;
  reality.set_private_key(std::string(32, '\x05'));
  reality.add_server_names("a");
  reality.add_server_names("b");

  struct Case {
    const char* what;
    std::function<void(ProxyInboundConfig&)> edit;
    std::vector<std::string> shapes;
  } cases[] = {
      {"two certificates by two protocols",
       [&](ProxyInboundConfig& in) {
         *in.mutable_transport()->mutable_tls() = ServerTls({c1, c2});
       },
       {"srv-in-1 kivo.proxy.vmess.VmessClientConfig websocket tls:one.example",
        "srv-in-2 kivo.proxy.vmess.VmessClientConfig websocket tls:two.example",
        "srv-in-3 kivo.proxy.trojan.TrojanClientConfig websocket tls:one.example",
        "srv-in-4 kivo.proxy.trojan.TrojanClientConfig websocket tls:two.example"}},
      {"reality with two server names",
       [&](ProxyInboundConfig& in) { *in.mutable_transport()->mutable_reality() = reality; },
       {"srv-in-1 kivo.proxy.vmess.VmessClientConfig websocket reality:a",
        "srv-in-2 kivo.proxy.vmess.VmessClientConfig websocket reality:b",
        "srv-in-3 kivo.proxy.trojan.TrojanClientConfig websocket reality:a",
        "srv-in-4 kivo.proxy.trojan.TrojanClientConfig websocket reality:b"}},
      {"reality without server names",
       [&](ProxyInboundConfig& in) {
         // A copy is changed, because the case above captures the same `reality` and needs its
         // names. Without names the REALITY conversion yields an empty list, and the expected
         // result is one handler per protocol with no security layer, not an empty result.
         RealityConfig r = reality;
         r.clear_server_names();
         *in.mutable_transport()->mutable_reality() = r;
       },
       {"srv-in-1 kivo.proxy.vmess.VmessClientConfig websocket",
        "srv-in-2 kivo.proxy.trojan.TrojanClientConfig websocket"}},
      {"no security",
       [](ProxyInboundConfig&) {},
       {"srv-in-1 kivo.proxy.vmess.VmessClientConfig websocket",
        "srv-in-2 kivo.proxy.trojan.TrojanClientConfig websocket"}},
      {"no transport",
       [](ProxyInboundConfig& in) { in.clear_transport(); },
       {"srv-in-1 kivo.proxy.vmess.VmessClientConfig -",
        "srv-in-2 kivo.proxy.trojan.TrojanClientConfig -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyInboundConfig in = SingleInbound();
    c.edit(in);
    auto out = InboundConfigToOutboundConfig("srv", in, "203.0.113.9");
    ASSERT_TRUE(out) << out.error().Message();
    // In the case without a transport the shapes end in "-" and not "plain": a handler of a single
    // inbound carries a transport message even when the inbound has none.
    EXPECT_EQ(Shapes(*out), c.shapes);
    for (const auto& h : *out) {
      EXPECT_EQ(h.address(), "203.0.113.9");
      ASSERT_EQ(h.ports_size(), 1);
      // A single port becomes a range whose two ends are equal, and the handler's own `port` field
      // stays 0 when the list is used.
      EXPECT_EQ(h.ports(0).from(), 443u);
      EXPECT_EQ(h.ports(0).to(), 443u);
      EXPECT_EQ(h.port(), 0u);
      EXPECT_FALSE(h.transport().has_socket());
      if (h.transport().has_websocket()) {
        EXPECT_EQ(h.transport().websocket().path(), "/ws");
      }
    }
  }
}

TEST(SingleInbound, PortsAndUser) {
  ProxyInboundConfig in = SingleInbound();
  in.clear_ports();
  in.add_ports(443);
  // Port 0 is left out of the result, so three entries give the two ranges 443 and 8443.
  in.add_ports(0);
  in.add_ports(8443);
  auto out = InboundConfigToOutboundConfig("srv", in, "");
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 2u);
  const auto& h = (*out)[0];
  EXPECT_EQ(h.address(), "");
  ASSERT_EQ(h.ports_size(), 2);
  EXPECT_EQ(h.ports(0).from(), 443u);
  EXPECT_EQ(h.ports(1).from(), 8443u);
  EXPECT_EQ(h.ports(1).to(), 8443u);
  EXPECT_EQ(Unpack<proxy::vmess::VmessClientConfig>(h.protocol()).id(), "pw");
  EXPECT_EQ(Unpack<proxy::trojan::TrojanClientConfig>((*out)[1].protocol()).password(), "pw");

  in.clear_ports();
  in.set_port(443);
  auto single_port = InboundConfigToOutboundConfig("srv", in, "");
  ASSERT_TRUE(single_port);
  // An inbound that sets `port` and no list leaves the handler's list of ranges empty; the port is
  // not turned into a range.
  EXPECT_EQ((*single_port)[0].ports_size(), 0);
}

TEST(SingleInbound, Errors) {
  // Each edit breaks one thing in an otherwise valid inbound. Clearing `protocol` is an error even
  // though the VMess setting in the list is usable, because the unset field is still converted and
  // does not unpack.
  struct {
    const char* what;
    std::function<void(ProxyInboundConfig&)> edit;
    std::string error;
  } cases[] = {
      {"no users", [](ProxyInboundConfig& in) { in.clear_users(); }, "no users"},
      {"only VLESS",
       [](ProxyInboundConfig& in) {
         // Both places have to change: the list is emptied and `protocol` becomes VLESS. The
         // conversion then succeeds with nothing, which a single inbound reports as an error.
         in.clear_protocols();
         *in.mutable_protocol() = serial::PackAny(proxy::vless::VlessServerConfig());
       },
       "no client protocols"},
      {"no protocol", [](ProxyInboundConfig& in) { in.clear_protocol(); },
       "failed to convert proxy protocol: failed to unmarshal protocol: "},
      {"TLS without certificates",
       [](ProxyInboundConfig& in) { in.mutable_transport()->mutable_tls(); },
       "failed to convert tls config: no certificates"},
      {"REALITY with a short key",
       [](ProxyInboundConfig& in) {
         // The key is five bytes long and there are no server names, so this also shows that the
         // key is checked when no client setting would be made from it.
         in.mutable_transport()->mutable_reality()->set_private_key("short");
       },
       "failed to convert reality config: failed to generate pubkey: "},
      {"Hysteria 2 without TLS",
       [](ProxyInboundConfig& in) {
         *in.mutable_protocol() = serial::PackAny(proxy::hysteria::Hysteria2ServerConfig());
       },
       "failed to convert proxy protocol: failed to convert tls config: no certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyInboundConfig in = SingleInbound();
    c.edit(in);
    auto out = InboundConfigToOutboundConfig("srv", in, "h");
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Message(), StartsWith(c.error));
  }
}

// The base has a port, a user and the given protocols, but no transports and no security entries;
// a test adds those it needs.
MultiProxyInboundConfig MultiInbound(std::vector<pb::Any> protocols) {
  MultiProxyInboundConfig in;
  in.set_tag("multi");
  in.add_ports(443);
  for (auto& p : protocols) *in.add_protocols() = std::move(p);
  *in.add_users() = User("alice", "pw");
  return in;
}

// Wraps one certificate as a security entry. `always` decides whether the entry pushes out the
// others.
MultiProxyInboundConfig::Security TlsEntry(const std::string& pem, bool always = false) {
  MultiProxyInboundConfig::Security s;
  *s.mutable_tls() = ServerTls({pem});
  s.set_always(always);
  return s;
}

TEST(MultiInbound, Combinations) {
  const std::string one = SelfSigned({"one.example"});
  const std::string two = SelfSigned({"two.example"});
  const pb::Any vmess = serial::PackAny(proxy::vmess::VmessServerConfig());
  const pb::Any trojan = serial::PackAny(proxy::trojan::TrojanServerConfig());
  const pb::Any ss = serial::PackAny(proxy::shadowsocks::ShadowsocksServerConfig());
  const pb::Any vless = serial::PackAny(proxy::vless::VlessServerConfig());
  proxy::hysteria::Hysteria2ServerConfig hy;
  *hy.mutable_tls_config() = ServerTls({one, two});
  const pb::Any hysteria = serial::PackAny(hy);

  // Of these four entries only WebSocket and gRPC lead to handlers of their own. TCP and the empty
  // entry do not show up separately, as the single "-" line of the first case tells.
  auto add_ws_grpc_tcp = [](MultiProxyInboundConfig& in) {
    in.add_transport_protocols()->mutable_websocket()->set_path("/ws");
    in.add_transport_protocols()->mutable_grpc()->set_service_name("svc");
    in.add_transport_protocols()->mutable_tcp();
    in.add_transport_protocols();  // no choice
  };
  struct Case {
    const char* what;
    MultiProxyInboundConfig in;
    std::vector<std::string> shapes;
  };
  std::vector<Case> cases;
  {
    auto in = MultiInbound({vmess});
    add_ws_grpc_tcp(in);
    *in.add_security_configs() = TlsEntry(one);
    // VMess can run without TLS, so it gets a plain handler first. The TLS entry is then combined
    // with WebSocket, with gRPC and with a bare transport, which makes 1 + 3 = 4 handlers.
    cases.push_back({"VMess over WebSocket and gRPC with TLS",
                     in,
                     {"srv-multi-1 kivo.proxy.vmess.VmessClientConfig plain",
                      "srv-multi-2 kivo.proxy.vmess.VmessClientConfig websocket tls:one.example",
                      "srv-multi-3 kivo.proxy.vmess.VmessClientConfig grpc tls:one.example",
                      "srv-multi-4 kivo.proxy.vmess.VmessClientConfig - tls:one.example"}});
  }
  {
    // Three entries give one handler. The first is not marked and drops out, and of the two marked
    // ones the earlier wins. Trojan has no plain handler here, and its bare transport appears
    // although no transport was listed.
    auto in = MultiInbound({trojan});
    *in.add_security_configs() = TlsEntry(one);
    *in.add_security_configs() = TlsEntry(two, true);
    *in.add_security_configs() = TlsEntry(one, true);
    cases.push_back(
        {"always", in, {"srv-multi-1 kivo.proxy.trojan.TrojanClientConfig - tls:two.example"}});
  }
  {
    auto in = MultiInbound({trojan});
    *in.add_security_configs() = TlsEntry(one);
    *in.add_security_configs() = TlsEntry(two);
    cases.push_back({"every entry without always",
                     in,
                     {"srv-multi-1 kivo.proxy.trojan.TrojanClientConfig - tls:one.example",
                      "srv-multi-2 kivo.proxy.trojan.TrojanClientConfig - tls:two.example"}});
  }
  {
    // Without a security entry the listed transports give no handlers, and Trojan, which gets no
    // plain handler, vanishes. Tags count the handlers that are made, so VMess is number 1
    // although Trojan stands first in the list.
    auto in = MultiInbound({trojan, vmess, ss});
    add_ws_grpc_tcp(in);
    cases.push_back({"no security",
                     in,
                     {"srv-multi-1 kivo.proxy.vmess.VmessClientConfig plain",
                      "srv-multi-2 kivo.proxy.shadowsocks.ShadowsocksClientConfig plain"}});
  }
  {
    // The client setting brings its own TLS, so the listener's transports and its TLS entry add
    // nothing: two certificates make two plain handlers.
    auto in = MultiInbound({hysteria});
    add_ws_grpc_tcp(in);
    *in.add_security_configs() = TlsEntry(one);
    cases.push_back({"Hysteria 2 with two certificates",
                     in,
                     {"srv-multi-1 kivo.proxy.hysteria.Hysteria2ClientConfig plain",
                      "srv-multi-2 kivo.proxy.hysteria.Hysteria2ClientConfig plain"}});
  }
  {
    // An empty result is a success here, unlike a single inbound with nothing but VLESS, which
    // fails with "no client protocols".
    auto in = MultiInbound({vless});
    *in.add_security_configs() = TlsEntry(one);
    cases.push_back({"only VLESS", in, {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = MultiInboundConfigToOutboundConfig("srv", c.in, "198.51.100.1");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Shapes(*out), c.shapes);
    for (const auto& h : *out) {
      EXPECT_EQ(h.address(), "198.51.100.1");
      ASSERT_EQ(h.ports_size(), 1);
      EXPECT_EQ(h.ports(0).from(), 443u);
    }
  }

  // The Hysteria 2 handlers carry their own TLS settings and the download limit.
  auto in = MultiInbound({hysteria});
  auto out = MultiInboundConfigToOutboundConfig("srv", in, "");
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 2u);
  // Shape does not look inside the packed protocol, so the certificate names and the limit have to
  // be checked by unpacking. This inbound has neither transports nor security entries and still
  // gives both handlers.
  auto h1 = Unpack<proxy::hysteria::Hysteria2ClientConfig>((*out)[0].protocol());
  auto h2 = Unpack<proxy::hysteria::Hysteria2ClientConfig>((*out)[1].protocol());
  EXPECT_EQ(h1.tls_config().server_name(), "one.example");
  EXPECT_EQ(h2.tls_config().server_name(), "two.example");
  EXPECT_EQ(h1.bandwidth().max_rx_mbps(), 240u);
  EXPECT_EQ((*out)[0].address(), "");
}

TEST(MultiInbound, Errors) {
  const pb::Any vmess = serial::PackAny(proxy::vmess::VmessServerConfig());
  struct {
    const char* what;
    // The edits start from a valid VMess inbound. Setting `always` to false merely creates an
    // entry that has chosen neither layer, and the unset protocol is appended after the valid one,
    // which does not save the call.
    std::function<void(MultiProxyInboundConfig&)> edit;
    std::string error;
  } cases[] = {
      {"no users", [](MultiProxyInboundConfig& in) { in.clear_users(); }, "no users"},
      {"an entry with neither TLS nor REALITY",
       [](MultiProxyInboundConfig& in) { in.add_security_configs()->set_always(false); },
       "invalid security config"},
      {"an unset setting", [](MultiProxyInboundConfig& in) { in.add_protocols(); },
       "failed to convert proxy protocol: failed to unmarshal protocol: "},
      {"TLS without certificates",
       [](MultiProxyInboundConfig& in) { in.add_security_configs()->mutable_tls(); },
       "failed to convert tls config: no certificates"},
      {"REALITY with a long key",
       [](MultiProxyInboundConfig& in) {
         // A key of 40 bytes is refused as a whole. As in the single inbound test, the entry has
         // no server names, so the key check alone causes the error.
         in.add_security_configs()->mutable_reality()->set_private_key(std::string(40, 'k'));
       },
       "failed to convert reality config: failed to generate pubkey: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MultiProxyInboundConfig in = MultiInbound({vmess});
    c.edit(in);
    auto out = MultiInboundConfigToOutboundConfig("srv", in, "h");
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Message(), StartsWith(c.error));
  }
  // An absent multi-inbound is an empty one.
  auto absent =
      MultiInboundConfigToOutboundConfig("srv", MultiProxyInboundConfig::default_instance(), "h");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "no users");
}

}  // namespace
}  // namespace quarl::util
