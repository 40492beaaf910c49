// The set editors' rules without a display: what Save yields from what was typed, the URL list's
// acceptance, the moves between a large set's lists and the lines of the IP entry.

#include "ui/app/routing/set/set_forms.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace corvane::rule_set {
namespace {

using Strings = std::vector<std::string>;

template <class List>
Strings Of(const List& list) {
  return Strings(list.begin(), list.end());
}

TEST(ClashRuleUrlsTest, AcceptsOnlyNewHttpsAddressesWithADottedHost) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"http://a.test/x", false},   // the plain scheme
      {"https://host/x", false},    // a bare machine name
      {"https://a.test/r.yaml", true},
      {"https://a.test/r.yaml", false},  // listed by the row before
      {"", false},
  };
  ClashRuleUrls urls;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    urls.typed = c.text;
    EXPECT_EQ(urls.Add(), c.accepted);
    // A refused text stays where it was typed; an accepted one leaves the field.
    EXPECT_EQ(urls.typed, c.accepted ? "" : c.text);
  }
  EXPECT_EQ(urls.urls(), Strings{"https://a.test/r.yaml"});
  urls.Remove(0);
  EXPECT_TRUE(urls.urls().empty());
}

TEST(ClashRuleUrlsTest, ATypedUrlJoinsOnSaveOnceAcrossTwoSaves) {
  // The first Save fails on the empty name; the second succeeds; the URL is listed once.
  SmallDomainSetForm form(std::nullopt);
  form.urls.typed = "https://rules.example.org/r.yaml";
  EXPECT_FALSE(form.formData());
  EXPECT_EQ(form.nameError, TextId::kSetNameEmpty);
  form.name = "n";
  auto saved = form.formData();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(form.nameError);
  EXPECT_EQ(*saved->clashRuleUrls, Strings{"https://rules.example.org/r.yaml"});
  // The field keeps its text on Save.
  EXPECT_EQ(form.urls.typed, "https://rules.example.org/r.yaml");

  // A bad text typed is dropped without a word.
  AppSetForm app(std::nullopt);
  app.name = "a";
  app.urls.typed = "http://a.test/x";
  EXPECT_EQ(*app.formData()->clashRuleUrls, Strings{});
}

