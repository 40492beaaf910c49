#include "app/util/sub/common/common.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/util/sub/sub.h"
#include "common/strings/strings.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "kivo/transport/headers/http/http.pb.h"

namespace quarl::sub::common {
namespace {

using kivo::outbound::OutboundHandlerConfig;

template <class Msg>
Msg Unpack(const OutboundHandlerConfig& c) {
  Msg m;
  EXPECT_TRUE(c.protocol().UnpackTo(&m)) << c.protocol().type_url();
  return m;
}

std::string Ports(const OutboundHandlerConfig& c) {
  std::string out;
  for (const auto& r : c.ports())
    out += std::to_string(r.from()) + "-" + std::to_string(r.to()) + " ";
  return out;
}

const char kVless[] = "vless://uuid@example.com:443?type=tcp#n";

TEST(DecodeCommon, LinesAndDescription) {
  std::string three = std::string(kVless) + "1\r\n" + kVless + "2\r\n" + kVless + "3";
  for (const std::string& text :
       {three, std::string(kVless) + "1\n" + kVless + "2\n" + kVless + "3"}) {
    auto r = DecodeCommon(text, {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Configs.size(), 3u);
    EXPECT_EQ(r->Configs[0].tag(), "n1");
    EXPECT_EQ(r->Configs[2].tag(), "n3");
    EXPECT_TRUE(r->FailedNodes.empty());
  }
  auto status = DecodeCommon(std::string("STATUS=ok; used 1GB\n") + kVless, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Description, "STATUS=ok; used 1GB");
  EXPECT_TRUE(status->FailedNodes.empty());
  auto second = DecodeCommon(std::string(kVless) + "\nSTATUS=ok", {});
  EXPECT_EQ(second->Description, "");
  EXPECT_EQ(second->FailedNodes, std::vector<std::string>{"STATUS=ok"});
  auto blank_first = DecodeCommon("\nnot a link: really", {});
  EXPECT_EQ(blank_first->Description, "");
  EXPECT_EQ(blank_first->FailedNodes, std::vector<std::string>{"not a link: really"});
  auto blanks = DecodeCommon(strings::Concat("  \n\n\u00a0", kVless, "\u3000\n   \n"), {});
  EXPECT_EQ(blanks->Configs.size(), 1u);
  EXPECT_TRUE(blanks->FailedNodes.empty());
  // A CRLF anywhere means the text is split only at CRLF.
  auto mixed = DecodeCommon(std::string(kVless) + "a\n" + kVless + "b\r\n" + kVless + "c", {});
  ASSERT_EQ(mixed->Configs.size(), 1u);
  EXPECT_EQ(mixed->Configs[0].tag(), "nc");
  EXPECT_EQ(mixed->FailedNodes.size(), 1u);
}

TEST(DecodeCommon, TextWithoutColon) {
  auto empty = DecodeCommon("", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Configs.empty());
  auto b64 = DecodeCommon(EncodeBase64(std::string(kVless) + "\n" + kVless, Base64Form::kStd), {});
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->Configs.size(), 2u);
  auto bad = DecodeCommon("not*base64", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to decode base64 content: "));
}

TEST(DecodeCommon, UnknownSchemes) {
  auto r = DecodeCommon(strings::Concat(kVless, "\nVLESS://uuid@h:1\nsocks://u@h:1"), {});
  EXPECT_EQ(r->Configs.size(), 1u);
  EXPECT_EQ(r->FailedNodes.size(), 2u);
}

TEST(DecodeCommon, TextThatIsNotUtf8FailsTheLine) {
  // It could be stored but never read back: the schema's text fields refuse such bytes.
  auto r = DecodeCommon(
      "trojan://p%FF@h:1#n\nss://aes-128-gcm:pw@h:1#%C3%28\nvless://u@h:1#ok%C3%A9", {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Configs.size(), 1u);
  EXPECT_EQ(r->Configs[0].tag(), "ok\u00e9");
  EXPECT_EQ(r->FailedNodes.size(), 2u);
}

TEST(DecodeCommon, ExtraAppliedBeforeReading) {
  auto r = DecodeCommon("trojan://pw@h:443?fp=firefox#t\nfoo", {{"fp", "chrome"}});
  ASSERT_EQ(r->Configs.size(), 1u);
  EXPECT_EQ(r->Configs[0].transport().tls().imitate(), "chrome");
}

struct LinkCase {
  const char* link;
  const char* error;  // empty: the link reads
};

TEST(Links, Errors) {
  const LinkCase cases[] = {
      {"vless://id@h", "port invalid: "},
      {"vless://id@h:0", "port invalid: 0"},
      {"vless://id@h:70000", "port invalid: 70000"},
      {"vless://id@h:1?security=xtls", "unknown security protocol: xtls"},
      {"vless://id@h:1?type=ws&header=bogus", "unknown transport header protocol: bogus"},
      {"vless://id@h:1?type=quic", "unknown transport protocol: quic"},
      {"vless://id@h:1?security=reality&sid=abc", "encoding/hex: odd length hex string"},
      {"vless://id@h:1?security=reality&sid=0123456789abcdef01",
       "invalid short id: 0123456789abcdef01"},
      {"vless://id@h:1?security=reality&pbk=***", "illegal base64 data at input byte 0"},
      {"vless://id@h:1?security=tls&pinSHA256=zz",
       "failed to decode pinned peer certificate chain sha256: encoding/hex: invalid byte at "
       "offset 0"},
      {"trojan://pw@h:1?security=tls&echConfig=%21",
       "failed to decode echConfig: illegal base64 data at input byte 0"},
      {"trojan://pw@h", "invalid port: "},
      {"anytls://pw@h:x", "invalid port"},
      {"socks5://h", "invalid port: "},
      {"ss://aes-128-gcm:pw@h", "port invalid: "},
      {"ss://chacha20-poly1305:pw@h:1", "unsupported cipher type: chacha20-poly1305"},
      {"ss://AES-128-GCM:pw@h:1", "unsupported cipher type: AES-128-GCM"},
      {"ss://YWVzLTEyOC1nY20@h:1", "invalid cipher:password format"},
      {"ss://OnB3@h:1", "invalid cipher:password format"},
      {"ss://***@h:1", "failed to decode cipher:password: failed to decode base64 string: "},
      {"ss://***#x", "failed to decode host: failed to decode base64 string: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeCommon(c.link, {});
    ASSERT_TRUE(r) << c.link;
    ASSERT_EQ(r->FailedNodes.size(), 1u) << c.link;
  }
  // The per-scheme errors appear only in the log; check them on the parsers.
  auto check = [](Result<OutboundHandlerConfig> r, const LinkCase& c) {
    ASSERT_FALSE(r) << c.link;
    EXPECT_TRUE(r.error().Message().starts_with(c.error))
        << c.link << " -> " << r.error().Message();
  };
  for (const auto& c : cases) {
    std::string_view l = c.link;
    if (l.starts_with("vless")) check(ParseVlessFromLink(l), c);
    if (l.starts_with("trojan")) check(ParseTrojan(l), c);
    if (l.starts_with("anytls")) check(ParseAnytls(l), c);
    if (l.starts_with("socks5")) check(ParseSocks5FromLink(l), c);
    if (l.starts_with("ss:")) check(ParseSsFromLink(l), c);
  }
}

TEST(Links, TrojanSecurityDefault) {
  auto plain = ParseTrojan("trojan://pw@h:443");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->transport().has_tls());
  EXPECT_FALSE(ParseTrojan("trojan://pw@h:443?security=none")->transport().security_case() !=
               kivo::transport::TransportConfig::SECURITY_NOT_SET);
  EXPECT_FALSE(ParseTrojan("trojan://pw@h:443?security=")->transport().has_tls());
  EXPECT_TRUE(ParseTrojan("trojan://pw@h:443?security=reality&pbk=")->transport().has_reality());
  EXPECT_EQ(
      Unpack<kivo::proxy::trojan::TrojanClientConfig>(*ParseTrojan("trojan://pw:x@h:1")).password(),
      "pw");
  EXPECT_TRUE(ParseAnytls("anytls://pw@h:443")->transport().has_tls());
  EXPECT_FALSE(ParseAnytls("anytls://pw@h:443?security=none")->transport().has_tls());
}

TEST(Links, VlessTransportAndSecurity) {
  auto v = ParseVlessFromLink(
      "vless://"
      "uuid@[2001:db8::1]:8443?encryption=aes&flow=xtls-rprx-vision&security=reality&sni=a.com"
      "&fp=chrome&pbk=AAECAw&sid=ab&spx=%2F&type=grpc&serviceName=svc&mux=1&mux_max_concurrency=8"
      "&uot=1#r");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->address(), "2001:db8::1");
  EXPECT_EQ(Ports(*v), "8443-8443 ");
  auto vless = Unpack<kivo::proxy::vless::VlessClientConfig>(*v);
  EXPECT_EQ(vless.encryption(), "none");
  EXPECT_EQ(vless.flow(), "xtls-rprx-vision");
  const auto& r = v->transport().reality();
  EXPECT_EQ(r.server_name(), "a.com");
  EXPECT_EQ(r.fingerprint(), "chrome");
  EXPECT_EQ(r.public_key(), std::string("\x00\x01\x02\x03", 4));
  EXPECT_EQ(r.short_id(), std::string("\xab\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(r.sid(), "ab");
  EXPECT_EQ(r.spider_x(), "/");
  EXPECT_EQ(v->transport().grpc().service_name(), "svc");
  EXPECT_TRUE(v->enable_mux());
  EXPECT_EQ(v->mux_config().max_concurrency(), 8u);
  EXPECT_TRUE(v->uot());
  EXPECT_EQ(ParseVlessFromLink("vless://u@h:1?security=reality")->transport().reality().short_id(),
            std::string(8, '\0'));
  EXPECT_FALSE(ParseVlessFromLink("vless://u@h:1")->transport().security_case() !=
               kivo::transport::TransportConfig::SECURITY_NOT_SET);
}

TEST(Links, TlsKeys) {
  auto t = ParseTrojan(
      "trojan://pw@h:1?sni=s&alpn=h2,http%2F1.1&insecure=true&pinSHA256=AB01,cd&echConfig=AQI%3D"
      "&enableEch=1");
  ASSERT_TRUE(t) << t.error().Message();
  const auto& tls = t->transport().tls();
  EXPECT_EQ(tls.server_name(), "s");
  ASSERT_EQ(tls.next_protocol_size(), 2);
  EXPECT_EQ(tls.next_protocol(1), "http/1.1");
  EXPECT_FALSE(tls.allow_insecure());
  ASSERT_EQ(tls.pinned_peer_certificate_chain_sha256_size(), 2);
  EXPECT_EQ(tls.pinned_peer_certificate_chain_sha256(0), "\xab\x01");
  EXPECT_EQ(tls.ech_config(), "\x01\x02");
  EXPECT_TRUE(tls.enable_ech());
  for (const char* key : {"allowInsecure", "insecure", "allow_insecure"}) {
    EXPECT_TRUE(ParseTrojan(std::string("trojan://pw@h:1?") + key + "=1")
                    ->transport()
                    .tls()
                    .allow_insecure());
  }
}

TEST(Links, Transports) {
  struct Case {
    const char* query;
    std::function<void(const kivo::transport::TransportConfig&)> check;
  };
  const Case cases[] = {
      {"type=ws&path=%2Fws%3Fed%3D2048&host=x.com",
       [](const auto& t) {
         EXPECT_EQ(t.websocket().path(), "/ws");
         EXPECT_EQ(t.websocket().max_early_data(), 2048);
         EXPECT_EQ(t.websocket().host(), "x.com");
         EXPECT_EQ(t.websocket().early_data_header_name(), "Sec-WebSocket-Protocol");
       }},
      {"type=ws&path=%2Fws%3Fz%3D1%26ed%3D9%26a%3D2",
       [](const auto& t) {
         EXPECT_EQ(t.websocket().path(), "/ws?a=2&z=1");
         EXPECT_EQ(t.websocket().max_early_data(), 9);
       }},
      {"type=ws&path=%2Fws",
       [](const auto& t) {
         EXPECT_EQ(t.websocket().path(), "/ws");
         EXPECT_EQ(t.websocket().max_early_data(), 0);
         EXPECT_EQ(t.websocket().early_data_header_name(), "Sec-WebSocket-Protocol");
       }},
      {"type=kcp&path=seed1&header=wechat-video",
       [](const auto& t) {
         EXPECT_EQ(t.kcp().seed(), "seed1");
         EXPECT_TRUE(t.kcp().header_config().type_url().ends_with("VideoConfig"));
       }},
      {"type=tcp&header=http&path=%2Fa&host=b.com",
       [](const auto& t) {
         kivo::transport::headers::http::Config h;
         ASSERT_TRUE(t.tcp().header_settings().UnpackTo(&h));
         EXPECT_EQ(h.request().uri(0), "/a");
         EXPECT_EQ(h.request().header(0).name(), "Host");
         EXPECT_EQ(h.request().header(0).value(0), "b.com");
       }},
      {"network=h2&host=a,b&path=%2Fp",
       [](const auto& t) {
         EXPECT_EQ(t.http().host_size(), 2);
         EXPECT_EQ(t.http().path(), "/p");
       }},
      {"type=http", [](const auto& t) { EXPECT_EQ(t.http().host_size(), 0); }},
      {"type=xhttp&host=h&mode=auto&path=%2Fx",
       [](const auto& t) {
         EXPECT_EQ(t.splithttp().mode(), "auto");
         EXPECT_EQ(t.splithttp().path(), "/x");
       }},
      {"type=httpupgrade&host=h&path=%2Fu",
       [](const auto& t) { EXPECT_EQ(t.httpupgrade().config().path(), "/u"); }},
      {"type=---",
       [](const auto& t) {
         EXPECT_EQ(t.protocol_case(), kivo::transport::TransportConfig::PROTOCOL_NOT_SET);
       }},
  };
  for (const auto& c : cases) {
    auto v = ParseVlessFromLink(std::string("vless://u@h:1?") + c.query);
    ASSERT_TRUE(v) << c.query << ": " << v.error().Message();
    c.check(v->transport());
  }
}

TEST(Links, Shadowsocks) {
  auto clear = ParseSsFromLink("ss://aes-256-gcm:pa%3Ass@1.2.3.4:8388#n");
  ASSERT_TRUE(clear);
  auto sip002 = ParseSsFromLink("ss://" + EncodeBase64("aes-256-gcm:pa:ss", Base64Form::kUrlRaw) +
                                "@1.2.3.4:8388/?plugin=obfs-local%3Bobfs%3Dhttp#n");
  ASSERT_TRUE(sip002);
  EXPECT_EQ(clear->SerializeAsString(), sip002->SerializeAsString());
  auto ss = Unpack<kivo::proxy::shadowsocks::ShadowsocksClientConfig>(*clear);
  EXPECT_EQ(ss.cipher_type(), kivo::proxy::shadowsocks::AES_256_GCM);
  EXPECT_EQ(ss.password(), "pa:ss");
  auto legacy = ParseSsFromLink(
      "ss://" + EncodeBase64("chacha20-ietf-poly1305:pw@h.com:443", Base64Form::kStd) + "#legacy");
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_EQ(legacy->address(), "h.com");
  EXPECT_EQ(legacy->tag(), "legacy");
  auto s2022 = ParseSsFromLink("ss://2022-blake3-aes-128-gcm:a2V5@h:1");
  ASSERT_TRUE(s2022);
  auto m = Unpack<kivo::proxy::shadowsocks2022::Shadowsocks2022ClientConfig>(*s2022);
  EXPECT_EQ(m.method(), "2022-blake3-aes-128-gcm");
  EXPECT_EQ(m.key(), "a2V5");
  EXPECT_FALSE(s2022->has_transport());
}

TEST(Links, Vmess) {
  auto json = R"({"v":2,"ps":"n","add":"h","port":443.0,"id":"u","aid":"0","scy":"",
                  "net":"grpc","path":"p","tls":"tls","sni":"s","alpn":"h2,http/1.1","fp":"chrome"})";
  auto r = DecodeCommon("vmess://" + EncodeBase64(json, Base64Form::kStd), {});
  ASSERT_EQ(r->Configs.size(), 1u);
  const auto& c = r->Configs[0];
  EXPECT_EQ(Ports(c), "443-443 ");
  auto vm = Unpack<kivo::proxy::vmess::VmessClientConfig>(c);
  EXPECT_EQ(vm.alter_id(), 0u);
  EXPECT_EQ(vm.security(), kivo::proxy::vmess::SecurityType_AUTO);
  EXPECT_EQ(c.transport().grpc().service_name(), "");
  EXPECT_EQ(c.transport().tls().next_protocol_size(), 2);
  VmessConfig letters;
  letters.Port = "443";
  letters.Aid = "abc";
  auto bad = letters.ToProxyHandlerConfig();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid alterId: abc");
  EXPECT_FALSE(ParseVmessFromJSON(R"({"ps":5})"));
  EXPECT_FALSE(ParseVmessFromJSON(R"({"port":true})"));
  EXPECT_EQ(ParseVmessFromJSON(R"({"PS":"x","Port":"8"})")->Ps, "x");
  EXPECT_EQ(*detail::RemarshalJsonObject(R"({"a":443.0,"b":1.5,"c":1e21,"d":"x"})"),
            R"({"a":443,"b":1.5,"c":1e+21,"d":"x"})");
  EXPECT_FALSE(detail::RemarshalJsonObject("[1]"));
}

TEST(Hysteria, Ports) {
  const std::pair<const char*, const char*> cases[] = {
      {"hysteria2://a@h:443,20000-30000/?sni=s#n", "443-443 20000-30000 "},
      {"hysteria2://a@h:443/?mport=443,20000-30000#n", "443-443 20000-30000 "},
      {"hy2://a@h:8443?mport=1000-2000", "1000-2000 "},
      {"hy2://a@h:8443#a-b", "8443-8443 "},
      {"hy2://a@h", "443-443 "},
      {"hy2://1-2@h:1-2", "1-2 "},
      {"hysteria2+realm://tok@r.example/id?auth=x", "443-443 "},
      {"hy2://a@[2001:db8::1]:443,1000-2000#v6", "443-443 1000-2000 "},
  };
  for (const auto& [link, want] : cases) {
    auto c = ParseHysteriaFromLink(link);
    ASSERT_TRUE(c) << link << ": " << c.error().Message();
    EXPECT_EQ(Ports(*c), want) << link;
  }
  EXPECT_EQ(ParseHysteriaFromLink("hy2://a@h:8443#a-b")->tag(), "a-b");
  for (const char* bad : {"hy2://a@h:0", "hy2://a@h:1-x", "hy2://a@h:1?mport=2-1",
                          "hy2://a@h:70000-80000", "hysteria2+realm://tok@r:0/id?auth=x"}) {
    auto c = ParseHysteriaFromLink(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_TRUE(c.error().Message().starts_with("invalid port range")) << bad;
  }
}

TEST(Hysteria, Keys) {
  auto c = ParseHysteriaFromLink(
      "hysteria2://user:pa%40ss@h.com:443/?insecure=true&obfs=whatever&obfs-password=op&tx=10&rx=x"
      "&pinSHA256=aabb#n");
  ASSERT_TRUE(c) << c.error().Message();
  auto h = Unpack<kivo::proxy::hysteria::Hysteria2ClientConfig>(*c);
  EXPECT_EQ(h.auth(), "user:pa@ss");
  EXPECT_EQ(h.tls_config().server_name(), "h.com");
  EXPECT_TRUE(h.tls_config().allow_insecure());  // set by the pin
  EXPECT_EQ(h.obfs().salamander().password(), "op");
  EXPECT_EQ(h.bandwidth().max_tx(), 10u);
  EXPECT_EQ(h.bandwidth().max_rx(), 0u);
  EXPECT_FALSE(c->has_transport());
  auto i = Unpack<kivo::proxy::hysteria::Hysteria2ClientConfig>(
      *ParseHysteriaFromLink("hy2://a@h:1?insecure=0&auth=over"));
  EXPECT_FALSE(i.tls_config().allow_insecure());
  EXPECT_EQ(i.auth(), "over");
  EXPECT_FALSE(ParseHysteriaFromLink("hy2://a@h:1?pinSHA256=zz"));
  EXPECT_FALSE(ParseHysteriaFromLink("hy2://a@h:1?echConfig=%21"));
  EXPECT_FALSE(ParseHysteriaFromLink("vless://a@h:1"));
}

TEST(Hysteria, Realm) {
  auto c = ParseHysteriaFromLink(
      "hysteria2+realm+http://tok@rv.example:8080/myrealm?auth=pw&stun=s1:3478&stun=&stun=s2"
      "&lport=5000&pinSHA256=zz&echConfig=%21&sni=x#dev");
  ASSERT_TRUE(c) << c.error().Message();
  auto h = Unpack<kivo::proxy::hysteria::Hysteria2ClientConfig>(*c);
  EXPECT_EQ(h.realm().realm_addr(), "realm+http://tok@rv.example:8080/myrealm");
  EXPECT_EQ(h.realm().stun_servers_size(), 2);
  EXPECT_EQ(h.realm().stun_servers(1), "s2");
  EXPECT_EQ(h.realm().local_port(), 5000u);
  EXPECT_EQ(h.tls_config().pinned_peer_certificate_chain_sha256_size(), 0);
  EXPECT_FALSE(h.tls_config().allow_insecure());
  EXPECT_EQ(c->address(), "rv.example");
  EXPECT_EQ(Ports(*c), "8080-8080 ");
  const std::pair<const char*, const char*> bad[] = {
      {"hysteria2+realm://tok@r/abc/def?auth=x", "invalid realm name"},
      {"hysteria2+realm://tok@r?auth=x", "invalid realm name"},
      {"hysteria2+realm://tok@r/id", "missing auth parameter"},
      {"hysteria2+realm://@r/id?auth=x", "missing realm token"},
      {"hysteria2+realm://tok@r/id?auth=x&lport=0", "invalid lport parameter"},
      {"hysteria2+realm://tok@r/id?auth=x&lport=65536", "invalid lport parameter"},
  };
  for (const auto& [link, want] : bad) {
    auto r = ParseHysteriaFromLink(link);
    ASSERT_FALSE(r) << link;
    EXPECT_EQ(r.error().Message(), want) << link;
  }
}

TEST(Hysteria, ExtractPort) {
  EXPECT_EQ(detail::extractHysteriaPortFromURL("hy2://a@h:443,1-2/?x#y"), "443,1-2");
  EXPECT_EQ(detail::extractHysteriaPortFromURL("hy2://a@h:443#a-b"), "");
  EXPECT_EQ(detail::extractHysteriaPortFromURL("hy2://a@h:443-444#a"), "443-444");
  EXPECT_EQ(detail::extractHysteriaPortFromURL("hy2://a-b@h"), "");
  // A name or query never lends the host a port list.
  EXPECT_EQ(detail::extractHysteriaPortFromURL("hy2://a@h#x@y:1-2"), "");
  EXPECT_EQ(detail::extractHysteriaPortFromURL("hy2://a@h/?x=y@z:1,2"), "");
  EXPECT_EQ(detail::extractHysteriaPortFromURL("hy2://a@[2001:db8::1]:443,1-2/?x"), "443,1-2");
  EXPECT_EQ(detail::extractHysteriaPortFromURL("hy2://a@[2001:db8::1]:443"), "");
  EXPECT_EQ(detail::extractHysteriaPortFromURL("hy2://a@[2001:db8::1-2"), "");
}

TEST(ApplyShareLinkQueryExtra, Table) {
  const ExtraQuery fp = {{"fp", "chrome"}};
  const std::tuple<const char*, ExtraQuery, const char*> cases[] = {
      {"trojan://pw@h:1?fp=firefox&b=1#n", fp, "trojan://pw@h:1?b=1&fp=chrome#n"},
      {"vmess://abc", fp, "vmess://abc"},
      {"hysteria2+realm://t@h/id?auth=a", fp, "hysteria2+realm://t@h/id?auth=a"},
      {"socks://u@h:1", fp, "socks://u@h:1?fp=chrome"},
      {"hy2://a@h:1,2-3/?x=1", fp, "hy2://a@h:1,2-3/?x=1"},
      {"http://h:1", fp, "http://h:1"},
      {"vless://u@h:1", {}, "vless://u@h:1"},
      {"", fp, ""},
      {"vless://u@h:1?fp=a&fp=b", fp, "vless://u@h:1?fp=chrome"},
  };
  for (const auto& [link, extra, want] : cases) {
    EXPECT_EQ(ApplyShareLinkQueryExtra(link, extra), want) << link;
  }
}

}  // namespace
}  // namespace quarl::sub::common
