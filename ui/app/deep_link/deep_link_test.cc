/*
 * Tests the link parser, the form that is logged and the dispatch to the port, with a recording
 * port in place of the real one. The dispatch table uses a fresh port for each link and compares
 * the whole subscription and node lists, so an extra call to either fails as surely as a missing
 * one. Failed decoding, the login callback and very long input have tests of their own.
 */
#include "ui/app/deep_link/deep_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::deep_link {
namespace {

// Keeps the arguments of each call in order as pairs and tuples, which compare with == against the
// expected lists.
struct RecordingPort final : DeepLinkPort {
  std::vector<std::pair<std::string, std::string>> subscriptions;
  std::vector<std::tuple<std::string, std::string, bool>> nodes;
  std::vector<std::string> logins;
  void AddSubscription(std::string name, std::string url) override {
    subscriptions.emplace_back(std::move(name), std::move(url));
  }
  void AddNodes(std::string name, std::string content, bool replace) override {
    nodes.emplace_back(std::move(name), std::move(content), replace);
  }
  void LoginCallback(std::string link) override { logins.push_back(std::move(link)); }
};

TEST(ParseLink, SplitsSchemeHostPathAndQuery) {
  // One link covers the splitting rules together. Only the first "?" ends the path, so the second
  // one, and the "=" after it, stay inside the url value; the "#f" must not end up in the name.
  auto p = ParseLink("KIVO://User@Install-Config:99/x/y?url=https://a.test/s?token=x&name=a%20b#f");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "kivo");
  EXPECT_EQ(p->host, "install-config");
  EXPECT_EQ(p->path, "/x/y");
  EXPECT_EQ(p->query.at("url"), "https://a.test/s?token=x");
  EXPECT_EQ(p->query.at("name"), "a b");
  // Unlike scheme and host, this part keeps the original case, the user information and the port.
  EXPECT_EQ(p->without_query, "KIVO://User@Install-Config:99/x/y");
  EXPECT_FALSE(ParseLink("plain argument"));
  // There is a colon here, but a scheme must start with a letter. The text above has no colon at
  // all, and the one below has nothing before it.
  EXPECT_FALSE(ParseLink("/home/user/file:1"));
  EXPECT_FALSE(ParseLink(":x"));
}

TEST(LoggableLink, NamesSchemeAndHostOnly) {
  EXPECT_EQ(LoggableLink("kivo://install-config?url=https://a.test/s?token=x"),
            "kivo://install-config");
  EXPECT_EQ(LoggableLink("kivo://nodes/secret/path#frag"), "kivo://nodes");
  EXPECT_EQ(LoggableLink("not a link"), "(no link)");
  EXPECT_EQ(LoggableLink("kivo://" + std::string(500, 'h')).size(), 7u + 64u);
}

TEST(HandleAppLink, EachHostReachesItsPort) {
  // "https://sub.test/a" in base64, without and with its padding.
  const std::string b64 = "aHR0cHM6Ly9zdWIudGVzdC9h";
  struct Case {
    std::string link;
    Handled kind;
    std::vector<std::pair<std::string, std::string>> subscriptions;
    std::vector<std::tuple<std::string, std::string, bool>> nodes;
  };
  // Some rows pin down edges: "TRUE" does not count as true because the comparison is exact,
  // "nodes" without a query still reaches the port with empty texts, and the scheme "other" is
  // handled like "kivo".
  const std::vector<Case> cases = {
      {"kivo://add/sub://" + b64, Handled::kSubscription, {{"", "https://sub.test/a"}}, {}},
      {"kivo://add/sub://" + b64 + "?remarks=mine",
       Handled::kSubscription,
       {{"mine", "https://sub.test/a"}},
       {}},
      {"kivo://add/other", Handled::kIgnored, {}, {}},
      {"kivo://install-config?url=https://a.test/s?token=x",
       Handled::kSubscription,
       {{"", "https://a.test/s?token=x"}},
       {}},
      {"kivo://install-config?url=u&name=n", Handled::kSubscription, {{"n", "u"}}, {}},
      {"kivo://install-config?name=n", Handled::kIgnored, {}, {}},
      {"kivo://nodes?content=c&name=n&replace=true", Handled::kNodes, {}, {{"n", "c", true}}},
      {"kivo://nodes?content=c&replace=TRUE", Handled::kNodes, {}, {{"", "c", false}}},
      {"kivo://nodes", Handled::kNodes, {}, {{"", "", false}}},
      {"other://add/sub://" + b64, Handled::kSubscription, {{"", "https://sub.test/a"}}, {}},
      {"kivo://unknown?x=1", Handled::kIgnored, {}, {}},
      {"just text", Handled::kIgnored, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    RecordingPort port;
    auto r = HandleAppLink(c.link, port);
    // Being ignored is a successful result, so this holds for the kIgnored rows as well.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.kind);
    EXPECT_EQ(port.subscriptions, c.subscriptions);
    EXPECT_EQ(port.nodes, c.nodes);
  }
}

TEST(HandleAppLink, BadBase64AddsNothing) {
  RecordingPort port;
  // The prefix matches, which leaves "a" to decode. One base64 character carries 6 bits, less than
  // a byte, so it cannot be valid.
  EXPECT_FALSE(HandleAppLink("kivo://add/sub://a", port));
  EXPECT_TRUE(port.subscriptions.empty());
}

TEST(HandleAppLink, LoginCallbackGetsTheWholeLink) {
  RecordingPort port;
  auto r = HandleAppLink("kivo://login-callback/?code=abc", port);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Handled::kLogin);
  EXPECT_THAT(port.logins, ::testing::ElementsAre("kivo://login-callback/?code=abc"));
}

TEST(HandleAppLink, AVeryLongLinkIsReadWhole) {
  // 120,000 characters, many of them query separators and escapes: a parse that went back over
  // the text for each part would run into the test's time limit.
  std::string link = "kivo://install-config?url=https://a.test/";
  while (link.size() < 120000) link += "%41&k=v";
  RecordingPort port;
  auto r = HandleAppLink(link, port);
  ASSERT_TRUE(r);
  ASSERT_EQ(port.subscriptions.size(), 1u);
  // The first "%41" completes the url value as "A" and the "&" after it ends that value. Later
  // rounds only repeat the key k, about 17,000 times.
  EXPECT_EQ(port.subscriptions[0].second, "https://a.test/A");
}

}  // namespace
}  // namespace corvane::deep_link