TEST(SetFormsTest, SmallDomainSetSave) {
  database::AtomicDomainSet stored;
  stored.name = "Custom Direct";
  stored.inverse = true;
  stored.useBloomFilter = true;
  // No geosite configuration, no URL list, no geo URL.

  struct Case {
    const char* what;
    std::function<void(SmallDomainSetForm&)> edit;
    std::function<void(const std::optional<database::AtomicDomainSet>&)> check;
  };
  const Case cases[] = {
      {"a name of spaces passes, untrimmed",
       [](SmallDomainSetForm& f) { f.name = "  "; },
       [](const auto& r) { EXPECT_EQ(r->name, "  "); }},
      {"an empty name refuses",
       [](SmallDomainSetForm& f) { f.name.clear(); },
       [](const auto& r) { EXPECT_FALSE(r); }},
      {"no geosite configuration saves an empty one, not none",
       [](SmallDomainSetForm&) {},
       [](const auto& r) {
         ASSERT_TRUE(r->geositeConfig);
         EXPECT_EQ(r->geositeConfig->codes_size(), 0);
         EXPECT_EQ(r->geositeConfig->attributes_size(), 0);
       }},
      {"an empty URL field saves an empty text",
       [](SmallDomainSetForm&) {},
       [](const auto& r) {
         ASSERT_TRUE(r->geoUrl);
         EXPECT_EQ(*r->geoUrl, "");
         ASSERT_TRUE(r->clashRuleUrls);
         EXPECT_TRUE(r->clashRuleUrls->empty());
       }},
      {"flags are loaded and kept",
       [](SmallDomainSetForm&) {},
       [](const auto& r) {
         EXPECT_TRUE(r->inverse);
         EXPECT_TRUE(r->useBloomFilter);
       }},
      {"add with an empty field adds nothing; the same code twice is listed twice",
       [](SmallDomainSetForm& f) {
         f.AddCode();
         f.codeTyped = "cn";
         f.AddCode();
         f.codeTyped = "cn";
         f.AddCode();
       },
       [](const auto& r) { EXPECT_EQ(Of(r->geositeConfig->codes()), (Strings{"cn", "cn"})); }},
      {"a code and an attribute typed, not added, are saved",
       [](SmallDomainSetForm& f) {
         f.codeTyped = "google";
         f.attributeTyped = "ads";
       },
       [](const auto& r) {
         EXPECT_EQ(Of(r->geositeConfig->codes()), Strings{"google"});
         EXPECT_EQ(Of(r->geositeConfig->attributes()), Strings{"ads"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SmallDomainSetForm form(stored);
    c.edit(form);
    c.check(form.formData());
  }
}

TEST(SetFormsTest, SmallIpSetSave) {
  database::AtomicIpSet stored;
  stored.name = "cn";
  kivo::geo::GeoIPConfig geoip;
  geoip.set_filepath("/data/geoip.dat");
  geoip.add_codes("cn");
  stored.geoIpConfig = geoip;
  stored.geoUrl = "https://geo.example.org/geoip.dat";

  SmallIpSetForm form(stored);
  EXPECT_EQ(form.filepath, "/data/geoip.dat");
  form.codeTyped = "cn";  // the same code again, typed and not added
  form.geoUrl.clear();
  auto saved = form.formData();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->geoIpConfig->filepath(), "/data/geoip.dat");
  EXPECT_EQ(Of(saved->geoIpConfig->codes()), (Strings{"cn", "cn"}));
  EXPECT_EQ(form.codeTyped, "");
  ASSERT_TRUE(saved->geoUrl);
  EXPECT_EQ(*saved->geoUrl, "");

  SmallIpSetForm empty(std::nullopt);
  EXPECT_FALSE(empty.formData());
  EXPECT_EQ(empty.nameError, TextId::kSetNameEmpty);
}

TEST(SetFormsTest, LargeSetMovesNamesBetweenItsLists) {
  kivo::geo::GreatIPSetConfig given;
  given.set_name("g");
  given.set_opposite_name("o");
  given.add_in_names("a");
  given.add_ex_names("b");
  GreatIpSetForm form(given);
  EXPECT_EQ(form.name, "g");
  EXPECT_EQ(form.oppositeName, "o");

  form.Include("b");  // listed under Exclude: moves
  EXPECT_EQ(Of(form.working().in_names()), (Strings{"a", "b"}));
  EXPECT_TRUE(form.working().ex_names().empty());
  form.Exclude("a");
  EXPECT_EQ(Of(form.working().in_names()), Strings{"b"});
  EXPECT_EQ(Of(form.working().ex_names()), Strings{"a"});
  // The menus offer what their own list lacks.
  EXPECT_EQ(form.NotIncluded({"a", "b", "c"}), (Strings{"a", "c"}));
  EXPECT_EQ(form.NotExcluded({"a", "b", "c"}), (Strings{"b", "c"}));
  // The caller's message is untouched until Save.
  EXPECT_EQ(Of(given.in_names()), Strings{"a"});

  form.RemoveIncluded("b");
  form.RemoveExcluded("a");
  form.oppositeName.clear();
  auto saved = form.formData();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->in_names().empty());
  EXPECT_TRUE(saved->ex_names().empty());
  EXPECT_EQ(saved->opposite_name(), "");

  // The domain picker refuses nothing: the same name twice is listed twice.
  GreatDomainSetForm domains(std::nullopt);
  domains.Include("x");
  domains.Include("x");
  EXPECT_EQ(Of(domains.working().in_names()), (Strings{"x", "x"}));
  EXPECT_FALSE(domains.formData());
  EXPECT_EQ(domains.nameError, TextId::kSetNameEmpty);
}

TEST(SetFormsTest, AppSetAndAddSetForms) {
  AppSetForm app(std::nullopt);
  EXPECT_FALSE(app.formData());  // no name: stays open
  app.name = " ";
  auto saved = app.formData();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->name, " ");

  database::AppSet stored;
  stored.name = "s";  // no URL list
  EXPECT_EQ(*AppSetForm(stored).formData()->clashRuleUrls, Strings{});

  ClashRuleSetForm add;
  add.name = "rules";
  EXPECT_FALSE(add.formData());  // no URL: nothing, no message
  EXPECT_FALSE(add.nameError);
  add.urls.typed = "https://rules.example.org/r.yaml";
  auto result = add.formData();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->name, "rules");
  EXPECT_EQ(result->clashRuleUrls, Strings{"https://rules.example.org/r.yaml"});
  add.name.clear();
  EXPECT_FALSE(add.formData());
  EXPECT_EQ(add.nameError, TextId::kSetNameEmpty);
}

