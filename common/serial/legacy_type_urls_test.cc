/*
 * Checks the table of old type URLs, the text replacement built on it, and the two together with
 * the JSON decoder. The table tests compare the entries with a second, written-out list and with
 * the generated descriptor pool, then check the property that makes the order of replacements
 * irrelevant. The last test takes one old configuration from refused text to an unpacked proxy
 * message.
 */
#include "common/serial/legacy_type_urls.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/serial/serial.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"

namespace quarl::serial {
namespace {

const std::string kPrefix = "type.googleapis.com/";

// The pairs are spelled out in full here, so a new table entry needs a matching line in this list
// and a higher count.
TEST(LegacyTypeUrlsTest, Table) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"quarl.proxy.Shadowsocks2022ClientConfig",
       "kivo.proxy.shadowsocks2022.Shadowsocks2022ClientConfig"},
      {"quarl.proxy.Shadowsocks2022ServerConfig",
       "kivo.proxy.shadowsocks2022.Shadowsocks2022ServerConfig"},
      {"quarl.proxy.ShadowsocksClientConfig", "kivo.proxy.shadowsocks.ShadowsocksClientConfig"},
      {"quarl.proxy.ShadowsocksServerConfig", "kivo.proxy.shadowsocks.ShadowsocksServerConfig"},
      {"quarl.proxy.VmessClientConfig", "kivo.proxy.vmess.VmessClientConfig"},
      {"quarl.proxy.VmessServerConfig", "kivo.proxy.vmess.VmessServerConfig"},
      {"quarl.proxy.TrojanClientConfig", "kivo.proxy.trojan.TrojanClientConfig"},
      {"quarl.proxy.TrojanServerConfig", "kivo.proxy.trojan.TrojanServerConfig"},
      {"quarl.proxy.SocksClientConfig", "kivo.proxy.socks.SocksClientConfig"},
      {"quarl.proxy.SocksServerConfig", "kivo.proxy.socks.SocksServerConfig"},
      {"quarl.proxy.VlessClientConfig", "kivo.proxy.vless.VlessClientConfig"},
      {"quarl.proxy.VlessServerConfig", "kivo.proxy.vless.VlessServerConfig"},
      {"quarl.proxy.Hysteria2ClientConfig", "kivo.proxy.hysteria.Hysteria2ClientConfig"},
      {"quarl.proxy.Hysteria2ServerConfig", "kivo.proxy.hysteria.Hysteria2ServerConfig"},
      {"quarl.proxy.AnytlsClientConfig", "kivo.proxy.anytls.AnytlsClientConfig"},
      {"quarl.proxy.AnytlsServerConfig", "kivo.proxy.anytls.AnytlsServerConfig"},
      {"quarl.proxy.DokodemoConfig", "kivo.proxy.dokodemo.DokodemoConfig"},
      {"quarl.proxy.HttpClientConfig", "kivo.proxy.http.HttpClientConfig"},
      {"quarl.proxy.HttpServerConfig", "kivo.proxy.http.HttpServerConfig"},
  };
  const auto& table = LegacyTypeUrls();
  // The loop below looks up just the expected names, so the count is what exposes an extra entry
  // in the table.
  EXPECT_EQ(table.size(), 19u);
  // This pool knows the message types whose generated code is linked into the test binary, so each
  // present name needs its schema linked in.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& [from, to] : want) {
    SCOPED_TRACE(from);
    auto it = table.find(kPrefix + from);
    // Stops the test here on a missing entry, since the iterator is dereferenced next.
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second, kPrefix + to);
    // The present name is a schema message, so the mended text decodes.
    EXPECT_NE(pool->FindMessageTypeByName(to), nullptr);
    // Were an old name still a linked message, text that carries it could decode without being
    // mended.
    EXPECT_EQ(pool->FindMessageTypeByName(from), nullptr);
  }
}

// Replacement may run in any order only because no key lies inside another key or a value.
TEST(LegacyTypeUrlsTest, NoKeyInsideAnotherKeyOrAValue) {
  const auto& table = LegacyTypeUrls();
  for (const auto& [key, unused] : table) {
    for (const auto& [other, value] : table) {
      // A key trivially contains itself, so that one pairing is left out.
      if (other != key) {
        EXPECT_EQ(other.find(key), std::string::npos) << key << " in " << other;
      }
      // Stands outside the condition so that a key is also compared with its own value; if it
      // occurred there, mending text twice would change it twice.
      EXPECT_EQ(value.find(key), std::string::npos) << key << " in " << value;
    }
  }
}

// Some inputs are bare URLs, not JSON, since the replacement works on characters alone. The second
// case puts the same old URL on both sides of a similar one, so it fails if the search stops after
// the first hit or confuses the two names.
TEST(LegacyTypeUrlsTest, ReplacesOnlyWholeOldTypeUrls) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"one type URL",
       R"({"tag":"a","protocol":{"@type":"type.googleapis.com/quarl.proxy.VmessClientConfig"}})",
       R"({"tag":"a","protocol":{"@type":"type.googleapis.com/kivo.proxy.vmess.VmessClientConfig"}})"},
      {"every occurrence, neighbours of similar names",
       "type.googleapis.com/quarl.proxy.ShadowsocksClientConfig "
       "type.googleapis.com/quarl.proxy.Shadowsocks2022ClientConfig "
       "type.googleapis.com/quarl.proxy.ShadowsocksClientConfig",
       "type.googleapis.com/kivo.proxy.shadowsocks.ShadowsocksClientConfig "
       "type.googleapis.com/kivo.proxy.shadowsocks2022.Shadowsocks2022ClientConfig "
       "type.googleapis.com/kivo.proxy.shadowsocks.ShadowsocksClientConfig"},
      {"old name without the prefix stays", R"({"tag":"quarl.proxy.VmessClientConfig"})",
       R"({"tag":"quarl.proxy.VmessClientConfig"})"},
      {"present names stay", "type.googleapis.com/kivo.proxy.vmess.VmessClientConfig",
       "type.googleapis.com/kivo.proxy.vmess.VmessClientConfig"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceLegacyTypeUrls(c.in), c.want);
  }
}

TEST(LegacyTypeUrlsTest, OldConfigurationDecodesOnceMended) {
  const std::string old_json = R"({
    "tag": "node",
    "address": "192.0.2.9",
    "port": 443,
    "protocol": {
      "@type": "type.googleapis.com/quarl.proxy.VmessClientConfig",
      "id": "b831381d-6324-4d53-ad4f-8cda48b30811",
      "alterId": 0
    }
  })";
  kivo::outbound::OutboundHandlerConfig msg;
  // An Error converts to true on failure, so this expects the unmended text to be refused; without
  // it, the success below would not show that the replacement made the difference.
  EXPECT_TRUE(serial::DecodeJson(old_json, &msg)) << "the old name is no schema message";
  // Drops whatever the refused decode may have set, so the checks below rest on the second decode
  // alone.
  msg.Clear();
  Error err = serial::DecodeJson(ReplaceLegacyTypeUrls(old_json), &msg);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(msg.tag(), "node");
  kivo::proxy::vmess::VmessClientConfig vmess;
  // UnpackTo fails unless the type URL held in the Any names this message type, so it confirms the
  // mended URL as well as the payload.
  ASSERT_TRUE(msg.protocol().UnpackTo(&vmess));
  EXPECT_EQ(vmess.id(), "b831381d-6324-4d53-ad4f-8cda48b30811");
}

}  // namespace
}  // namespace quarl::serial
