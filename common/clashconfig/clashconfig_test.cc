/*
 * Checks the rule readers at two levels. The table tests hand single lines to the plain readers in
 * detail, where the rules and the error can be seen together. The ExtractTest cases mostly go
 * through the public functions, with text from strings or from files under testdata, and so cover
 * the fall back from YAML to plain lines. The testdata path is relative, so the working directory
 * must be the one that holds it.
 */
#include "common/clashconfig/clashconfig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quarl::clashconfig {
namespace {

using kivo::common::geo::CIDR;
using kivo::common::geo::Domain;
using kivo::router::AppId;

// Taking ints lets bytes above 0x7F stand in the braces without a narrowing error, and zero bytes
// are kept because each is pushed singly.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Protobuf messages have no operator==, so rules are reduced to this type, whose defaulted
// equality lets EXPECT_EQ compare whole vectors.
struct DomainOut {
  Domain::Type type;
  std::string value;
  bool operator==(const DomainOut&) const = default;
};

std::vector<DomainOut> Simplify(const std::vector<Domain>& ds) {
  std::vector<DomainOut> out;
  for (const auto& d : ds) out.push_back({d.type(), d.value()});
  return out;
}

// GoogleTest finds this through the namespace of DomainOut and prints a mismatch as, for example,
// "RootDomain:a.b.c" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const DomainOut& d) {
  return os << Domain::Type_Name(d.type) << ":" << d.value;
}

// Makes a new stream for each call, since an extraction reads its stream to the end.
Result<std::vector<Domain>> DomainsOf(const std::string& text) {
  std::istringstream in(text);
  return ExtractDomainsFromClashRules(in);
}
Result<std::vector<CIDR>> CidrsOf(const std::string& text) {
  std::istringstream in(text);
  return ExtractCidrFromClashRules(in);
}
Result<std::vector<AppId>> AppsOf(const std::string& text) {
  std::istringstream in(text);
  return ExtractAppsFromClashRules(in);
}

