#include "app/util/clash/clash.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"

namespace quarl::clash {
namespace {

using kivo::outbound::OutboundHandlerConfig;

template <class Msg>
Msg Unpack(const OutboundHandlerConfig& c) {
  Msg m;
  EXPECT_TRUE(c.protocol().UnpackTo(&m)) << c.protocol().type_url();
  return m;
}

Result<OutboundHandlerConfig> Entry(const std::string& yaml) {
  return ParseProxy(YAML::Load(yaml));
}

DecodeResult Doc(const std::string& yaml, const ExtraQuery& extra = {}) {
  auto r = ParseClashConfig(yaml, extra);
  EXPECT_TRUE(r) << yaml << ": " << r.error().Message();
  return r ? *r : DecodeResult();
}

TEST(ParseClashConfig, Documents) {
  EXPECT_TRUE(Doc("").Configs.empty());
  EXPECT_TRUE(Doc("mode: rule\nport: 7890\n").Configs.empty());
  EXPECT_TRUE(Doc(R"({"a": 1, "b": [1, 2]})").Configs.empty());
  EXPECT_TRUE(Doc("proxies: []").Configs.empty());
  for (const char* bad : {"proxies: {a: 1}", "just a text", "- a\n- b", "port: abc", "allow-lan: 1",
                          "rules: [[a]]", "dns: {enable: 3}", "dns: [1]", "a: [unclosed"}) {
    auto r = ParseClashConfig(bad, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("failed to parse yaml: ")) << bad;
  }
}

TEST(ParseClashConfig, FailedElements) {
  auto r =
      Doc("proxies:\n"
          "  - vless://u@h:1\n"
          "  - null\n"
          "  - 42\n"
          "  - {type: SS, server: h, port: 1, password: p, cipher: none}\n"
          "  - {type: hysteria, server: h, port: 1}\n"
          "  - {type: ss, server: h, port: 1, password: p, cipher: none, name: ok}\n");
  ASSERT_EQ(r.Configs.size(), 1u);
  EXPECT_EQ(r.Configs[0].tag(), "ok");
  ASSERT_EQ(r.FailedNodes.size(), 5u);
  EXPECT_EQ(r.FailedNodes[0], "vless://u@h:1");
  EXPECT_EQ(r.FailedNodes[1], "");
  EXPECT_EQ(r.FailedNodes[2], "42");
  EXPECT_NE(r.FailedNodes[3].find("SS"), std::string::npos);
  EXPECT_NE(r.FailedNodes[4].find("hysteria"), std::string::npos);
}

TEST(ParseProxy, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"{server: h, port: 1}", "missing or invalid type"},
      {"{type: 5, port: 1}", "missing or invalid type"},
      {"{type: socks, port: 1}", "unsupported proxy type: socks"},
      {"{type: hysteria, port: 1}", "unsupported proxy type: hysteria"},
      {"{type: vless, port: 0, uuid: u}", "invalid port"},
      {"{type: vless, port: abc, uuid: u}", "invalid port"},
      {"{type: vless, port: 70000, uuid: u}", "invalid port"},
      {"{type: vless, port: 4294967739, uuid: u}", "invalid port"},
      {"{type: vless, port: 1}", "missing uuid"},
      {"{type: vmess, port: 1, uuid: 5}", "missing uuid"},
      {"{type: trojan, port: 1, password: 1234}", "missing password"},
      {"{type: ss, port: 1, password: p}", "missing cipher"},
      {"{type: ss, port: 1, password: p, cipher: 2022-blake3-aes-128-gcm}",
       "unsupported cipher: 2022-blake3-aes-128-gcm"},
      {"{type: anytls, port: 1}", "missing password"},
      {"{type: hysteria2, port: 1, obfs: salamander}",
       "hysteria salamander obfs requires obfs-password"},
      {"{type: hysteria2, port: 70000}", "invalid port"},
      {"{type: hysteria2, ports: '1000-10'}", "invalid port"},
      {"{type: vless, port: 1, uuid: u, network: http}",
       "parse transport: http transport is not supported"},
      {"{type: vless, port: 1, uuid: u, tls: true, ech-opts: {config: '!!'}}",
       "parse transport: failed to decode ech config: illegal base64 data at input byte 0"},
  };
  for (const auto& [yaml, want] : cases) {
    auto r = Entry(yaml);
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().Message(), want) << yaml;
  }
}

TEST(ParseProxy, Ports) {
  for (const char* port : {"443", "'443'", "443.9", "\"+443\""}) {
    auto r = Entry(std::string("{type: socks5, server: h, port: ") + port + "}");
    ASSERT_TRUE(r) << port;
    EXPECT_EQ(r->port(), 443u) << port;
  }
  EXPECT_EQ(getPort(YAML::Load("70000")), 70000u);
  EXPECT_EQ(getPort(YAML::Load("abc")), 0u);
  EXPECT_EQ(getPort(YAML::Load("[1]")), 0u);
}

