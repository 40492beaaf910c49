// What an expanded rule reads, in each interface language.

#include "ui/app/routing/rule/summaries.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::route_rule {
namespace {

using kivo::router::RuleConfig;
using l10n::Language;
using Lines = std::vector<std::string>;

RuleConfig Rule(const std::string& text) {
  RuleConfig r;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &r)) << text;
  return r;
}

// Node 5 exists; every other id is a deleted node.
std::string NodeNameOf(const std::string& id) { return id == "5" ? "tokyo" : ""; }

TEST(SummaryTest, RulesToLinesInThreeLanguages) {
  const struct {
    const char* name;
    std::string rule;
    Lines en, ru, zh;
  } cases[] = {
      {"one condition: no numbered line",
       R"(outbound_tag: "direct" conditions { geo_domains { type: RootDomain value: "example.test" }
          dst_port_ranges { from: 443 to: 443 } })",
       {"Domain: (Root Domain)example.test", "Destination Port: 443"},
       {"Домен: (Корневой домен)example.test", "Назначение Порт: 443"},
       {"域名: (根域名)example.test", "目标 端口: 443"}},
      {"two conditions",
       R"(conditions { inbound_tags: "socks" networks: TCP networks: UDP }
          conditions { src_cidrs: "10.0.0.0/8" src_ip_tags: "lan" fake_ip: true })",
       {"Condition 1", "Inbound: socks", "Network: TCP, UDP", "Condition 2", "Fake IP",
        "Source IP: 10.0.0.0/8", "Source IP Set: lan"},
       {"Условие 1", "Входящий: socks", "Network: TCP, UDP", "Условие 2", "Fake IP",
        "Source IP: 10.0.0.0/8", "Source Набор IP: lan"},
       {"条件 1", "入站: socks", "网络: TCP, UDP", "条件 2", "Fake IP", "源 IP: 10.0.0.0/8",
        "源 IP集: lan"}},
      {"match all wins over older fields",
       R"(selector_tag: "代理" match_all: true domain_tags: "old")",
       {"Match All"},
       {"Все соединения"},
       {"匹配所有"}},
      {"older fields on the rule",
       R"(app_ids { type: Prefix value: "/usr/bin/" } skip_sniff: true)",
       {"No Sniff", "App: (Prefix)/usr/bin/"},
       {"Без распознавания", "Приложение: (Префикс)/usr/bin/"},
       {"不嗅探", "应用: (前缀)/usr/bin/"}},
      {"fallbacks Proxy then Direct then nodes",
       R"(outbound_tag: "9" fallbacks { selector_tag: "代理" } fallbacks { outbound_tag: "direct" }
          fallbacks { outbound_tag: "5" } fallbacks { selector_tag: "fast" })",
       {"Fallback:Proxy Directtokyofast "},
       {"Запасной вариант:Прокси Напрямуюtokyofast "},
       {"备用:代理 直连tokyofast "}},
      {"only empty texts add nothing", R"(domain_tags: "" usernames: "")", {}, {}, {}},
      {"fixed texts",
       R"(conditions { dst_cidrs: "::1" dst_ip_tags: "cn" resolve_soft_rewrite: true
          resolve_soft_no_rewrite: true all_tags: "x" protocols: "tls" usernames: "bob" ipv6: true
          has_no_domain: true src_port_ranges { from: 1 to: 2 } })",
       {"No domain info", "IPv6", "Destination IP: ::1", "Destination IP Set: cn",
        "Resolve domain (soft, rewrite)", "Resolve domain (soft, no rewrite)", "Domain/IP: x",
        "Source Port: 1-2", "Protocol: tls", "User: bob"},
       {"Нет сведений о домене", "IPv6", "Назначение IP: ::1", "Назначение Набор IP: cn",
        "Resolve domain (soft, rewrite)", "Resolve domain (soft, no rewrite)", "Домен/IP: x",
        "Source Порт: 1-2", "Протокол: tls", "User: bob"},
       {"无域名信息", "IPv6", "目标 IP: ::1", "目标 IP集: cn", "Resolve domain (soft, rewrite)",
        "Resolve domain (soft, no rewrite)", "域名/IP: x", "源 端口: 1-2", "协议: tls",
        "User: bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleConfig rule = Rule(c.rule);
    EXPECT_EQ(children(rule, l10n::AppLocalizations::Of(Language::en), NodeNameOf), c.en);
    EXPECT_EQ(children(rule, l10n::AppLocalizations::Of(Language::ru), NodeNameOf), c.ru);
    EXPECT_EQ(children(rule, l10n::AppLocalizations::Of(Language::zh), NodeNameOf), c.zh);
  }
}

TEST(SummaryTest, TheLeadingChipNamesTheTarget) {
  const auto& en = l10n::AppLocalizations::Of(Language::en);
  const auto& ru = l10n::AppLocalizations::Of(Language::ru);
  const struct {
    std::string rule;
    LeadingKind kind;
    std::string en, ru;
  } cases[] = {
      {R"(outbound_tag: "direct")", LeadingKind::direct, "Direct", "Напрямую"},
      {R"(outbound_tag: "5")", LeadingKind::node, "tokyo", "tokyo"},
      {R"(outbound_tag: "6")", LeadingKind::node, "", ""},
      {R"(outbound_tag: "5" selector_tag: "fast")", LeadingKind::node, "tokyo", "tokyo"},
      {R"(selector_tag: "代理")", LeadingKind::selector, "Proxy", "Прокси"},
      {R"(selector_tag: "fast")", LeadingKind::selector, "fast", "fast"},
      {"", LeadingKind::block, "Block", "Блокировать"},
  };
  for (const auto& c : cases) {
    Leading l = getLeading(Rule(c.rule), en, NodeNameOf);
    EXPECT_EQ(l.kind, c.kind) << c.rule;
    EXPECT_EQ(l.text, c.en) << c.rule;
    EXPECT_EQ(getLeading(Rule(c.rule), ru, NodeNameOf).text, c.ru) << c.rule;
  }
}

TEST(SummaryTest, NetworkLabels) {
  EXPECT_EQ(networkLabel(kivo::common::net::TCP), "TCP");
  EXPECT_EQ(networkLabel(kivo::common::net::ICMP), "ICMP");
  EXPECT_EQ(networkLabel(kivo::common::net::UNIX), "UNIX");
  EXPECT_EQ(networkLabel(0), "Unknown");
  EXPECT_EQ(networkLabel(77), "77");
}

}  // namespace
}  // namespace corvane::route_rule
