#include "ui/utils/realm.h"
#include "ui/utils/realm_url_crypto.h"

#include "ui/utils/encrypt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace corvane::utils {
namespace {

namespace fs = std::filesystem;

TEST(RealmAddrTest, Build) {
  struct Case {
    std::string token, realm_id, host;
    bool insecure;
    std::optional<int> port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"t", "abc", "rv.example", false, std::nullopt, "realm://t@rv.example/abc"},
      {"t", "abc", "rv.example", true, 8443, "realm+http://t@rv.example:8443/abc"},
      {"t", "abc", "::1", false, 443, "realm://t@[::1]:443/abc"},
      {"a b/c", "x y", "h", false, std::nullopt, "realm://a%20b%2Fc@h/x%20y"},
      {"*~-_.!'()", "id", "h", false, std::nullopt, "realm://*~-_.!'()@h/id"},
      {"@:?#%", "ключ", "h", false, std::nullopt,
       "realm://%40%3A%3F%23%25@h/%D0%BA%D0%BB%D1%8E%D1%87"},
  };
  for (const Case& c : cases) {
    const std::string got = buildRealmAddr(c.token, c.realm_id, c.host, c.insecure, c.port);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find('?'), std::string::npos);
    EXPECT_TRUE(parseRealmAddr(got)) << got << " must read back";
  }
}

