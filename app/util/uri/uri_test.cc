#include "app/util/uri/uri.h"

#include <gtest/gtest.h>

#include "app/util/sub/common/common.h"
#include "app/util/sub/sub.h"
#include "common/serial/serial.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"

namespace quarl::uri {
namespace {

using kivo::outbound::OutboundHandlerConfig;

OutboundHandlerConfig Node(const google::protobuf::Message& settings, std::string address = "h.com",
                           uint32_t port = 443, std::string tag = "") {
  OutboundHandlerConfig c;
  c.set_address(std::move(address));
  c.set_port(port);
  c.set_tag(std::move(tag));
  *c.mutable_protocol() = serial::PackAny(settings);
  return c;
}

std::string Link(const OutboundHandlerConfig& c) {
  auto r = ToUrl(c);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::string();
}

TEST(ToUrl, Vless) {
  kivo::proxy::vless::VlessClientConfig v;
  v.set_id("uu id");
  v.set_encryption("none");
  EXPECT_EQ(Link(Node(v)), "vless://uu%20id@h.com:443?encryption=none&flow=#");
  auto c = Node(v, "2001:db8::1", 8443, "a b");
  EXPECT_EQ(Link(c), "vless://uu%20id@[2001:db8::1]:8443?encryption=none&flow=#a+b");
  auto back = sub::common::ParseVlessFromLink(Link(c));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->address(), "2001:db8::1");
  EXPECT_EQ(back->tag(), "a+b");
}

TEST(ToUrl, TrojanSecurityAndHost) {
  kivo::proxy::trojan::TrojanClientConfig t;
  t.set_password("p@ss");
  auto c = Node(t, "::1", 443, "n");
  EXPECT_EQ(Link(c), "trojan://p%40ss@[::1]:443?security=none#n");
  auto* tls = c.mutable_transport()->mutable_tls();
  tls->set_server_name("s");
  tls->add_pinned_peer_certificate_chain_sha256("\xAB\x01");
  tls->add_pinned_peer_certificate_chain_sha256("\x02");
  EXPECT_EQ(Link(c), "trojan://p%40ss@[::1]:443?pinSHA256=ab01&security=tls&sni=s#n");
  tls->set_allow_insecure(true);
  EXPECT_NE(Link(c).find("allowInsecure=1"), std::string::npos);
  kivo::proxy::anytls::AnytlsClientConfig a;
  a.set_password("p");
  EXPECT_EQ(Link(Node(a)), "anytls://p@h.com:443?security=none");
}

TEST(ToUrl, PortChoiceAndTransports) {
  kivo::proxy::trojan::TrojanClientConfig t;
  t.set_password("p");
  auto c = Node(t, "h", 443);
  auto* r = c.add_ports();
  r->set_from(8443);
  r->set_to(8443);
  r = c.add_ports();
  r->set_from(9000);
  r->set_to(9100);
  c.mutable_transport()->mutable_grpc();
  EXPECT_EQ(Link(c), "trojan://p@h:8443?security=none&serviceName=&type=grpc");
  auto* reality = c.mutable_transport()->mutable_reality();
  reality->set_public_key(std::string("\x00\x01\x02\x03", 4));
  reality->set_sid("ab");
  auto link = Link(c);
  EXPECT_NE(link.find("pbk=AAECAw&"), std::string::npos) << link;
  auto back = sub::common::ParseTrojan(link);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transport().reality().public_key(), reality->public_key());
  reality->set_pbk("text");
  EXPECT_NE(Link(c).find("pbk=text"), std::string::npos);
}

TEST(ToUrl, Shadowsocks) {
  kivo::proxy::shadowsocks::ShadowsocksClientConfig s;
  s.set_cipher_type(kivo::proxy::shadowsocks::AES_128_GCM);
  s.set_password("abcd");
  // "aes-128-gcm:abcd" is 16 bytes: its Base64 ends in "==", written with one.
  EXPECT_EQ(Link(Node(s, "h", 1, "n")), "ss://YWVzLTEyOC1nY206YWJjZA=@h:1#n");
  s.set_cipher_type(static_cast<kivo::proxy::shadowsocks::ShadowsocksCipherType>(9));
  auto bad = ToUrl(Node(s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown ciper type: 9");
}

TEST(ToUrl, Vmess) {
  kivo::proxy::vmess::VmessClientConfig v;
  v.set_id("id");
  v.set_alter_id(4);
  auto c = Node(v, "h", 443, "<n&>");
  c.mutable_transport()->mutable_grpc();
  auto link = Link(c);
  ASSERT_TRUE(link.starts_with("vmess://"));
  auto json = sub::DecodeBase64(link.substr(8));
  EXPECT_EQ(*json,
            R"({"v":"2","ps":"\u003cn\u0026\u003e","add":"h","port":"443","id":"id","aid":"0",)"
            R"("scy":"auto","net":"tcp","type":"none"})");
}

TEST(ToUrl, Unsupported) {
  kivo::proxy::socks::SocksClientConfig s;
  auto r = ToUrl(Node(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unsupported proxy client config: kivo.proxy.socks.SocksClientConfig");
  kivo::proxy::shadowsocks2022::Shadowsocks2022ClientConfig s2;
  EXPECT_FALSE(ToUrl(Node(s2)));
  OutboundHandlerConfig none;
  none.mutable_protocol()->set_type_url("type.googleapis.com/no.Such");
  auto n = ToUrl(none);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Message().starts_with("failed to get proxy client config: "));
}

TEST(ToUrl, Hysteria) {
  kivo::proxy::hysteria::Hysteria2ClientConfig h;
  h.set_auth("a b");
  h.mutable_tls_config()->set_server_name("s");
  auto c = Node(h, "h", 0);
  auto* r = c.add_ports();
  r->set_from(443);
  r->set_to(443);
  r = c.add_ports();
  r->set_from(1000);
  r->set_to(2000);
  EXPECT_EQ(Link(c), "hysteria2://a%20b@h:443,1000-2000?insecure=0&sni=s");
  auto back = sub::common::ParseHysteriaFromLink(Link(c));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->ports_size(), 2);

  kivo::proxy::hysteria::Hysteria2ClientConfig realm;
  realm.mutable_realm()->set_realm_addr("realm+http://tok:pw@r.example:8080/id");
  realm.mutable_realm()->add_stun_servers("b");
  realm.mutable_realm()->add_stun_servers("a");
  EXPECT_EQ(Link(Node(realm, "ignored", 1, "t")),
            "hysteria2+realm+http://tok@r.example:8080/id?stun=b&stun=a#t");
  EXPECT_FALSE(sub::common::ParseHysteriaFromLink(Link(Node(realm))));  // no auth
  realm.mutable_realm()->set_realm_addr("realm://t@h/%zz");
  auto bad = ToUrl(Node(realm));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().Message().starts_with("failed to parse realm addr \"realm://t@h/%zz\": "));
}

}  // namespace
}  // namespace quarl::uri
