// Subscription links from web pages: asked first, added only on "Yes", and the address kept out
// of the question except for its host.

#include "ui/app/subscription/subscription_links.h"

#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvane::subscription {
namespace {

class AnsweringUi : public SubscriptionLinkUi {
 public:
  explicit AnsweringUi(runtime::Loop& loop) : loop_(loop) {}
  runtime::Task<bool> Confirm(SubscriptionLinkQuestion q) override {
    questions.push_back(q);
    runtime::Completion<bool> answer(loop_);
    pending = answer;
    co_return co_await answer.Wait();
  }
  runtime::Loop& loop_;
  std::vector<SubscriptionLinkQuestion> questions;
  std::optional<runtime::Completion<bool>> pending;
};

TEST(SchemeAndHostTest, HostOnlyNeverCredentialsOrPath) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"https://sub.example.com/api/v1?token=secret", "https", "sub.example.com"},
      {"HTTPS://user:pass@sub.example.com:8443/x", "https", "sub.example.com"},
      {"http://[::1]:8080/sub", "http", "[::1]"},
      {"https://127.0.0.1#frag", "https", "127.0.0.1"},
      {"sub.example.com/path", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const SchemeAndHost got = SchemeAndHostOf(c.url);
    EXPECT_EQ(got.scheme, c.scheme) << c.url;
    EXPECT_EQ(got.host, c.host) << c.url;
  }
}

TEST(SubscriptionLinksTest, AddsOnlyAfterYes) {
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes);
    runtime::FakeLoop loop;
    AnsweringUi ui(loop);
    std::vector<AddSubscriptionEvent> added;
    SubscriptionLinks links(loop, ui, [&](AddSubscriptionEvent e) { added.push_back(e); });
    links.AddSubscription("x", "https://user:pw@127.0.0.1:8443/sub?token=t");
    loop.RunUntilIdle();
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0], (SubscriptionLinkQuestion{"x", "127.0.0.1"}));
    EXPECT_TRUE(added.empty());  // nothing before the answer
    ui.pending->Complete(yes);
    loop.RunUntilIdle();
    if (yes) {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].name, "x");
      EXPECT_EQ(added[0].link, "https://user:pw@127.0.0.1:8443/sub?token=t");
      EXPECT_EQ(added[0].shareLinkQueryExtra, "");
    } else {
      EXPECT_TRUE(added.empty());
    }
  }
}

}  // namespace
}  // namespace corvane::subscription
