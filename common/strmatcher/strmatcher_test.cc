#include "common/strmatcher/strmatcher.h"

#include <gtest/gtest.h>
#include <idn2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/redirect/redirect.h"
#include "common/strmatcher/punycode.h"

namespace quarl::strmatcher {
namespace {

struct MatchCase {
  Type type;
  std::string pattern;
  std::string input;
  bool want;
};

class MatcherTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatcherTest, Match) {
  const MatchCase& c = GetParam();
  auto m = New(c.type, c.pattern);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Match(c.input), c.want) << (*m)->String() << " on \"" << c.input << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MatcherTest,
    testing::Values(
        // A domain rule matches itself and its subdomains, label-aligned.
        MatchCase{Type::Domain, "site.test", "site.test", true},
        MatchCase{Type::Domain, "site.test", "cdn.site.test", true},
        MatchCase{Type::Domain, "site.test", "mysite.test", false},
        MatchCase{Type::Domain, "site.test", "site.test.cn", false},
        MatchCase{Type::Domain, "site.test", "site.test.", false},
        MatchCase{Type::Domain, "site.test", "test", false},
        MatchCase{Type::Domain, "Site.TEST", "cdn.site.test", true},  // normalised by New
        // Full compares the whole input byte for byte.
        MatchCase{Type::Full, "site.test", "site.test", true},
        MatchCase{Type::Full, "site.test", "cdn.site.test", false},
        MatchCase{Type::Full, "Site.test", "site.test", false},
        // Keywords and prefixes compare bytes exactly: no case folding on their own.
        MatchCase{Type::Substr, "ads", "myads.site.test", true},
        MatchCase{Type::Substr, "ads", "ads.site.test", true},
        MatchCase{Type::Substr, "Ads", "myads.site.test", false},
        MatchCase{Type::Substr, "", "anything", true},
        MatchCase{Type::Prefix, "com.app", "com.app.mail", true},
        MatchCase{Type::Prefix, "com.app", "org.com.app", false},
        MatchCase{Type::Prefix, "", "x", true},
        // Regular expressions: unanchored search, RE2 syntax.
        MatchCase{Type::Regex, R"(^ads\.)", "ads.site.test", true},
        MatchCase{Type::Regex, R"(^ads\.)", "myads.site.test", false},
        MatchCase{Type::Regex, "ads", "myads.site.test", true},
        MatchCase{Type::Regex, "a.b", "a\nb", false},  // "." does not match a newline
        MatchCase{Type::Regex, "(?s)a.b", "a\nb", true},
        MatchCase{Type::Regex, "^(a|ab)$", "ab", true}));

TEST(MatcherTest, StringPatternAndType) {
  const std::vector<std::tuple<Type, std::string, std::string>> cases = {
      {Type::Full, "a.test", "full:a.test"}, {Type::Domain, "a.test", "domain:a.test"},
      {Type::Substr, "a", "keyword:a"},      {Type::Regex, "^a+$", "regexp:^a+$"},
      {Type::Prefix, "p", "prefix:p"},
  };
  for (const auto& [type, pattern, text] : cases) {
    auto m = New(type, pattern);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->String(), text);
    EXPECT_EQ((*m)->Pattern(), pattern);
    EXPECT_EQ((*m)->Type(), type);
  }
}

TEST(NewTest, Errors) {
  auto bad = New(static_cast<Type>(5), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown matcher type");

  EXPECT_EQ(NewDomainPattern(Type::Prefix, "x").error().Message(), "unknown matcher type");
  EXPECT_EQ(NewDomainPattern(static_cast<Type>(200), "x").error().Message(),
            "unknown matcher type");

  // The regular-expression compiler's own text.
  auto re = New(Type::Regex, "(");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().Message(), "missing ): (");

  // Domain patterns go through ToDomain, whose error comes unchanged.
  auto dom = New(Type::Domain, "si_te.test");
  ASSERT_FALSE(dom);
  EXPECT_EQ(dom.error().Message(),
            "pattern string does not conform to Letter-Digit-Hyphen (LDH) subset, si_te.test");
}