// ASSERT_TRUE returns void and cannot be used in a function with a result, so a missing file is
// only recorded as a failure and the test goes on with a stream that yields no text. Binary mode
// keeps CR bytes as they are in the file.
std::ifstream Open(const std::string& name) {
  std::ifstream f("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(f.is_open()) << name;
  return f;
}

TEST(DomainRuleTest, Table) {
  struct Case {
    std::string line;
    std::vector<DomainOut> want;
  };
  // Each line goes in without an LF and yields one rule or none. Only the ends of a line are
  // trimmed, so "DOMAIN, a.b.c" keeps its inner space. Keywords are case-sensitive:
  // "domain-suffix,a.b.c" matches none of them and is then skipped for its comma.
  const std::vector<Case> cases = {
      {"DOMAIN,a.b.c", {{Domain::Full, "a.b.c"}}},
      {"DOMAIN,a.b.c,DIRECT", {{Domain::Full, "a.b.c,DIRECT"}}},
      {"DOMAIN,", {{Domain::Full, ""}}},
      {"DOMAIN, a.b.c", {{Domain::Full, " a.b.c"}}},
      {"DOMAIN-SUFFIX,a.b.c", {{Domain::RootDomain, "a.b.c"}}},
      {"DOMAIN-KEYWORD,ads", {{Domain::Plain, "ads"}}},
      {"domain-suffix,a.b.c", {}},
      {".a.b.c", {{Domain::Plain, ".a.b.c"}}},
      {"+.a.b.c", {{Domain::RootDomain, "a.b.c"}}},
      {"+a.b.c", {{Domain::RootDomain, "+a.b.c"}}},
      {"+", {{Domain::RootDomain, "+"}}},
      {"*.a.b.c", {{Domain::Regex, "^[^.]+\\.a\\.b\\.c$"}}},
      {"a.*.c", {{Domain::Regex, "^a\\.[^.]+\\.c$"}}},
      {"a/b", {}},
      {"a,b", {}},
      {"  a.b.c\t", {{Domain::Plain, "a.b.c"}}},
      {Bytes({0xE3, 0x80, 0x80}) + "a.b.c" + Bytes({0xC2, 0xA0}), {{Domain::Plain, "a.b.c"}}},
      {"# comment", {}},
      {"   # comment after spaces", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    auto got = detail::parsePlainTextDomainFormat(c.line);
    // Unrecognised lines must be skipped silently: an empty list is expected, but never an error.
    ASSERT_FALSE(got.err) << c.line;
    EXPECT_EQ(Simplify(got.rules), c.want) << "line: " << c.line;
  }
}

TEST(CidrRuleTest, Table) {
  struct Case {
    std::string line;
    bool ok;
    std::string ip;  // raw bytes
    uint32_t prefix;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1/8", true, Bytes({10, 0, 0, 1}), 8},
      {"IP-CIDR,10.0.0.0/8,no-resolve", true, Bytes({10, 0, 0, 0}), 8},
      {"IP-CIDR6,10.0.0.0/8", true, Bytes({10, 0, 0, 0}), 8},
      {"IP-CIDR,2001:db8::/32", true,
       Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 32},
      {"2001:db8::/32", true, Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       32},
      {"0.0.0.0/0", true, Bytes({0, 0, 0, 0}), 0},
      {"::/128", true, std::string(16, '\0'), 128},
      {"IP-CIDR, 10.0.0.0/8", false, "", 0},
      {"10.0.0.0/33", false, "", 0},
      {"::/129", false, "", 0},
      {"10.0.0.0/", false, "", 0},
      {"10.0.0.0/-1", false, "", 0},
      {"10.0.0.0/08", false, "", 0},
      {"10.0.0/8", false, "", 0},
      {"host/8", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = detail::parsePlainTextCidrFormat(c.line);
    if (!c.ok) {
      EXPECT_TRUE(got.err) << c.line;
      EXPECT_TRUE(got.rules.empty()) << c.line;
      continue;
    }
    ASSERT_FALSE(got.err) << c.line << ": " << got.err.Message();
    ASSERT_EQ(got.rules.size(), 1u) << c.line;
    EXPECT_EQ(got.rules[0].ip(), c.ip) << c.line;
    EXPECT_EQ(got.rules[0].prefix(), c.prefix) << c.line;
  }
}

TEST(CidrRuleTest, SkippedLines) {
  for (std::string line : {"10.0.0.1", "# 10.0.0.0/8", "", "DOMAIN,a/b", "IP-CIDR,10.0.0.1",
                           "SRC-IP-CIDR,10.0.0.0/8"}) {
    auto got = detail::parsePlainTextCidrFormat(line);
    EXPECT_FALSE(got.err) << line;
    EXPECT_TRUE(got.rules.empty()) << line;
  }
}

// A rule file is input: its error quotes a bounded, escaped slice of the bad line.
TEST(CidrRuleTest, ErrorQuotesTheLineInPart) {
  // The third line is 5002 bytes, well under kMaxLineLength, so the prefix parser reports it and
  // not the length check. Its message holds 64 bytes of the line and then dots; in the second, the
  // bytes 0xff and 0x01 appear as escapes.
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"1.2.3.4/40", "invalid CIDR address: 1.2.3.4/40"},
      {"IP-CIDR,\xff\x01/8", "invalid CIDR address: \\xff\\x01/8"},
      {std::string(5000, '1').append("/8"),
       std::string("invalid CIDR address: ").append(64, '1').append("...")},
  };
  for (const auto& c : cases) {
    auto got = detail::parsePlainTextCidrFormat(c.line);
    ASSERT_TRUE(got.err) << c.want;
    EXPECT_EQ(got.err.Message(), c.want);
  }
}

TEST(CidrRuleTest, BadLineDropsEverythingRead) {
  // The first line is a valid rule when read; the second has length 40, above 32, and its error
  // must clear that rule too.
  auto got = detail::parsePlainTextCidrFormat("10.0.0.0/8\n1.2.3.4/40\n");
  EXPECT_TRUE(got.err);
  EXPECT_TRUE(got.rules.empty());
}

TEST(AppRuleTest, Table) {
  struct Case {
    std::string line;
    bool recognised;
    AppId::Type type;
    std::string value;
  };
  // In rows that are not recognised, type and value are fillers: the loop moves on before
  // comparing them.
  const std::vector<Case> cases = {
      {"PROCESS-NAME,chrome", true, AppId::Keyword, "chrome"},
      {"PROCESS-PATH,/usr/bin/curl", true, AppId::Prefix, "/usr/bin/curl"},
      {"PROCESS-NAME, chrome", true, AppId::Keyword, " chrome"},
      {"PROCESS-NAME,chrome,DIRECT", false, AppId::Keyword, ""},
      {"process-name,chrome", false, AppId::Keyword, ""},
      {"PROCESS-NAME", false, AppId::Keyword, ""},
      {"#PROCESS-NAME,chrome", false, AppId::Keyword, ""},
  };
  for (const auto& c : cases) {
    auto got = detail::parsePlainTextAppFormat(c.line);
    ASSERT_FALSE(got.err);
    if (!c.recognised) {
      EXPECT_TRUE(got.rules.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(got.rules.size(), 1u) << c.line;
    EXPECT_EQ(got.rules[0].type(), c.type);
    EXPECT_EQ(got.rules[0].value(), c.value);
  }
}

// The repeated entry is intended: equal rules are not merged, and the comparison depends on their
// order.
const std::vector<DomainOut> kMixedDomains = {
    {Domain::RootDomain, "a.b.c"},
    {Domain::RootDomain, "a.b.c"},
    {Domain::Regex, "^[^.]+\\.a\\.b\\.c$"},
};

TEST(ExtractTest, YamlFileForDomainsAndPrefixes) {
  auto f = Open("mixed.yaml");
  auto domains = ExtractDomainsFromClashRules(f);
  ASSERT_TRUE(domains) << domains.error().Message();
  EXPECT_EQ(Simplify(*domains), kMixedDomains);

  // Opened again because the first extraction has consumed the stream. The same file gives other
  // rules, as each extractor skips the kinds it was not asked for.
  auto g = Open("mixed.yaml");
  auto cidrs = ExtractCidrFromClashRules(g);
  ASSERT_TRUE(cidrs);
  ASSERT_EQ(cidrs->size(), 1u);
  EXPECT_EQ((*cidrs)[0].ip(), Bytes({10, 0, 0, 0}));
  EXPECT_EQ((*cidrs)[0].prefix(), 8u);
}

TEST(ExtractTest, PlainFileGivesTheSameAndMore) {
  auto f = Open("mixed.txt");
  auto domains = ExtractDomainsFromClashRules(f);
  ASSERT_TRUE(domains) << domains.error().Message();
  auto want = kMixedDomains;
  want.push_back({Domain::Plain, "a.b.c"});
  want.push_back({Domain::Plain, ".a.b.c"});
  EXPECT_EQ(Simplify(*domains), want);

  auto g = Open("mixed.txt");
  auto cidrs = ExtractCidrFromClashRules(g);
  ASSERT_TRUE(cidrs);
  ASSERT_EQ(cidrs->size(), 1u);
  EXPECT_EQ((*cidrs)[0].prefix(), 8u);
}

TEST(ExtractTest, YamlWithoutDomainsIsReadAgainAsPlainLines) {
  auto f = Open("prefixes_only.yaml");
  auto domains = ExtractDomainsFromClashRules(f);
  ASSERT_TRUE(domains);
  // The YAML reading succeeds but holds no domain, so the file is read as lines. There "payload:"
  // has no comma, slash or star and passes as a Plain domain.
  EXPECT_EQ(Simplify(*domains), (std::vector<DomainOut>{{Domain::Plain, "payload:"}}));

  auto g = Open("prefixes_only.yaml");
  auto cidrs = ExtractCidrFromClashRules(g);
  ASSERT_TRUE(cidrs);
  ASSERT_EQ(cidrs->size(), 2u);
  // Sixteen bytes show that the second prefix is an IPv6 one.
  EXPECT_EQ((*cidrs)[1].ip().size(), 16u);
}

TEST(ExtractTest, NotYamlIsReadAsPlainLines) {
  auto f = Open("bare_domains.txt");
  auto domains = ExtractDomainsFromClashRules(f);
  ASSERT_TRUE(domains);
  EXPECT_EQ(Simplify(*domains),
            (std::vector<DomainOut>{
                {Domain::Plain, "a.b.c"}, {Domain::Plain, "d.e.f"}, {Domain::Plain, "site.test"}}));
  // Broken YAML too.
  auto broken = DomainsOf("payload: [a.b.c\nd.e.f\n");
  ASSERT_TRUE(broken);
  // The bracket is never closed, so the YAML reading fails and both lines are taken literally, the
  // bracket included.
  EXPECT_EQ(Simplify(*broken),
            (std::vector<DomainOut>{{Domain::Plain, "payload: [a.b.c"}, {Domain::Plain, "d.e.f"}}));
}

TEST(ExtractTest, Apps) {
  auto f = Open("apps.yaml");
  auto apps = ExtractAppsFromClashRules(f);
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].type(), AppId::Keyword);
  EXPECT_EQ((*apps)[0].value(), "chrome");
  EXPECT_EQ((*apps)[1].type(), AppId::Prefix);
  EXPECT_EQ((*apps)[1].value(), "/usr/bin/curl");
}

// An empty source is a success with an empty list for each kind, not an error.
TEST(ExtractTest, EmptyFileGivesNothing) {
  auto f = Open("empty.txt");
  auto d = ExtractDomainsFromClashRules(f);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  auto c = CidrsOf("");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->empty());
  auto a = AppsOf("");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
}

