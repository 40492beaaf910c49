#include "app/util/sub/sub.h"

#include <gtest/gtest.h>

#include "app/util/sub/url.h"
#include "common/strings/strings.h"

namespace quarl::sub {
namespace {

struct Base64Case {
  const char* name;
  std::string in;
  std::optional<std::string> want;
};

TEST(DecodeBase64, Forms) {
  const Base64Case cases[] = {
      {"padded", "aGVsbG8=", "hello"},
      {"unpadded", "aGVsbG8", "hello"},
      {"url-safe", "-_-_", "\xfb\xff\xbf"},
      {"std alphabet", "+/+/", "\xfb\xff\xbf"},
      {"url-safe unpadded", "-_8", "\xfb\xff"},
      {"five bytes padded", "aGVsbG8h", "hello!"},
      {"trailing line break", "aGVsbG8=\n", "hello"},
      {"trailing CRLF unpadded", "aGVsbG8\r\n", "hello"},
      {"surrounding blanks", "  aGVsbG8=  ", "hello"},
      {"line breaks inside", "aGVs\nbG8=", "hello"},
      {"wrapped at 76 unpadded", strings::Concat(std::string(76, 'A'), "\nQQ"),
       strings::Concat(std::string(57, '\0'), "A")},
      {"empty", "", ""},
      {"bad character", "aGV*bG8=", std::nullopt},
      {"padding in the middle", "aG=sbG8=", std::nullopt},
      {"one stray character", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with("failed to decode base64 string: ")) << c.name;
    }
  }
}

TEST(DecodeBase64, ErrorNeverQuotesInput) {
  auto got = DecodeBase64("c2VjcmV0*c2VjcmV0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("c2Vj"), std::string::npos);
}

TEST(EncodeBase64, RoundTrips) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\xfd\x00"}) {
    for (auto form :
         {Base64Form::kStd, Base64Form::kStdRaw, Base64Form::kUrl, Base64Form::kUrlRaw}) {
      auto back = DecodeBase64As(EncodeBase64(s, form), form);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, s);
    }
  }
}

std::string Ranges(std::string_view text) {
  std::string out;
  for (const auto& r : TryParsePorts(text))
    out += std::to_string(r.from()) + "-" + std::to_string(r.to()) + " ";
  return out;
}

TEST(TryParsePorts, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"443", "443-443 "},
      {"443,8443", "443-443 8443-8443 "},
      {"1000-2000", "1000-2000 "},
      {"2000-1000", "2000-1000 "},
      {"+443", "443-443 "},
      {"0", "0-0 "},
      {"70000", "70000-70000 "},
      {"443,abc", ""},
      {"1-2-3", ""},
      {"443,", ""},
      {" 443", ""},
      {"", ""},
      {"-1", ""},
      {"4294967739", ""},  // would wrap to 443 in 32 bits
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Ranges(in), want) << in;
}

TEST(PortsUsable, RefusesWhatWouldDialElsewhere) {
  EXPECT_TRUE(PortsUsable(TryParsePorts("1,65535,100-200")));
  EXPECT_FALSE(PortsUsable(TryParsePorts("0")));
  EXPECT_FALSE(PortsUsable(TryParsePorts("65536")));
  EXPECT_FALSE(PortsUsable(TryParsePorts("2000-1000")));
  EXPECT_FALSE(PortsUsable(TryParsePorts("")));
}

TEST(PortRangesToString, Writes) {
  google::protobuf::RepeatedPtrField<kivo::common::net::PortRange> r;
  EXPECT_EQ(PortRangesToString(r), "");
  auto* a = r.Add();
  a->set_from(443);
  a->set_to(443);
  auto* b = r.Add();
  b->set_from(1000);
  b->set_to(2000);
  EXPECT_EQ(PortRangesToString(r), "443,1000-2000");
}

using Map = std::map<std::string, std::string>;

TEST(ShareLinkQueryExtraFromStored, Table) {
  const std::pair<const char*, std::optional<Map>> cases[] = {
      {R"({"fp":"chrome"})", Map{{"fp", "chrome"}}},
      {R"({"mux":1})", Map{{"mux", "1"}}},
      {R"({"a":true,"b":false})", Map{{"a", "true"}, {"b", "false"}}},
      {R"({"big":12345678901234567890123})", Map{{"big", "12345678901234567890123"}}},
      {R"({"big":1e21})", Map{{"big", "1000000000000000000000"}}},
      {R"({"f":1.5,"g":0.0000001})", Map{{"f", "1.5"}, {"g", "0.0000001"}}},
      {R"({"n":null,"l":[1],"o":{},"k":"v"})", Map{{"k", "v"}}},
      {R"({"n":null})", std::nullopt},
      {"{}", std::nullopt},
      {"  ?fp=chrome  ", Map{{"fp", "chrome"}}},
      {"fp=chrome", Map{{"fp", "chrome"}}},
      {"fp=a&fp=b", Map{{"fp", "a"}}},
      {"a=%20+b", Map{{"a", "  b"}}},
      {"{not json", Map{{"{not json", ""}}},
      {"fp=%zz", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"?", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShareLinkQueryExtraFromStored(in), want) << in;
}

TEST(Url, Parse) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    const char* fragment;
  };
  const Case cases[] = {
      {"vless://id@example.com:443?x=1#name", "vless", "id", "", "example.com", "443", "name"},
      {"VLESS://id@[2001:db8::1]:443", "vless", "id", "", "2001:db8::1", "443", ""},
      {"vless://id@2001:db8::1:443", "vless", "id", "", "2001:db8::1", "443", ""},
      {"ss://a%40b:p%3Aw@h:1#a+b%20c", "ss", "a@b", "p:w", "h", "1", "a+b c"},
      {"trojan://p@h:", "trojan", "p", "", "h", "", ""},
      {"trojan://u:@h:1", "trojan", "u", "", "h", "1", ""},
  };
  for (const auto& c : cases) {
    auto u = url::Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->fragment, c.fragment);
  }
  EXPECT_TRUE(url::Parse("trojan://u:@h:1")->has_password);
  for (const char* bad :
       {"vless://id@h:44a", "vless://id@h:1#%zz", "vless://i%d@h:1", "vless://id@h\x01:1",
        "vless://id@ex ample:1", "vless://id@[::1:1", "vless://id@[::1]x"}) {
    EXPECT_FALSE(url::Parse(bad)) << bad;
  }
}

TEST(Url, QueryFormRules) {
  auto q = url::ParseQuery("a=1&b=x+y%21&a=2&&c");
  EXPECT_FALSE(q.err);
  EXPECT_EQ(q.values.Get("a"), "1");
  EXPECT_EQ(q.values.GetAll("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.values.Get("b"), "x y!");
  EXPECT_TRUE(q.values.Has("c"));
  EXPECT_EQ(q.values.Encode(), "a=1&a=2&b=x+y%21&c=");
  auto bad = url::ParseQuery("a=%zz&b=1");
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(bad.values.Get("b"), "1");
}

TEST(Url, WritesBack) {
  auto u = url::Parse("trojan://p%40ss@[::1]:443/?b=2&a=1#my%20node");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "trojan://p%40ss@[::1]:443/?b=2&a=1#my%20node");
}

}  // namespace
}  // namespace quarl::sub
