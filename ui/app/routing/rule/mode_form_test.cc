// Reading and writing back the three stored forms of a rule's conditions, the emptiness and
// section tests, and the port fields.

#include "ui/app/routing/rule/mode_form.h"

#include "ui/app/routing/rule/condition_edits.h"
#include "ui/app/routing/rule/rule_form.h"
#include "ui/runtime/fake_loop.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::route_rule {
namespace {

// Uses EXPECT and not ASSERT because the function returns a value; a text that does not parse
// fails the test but still yields a message.
template <class M>
M Parse(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Renders a message as one line for comparison. Fields come out in field number order, not in the
// order they were written, so the expected strings below follow that order.
template <class M>
std::string Text(const M& m) {
  std::string out;
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  // Keeps "代理" readable in the output instead of turning it into octal escapes, so it can be
  // compared with the literal.
  p.SetUseUtf8StringEscaping(true);
  p.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// An empty condition renders as "", so {""} in the tables means one empty condition, while {}
// would mean none.
std::vector<std::string> Texts(const std::vector<Condition>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(Text(c));
  return out;
}

const l10n::AppLocalizations& En() { return l10n::AppLocalizations::Of(l10n::Language::en); }

// A rule as stored → the conditions the form opens with → the rule the form saves.
TEST(RuleNormalisationTest, EachStoredFormReadsAlikeAndIsSavedAsTheList) {
  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> loaded;  // loadConditionsFromRuleConfig
    std::string saved;                // formData without any edit
  };
  // Each rule carries a name, because `formData` refuses an empty one. The targets are limited to
  // the fixed entries and block, which the form resolves without reading any nodes or selectors.
  const Case cases[] = {
      {"matcher fields on the rule",
       R"(outbound_tag: "direct" rule_name: "r" domain_tags: "cn" dst_port_ranges { from: 443 to: 443 }
          skip_sniff: true networks: TCP)",
       {R"(domain_tags: "cn" networks: TCP dst_port_ranges { from: 443 to: 443 } skip_sniff: true)"},
       R"(outbound_tag: "direct" rule_name: "r" conditions { domain_tags: "cn" networks: TCP dst_port_ranges { from: 443 to: 443 } skip_sniff: true })"},
      {"the single condition",
       R"(outbound_tag: "direct" rule_name: "r" condition { app_tags: "a" has_no_domain: true })",
       {R"(app_tags: "a" has_no_domain: true)"},
       R"(outbound_tag: "direct" rule_name: "r" conditions { app_tags: "a" has_no_domain: true })"},
      {"the list wins over the older forms",
       R"(outbound_tag: "direct" rule_name: "r" domain_tags: "old" condition { app_tags: "old" }
          conditions { inbound_tags: "i" } conditions { fake_ip: true })",
       {R"(inbound_tags: "i")", "fake_ip: true"},
       R"(outbound_tag: "direct" rule_name: "r" conditions { inbound_tags: "i" } conditions { fake_ip: true })"},
      {"no condition at all",
       R"(outbound_tag: "direct" rule_name: "r")",
       {""},
       R"(outbound_tag: "direct" rule_name: "r")"},
      {"match all with conditions keeps none",
       R"(outbound_tag: "direct" rule_name: "r" match_all: true domain_tags: "x" conditions { ipv6: true })",
       {"ipv6: true"},
       R"(outbound_tag: "direct" rule_name: "r" match_all: true)"},
      {"both tags: a selector rule",
       R"(outbound_tag: "7" selector_tag: "代理" rule_name: "r" conditions { ipv6: true })",
       {"ipv6: true"},
       R"(selector_tag: "代理" rule_name: "r" conditions { ipv6: true })"},
      {"both tags empty: block",
       R"(rule_name: "r" conditions { ipv6: true })",
       {"ipv6: true"},
       R"(rule_name: "r" conditions { ipv6: true })"},
      {"fallbacks are rewritten into the list form",
       R"(outbound_tag: "direct" rule_name: "r" fallbacks { domain_tags: "d" dst_ip_tags: "i" last: true }
          fallbacks { outbound_tag: "direct" match_all: true conditions { ipv6: true } })",
       {""},
       R"(outbound_tag: "direct" rule_name: "r" fallbacks { selector_tag: "代理" last: true conditions { dst_ip_tags: "i" domain_tags: "d" } } fallbacks { outbound_tag: "direct" match_all: true })"},
  };
  // The form is given no read functions, so it starts no task on this loop and the outcome is
  // known as soon as the constructor returns.
  runtime::FakeLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = Parse<RuleConfig>(c.stored);
    // The loader ignores `match_all`: the "match all with conditions" case still loads `ipv6`, and
    // it is the form that discards it.
    EXPECT_EQ(Texts(loadConditionsFromRuleConfig(stored)), c.loaded);
    RouteRuleForm form(loop, &stored, {});
    std::optional<RuleConfig> saved = form.formData(En());
    // ASSERT stops here on a refused save, since dereferencing an empty optional on the next line
    // would be undefined.
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(Text(*saved), c.saved);
    // The form normalises fallbacks while it is being built, so this proves that it does so on its
    // own copy.
    EXPECT_EQ(Text(stored), Text(Parse<RuleConfig>(c.stored))) << "the given rule is untouched";
  }
}