TEST(ParseProxy, VmessCipher) {
  for (const char* extra : {"", ", cipher: aes-256-gcm"}) {
    auto r = Entry(std::string("{type: vmess, server: h, port: 1, uuid: u") + extra + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(Unpack<kivo::proxy::vmess::VmessClientConfig>(*r).security(),
              kivo::proxy::vmess::SecurityType_AUTO);
  }
  auto z = Entry("{type: vmess, server: h, port: 1, uuid: u, cipher: zero, alterId: '7'}");
  EXPECT_EQ(Unpack<kivo::proxy::vmess::VmessClientConfig>(*z).security(),
            kivo::proxy::vmess::SecurityType_ZERO);
  EXPECT_EQ(Unpack<kivo::proxy::vmess::VmessClientConfig>(*z).alter_id(), 7u);
  auto f = Entry("{type: vmess, server: h, port: 1, uuid: u, alterId: 3.7}");
  EXPECT_EQ(Unpack<kivo::proxy::vmess::VmessClientConfig>(*f).alter_id(), 3u);
}

TEST(ParseProxy, ExtraKeys) {
  auto r =
      Doc("proxies:\n  - {type: trojan, server: h, port: 1, password: p}\n"
          "  - {type: trojan, server: h, port: 1, password: p, sni: own}\n"
          "  - {type: ss, server: h, port: 1, password: p, cipher: none}\n"
          "  - {type: ss, server: h, port: 1}\n",
          {{"sni", "forced"}, {"tls", "true"}, {"udp-over-tcp", "true"}});
  ASSERT_EQ(r.Configs.size(), 3u);
  EXPECT_EQ(r.Configs[0].transport().tls().server_name(), "forced");
  EXPECT_EQ(r.Configs[1].transport().tls().server_name(), "own");
  EXPECT_TRUE(r.Configs[2].transport().has_tls());  // the added sni key
  EXPECT_FALSE(r.Configs[2].uot());
  ASSERT_EQ(r.FailedNodes.size(), 1u);
  EXPECT_NE(r.FailedNodes[0].find("forced"), std::string::npos);
  EXPECT_NE(r.FailedNodes[0].find("udp-over-tcp"), std::string::npos);
  // What the failed list holds is YAML that reads back as the entry, extra keys as texts.
  YAML::Node back = YAML::Load(r.FailedNodes[0]);
  EXPECT_EQ(back["tls"].as<std::string>(), "true");
  EXPECT_EQ(back["type"].as<std::string>(), "ss");
}

TEST(ParseTransportConfig, Table) {
  auto t = [](const std::string& yaml) {
    auto r = parseTransportConfig(YAML::Load(yaml));
    EXPECT_TRUE(r) << yaml;
    return r ? *r : kivo::transport::TransportConfig();
  };
  EXPECT_TRUE(t("{}").has_tcp());
  EXPECT_TRUE(t("{network: 5}").has_tcp());
  auto ws = t("{network: ws}");
  EXPECT_TRUE(ws.has_websocket());
  EXPECT_EQ(ws.websocket().path(), "");
  auto wso =
      t("{network: ws, ws-opts: {path: /p, max-early-data: 2048, early-data-header-name: "
        "Sec-WebSocket-Protocol, headers: {Host: a.com, X-N: 5, X-B: true}}}");
  EXPECT_EQ(wso.websocket().host(), "a.com");
  EXPECT_EQ(wso.websocket().max_early_data(), 2048);
  ASSERT_EQ(wso.websocket().header_size(), 3);
  EXPECT_EQ(wso.websocket().header(1).value(), "5");
  EXPECT_EQ(wso.websocket().header(2).value(), "true");
  EXPECT_EQ(t("{network: ws, ws-opts: {max-early-data: '2048'}}").websocket().max_early_data(), 0);
  EXPECT_EQ(t("{network: xhttp}").protocol_case(),
            kivo::transport::TransportConfig::PROTOCOL_NOT_SET);
  EXPECT_EQ(t("{network: h2, h2-opts: {host: [a, b], path: /x}}").http().host_size(), 2);
  EXPECT_EQ(t("{network: h2, h2-opts: {host: a}}").http().host(0), "a");
  EXPECT_EQ(t("{network: grpc, grpc-opts: {grpc-service-name: s}}").grpc().service_name(), "s");
  auto both = t("{servername: a, sni: b}");
  EXPECT_EQ(both.tls().server_name(), "a");
  auto reality =
      t("{servername: a, sni: b, reality-opts: {public-key: k, short-id: ab}, "
        "fingerprint: f, client-fingerprint: c}");
  EXPECT_EQ(reality.reality().server_name(), "b");
  EXPECT_EQ(reality.reality().pbk(), "k");
  EXPECT_EQ(reality.reality().sid(), "ab");
  EXPECT_EQ(reality.reality().fingerprint(), "c");
  auto alpn = t("{tls: true, alpn: 'h2, http/1.1'}");
  ASSERT_EQ(alpn.tls().next_protocol_size(), 2);
  EXPECT_EQ(alpn.tls().next_protocol(1), " http/1.1");
  EXPECT_EQ(t("{tls: true, alpn: [h2, 3]}").tls().next_protocol_size(), 1);
  EXPECT_FALSE(t("{tls: 'true'}").has_tls());
  EXPECT_TRUE(t("{sni: null}").has_tls());
  auto ech = t("{tls: true, skip-cert-verify: true, ech-opts: {enable: true, config: AQI=}}");
  EXPECT_EQ(ech.tls().ech_config(), "\x01\x02");
  EXPECT_TRUE(ech.tls().enable_ech());
  EXPECT_TRUE(ech.tls().allow_insecure());
}

TEST(ParseProxy, Hysteria2) {
  auto ranges = Entry(
      "{type: hysteria2, server: h, ports: '1000-2000,3000', password: pw, "
      "up: 100 Mbps, down: 50, obfs: salamander, obfs-password: op}");
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->ports_size(), 2);
  EXPECT_EQ(ranges->ports(1).from(), 3000u);
  auto h = Unpack<kivo::proxy::hysteria::Hysteria2ClientConfig>(*ranges);
  EXPECT_EQ(h.auth(), "pw");
  EXPECT_EQ(h.bandwidth().max_tx_mbps(), 100u);
  EXPECT_EQ(h.bandwidth().max_rx_mbps(), 0u);  // a bare number is no text
  EXPECT_EQ(h.obfs().salamander().password(), "op");
  EXPECT_FALSE(h.has_tls_config());
  EXPECT_FALSE(ranges->has_transport());
  // No usable port at all: refused rather than dialled at port 0.
  for (const char* entry :
       {"{type: hysteria2, server: h, ports: '1000-2000,x'}", "{type: hysteria2, server: h}",
        "{type: hysteria2, server: h, ports: 443}"}) {
    auto r = Entry(entry);
    ASSERT_FALSE(r) << entry;
    EXPECT_EQ(r.error().Message(), "invalid port") << entry;
  }
  auto no_tls = Entry("{type: hysteria2, server: h, port: 1, skip-cert-verify: true}");
  ASSERT_TRUE(no_tls);
  EXPECT_FALSE(Unpack<kivo::proxy::hysteria::Hysteria2ClientConfig>(*no_tls).has_tls_config());
  auto texts =
      Entry("{type: hysteria2, server: h, port: 443, up: '100', down: 100Mbps, obfs: x, sni: s}");
  auto ht = Unpack<kivo::proxy::hysteria::Hysteria2ClientConfig>(*texts);
  EXPECT_EQ(ht.bandwidth().max_tx_mbps(), 100u);
  EXPECT_EQ(ht.bandwidth().max_rx_mbps(), 0u);
  EXPECT_FALSE(ht.has_obfs());
  EXPECT_EQ(ht.tls_config().server_name(), "s");
  EXPECT_EQ(texts->ports(0).from(), 443u);
}