TEST(ExtractTest, BadPrefixErrors) {
  // The YAML reading fails on the prefix, which only sends the text to the plain reading; there
  // the item line's first field is "- 'IP-CIDR", so it is skipped.
  auto y = CidrsOf("payload:\n  - 'IP-CIDR, 10.0.0.0/8'\n");
  ASSERT_TRUE(y);
  EXPECT_TRUE(y->empty());
  // The plain reading returns its parse error.
  EXPECT_FALSE(CidrsOf("10.0.0.0/8\nIP-CIDR, 10.0.0.0/8\n"));
  // As YAML this is a lone scalar and not a mapping, so the plain reading decides, and 40 is too
  // long for IPv4.
  EXPECT_FALSE(CidrsOf("10.0.0.0/40\n"));
}

TEST(ExtractTest, PayloadOfOtherShapesIsNotYaml) {
  for (std::string text :
       {"payload: a.b.c\n", "payload:\n  x: y\n", "- a.b.c\n- d.e.f\n", "payload:\n  - [a, b]\n"}) {
    auto cfg = detail::DecodePayload(text);
    EXPECT_FALSE(cfg) << text;
  }
  auto cfg = detail::DecodePayload("other: 1\npayload:\n  - 123\n  -\n  - x\n");
  ASSERT_TRUE(cfg);
  // The number arrives as its text, the bare dash as an empty string, and the key "other" is
  // ignored.
  EXPECT_EQ(cfg->Payload, (std::vector<std::string>{"123", "", "x"}));
}