// Each row removes the form that won in the row before, which pins the order of precedence down to
// the case with nothing stored. That last case still gives one empty condition.
TEST(RuleNormalisationTest, FallbackLoaderTakesTheListThenTheConditionThenTheTags) {
  const struct {
    std::string stored;
    std::vector<std::string> loaded;
  } cases[] = {
      {R"(conditions { ipv6: true } condition { fake_ip: true } domain_tags: "d")", {"ipv6: true"}},
      {R"(condition { fake_ip: true } domain_tags: "d")", {"fake_ip: true"}},
      {R"(domain_tags: "d" dst_ip_tags: "i")", {R"(dst_ip_tags: "i" domain_tags: "d")"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(loadConditionsFromFallback(Parse<Fallback>(c.stored))), c.loaded) << c.stored;
  }
}

// `conditions` has to survive both clearers. The rule loses its `match_all` while the fallback
// keeps its own, a difference the form code has to respect.
TEST(RuleNormalisationTest, ClearersLeaveTargetsNamesAndListsAlone) {
  // Sets one older form of each kind: a flag, a list, `condition` and `match_all`, next to the
  // fields that must stay.
  auto rule = Parse<RuleConfig>(
      R"(outbound_tag: "1" selector_tag: "s" rule_name: "n" match_all: true ipv6: true
         resolve_soft_no_rewrite: true usernames: "u" condition { ipv6: true }
         conditions { fake_ip: true } fallbacks { outbound_tag: "direct" })");
  clearLegacyRuleConditionFields(rule);
  EXPECT_EQ(
      Text(rule),
      R"(outbound_tag: "1" selector_tag: "s" rule_name: "n" fallbacks { outbound_tag: "direct" } conditions { fake_ip: true })");
  auto fallback = Parse<Fallback>(
      R"(selector_tag: "s" outbound_tag: "1" action { ip_to_domain: true } dst_ip_tags: "i"
         domain_tags: "d" match_all: true condition { ipv6: true } last: true conditions { fake_ip: true })");
  clearLegacyFallbackConditionFields(fallback);
  EXPECT_EQ(
      Text(fallback),
      R"(selector_tag: "s" outbound_tag: "1" action { ip_to_domain: true } match_all: true last: true conditions { fake_ip: true })");
}

// Every field of a condition counts: a field the test missed would let a real condition be
// dropped on save.
TEST(ConditionTest, AnySingleFieldMakesAConditionNonEmpty) {
  EXPECT_TRUE(conditionIsEmpty(Condition()));
  const auto* d = Condition::descriptor();
  const auto* r = Condition::GetReflection();
  // Walks the message descriptor instead of a written list, so a field added to the condition is
  // tested without touching this code and fails until `conditionIsEmpty` knows it.
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    Condition c;
    if (f->is_repeated()) {
      if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
        r->AddString(&c, f, "x");
      } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_ENUM) {
        r->AddEnumValue(&c, f, 2);
      } else {
        // The added element keeps its default values; its presence in the list is enough to make
        // the condition non-empty.
        r->AddMessage(&c, f);
      }
    } else {
      // Assumes that a non-repeated field is a bool. Reflection aborts on a type mismatch, so a
      // singular field of another type needs a branch of its own here.
      r->SetBool(&c, f, true);
    }
    EXPECT_FALSE(conditionIsEmpty(c)) << f->name();
  }
}

