/*
 * Feeds tables of server output to the answer readers and compares what they return with the
 * wanted values, with no server or network involved. Many rows sit right at the edge of a rule,
 * such as a missing line end, a port inside a longer number or a number just out of range, so
 * loosening a reader shows up here. The last two tests cover the default settings and the public
 * key parser instead.
 */
#include "common/sshhelper/answers.h"

#include "common/sshhelper/sshhelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quarl::sshhelper {
namespace {

// Four readers see every text, so a row also checks that the wrong readers do not answer to it.
// The line end is part of a yes, found or BBR answer: "yes" alone and "found\r\n" are refused,
// while the user id is trimmed first and " 0 " passes.
TEST(Answers, Probes) {
  struct Case {
    const char* text;
    bool root, yes, found, bbr;
  };
  for (const auto& c : std::vector<Case>{
           {"0\n", true, false, false, false},
           {" 0 ", true, false, false, false},
           {"00\n", false, false, false, false},
           {"1000\n", false, false, false, false},
           {"", false, false, false, false},
           {"yes\n", false, true, false, false},
           {"yes", false, false, false, false},
           {"yes\n\n", false, false, false, false},
           {"found\n", false, false, true, false},
           {"found\r\n", false, false, false, false},
           {"net.ipv4.tcp_congestion_control = bbr\n", false, false, false, true},
           {"net.ipv4.tcp_congestion_control = cubic\n", false, false, false, false},
           {"net.ipv4.tcp_congestion_control = bbr", false, false, false, false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RootAnswer(c.text), c.root);
    EXPECT_EQ(YesAnswer(c.text), c.yes);
    EXPECT_EQ(FoundAnswer(c.text), c.found);
    EXPECT_EQ(BbrAnswer(c.text), c.bbr);
  }
}

TEST(Answers, TypeFound) {
  EXPECT_TRUE(TypeFoundAnswer(true, "ufw is /usr/sbin/ufw\n"));
  EXPECT_FALSE(TypeFoundAnswer(true, "bash: type: ufw: not found\n"));
  // The text is good but ok is false: a failed run outweighs what it printed.
  EXPECT_FALSE(TypeFoundAnswer(false, "ufw is /usr/sbin/ufw\n"));
}

// Upper-case input shows that case is folded before the search. "table ip6 filter" must not match,
// since it does not hold "table ip filter" as a run of characters.
TEST(Answers, RulesetManagedByIptablesNft) {
  EXPECT_TRUE(
      NftRulesetLooksManagedByIptablesNft("# Warning: table ip filter is MANAGED BY IPTABLES-NFT"));
  EXPECT_TRUE(NftRulesetLooksManagedByIptablesNft("TABLE IP FILTER {\n}"));
  EXPECT_FALSE(NftRulesetLooksManagedByIptablesNft("table inet filter {\n}"));
  EXPECT_FALSE(NftRulesetLooksManagedByIptablesNft("table ip6 filter {}"));
}

// A plain substring search would fail here: "80/tcp" sits inside "8080/tcp", and "3/udp" inside
// both "53/udp" and "443/udp". The firewalld text also has a comma between two rules, so 53 and
// 443 must both be found there.
TEST(Answers, PortRulesAreWholeWords) {
  const std::string ufw =
      "Status: active\n\n     To                         Action      From\n"
      "[ 1] 8080/tcp                   ALLOW IN    Anywhere\n"
      "[ 2] 443/udp (v6)               ALLOW IN    Anywhere (v6)\n";
  const std::string firewalld = "8080/tcp 53/udp,443/udp\n";
  struct Case {
    uint32_t port;
    const char* proto;
    bool in_ufw, in_firewalld;
  };
  for (const auto& c : std::vector<Case>{{80, "tcp", false, false},
                                         {8080, "tcp", true, true},
                                         {8080, "udp", false, false},
                                         {443, "udp", true, true},
                                         {53, "udp", false, true},
                                         {3, "udp", false, false},
                                         {1, "tcp", false, false}}) {
    SCOPED_TRACE(std::to_string(c.port) + "/" + c.proto);
    EXPECT_EQ(ListingHasPort(ufw, c.port, c.proto), c.in_ufw);
    EXPECT_EQ(ListingHasPort(firewalld, c.port, c.proto), c.in_firewalld);
  }
}

// The hook decides, not the name: "INPUT" is returned as written. A chain without a hook, a name
// that is a number and text that is no JSON give none instead of an error.
TEST(Answers, NftInputChain) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> want;
  };
  const std::string meta = R"({"metainfo":{"version":"1.0.6","json_schema_version":1}})";
  for (
      const auto& c : std::vector<Case>{
          {"debian default",
           R"({"nftables":[)" + meta +
               R"(,{"chain":{"family":"inet","table":"filter","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"accept"}}]})",
           "input"},
          {"other name after a forward chain",
           R"({"nftables":[{"chain":{"family":"inet","table":"filter","name":"fwd","hook":"forward"}},{"chain":{"family":"inet","table":"filter","name":"INPUT","hook":"input"}}]})",
           "INPUT"},
          {"input of another table",
           R"({"nftables":[{"chain":{"family":"inet","table":"fw","name":"input","hook":"input"}}]})",
           std::nullopt},
          {"regular chain",
           R"({"nftables":[{"chain":{"family":"inet","table":"filter","name":"x"}}]})",
           std::nullopt},
          {"empty", R"({"nftables":[)" + meta + "]}", std::nullopt},
          {"not json", "table inet filter {", std::nullopt},
          {"wrong types", R"({"nftables":{"chain":1}})", std::nullopt},
          {"name not text",
           R"({"nftables":[{"chain":{"family":"inet","table":"filter","name":7,"hook":"input"}}]})",
           std::nullopt},
      }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NftInputChain(c.json), c.want);
  }
}