TEST(ExtractTest, LineTooLong) {
  // A line of exactly the limit still passes, since its LF is not counted.
  std::string ok_line(kMaxLineLength, 'a');
  auto ok = DomainsOf(ok_line + "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  // A CR before the LF counts.
  auto with_cr = DomainsOf(ok_line + "\r\n");
  ASSERT_FALSE(with_cr);
  EXPECT_TRUE(errors::Is(with_cr.error(), ErrLineTooLong()));

  // Called in detail because Extract would drop the partial list. The middle line is one byte over
  // the limit: the rule before it is kept, and "y.test" is never reached.
  auto got = detail::parsePlainTextDomainFormat("x.test\n" + ok_line + "a\ny.test\n");
  EXPECT_TRUE(errors::Is(got.err, ErrLineTooLong()));
  EXPECT_EQ(Simplify(got.rules), (std::vector<DomainOut>{{Domain::Plain, "x.test"}}));
}

TEST(ExtractTest, ReadErrorIsReturned) {
  std::istringstream in("DOMAIN,a.b.c\n");
  // The bad state is set before the first read, so nothing is taken from the buffer although it
  // holds a valid rule.
  in.setstate(std::ios::badbit);
  EXPECT_FALSE(ExtractDomainsFromClashRules(in));
}

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  // U+200A is the last of the range U+2000 to U+200A, and U+2029 is matched by itself.
  EXPECT_EQ(detail::TrimSpace(Bytes({0xE2, 0x80, 0x8A}) + "x" + Bytes({0xE2, 0x80, 0xA9})), "x");
  EXPECT_EQ(detail::TrimSpace("\v\f x \r\n"), "x");
  // U+200B (zero width space) is not white space.
  EXPECT_EQ(detail::TrimSpace(Bytes({0xE2, 0x80, 0x8B}) + "x"), Bytes({0xE2, 0x80, 0x8B}) + "x");
  // A lone lead byte is too short to be a white-space character and must stay.
  EXPECT_EQ(detail::TrimSpace(Bytes({0xC2})), Bytes({0xC2}));
}

}  // namespace
}  // namespace quarl::clashconfig