// Each row names the sections that must be on, and the loop also checks that the others are off.
// The last row sets fields that make a condition non-empty yet belong to no section.
TEST(ConditionTest, SectionsFollowTheirFieldsOnly) {
  using S = ConditionSection;
  const struct {
    std::string condition;
    std::vector<S> on;
  } cases[] = {
      {"", {}},
      {R"(inbound_tags: "a")", {S::inbound}},
      {"skip_sniff: true", {S::domain}},
      {R"(geo_domains { value: "a" })", {S::domain}},
      {R"(domain_tags: "a")", {S::domain}},
      {R"(dst_cidrs: "1.1.1.1/32")", {S::ip}},
      {R"(dst_ip_tags: "a")", {S::ip}},
      {R"(src_ip_tags: "a")", {S::srcIp}},
      {"ipv6: true fake_ip: true has_no_domain: true", {S::ipv6, S::fake, S::hasNoDomain}},
      {R"(app_ids { value: "a" })", {S::app}},
      {R"(all_tags: "a")", {S::all}},
      {"networks: UDP", {S::network}},
      {"src_port_ranges { from: 1 to: 2 }", {S::port}},
      {R"(protocols: "tls")", {S::protocol}},
      {R"(resolve_domain: true resolve_soft_rewrite: true resolve_soft_no_rewrite: true usernames: "u")",
       {}},
  };
  for (const auto& c : cases) {
    std::map<S, bool> sections;
    updateConditionNontrivial(Parse<Condition>(c.condition), sections);
    // Has to come before the loop: `sections[s]` inserts a missing key as false, which would hide
    // an entry that was never written.
    EXPECT_EQ(sections.size(), 12u);
    for (S s : kConditionSections) {
      const bool want = std::find(c.on.begin(), c.on.end(), s) != c.on.end();
      EXPECT_EQ(sections[s], want) << c.condition << " " << ToString(s);
    }
  }
  EXPECT_EQ(ToString(S::srcIp), "ConditionSection.srcIp");
}

// The accessors must return the same object on every call, because the form compares addresses to
// tell the fixed entries from loaded ones.
TEST(FixedEntriesTest, AreRecognisedByIdentity) {
  EXPECT_EQ(&proxySelector(), &proxySelector());
  EXPECT_EQ(proxySelector().name, "代理");
  EXPECT_EQ(directHandler().id, -1);
  EXPECT_EQ(directHandler().name(), "direct");
  database::OutboundHandler copy = directHandler();
  // A copy has equal values but another address, so it does not count as the direct entry.
  EXPECT_NE(&copy, &directHandler());
}

