#include "hysteria/extras/realm/addr.h"

#include <gtest/gtest.h>

#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {
namespace {

struct GoodAddr {
  const char* text;
  const char* rendezvous_scheme;
  const char* token;
  const char* host;
  const char* port;
  const char* host_port;
  const char* realm_id;
  int local_port;
};

TEST(ParseAddrTest, ReadsEveryPart) {
  const GoodAddr cases[] = {
      {"realm://tok@h/my-realm", "https", "tok", "h", "443", "h:443", "my-realm", 0},
      {"realm+http://tok@[2001:db8::1]/my-realm", "http", "tok", "2001:db8::1", "80",
       "[2001:db8::1]:80", "my-realm", 0},
      {"REALM://tok@h:8443/r?lport=4000", "https", "tok", "h", "8443", "h:8443", "r", 4000},
      {"realm://user:pass@h/r", "https", "user:pass", "h", "443", "h:443", "r", 0},
      {"realm://t%40k%3A1@h/r", "https", "t@k:1", "h", "443", "h:443", "r", 0},
      {"realm://tok@h/a%20b", "https", "tok", "h", "443", "h:443", "a b", 0},
      {"realm+http://tok@10.0.0.1:65535/r?lport=65535", "http", "tok", "10.0.0.1", "65535",
       "10.0.0.1:65535", "r", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseAddr(c.text);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->rendezvous_scheme, c.rendezvous_scheme);
    EXPECT_EQ(a->token, c.token);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->host_port, c.host_port);
    EXPECT_EQ(a->realm_id, c.realm_id);
    EXPECT_EQ(a->local_port, c.local_port);
  }
}

TEST(ParseAddrTest, KeepsRepeatedStunServersInOrder) {
  auto a = ParseAddr("realm://tok@h/r?stun=a&stun=b:3479&x=1");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->scheme, "realm");
  EXPECT_EQ(a->params["stun"], (std::vector<std::string>{"a", "b:3479"}));
  EXPECT_EQ(a->params["x"], (std::vector<std::string>{"1"}));
  EXPECT_EQ(a->local_port, 0);
}

struct BadAddr {
  const char* text;
  const char* message;
};

TEST(ParseAddrTest, RefusesWithTheFirstFault) {
  const BadAddr cases[] = {
      {"http://tok@h/r", "invalid realm address scheme"},
      {"realm:tok@h/r", "invalid realm address: rendezvous host is required"},
      {"realm:///r", "invalid realm address: rendezvous host is required"},
      {"realm://h/r", "invalid realm address: realm token is required"},
      {"realm://@h/r", "invalid realm address: realm token is required"},
      {"realm://tok@h/r?", "invalid realm address: empty query marker is not supported"},
      {"realm://tok@h/r#frag", "invalid realm address: fragment is not supported"},
      {"realm://tok@h", "invalid realm address: realm id is required"},
      {"realm://tok@h/", "invalid realm address: realm id is required"},
      {"realm://tok@h/a/b", "invalid realm address: realm id must be a single path segment"},
      {"realm://tok@h/a%2Fb", "invalid realm address: realm id must be a single path segment"},
      {"realm://tok@h//", "invalid realm address: realm id must be a single path segment"},
      {"realm://tok@h:0/r", "invalid realm address: invalid rendezvous port"},
      {"realm://tok@h:70000/r", "invalid realm address: invalid rendezvous port"},
      {"realm://tok@:443/r", "invalid realm address: rendezvous host is required"},
      {"realm://tok@h/r?lport=0", "invalid realm address: lport must be an integer in 1-65535"},
      {"realm://tok@h/r?lport=65536", "invalid realm address: lport must be an integer in 1-65535"},
      {"realm://tok@h/r?lport=abc", "invalid realm address: lport must be an integer in 1-65535"},
      {"realm://tok@h/r?lport=1&lport=2",
       "invalid realm address: lport must be specified at most once"},
      {"realm://tok@h:x/r", "invalid realm address: invalid port after host"},
      {"realm://tok@h/r%zz", "invalid realm address: invalid URL escape"},
      {"realm://to\nk@h/r", "invalid realm address: invalid control character in URL"},
      {"://tok@h/r", "invalid realm address: missing protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseAddr(c.text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.message);
    bool scheme = std::string_view(c.message) == "invalid realm address scheme";
    EXPECT_EQ(AddrSchemeError.Of(a.error()), scheme);
    EXPECT_EQ(AddrError.Of(a.error()), !scheme);
  }
}

TEST(ParseAddrTest, ErrorsNeverQuoteTheToken) {
  for (const char* text : {"realm://s3cret@h:99999/r", "realm://s3cret@h/r#x",
                           "realm://s3cret@h/a/b", "realm://s3cret@h/r?lport=x"}) {
    auto a = ParseAddr(text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message().find("s3cret"), std::string::npos) << a.error().Message();
  }
}

TEST(EscapePathSegmentTest, LeavesUnreservedAlone) {
  EXPECT_EQ(EscapePathSegment("my-realm.1_~"), "my-realm.1_~");
  EXPECT_EQ(EscapePathSegment("a b/c"), "a%20b%2Fc");
}

}  // namespace
}  // namespace quarl::realm