// 10485760 bytes / 1048576 = 10 MiB. A sign, trailing letters and a number too large for 64 bits
// all count as unreadable and give 0.
TEST(Answers, MemoryMiB) {
  EXPECT_FLOAT_EQ(MemoryMiB("10485760\n"), 10.0f);
  EXPECT_FLOAT_EQ(MemoryMiB("[not set]\n"), 0.0f);
  EXPECT_FLOAT_EQ(MemoryMiB(""), 0.0f);
  EXPECT_FLOAT_EQ(MemoryMiB("-5"), 0.0f);
  EXPECT_FLOAT_EQ(MemoryMiB("12x"), 0.0f);
  EXPECT_FLOAT_EQ(MemoryMiB("99999999999999999999999"), 0.0f);
}

// "a/b/" first loses its trailing slash and then its last segment, leaving "a". In "/a//b" the cut
// is at the slash before "b", so the other one stays and the result is "/a/".
TEST(Answers, RemoveLastPathSegment) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/local/etc/reru/config.json", "/usr/local/etc/reru"},
           {"a/b/", "a"},
           {"/file", ""},
           {"file", ""},
           {"", ""},
           {"///", ""},
           {"/a//b", "/a/"},
       }) {
    EXPECT_EQ(RemoveLastPathSegment(in), want) << in;
  }
}

// "fd00::1:22" is refused because without brackets nothing tells the address from the port. 65535
// and 65536 lie on both sides of the upper limit. A null host marks a row that must be refused.
TEST(Answers, SplitHostPort) {
  struct Case {
    const char* addr;
    const char* host;
    uint16_t port;
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.1:22", "10.0.0.1", 22},
                                         {"[fd00::1]:2222", "fd00::1", 2222},
                                         {"example.com:65535", "example.com", 65535},
                                         {"fd00::1:22", nullptr, 0},
                                         {"host", nullptr, 0},
                                         {"host:0", nullptr, 0},
                                         {"host:65536", nullptr, 0},
                                         {"host:22x", nullptr, 0},
                                         {":22", nullptr, 0},
                                         {"[fd00::1]22", nullptr, 0},
                                         {"[fd00::1", nullptr, 0}}) {
    SCOPED_TRACE(c.addr);
    auto hp = SplitHostPort(c.addr);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp.has_value());
    } else {
      ASSERT_TRUE(hp.has_value());
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

TEST(Settings, Defaults) {
  const Settings s = DefaultSettings();
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(15));
}

// The texts fail at different steps of the parser. "ssh-ed25519 !!!" has a known type name but no
// readable Base64 after it; the PEM body "AAAA" decodes to three zero bytes, too few for the
// four-byte length that starts a wire key. The caller sees the same message in all cases.
TEST(ParsePublicKeyFromAny, RefusesWhatIsNoKey) {
  for (const char* text :
       {"", "garbage", "ssh-ed25519 !!!", "-----BEGIN X-----\nAAAA\n-----END X-----\n"}) {
    SCOPED_TRACE(text);
    auto k = ParsePublicKeyFromAny(text);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().Message(), "failed to parse public key in any known format");
  }
}

}  // namespace
}  // namespace quarl::sshhelper