// RE2 would write its complaints (a bad pattern, an automaton out of memory) to standard error on
// its own; they reach us as error values or not at all.
TEST(RegexTest, RE2WritesNothingToStandardError) {
  std::string path = ::testing::TempDir() + "strmatcher_stderr_" + std::to_string(::getpid());
  // Searching for this pattern needs an automaton state per set of recent positions of an "a", far
  // more than RE2's memory budget for them; the only match ends the text.
  const std::string blowup = "a[ab]{20}c";
  std::string letters;
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) letters.push_back("ab"[rng() % 2]);
  letters[letters.size() - 21] = 'a';
  letters += "c";
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"bad pattern",
       [] {
         auto re = RegexMatcher::Compile("(");
         ASSERT_FALSE(re);
         EXPECT_EQ(re.error().Message(), "missing ): (");
       }},
      {"automaton out of memory",
       [&] {
         auto re = RegexMatcher::Compile(blowup);
         ASSERT_TRUE(re);
         EXPECT_TRUE((*re)->Match(letters));
         EXPECT_FALSE((*re)->Match(letters.substr(0, letters.size() - 1)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(redirect::RedirectStderr(path));
    c.run();
    redirect::CloseStderr();
    std::ifstream in(path);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "");
  }
  std::remove(path.c_str());
}

TEST(NewTest, DomainPatternNormalisesFullAndKeyword) {
  // New leaves full and keyword patterns alone; NewDomainPattern normalises them.
  EXPECT_EQ((*New(Type::Full, "Site.TEST"))->Pattern(), "Site.TEST");
  EXPECT_EQ((*New(Type::Substr, "ADS"))->Pattern(), "ADS");
  EXPECT_EQ((*NewDomainPattern(Type::Full, "Site.TEST"))->Pattern(), "site.test");
  EXPECT_EQ((*NewDomainPattern(Type::Substr, "ADS"))->Pattern(), "ads");
  EXPECT_EQ((*NewDomainPattern(Type::Domain, "bücher.de"))->Pattern(), "xn--bcher-kva.de");
  EXPECT_EQ((*NewDomainPattern(Type::Regex, "A+"))->Pattern(), "A+");
  EXPECT_FALSE(NewDomainPattern(Type::Full, "a b"));
}

struct DomainCase {
  std::string in;
  std::string want;  // empty with err set: an error
  std::string err;
};

TEST(ToDomainTest, Table) {
  const std::string ldh = "pattern string does not conform to Letter-Digit-Hyphen (LDH) subset, ";
  const std::vector<DomainCase> cases = {
      {"Site.TEST", "site.test", ""},
      {"site.test", "site.test", ""},
      {"", "", ""},
      {"bücher.de", "xn--bcher-kva.de", ""},
      {"BÜCHER.de", "xn--bcher-2pa.de", ""},  // raw profile: no case folding before encoding
      {"a-b.0-9.", "a-b.0-9.", ""},
      {"..", "..", ""},
      {"si_te.test", "", ldh + "si_te.test"},
      {"a b", "", ldh + "a b"},
      {"a/b", "", ldh + "a/b"},
      // The scan stops at the first non-ASCII byte; the converted text is scanned again.
      {"a_b.ü", "", ldh + "a_b.ü"},
      {"ü.a_b", "", ldh + "xn--tda.a_b"},
      // Invalid UTF-8 stands for U+FFFD, one per byte.
      {"\xff.test", "xn--zn7c.test", ""},
      {"\xed\xa0\x80", "xn--zn7caa", ""},
  };
  for (const auto& c : cases) {
    auto got = ToDomain(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ToDomainTest, NormalizeInPlaceKeepsBuffer) {
  std::string s = "www.example.test";
  const char* before = s.data();
  EXPECT_FALSE(NormalizeDomain(s));
  EXPECT_EQ(s.data(), before);
  std::string u = "WWW.Example.TEST";
  EXPECT_FALSE(NormalizeDomain(u));
  EXPECT_EQ(u, "www.example.test");
}

std::string Utf8(const std::u32string& cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct PunyVector {
  const char* name;
  std::u32string cps;
  std::string encoded;  // as printed in the RFC (mixed-case annotations included)
};

// RFC 3492 section 7.1.
const std::vector<PunyVector>& RfcVectors() {
  static const std::vector<PunyVector> v = {
      {"A Arabic",
       U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       U"\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {"B Chinese simplified", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
       "ihqwcrb4cv8a8dqg056pqjye"},
      {"C Chinese traditional", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587",
       "ihqwctvzc91f659drss3x8bo0yb"},
      {"D Czech", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
      {"E Hebrew",
       U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1"
       U"\u05E8\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA",
       "4dbcagdahymbxekheh6e0a7fei0b"},
      {"F Hindi",
       U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F"
       U"\u094B\u0902\u0928\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939"
       U"\u0948\u0902",
       "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
      {"G Japanese",
       U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C"
       U"\u306A\u3044\u306E\u304B",
       "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
      {"H Korean",
       U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774"
       U"\uD574\uD55C\uB2E4\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
       "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
      {"I Russian",
       U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433"
       U"\u043E\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
       "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
      {"J Spanish", U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
       "PorqunopuedensimplementehablarenEspaol-fmd56a"},
      {"K Vietnamese", U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
       "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
      {"L", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {"M", U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
       "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
      {"N", U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
       "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
      {"O", U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
      {"P", U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
      {"Q", U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
      {"R", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
      {"S", U"-> $1.00 <-", "-> $1.00 <--"},
  };
  return v;
}

TEST(PunycodeTest, Rfc3492Vectors) {
  for (const auto& v : RfcVectors()) {
    std::string out;
    ASSERT_FALSE(detail::PunycodeEncode(v.cps, out)) << v.name;
    // Basic code points keep their case; the RFC's upper-case digits are mixed-case annotations.
    EXPECT_EQ(Lower(out), Lower(v.encoded)) << v.name;
  }
}

TEST(PunycodeTest, Rfc3492VectorsThroughToDomain) {
  for (const auto& v : RfcVectors()) {
    auto got = ToDomain(Utf8(v.cps));
    if (v.encoded.find_first_of(" $<>") != std::string::npos) {
      // (S) is pure ASCII and outside the LDH subset.
      ASSERT_FALSE(got) << v.name;
      continue;
    }
    ASSERT_TRUE(got) << v.name << ": " << got.error().Message();
    EXPECT_EQ(*got, "xn--" + Lower(v.encoded)) << v.name;
  }
}

TEST(PunycodeTest, AgreesWithLibidn2OnLowerCaseLabels) {
  // libidn2 applies IDNA2008 rules on top of the encoding, so it serves as an independent oracle
  // for names it accepts unchanged (lower case, NFC, no disallowed code points).
  const std::vector<std::string> names = {"bücher.de", "münchen.test",      "пример.испытание",
                                          "例子.测试", "παράδειγμα.δοκιμή", "ドメイン名例.jp",
                                          "faß.de",    "한국.kr",           "a.b.ç.d"};
  for (const auto& name : names) {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NO_TR46);
    ASSERT_EQ(rc, IDN2_OK) << name << ": " << idn2_strerror(rc);
    const std::string want = out;
    idn2_free(out);
    auto got = ToDomain(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
  }
}

TEST(PunycodeTest, HugeLabelOverflowsCleanly) {
  // Many code points far apart overflow the 32-bit delta; the error is a value, not a crash.
  std::u32string cps;
  for (int i = 0; i < 40000; ++i) cps.push_back(i % 2 ? 0x10FFFF : 0x80);
  std::string out;
  Error e = detail::PunycodeEncode(cps, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "idna: invalid label");
}

TEST(PunycodeTest, OverlongNonAsciiLabelRefused) {
  // The encoding is quadratic in a label's length, so absurd labels are refused, not encoded.
  std::string ok = "x.";
  for (int i = 0; i < 512; ++i) ok += "\xc3\xa9";  // 1024 bytes
  EXPECT_TRUE(ToDomain(ok));
  auto bad = ToDomain(ok + "\xc3\xa9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "idna: invalid label");
  // Long ASCII labels are not converted and stay allowed.
  EXPECT_TRUE(ToDomain(std::string(5000, 'a')));
}

}  // namespace
}  // namespace quarl::strmatcher