std::string Bytes(int family, const char* text) {
  unsigned char b[16];
  EXPECT_EQ(inet_pton(family, text, b), 1);
  return std::string(reinterpret_cast<char*>(b), family == AF_INET ? 4 : 16);
}

TEST(IpEntryTest, Lines) {
  struct Want {
    std::string ip;
    uint32_t prefix;
  };
  struct Case {
    std::string text;
    std::optional<TextId> error;
    std::vector<Want> cidrs;
  };
  const Case cases[] = {
      {"10.0.0.1", std::nullopt, {{Bytes(AF_INET, "10.0.0.1"), 32}}},
      {"::1", std::nullopt, {{Bytes(AF_INET6, "::1"), 128}}},
      {"10.0.0.0/24", std::nullopt, {{Bytes(AF_INET, "10.0.0.0"), 24}}},
      // Host bits stay as typed.
      {"10.0.0.5/24", std::nullopt, {{Bytes(AF_INET, "10.0.0.5"), 24}}},
      {"10.0.0.0/33", TextId::kSetInvalidCidr, {}},
      {"1.2.3.4/8/9", TextId::kSetInvalidCidr, {}},
      {"300.1.1.1", TextId::kSetInvalidIp, {}},
      // Every line is checked: a good one does not carry a bad one.
      {"10.0.0.1\nnot-an-address", TextId::kSetInvalidIp, {}},
      {"10.0.0.1\n\n\n2001:db8::/32\n",
       std::nullopt,
       {{Bytes(AF_INET, "10.0.0.1"), 32}, {Bytes(AF_INET6, "2001:db8::"), 32}}},
      // Lines are not trimmed.
      {" 10.0.0.1", TextId::kSetInvalidIp, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IpEntryResult r = ParseIpEntry(c.text);
    EXPECT_EQ(r.error, c.error);
    ASSERT_EQ(r.cidrs.size(), c.cidrs.size());
    for (size_t i = 0; i < c.cidrs.size(); ++i) {
      EXPECT_EQ(r.cidrs[i].ip(), c.cidrs[i].ip);
      EXPECT_EQ(r.cidrs[i].prefix(), c.cidrs[i].prefix);
    }
  }
}

TEST(ItemEntryTest, DomainAndAppEntries) {
  using kivo::common::geo::Domain;
  EXPECT_EQ(DomainEntry::Kinds(),
            (std::vector<Domain::Type>{Domain::Plain, Domain::Regex, Domain::RootDomain,
                                       Domain::Full}));
  DomainEntry d;
  EXPECT_FALSE(d.Result());
  d.value = "   ";  // only spaces: stored as typed
  d.type = Domain::Full;
  ASSERT_TRUE(d.Result());
  EXPECT_EQ(d.Result()->value(), "   ");
  EXPECT_EQ(d.Result()->type(), Domain::Full);

  using kivo::router::AppId;
  EXPECT_EQ(AppIdEntry::Hint(AppId::Keyword), "ssh");
  EXPECT_EQ(AppIdEntry::Hint(AppId::Prefix), "/usr/bin/");
  EXPECT_EQ(AppIdEntry::Hint(AppId::Exact), "/usr/bin/ssh");
  AppIdEntry a;
  EXPECT_FALSE(a.Result());
  a.value = "a\nb";
  EXPECT_EQ(a.Result()->value(), "a\nb");
  EXPECT_EQ(a.Result()->type(), AppId::Keyword);
}

}  // namespace
}  // namespace corvane::rule_set