// Covers trimming, both ends of the valid range and the all-or-nothing rule: "443,abc" gives no
// chip at all. "443-443" collapses to the label "443", while "443,443" keeps both entries.
TEST(PortSectionTest, TextsToRanges) {
  const struct {
    const char* text;
    std::vector<std::string> chips;  // empty: nothing is added
  } cases[] = {
      {"443,1080-1090", {"443", "1080-1090"}},
      {" 443 ", {"443"}},
      {"443-443", {"443"}},
      {"443,443", {"443", "443"}},
      {"443,abc", {}},
      {"80-90-100", {}},
      {"90-80", {}},
      {"0", {}},
      {"65536", {}},
      {"1,65535", {"1", "65535"}},
      {"", {}},
      {"443,", {}},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<PortRange>> ranges = parsePortSection(c.text);
    std::vector<std::string> chips;
    if (ranges) {
      for (const auto& r : *ranges) chips.push_back(portRangeLabel(r));
    }
    EXPECT_EQ(chips, c.chips) << c.text;
    // Separates "no value" from "an empty vector": a rejected text must return no value, which the
    // comparison of chips alone could not show.
    EXPECT_EQ(ranges.has_value(), !c.chips.empty()) << c.text;
  }
}

}  // namespace
}  // namespace corvane::route_rule

namespace corvane::route_rule {
namespace {

TEST(ConditionEditsTest, CidrsAreCheckedAndKeptAsTyped) {
  const struct {
    const char* text;
    bool added;
  } cases[] = {
      {"10.0.0.1/24", true}, {"fc00::/18", true},    {"10.0.0.0/33", false},
      {"::/129", false},     {"10.0.0.1", false},    {"example.com/8", false},
      {"", false},           {" 10.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    Condition cond;
    EXPECT_EQ(AddCidr(*cond.mutable_dst_cidrs(), c.text), c.added) << c.text;
    // A refused text must leave the list as it was, not add an empty entry.
    EXPECT_EQ(cond.dst_cidrs_size(), c.added ? 1 : 0);
    if (c.added) EXPECT_EQ(cond.dst_cidrs(0), c.text);
  }
}

TEST(ConditionEditsTest, ChipsAndListsKeepTheOthersInOrder) {
  Condition c;
  SetNetwork(c, kivo::common::net::UDP, true);
  SetNetwork(c, kivo::common::net::TCP, true);
  SetNetwork(c, kivo::common::net::ICMP, true);
  // Removes the middle entry of UDP, TCP, ICMP; the remaining two must keep the order in which
  // they were switched on.
  SetNetwork(c, kivo::common::net::TCP, false);
  ASSERT_EQ(c.networks_size(), 2);
  EXPECT_EQ(c.networks(0), kivo::common::net::UDP);
  EXPECT_EQ(c.networks(1), kivo::common::net::ICMP);
  SetProtocol(c, "quic", true);
  SetProtocol(c, "tls", true);
  SetProtocol(c, "quic", false);
  EXPECT_EQ(c.protocols_size(), 1);
  // The same set twice gives two entries; deleting removes the first only.
  AddText(*c.mutable_all_tags(), "x");
  AddText(*c.mutable_all_tags(), "x");
  // An empty text is refused and adds nothing, so the count after the removal below is 2 - 1 = 1.
  EXPECT_FALSE(AddText(*c.mutable_all_tags(), ""));
  EXPECT_TRUE(RemoveFirst(*c.mutable_all_tags(), std::string("x")));
  EXPECT_EQ(c.all_tags_size(), 1);
  EXPECT_TRUE(AddPorts(*c.mutable_dst_port_ranges(), "443,1080-1090"));
  // The list still holds the two ranges from the line above, because a reversed range adds
  // nothing.
  EXPECT_FALSE(AddPorts(*c.mutable_dst_port_ranges(), "90-80"));
  PortRange r;
  r.set_from(443);
  r.set_to(443);
  // `r` is a separate object, so the match is made on the values of the range and not on its
  // address.
  EXPECT_TRUE(RemoveFirst(*c.mutable_dst_port_ranges(), r));
  ASSERT_EQ(c.dst_port_ranges_size(), 1);
  EXPECT_EQ(portRangeLabel(c.dst_port_ranges(0)), "1080-1090");
}

}  // namespace
}  // namespace corvane::route_rule