TEST(RealmAddrTest, Parse) {
  using P = ParsedRealmAddr;
  struct Case {
    std::string text;
    std::optional<P> want;
  };
  const std::vector<Case> cases = {
      {"realm://t@rv.example/abc", P{false, "t", "rv.example", "abc", std::nullopt}},
      {"realm+http://t@rv.example:8443/abc", P{true, "t", "rv.example", "abc", "8443"}},
      {"hysteria2+realm://tok@H.Example:443/id?sni=x#name",
       P{false, "tok", "h.example", "id", "443"}},
      {"hysteria2+realm+http://tok@RV.EXAMPLE:80/r1?insecure=1&obfs=salamander",
       P{true, "tok", "rv.example", "r1", "80"}},
      {"REALM://t@h/abc", P{false, "t", "h", "abc", std::nullopt}},
      {"realm://t@[::1]:9/abc", P{false, "t", "::1", "abc", "9"}},
      {"realm://t@[2001:DB8::1]/abc", P{false, "t", "2001:db8::1", "abc", std::nullopt}},
      {"realm://a%20b%2Fc@h/x%20y", P{false, "a%20b%2Fc", "h", "x%20y", std::nullopt}},
      {"realm://user:pass@h/abc", P{false, "user:pass", "h", "abc", std::nullopt}},
      {"realm://t@10.0.0.1:0/abc", P{false, "t", "10.0.0.1", "abc", "0"}},
      // Malformed: none.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"realm://t@h/a/b", std::nullopt},
      {"realm://t@h/abc/", std::nullopt},
      {"realm://h/abc", std::nullopt},
      {"realm://@h/abc", std::nullopt},
      {"realm://t@h/", std::nullopt},
      {"realm://t@h", std::nullopt},
      {"realm://t@/abc", std::nullopt},
      {"https://t@h/abc", std::nullopt},
      {"hysteria2://t@h:443/abc", std::nullopt},
      {"realm:t@h/abc", std::nullopt},
      {"realm://t@h:8a/abc", std::nullopt},
      {"realm://t@h:70000/abc", std::nullopt},
      {"realm://t@[::1/abc", std::nullopt},
      {"realm://t@h/ab c", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRealmAddr(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(RealmAddrTest, SlugDropsEveryHyphen) {
  EXPECT_EQ(realmSlugFromDeviceId("123e4567-e89b-12d3-a456-426614174000"),
            "123e4567e89b12d3a456426614174000");
  EXPECT_EQ(realmSlugFromDeviceId("--a--"), "a");
  EXPECT_EQ(realmSlugFromDeviceId(""), "");
}

TEST(RealmAddrTest, ServersFromTheEnvironmentOrTheDefaults) {
  for (const char* v : {"KIVO_REALM_PUBLIC_HOST", "KIVO_REALM_PUBLIC_TOKEN", "KIVO_REALM_MAKER_HOST"}) {
    ::unsetenv(v);
  }
  const RealmRendezvous d;
  ::setenv("KIVO_REALM_MAKER_HOST", "", 1);  // empty reads as unset
  EXPECT_EQ(RealmRendezvousFromEnvironment().makerRealmHost, d.makerRealmHost);
  EXPECT_EQ(RealmRendezvousFromEnvironment().publicRealmHost, d.publicRealmHost);
  ::setenv("KIVO_REALM_PUBLIC_HOST", "127.0.0.1", 1);
  ::setenv("KIVO_REALM_PUBLIC_TOKEN", "tok", 1);
  ::setenv("KIVO_REALM_MAKER_HOST", "maker.rv.test", 1);
  const RealmRendezvous got = RealmRendezvousFromEnvironment();
  for (const char* v : {"KIVO_REALM_PUBLIC_HOST", "KIVO_REALM_PUBLIC_TOKEN", "KIVO_REALM_MAKER_HOST"}) {
    ::unsetenv(v);
  }
  EXPECT_EQ(got.publicRealmHost, "127.0.0.1");
  EXPECT_EQ(got.publicRealmToken, "tok");
  EXPECT_EQ(got.makerRealmHost, "maker.rv.test");
}

TEST(RealmAddrTest, Generate) {
  // Local names only: these settings are what tests point at their fakes.
  const RealmRendezvous servers{"public.rv.test", "abcdef", "maker.rv.test"};
  const std::string device = "123e4567-e89b-12d3-a456-426614174000";
  const std::string slug = "123e4567e89b12d3a456426614174000";
  struct Case {
    std::string name, current, host;
    bool insecure;
    std::optional<std::string> password;
    std::string want;  // "<hex>" stands for a fresh 32-hex token
  };
  const std::vector<Case> cases = {
      {"public host, nothing typed", "", "public.rv.test", false, std::nullopt,
       "realm://abcdef@public.rv.test/" + slug},
      {"public host ignores a password", "", "public.rv.test", false, "secret",
       "realm://abcdef@public.rv.test/" + slug},
      {"maker host takes the password", "", "maker.rv.test", false, "s e/cret",
       "realm://s%20e%2Fcret@maker.rv.test/" + slug},
      {"realm id and port of the current text kept, host and scheme replaced",
       "  realm+http://old@old.host:8443/myrealm  ", "public.rv.test", false, std::nullopt,
       "realm://abcdef@public.rv.test:8443/myrealm"},
      {"a share link counts as current text", "hysteria2+realm://x@y:99/linked?a=b",
       "public.rv.test", true, std::nullopt, "realm+http://abcdef@public.rv.test:99/linked"},
      {"unparsable current text gives the slug and no port", "realm://t@h:1/a/b", "public.rv.test",
       false, std::nullopt, "realm://abcdef@public.rv.test/" + slug},
      {"an encoded realm id is encoded once", "realm://t@h/a%20b", "public.rv.test", false,
       std::nullopt, "realm://abcdef@public.rv.test/a%20b"},
      {"a custom host gets a random token", "", "127.0.0.1", false, "ignored",
       "realm://<hex>@127.0.0.1/" + slug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = generateRealmUrl(servers, device, c.current, c.host, c.insecure, c.password);
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want.find("<hex>") == std::string::npos) {
      EXPECT_EQ(*got, c.want);
    } else {
      const std::string pattern = std::regex_replace(c.want, std::regex(R"([.+])"), R"(\$&)");
      const std::string re = std::regex_replace(pattern, std::regex("<hex>"), "[0-9a-f]{32}");
      EXPECT_TRUE(std::regex_match(*got, std::regex(re))) << *got;
    }
    EXPECT_TRUE(parseRealmAddr(*got));
  }

  auto no_password = generateRealmUrl(servers, device, "", "maker.rv.test", false, std::nullopt);
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error().Message(), "rendezvousPassword is required for maker.rv.test");

  std::set<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    auto g = generateRealmUrl(servers, device, "", "rv.local", false, std::nullopt);
    ASSERT_TRUE(g);
    tokens.insert(parseRealmAddr(*g)->token);
  }
  EXPECT_EQ(tokens.size(), 5u) << "a fresh token on every call";
}

TEST(RealmUrlCryptoTest, EncryptedForm) {
  const std::string url = "realm://t@rv.example:8443/abc";
  auto a = encryptRealmUrl(url, "pw");
  auto b = encryptRealmUrl(url, "pw");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("kvrealm1:"));
  EXPECT_TRUE(isEncryptedRealmUrl(*a));
  EXPECT_EQ(decryptRealmUrl(*a, "pw").value_or("<failed>"), url);
  EXPECT_EQ(decryptRealmUrl(*b, "pw").value_or("<failed>"), url);
  // The body is the container's standard Base64.
  EXPECT_EQ(decryptFromBase64(a->substr(9), "pw").value_or("<failed>"), url);

  struct Plain {
    std::string text;
    bool encrypted;
  };
  const std::vector<Plain> plain = {
      {"realm://t@h/abc", false},
      {" kvrealm1:AAAA", false},
      {"KVREALM1:AAAA", false},
      {"kvrealm1", false},
      {"", false},
      {"kvrealm1:", true},
  };
  for (const Plain& p : plain) {
    EXPECT_EQ(isEncryptedRealmUrl(p.text), p.encrypted) << '"' << p.text << '"';
    if (!p.encrypted) {
      EXPECT_EQ(decryptRealmUrl(p.text, "whatever").value_or("<failed>"), p.text);
    }
  }
}

// What a wrong password decrypts to is never used: it fails, whether the padding check catches
// it or the text that came out is no address.
TEST(RealmUrlCryptoTest, AWrongPasswordNeverYieldsAnAddress) {
  const std::string url = "realm://t@rv.example/abc";
  auto sealed = encryptRealmUrl(url, "right");
  ASSERT_TRUE(sealed);
  for (int i = 0; i < 32; ++i) {
    EXPECT_FALSE(decryptRealmUrl(*sealed, "wrong" + std::to_string(i)));
  }
  // Bytes that passed the padding check but are no address, and bytes that are not UTF-8: the
  // same as a wrong password that got through the padding check by chance.
  for (const std::string& garbage :
       {std::string("q\x13 not an address"), std::string("realm://t@h/\xff\xfe")}) {
    auto body = encryptToBase64(garbage, "pw");
    ASSERT_TRUE(body);
    EXPECT_FALSE(decryptRealmUrl("kvrealm1:" + *body, "pw")) << garbage;
  }
  struct Bad {
    std::string text;
  };
  for (const Bad& b : std::vector<Bad>{{"kvrealm1:"}, {"kvrealm1:@@@@"}, {"kvrealm1:AAAA"}}) {
    EXPECT_FALSE(decryptRealmUrl(b.text, "pw")) << b.text;
  }
}

TEST(RealmDeviceNameTest, PrettyNameOrTheDefault) {
  char tmpl[] = "/tmp/realm-name-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  struct Case {
    std::string name;
    std::string etc, usr_lib;  // "" = no file
    std::string want;
  };
  const std::vector<Case> cases = {
      {"quoted", "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "",
       "Debian GNU/Linux 12 (bookworm)"},
      {"unquoted", "PRETTY_NAME=Arch\n", "", "Arch"},
      {"escaped quote", "PRETTY_NAME=\"My \\\"box\\\"\"\n", "", "My \"box\""},
      {"/usr/lib when /etc has none", "", "PRETTY_NAME='Fedora 40'\n", "Fedora 40"},
      {"no pretty name", "NAME=x\n", "", "Kivo device"},
      {"empty pretty name", "PRETTY_NAME=\"\"\n", "", "Kivo device"},
      {"no file", "", "", "Kivo device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "etc");
    fs::remove_all(root / "usr");
    fs::create_directories(root / "etc");
    fs::create_directories(root / "usr/lib");
    if (!c.etc.empty()) std::ofstream(root / "etc/os-release") << c.etc;
    if (!c.usr_lib.empty()) std::ofstream(root / "usr/lib/os-release") << c.usr_lib;
    EXPECT_EQ(defaultRealmDeviceName(root.string()), c.want);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane::utils