TEST(ParseProxy, Others) {
  auto http = Entry("{type: http, server: h, port: 1}");
  EXPECT_FALSE(Unpack<kivo::proxy::http::HttpClientConfig>(*http).has_account());
  auto http2 = Entry("{type: http, server: h, port: 1, password: p}");
  EXPECT_EQ(Unpack<kivo::proxy::http::HttpClientConfig>(*http2).account().password(), "p");
  EXPECT_FALSE(http2->has_transport());
  auto ss = Entry(
      "{type: ss, server: h, port: 1, password: p, cipher: AEAD_CHACHA20_POLY1305, "
      "udp-over-tcp: true}");
  EXPECT_EQ(Unpack<kivo::proxy::shadowsocks::ShadowsocksClientConfig>(*ss).cipher_type(),
            kivo::proxy::shadowsocks::CHACHA20_POLY1305);
  EXPECT_TRUE(ss->uot());
  EXPECT_TRUE(ss->transport().has_tcp());
}

TEST(ParseClashConfig, DeepNestingFailsWithoutCrash) {
  for (const std::string& deep :
       {std::string(100000, '[') + std::string(100000, ']'),
        "proxies:\n  - " + std::string(50000, '[') + std::string(50000, ']'),
        std::string(100000, '{')}) {
    auto r = ParseClashConfig(deep, {});
    EXPECT_FALSE(r);
  }
}

}  // namespace
}  // namespace quarl::clash
