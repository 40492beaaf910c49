// The "nodes" link from the link text to the node list: decoded, counted, asked about with the
// target group, and handed on only after a "Yes".

#include "ui/app/outbound/import/node_links.h"

#include "ui/app/outbound/import/import_testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"

#include <gtest/gtest.h>

namespace corvane::node_import {
namespace {

class AnsweringUi final : public NodeLinkUi {
 public:
  runtime::Task<bool> Confirm(NodeLinkQuestion q) override {
    asked.push_back(std::move(q));
    co_return answer;
  }
  bool answer = false;
  std::vector<NodeLinkQuestion> asked;
};

struct Added {
  std::vector<std::string> tags;
  std::string group;
  bool replace;
  bool operator==(const Added&) const = default;
};

// Two share links, percent-encoded as a web page writes them into the link.
constexpr const char* kTwoNodes =
    "vless%3A%2F%2Fu%40127.0.0.1%3A443%23first%0Avless%3A%2F%2Fu%40127.0.0.1%3A444%23second";

class NodeLinksTest : public ::testing::Test {
 protected:
  NodeLinksTest()
      : links_(loop_, api_, ui_, l10n::AppLocalizations::Of(l10n::Language::en),
               [this](std::vector<kivo::outbound::HandlerConfig> configs, std::string group,
                      bool replace) {
                 Added a{{}, std::move(group), replace};
                 for (const auto& c : configs) a.tags.push_back(c.outbound().tag());
                 added.push_back(std::move(a));
               }),
        port_(links_, rest_) {}

  void Open(const std::string& link) {
    auto handled = deep_link::HandleAppLink(link, port_);
    ASSERT_TRUE(handled);
    loop_.RunUntilIdle();
  }

  runtime::FakeLoop loop_;
  testing::DecodingApi api_;
  AnsweringUi ui_;
  NodeLinks links_;
  testkit::FakeDeepLinks rest_;
  NodeDeepLinks port_;
  std::vector<Added> added;
};

TEST_F(NodeLinksTest, AskedNamingTheGroupAndTheCountWithNoTheDefault) {
  struct Case {
    std::string query;
    bool answer;
    std::string text, group;
    std::vector<Added> want;
  } cases[] = {
      {"replace=true&name=default",
       false,
       "A link asks to replace the nodes of the group with 2 nodes",
       "Default",
       {}},
      {"replace=true&name=default",
       true,
       "A link asks to replace the nodes of the group with 2 nodes",
       "Default",
       {{{"first", "second"}, "default", true}}},
      // Only the exact text "true" replaces.
      {"replace=TRUE&name=work",
       true,
       "A link asks to add 2 nodes to the group",
       "work",
       {{{"first", "second"}, "work", false}}},
      {"name=work", false, "A link asks to add 2 nodes to the group", "work", {}},
      // Without a name the nodes go to the default group.
      {"replace=false",
       true,
       "A link asks to add 2 nodes to the group",
       "Default",
       {{{"first", "second"}, "default", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ui_.asked.clear();
    added.clear();
    ui_.answer = c.answer;
    Open(std::string("kivo://nodes?content=") + kTwoNodes + "&" + c.query);
    ASSERT_EQ(ui_.asked.size(), 1u);
    EXPECT_EQ(ui_.asked[0].text, c.text);
    EXPECT_EQ(ui_.asked[0].group, c.group);
    EXPECT_EQ(added, c.want);
  }
  // The decoder got the content decoded from the link.
  EXPECT_EQ(api_.decoded.back(), "vless://u@127.0.0.1:443#first\nvless://u@127.0.0.1:444#second");
  EXPECT_TRUE(rest_.nodes.empty());
}

TEST_F(NodeLinksTest, NothingDecodedOrUndecodable) {
  ui_.answer = true;
  // Nothing to add: not asked.
  Open("kivo://nodes?content=garbage&name=work");
  EXPECT_TRUE(ui_.asked.empty());
  // Replacing with nothing would empty the group: asked, with the count 0.
  Open("kivo://nodes?content=garbage&name=work&replace=true");
  ASSERT_EQ(ui_.asked.size(), 1u);
  EXPECT_EQ(ui_.asked[0].text, "A link asks to replace the nodes of the group with 0 nodes");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].tags.empty());
  // A decoder failure ends it.
  api_.fail = true;
  Open(std::string("kivo://nodes?content=") + kTwoNodes + "&replace=true");
  EXPECT_EQ(ui_.asked.size(), 1u);
  EXPECT_EQ(added.size(), 1u);
}

TEST_F(NodeLinksTest, OtherKindsGoToTheRestOfThePort) {
  Open("kivo://install-config?url=https%3A%2F%2Fsub.example%2Fs&name=n");
  ASSERT_EQ(rest_.subscriptions.size(), 1u);
  EXPECT_EQ(rest_.subscriptions[0].second, "https://sub.example/s");
  Open("kivo://login-callback#token");
  EXPECT_EQ(rest_.logins.size(), 1u);
  EXPECT_TRUE(api_.decoded.empty());
}

}  // namespace
}  // namespace corvane::node_import
