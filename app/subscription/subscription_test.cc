#include "app/subscription/subscription.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "app/quarlsqlite/testing/ui_database.h"
#include "app/util/decode/decode.h"
#include "common/buf/io.h"
#include "common/log/log.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "i/handler.h"
#include "kivo/outbound/outbound.pb.h"

namespace quarl::subscription {
namespace {

using namespace std::chrono_literals;
using quarlsqlite::testing::UiDatabaseFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- links ----

TEST(FlagLinkTest, Cases) {
  struct Case {
    const char* name;
    std::string link;
    std::string want;
    bool parsed;
  } cases[] = {
      {"token then flag: flag first, replaced", "https://p.test/sub?token=abc&flag=clash",
       "https://p.test/sub?flag=kivo&token=abc", true},
      {"no query", "https://p.test/sub", "https://p.test/sub?flag=kivo", true},
      {"repeated flags become one", "https://p.test/s?flag=a&flag=b&z=1",
       "https://p.test/s?flag=kivo&z=1", true},
      {"values are form-encoded", "https://p.test/s?name=a%20b&x=%2F",
       "https://p.test/s?flag=kivo&name=a+b&x=%2F", true},
      {"fragment kept", "https://p.test/s?b=2&a=1#top", "https://p.test/s?a=1&b=2&flag=kivo#top",
       true},
      {"port and user kept", "https://u:p@p.test:8443/s", "https://u:p@p.test:8443/s?flag=kivo",
       true},
      {"not a URL is used unchanged", "http://[::1", "http://[::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool parsed = !c.parsed;
    EXPECT_EQ(FlagLink(c.link, kFlag, &parsed), c.want);
    EXPECT_EQ(parsed, c.parsed);
  }
}

TEST(RedactLinkTest, Cases) {
  struct Case {
    std::string link;
    std::string want;
  } cases[] = {
      {"https://p.test/sub?token=s3cret&flag=kivo", "https://p.test/sub?token=***&flag=***"},
      {"https://user:pass@p.test:8443/s", "https://***@p.test:8443/s"},
      {"https://p.test/api/v1/client/subscribe", "https://p.test/api/v1/client/subscribe"},
      {"http://[::1", "***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactLink(c.link), c.want) << c.link;
  }
}

// ---- a downloader that plays the provider ----

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Error err;  // a failed download
};

class FakeProvider final : public downloader::Interface {
 public:
  // Answers for the user agent ("" for a request without one); "*" for any.
  void Set(const std::string& agent, Answer a) {
    std::lock_guard lock(mu_);
    answers_[agent] = std::move(a);
  }
  void SetFor(const std::string& url_part, Answer a) {
    std::lock_guard lock(mu_);
    by_url_[url_part] = std::move(a);
  }
  boost::asio::awaitable<Result<downloader::Response>> Download(Context, std::string url,
                                                                downloader::Headers h) override {
    std::string agent = h.count("User-Agent") ? h["User-Agent"] : "";
    Answer a;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(url + " UA=" + agent);
      bool found = false;
      for (const auto& [part, ans] : by_url_) {
        if (url.find(part) != std::string::npos) {
          a = ans;
          found = true;
        }
      }
      if (!found) {
        auto it = answers_.find(agent);
        if (it == answers_.end()) it = answers_.find("*");
        if (it != answers_.end()) a = it->second;
      }
    }
    if (a.err) co_return Err(a.err);
    downloader::Response r;
    r.status = a.status;
    r.reason = a.status == 200 ? "OK" : "Not Found";
    r.body = a.body;
    r.headers = a.headers;
    co_return r;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, Answer> by_url_;
  std::vector<std::string> calls_;
};

std::string Trojan(const std::string& name, const std::string& pass, int port = 443,
                   const std::string& host = "a.test") {
  return "trojan://" + pass + "@" + host + ":" + std::to_string(port) +
         "?security=tls&sni=" + host + "#" + name;
}

// ---- fetching ----

class FetchTest : public ::testing::Test {
 protected:
  Result<FetchSubscriptionResult> Fetch(const std::string& link) {
    return io_.Run(FetchSubscription(Context(), link, provider_, {}));
  }
  testutil::IoThread io_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
};

TEST_F(FetchTest, UserAgentsAndDescription) {
  const std::string two = Trojan("n1", "p1") + "\n" + Trojan("n2", "p2") + "\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Answer>> answers;  // by user agent
    std::vector<std::pair<std::string, Answer>> by_url;
    size_t want_nodes;
    std::string want_description;
    std::vector<std::string> want_calls;
    std::string want_err;
  } cases[] = {
      {"header description",
       {{kUserAgent, {200, two, {{"Subscription-Userinfo", "upload=1; total=10"}}}}},
       {},
       2,
       "upload=1; total=10",
       {"https://p.test/s?flag=kivo UA=d2ave-core"},
       ""},
      {"first line of the body",
       {{kUserAgent, {200, "Remaining: 3 GB\n" + two}}},
       {},
       2,
       "Remaining: 3 GB",
       {"https://p.test/s?flag=kivo UA=d2ave-core"},
       ""},
      {"third download for the description",
       {{kUserAgent, {200, two}}, {"", {200, "usage line\n" + two}}},
       {},
       2,
       "usage line",
       {"https://p.test/s?flag=kivo UA=d2ave-core", "https://p.test/s?flag=shadowrocket UA="},
       ""},
      {"a failed third download is ignored",
       {{kUserAgent, {200, two}}, {"", {404, "nope"}}},
       {},
       2,
       "",
       {"https://p.test/s?flag=kivo UA=d2ave-core", "https://p.test/s?flag=shadowrocket UA="},
       ""},
      {"zero nodes: the second agent",
       {{kUserAgent, {200, "nothing here"}},
        {kFallbackUserAgent, {200, two, {{"subscription-userinfo", "x"}}}}},
       {},
       2,
       "x",
       {"https://p.test/s?flag=kivo UA=d2ave-core", "https://p.test/s?flag=kivo UA=shadowrocket"},
       ""},
      {"an error page is a failed download",
       {{"*", {404, "<html>Not Found</html>"}}},
       {},
       0,
       "",
       {"https://p.test/s?flag=kivo UA=d2ave-core"},
       "failed to download subscription: bad status: 404 Not Found"},
      {"a download error",
       {{"*", {0, "", {}, errors::New("all handlers failed")}}},
       {},
       0,
       "",
       {"https://p.test/s?flag=kivo UA=d2ave-core"},
       "failed to download subscription: all handlers failed"},
      {"the second download fails",
       {{kUserAgent, {200, ""}}, {kFallbackUserAgent, {0, "", {}, errors::New("reset")}}},
       {},
       0,
       "",
       {"https://p.test/s?flag=kivo UA=d2ave-core", "https://p.test/s?flag=kivo UA=shadowrocket"},
       "failed to download subscription: reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_shared<FakeProvider>();
    for (const auto& [agent, a] : c.answers) provider_->Set(agent, a);
    auto r = Fetch("https://p.test/s");
    EXPECT_EQ(provider_->Calls(), c.want_calls);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Configs.size(), c.want_nodes);
    EXPECT_EQ(r->Description, c.want_description);
  }
}

TEST_F(FetchTest, ALinkThatDoesNotParseGetsNoThirdDownload) {
  provider_->Set("*", {200, Trojan("n1", "p1")});
  auto r = Fetch("http://[::1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(provider_->Calls(), ElementsAre("http://[::1 UA=d2ave-core"));
}

// The usage header comes from the server as bytes; the description keeps what is UTF-8 and marks
// each byte that is not, so the text can go into the record and the reply that carry it.
TEST_F(FetchTest, UsageHeaderBecomesUtf8Text) {
  const std::string two = Trojan("n1", "p1") + "\n" + Trojan("n2", "p2") + "\n";
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string header;
    std::string want;
  } cases[] = {
      {"plain ASCII", "upload=1; total=10", "upload=1; total=10"},
      {"valid UTF-8", "\xE5\x89\xA9\xE4\xBD\x99 3 GB \xF0\x9F\x9A\x80",
       "\xE5\x89\xA9\xE4\xBD\x99 3 GB \xF0\x9F\x9A\x80"},
      {"invalid bytes", "total=\xFF\xC0\x80;", "total=" + bad + bad + bad + ";"},
      {"truncated multi-byte sequence", "left \xE5\x89", "left " + bad + bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_shared<FakeProvider>();
    provider_->Set(kUserAgent, {200, two, {{"Subscription-Userinfo", c.header}}});
    auto r = Fetch("https://p.test/s");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Description, c.want);
  }
}

// ---- updates ----

struct StoredNode {
  int64_t id;
  std::string tag;
  std::string password;
  uint32_t port;
  int64_t ping;
  bool mux;
  bool uot;
  int domain_strategy;
  std::optional<int64_t> sub;
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *quarlsqlite::OpenSharedFile(file_.Path());
    file_.AddSubscription({.ID = 1,
                           .Name = "one",
                           .Link = "https://p.test/one",
                           .LastUpdate = 5,
                           .LastSuccessUpdate = 5,
                           .Description = "old"});
  }
  Result<UpdateOutcome> Update(int64_t id = 1) {
    quarlsqlite::Subscription s;
    s.ID = id;
    s.Name = "one";
    s.Link = "https://p.test/one";
    return io_.Run(UpdateSubscription(s, db_, provider_));
  }
  // Stores a node as the decoder would have made it from Trojan(tag, password, port).
  void Store(int64_t id, const std::string& tag, const std::string& password, int port,
             std::optional<int64_t> sub, bool user_choices) {
    auto decoded = util::Decode(Trojan(tag, password, port), {});
    ASSERT_TRUE(decoded && decoded->Configs.size() == 1);
    kivo::outbound::HandlerConfig hc;
    *hc.mutable_outbound() = decoded->Configs[0];
    if (user_choices) {
      hc.mutable_outbound()->set_enable_mux(true);
      hc.mutable_outbound()->set_uot(true);
      hc.mutable_outbound()->set_domain_strategy(static_cast<kivo::outbound::DomainStrategy>(2));
    }
    quarlsqlite::OutboundHandler row;
    row.ID = id;
    row.SubId = sub;
    row.Config = hc.SerializeAsString();
    row.Ping = 100 + id;
    row.PingTestTime = 1700000000;
    row.Selected = true;
    row.CountryCode = "JP";
    file_.AddHandler(row);
  }
  std::vector<StoredNode> Nodes() {
    std::vector<StoredNode> out;
    auto all = db_->GetAllHandlers();
    EXPECT_TRUE(all);
    for (const auto& r : *all) {
      kivo::outbound::HandlerConfig hc;
      EXPECT_TRUE(hc.ParseFromString(r.Config));
      const auto& o = hc.outbound();
      std::string pass;
      // The password is what changes between the bodies below; its place in the settings
      // does not matter here, only that it differs.
      pass = o.protocol().value();
      const uint32_t port = o.ports_size() > 0 ? o.ports(0).from() : o.port();
      out.push_back({r.ID, o.tag(), pass, port, r.Ping, o.enable_mux(), o.uot(),
                     static_cast<int>(o.domain_strategy()), r.SubId});
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return out;
  }
  quarlsqlite::Subscription Sub() {
    auto raw = file_.Open();
    SQLite::Statement q(raw, std::string("SELECT ") + quarlsqlite::kSubscriptionColumns +
                                 " FROM subscriptions WHERE id = 1");
    EXPECT_TRUE(q.executeStep());
    return quarlsqlite::ReadSubscription(q);
  }

  UiDatabaseFile file_;
  std::shared_ptr<quarlsqlite::Database> db_;
  testutil::IoThread io_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
};

TEST_F(UpdateTest, RewritesInPlaceKeepingWhatTheUserChose) {
  file_.AddSubscription({.ID = 2, .Name = "two", .Link = "https://p.test/two"});
  Store(10, "same", "p1", 443, 1, true);
  Store(11, "newpass", "old", 443, 1, false);
  Store(12, "newport", "p3", 443, 1, false);
  Store(13, "gone", "p4", 443, 1, false);
  Store(20, "other sub", "p5", 443, 2, false);
  Store(30, "user's own", "p6", 443, std::nullopt, false);
  const auto before = Nodes();

  provider_->Set("*", {200,
                       Trojan("same", "p1") + "\n" + Trojan("newpass", "changed") + "\n" +
                           Trojan("newport", "p3", 8443) + "\n" + Trojan("fresh1", "f1") + "\n" +
                           Trojan("fresh2", "f2") + "\n",
                       {{"subscription-userinfo", "upload=0; download=1; total=2"}}});
  const int64_t t0 = clock::UnixMillis();
  auto r = Update();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Nodes, 5);

  auto after = Nodes();
  std::map<std::string, StoredNode> by_tag;
  for (const auto& n : after) by_tag[n.tag] = n;
  ASSERT_EQ(after.size(), 7u);
  // Unchanged: same row, test results and user choices.
  EXPECT_EQ(by_tag["same"].id, 10);
  EXPECT_EQ(by_tag["same"].ping, 110);
  EXPECT_TRUE(by_tag["same"].mux);
  EXPECT_TRUE(by_tag["same"].uot);
  EXPECT_EQ(by_tag["same"].domain_strategy, 2);
  // A new password: the same row, the new configuration.
  EXPECT_EQ(by_tag["newpass"].id, 11);
  EXPECT_EQ(by_tag["newpass"].ping, 111);
  EXPECT_NE(by_tag["newpass"].password, before[1].password);
  // A new port: a new row; the old one and the vanished node are gone.
  EXPECT_NE(by_tag["newport"].id, 12);
  EXPECT_EQ(by_tag["newport"].port, 8443u);
  EXPECT_EQ(by_tag["newport"].ping, 0);
  EXPECT_FALSE(by_tag.count("gone"));
  // New rows get consecutive ids in the body's order.
  EXPECT_EQ(by_tag["fresh1"].id, by_tag["newport"].id + 1);
  EXPECT_EQ(by_tag["fresh2"].id, by_tag["newport"].id + 2);
  EXPECT_EQ(by_tag["fresh2"].sub, 1);
  // Other subscriptions and the user's own nodes are never touched.
  EXPECT_EQ(by_tag["other sub"].id, 20);
  EXPECT_EQ(by_tag["user's own"].id, 30);

  auto s = Sub();
  EXPECT_EQ(s.Description, "upload=0; download=1; total=2");
  EXPECT_GE(s.LastUpdate, t0);
  EXPECT_EQ(s.LastSuccessUpdate, s.LastUpdate);

  auto fresh = db_->GetHandler(by_tag["fresh1"].id);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->Selected);
  EXPECT_EQ(fresh->CountryCode, "");
}

TEST_F(UpdateTest, FailuresLeaveTheNodesAsTheyWere) {
  Store(10, "a", "p1", 443, 1, false);
  Store(11, "b", "p2", 443, 1, false);
  struct Case {
    const char* name;
    Answer answer;
    std::string want_err;
  } cases[] = {
      {"404 page", {404, "<html>Not Found</html>"}, "bad status: 404"},
      {"200 HTML page",
       {200, "<html><body>Welcome</body></html>"},
       "failed to decode subscription: "},
      {"200 page of lines that are no links",
       {200, "Welcome:\nnothing here: yet\n"},
       "subscription has no nodes"},
      {"empty body", {200, ""}, "subscription has no nodes"},
      {"download error",
       {0, "", {}, errors::New("tls: certificate verify failed")},
       "tls: certificate verify failed"},
  };
  const auto before = Nodes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = std::make_shared<FakeProvider>();
    provider_->Set("*", c.answer);
    const int64_t t0 = clock::UnixMillis();
    auto r = Update();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want_err));
    auto after = Nodes();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].id, before[i].id);
      EXPECT_EQ(after[i].password, before[i].password);
    }
    auto s = Sub();
    EXPECT_GE(s.LastUpdate, t0) << "the attempt is recorded";
    EXPECT_EQ(s.LastSuccessUpdate, 5);
    EXPECT_EQ(s.Description, "old");
  }
}

TEST_F(UpdateTest, ASubscriptionDeletedBeforeItsUpdate) {
  Store(10, "a", "p1", 443, 1, false);
  provider_->Set("*", {200, Trojan("x", "y")});
  auto r = Update(77);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "subscription 77 no longer exists");
  EXPECT_TRUE(provider_->Calls().empty());
  EXPECT_EQ(Nodes().size(), 1u);
}

TEST_F(UpdateTest, RewriteFailureRollsBack) {
  Store(10, "a", "p1", 443, 1, false);
  // A node id already taken by a user's node makes the insert fail midway.
  Store(500, "user's", "u", 443, std::nullopt, false);
  auto raw = file_.Open();
  std::vector<kivo::outbound::OutboundHandlerConfig> configs;
  for (const char* n : {"n1", "n2"})
    configs.push_back(util::Decode(Trojan(n, "p"), {})->Configs[0]);
  Error err = db_->Run([&](SQLite::Database& conn) -> Error {
    conn.exec("BEGIN IMMEDIATE");
    Error e = RewriteNodes(conn, 1, configs, "d", 99, 499);
    conn.exec("ROLLBACK");
    return e;
  });
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("failed to create handler: "));
  auto nodes = Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id, 10);
  EXPECT_EQ(Sub().Description, "old");

  // A subscription that is gone.
  err = db_->Run([&](SQLite::Database& conn) -> Error {
    return RewriteNodes(conn, 9, configs, "d", 99, 1000);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "subscription 9 no longer exists: record not found");
}

TEST(DrawFirstIdTest, TheLastIdStaysBelowTheLargest) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (size_t count : {size_t{0}, size_t{1}, size_t{5000}}) {
    for (int i = 0; i < 1000; ++i) {
      int64_t first = DrawFirstId(count);
      ASSERT_GE(first, 0);
      ASSERT_LT(first + static_cast<int64_t>(count) - 1, kMax - 0) << count;
      ASSERT_LE(first, kMax - 1 - static_cast<int64_t>(count));
    }
  }
}

TEST_F(UpdateTest, UpdateSubscriptionsReportsEach) {
  file_.AddSubscription({.ID = 2, .Name = "two", .Link = "https://p.test/two"});
  file_.AddSubscription({.ID = 3, .Name = "three", .Link = "https://p.test/three"});
  provider_->Set("*", {200, Trojan("n1", "p1") + "\nbad://line\n"});
  provider_->SetFor("/two", {404, "gone"});
  auto r = io_.Run(UpdateSubscriptions(db_, provider_));
  EXPECT_EQ(r.SuccessSub, 2);
  EXPECT_EQ(r.FailedSub, 1);
  EXPECT_EQ(r.SuccessNodes, 2);
  EXPECT_EQ(r.FailedNodes.size(), 2u);
  ASSERT_EQ(r.ErrorReasons.size(), 1u);
  EXPECT_THAT(r.ErrorReasons["two"], HasSubstr("404"));
}

// A server that reads the request and never answers.
class SilentOutbound final : public i::Outbound {
 public:
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination,
                                           i::StreamPtr rw) override {
    auto mb = co_await rw->ReadMultiBuffer();
    if (!mb) co_return mb.error();
    heard++;
    co_await ctx.Wait();
    ended++;
    co_return ctx.Err();
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return errors::New("no packets");
  }
  const std::string& Tag() const override { return tag_; }
  std::atomic<int> heard{0};
  std::atomic<int> ended{0};

 private:
  std::string tag_ = "silent";
};

TEST_F(UpdateTest, AServerThatNeverAnswersCostsNothing) {
  clock::ManualTime time;
  Store(10, "a", "p1", 443, 1, false);
  const auto before = Nodes();
  auto silent = std::make_shared<SilentOutbound>();
  auto d = std::make_shared<downloader::Downloader0>(std::vector<i::OutboundPtr>{silent});
  quarlsqlite::Subscription s;
  s.ID = 1;
  s.Name = "one";
  s.Link = "http://p.test/one";
  auto f = testutil::Start(io_.NewStrand(), UpdateSubscription(s, db_, d));
  ASSERT_TRUE(testutil::Eventually([&] { return silent->heard.load() == 1; }));
  testutil::Advance(io_, downloader::kDownloadTimeout);
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(f); }));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to download subscription: all handlers failed");
  auto after = Nodes();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].password, before[0].password);
  EXPECT_EQ(Sub().LastSuccessUpdate, 5);
}

// A link the HTTP client refuses (a port past 65535) fails the update with the fault, and neither
// the error nor any log line quotes the user, password or token it carries: through the router's
// downloader (the fault returned) and through a list of handlers (the fault logged per handler).
TEST_F(UpdateTest, ErrorsNeverQuoteTheLink) {
  const std::string link = "http://alice:s3cret@p.test:99999/sub?token=t0ken";
  {
    auto raw = file_.Open();
    raw.exec("DELETE FROM subscriptions");
  }
  file_.AddSubscription({.ID = 2, .Name = "two", .Link = link});
  auto silent = std::make_shared<SilentOutbound>();
  struct Case {
    std::string name;
    downloader::InterfacePtr d;
    std::string want;
  } cases[] = {
      {"router", std::make_shared<downloader::Downloader>(nullptr),
       "failed to download subscription: parse \"http://***@p.test:99999/sub?flag=***&token=***\": "
       "invalid port \":99999\" after host"},
      {"handlers", std::make_shared<downloader::Downloader0>(std::vector<i::OutboundPtr>{silent}),
       "failed to download subscription: all handlers failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> lines;
    auto old_sinks = log::GetSinks();
    const log::Level old_level = log::GetLevel();
    log::SetSinks({log::NewCallbackSink([&](log::Level, std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    })});
    log::SetLevel(log::Level::kDebug);
    quarlsqlite::Subscription s;
    s.ID = 2;
    s.Name = "two";
    s.Link = link;
    auto one = io_.Run(UpdateSubscription(s, db_, c.d));
    auto all = io_.Run(UpdateSubscriptions(db_, c.d));
    log::SetSinks(old_sinks);
    log::SetLevel(old_level);

    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().Message(), c.want);
    EXPECT_EQ(all.ErrorReasons["two"], c.want);
    std::string log_text;
    for (const auto& l : lines) log_text += l + "\n";
    EXPECT_THAT(log_text, HasSubstr("invalid port"));
    for (const std::string& t : {one.error().Message(), all.ErrorReasons["two"], log_text}) {
      for (const char* secret : {"alice", "s3cret", "t0ken"}) {
        EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
      }
    }
  }
  EXPECT_EQ(silent->heard.load(), 0);
}

// A Clash body repeating one alias 2.4 million times (12 MB, under the body limit) fails the update
// clearly, without reading the entries; a body within a lower bound set on the manager passes it
// and one past it fails too. The stored nodes stay.
TEST_F(UpdateTest, NodesPastTheBoundFailTheUpdateAndKeepTheNodes) {
  Store(10, "a", "p1", 443, 1, false);
  const auto before = Nodes();
  std::string bomb =
      "x: &a {name: n, type: trojan, server: a.test, port: 443, password: p}\n"
      "proxies:\n";
  for (int i = 0; i < 2400000; ++i) bomb += "- *a\n";
  ASSERT_LT(bomb.size(), downloader::kMaxBodySize);
  provider_->Set("*", {200, bomb});
  auto r = Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to decode subscription: too many nodes: more than 10000");
  EXPECT_EQ(Nodes().size(), 1u);
  EXPECT_EQ(Nodes()[0].password, before[0].password);
  EXPECT_EQ(Sub().LastSuccessUpdate, 5);

  auto manager = std::make_shared<SubscriptionManager>(io_.NewStrand(), db_, provider_,
                                                       std::chrono::hours(1), false);
  manager->SetMaxNodes(2);
  provider_->Set("*", {200, Trojan("n1", "p2") + "\n" + Trojan("n2", "p3") + "\n"});
  auto within = io_.Run(manager->UpdateSubscriptions());
  EXPECT_EQ(within.SuccessSub, 1);
  EXPECT_EQ(within.SuccessNodes, 2);
  provider_->Set("*", {200, Trojan("n1", "p2") + "\n" + Trojan("n2", "p3") + "\n" +
                                Trojan("n3", "p4") + "\n"});
  auto past = io_.Run(manager->UpdateSubscriptions());
  EXPECT_EQ(past.FailedSub, 1);
  EXPECT_EQ(past.ErrorReasons["one"], "failed to decode subscription: too many nodes: more than 2");
  EXPECT_EQ(Nodes().size(), 2u);
}

// Close cancels the updates in flight and returns once they have ended: a download waiting on a
// server that never answers ends at once, the stored nodes stay, and no update starts after it.
TEST_F(UpdateTest, CloseCancelsUpdatesInFlight) {
  Store(10, "a", "p1", 443, 1, false);
  auto silent = std::make_shared<SilentOutbound>();
  auto d = std::make_shared<downloader::Downloader0>(std::vector<i::OutboundPtr>{silent});
  {
    auto raw = file_.Open();
    raw.exec("UPDATE subscriptions SET link = 'http://p.test/one'");
  }
  auto manager =
      std::make_shared<SubscriptionManager>(io_.NewStrand(), db_, d, std::chrono::hours(1), false);
  auto f = testutil::Start(io_.NewStrand(), manager->UpdateSubscriptions());
  ASSERT_TRUE(testutil::Eventually([&] { return silent->heard.load() == 1; }));
  EXPECT_FALSE(testutil::Ready(f));
  EXPECT_FALSE(manager->Close());
  // The update's own flow has ended by then; the test's future learns of the task's end through a
  // completion that may run a moment after Close has seen it.
  EXPECT_EQ(silent->ended.load(), 1) << "Close returned before the update ended";
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(f); }));
  auto r = f.get();
  EXPECT_EQ(r.FailedSub, 1);
  EXPECT_EQ(Nodes().size(), 1u);
  EXPECT_EQ(Sub().LastSuccessUpdate, 5);
  auto after = io_.Run(manager->UpdateSubscriptions());
  EXPECT_EQ(after.SuccessSub + after.FailedSub, 0);
  EXPECT_EQ(silent->heard.load(), 1);
}

// The user interface (here the sqlite3 program) holding a write transaction delays an update,
// which then succeeds; its own write stays.
TEST_F(UpdateTest, AWriteTransactionOfTheOtherSideDelaysTheUpdate) {
  const std::string sqlite3 = testutil::FindProgram("sqlite3");
  if (sqlite3.empty()) GTEST_SKIP() << "sqlite3 is not installed (scripts/setup installs it)";
  const auto dir = file_.Dir();
  {
    std::ofstream script(dir / "hold.sql");
    script << "BEGIN IMMEDIATE;\nUPDATE subscriptions SET website = 'held' WHERE id = 1;\n"
           << ".shell touch " << (dir / "held").string() << "\n.shell sleep 3\nCOMMIT;\n";
  }
  provider_->Set("*", {200, Trojan("n1", "p1") + "\n"});
  testutil::Process cli(
      {"/bin/sh", "-c", sqlite3 + " " + file_.Path() + " < " + (dir / "hold.sql").string()},
      dir / "cli.out");
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(dir / "held"); }))
      << "the sqlite3 program did not take the write lock";
  const auto start = std::chrono::steady_clock::now();
  auto r = Update();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GT(took, 1s) << "the update waited for the other side's transaction";
  EXPECT_EQ(cli.Wait(), 0);
  EXPECT_EQ(Sub().Website, "held");
  EXPECT_EQ(Nodes().size(), 1u);
}

// A reader of the other side never fails and never sees half an update while updates rewrite
// thousands of rows: the file is in write-ahead-log mode, so readers read the last commit. Like
// every connection of either side, the readers wait on a lock for a while: even in that mode
// SQLite lets a starting reader meet a lock for a moment in a few cases, which no caller is
// meant to see as a failure.
TEST_F(UpdateTest, ReadersNeverFailDuringAnUpdate) {
  const std::string sqlite3 = testutil::FindProgram("sqlite3");
  if (sqlite3.empty()) GTEST_SKIP() << "sqlite3 is not installed (scripts/setup installs it)";
  std::string body;
  for (int i = 0; i < 2000; ++i) body += Trojan("n" + std::to_string(i), "p") + "\n";
  std::string other;
  for (int i = 0; i < 2000; ++i) other += Trojan("m" + std::to_string(i), "q") + "\n";
  const auto dir = file_.Dir();
  const std::string cli = sqlite3 + " -cmd '.timeout " +
                          std::to_string(quarlsqlite::kBusyTimeoutMs) + "' " + file_.Path();
  // The readers go on until the updates are over (bounded all the same), so the two overlap
  // however fast either side runs, natively or under an emulator.
  testutil::Process readers(
      {"/bin/sh", "-c",
       "i=0; while [ $i -lt 100000 ] && [ ! -e " + (dir / "stop").string() + " ]; do " + cli +
           " 'SELECT count(*) FROM outbound_handlers' >>" + (dir / "counts").string() + " 2>>" +
           (dir / "errors").string() + " || echo FAIL >>" + (dir / "fail").string() +
           "; i=$((i+1)); done"},
      dir / "readers.out");
  for (int updates = 0; updates < 6; ++updates) {
    provider_->Set("*", {200, updates % 2 ? body : other});
    auto r = Update();
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::ofstream(dir / "stop") << "";
  EXPECT_EQ(readers.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "fail"))
      << "a reader failed: " << std::ifstream(dir / "errors").rdbuf();
  std::ifstream counts(dir / "counts");
  int reads = 0;
  for (std::string line; std::getline(counts, line); ++reads) {
    EXPECT_TRUE(line == "0" || line == "2000") << "a reader saw part of an update: " << line;
  }
  EXPECT_GT(reads, 0) << "the readers never read";
  testutil::Process mode({"/bin/sh", "-c", cli + " 'PRAGMA journal_mode'"}, dir / "mode.out");
  EXPECT_EQ(mode.Wait(), 0);
  std::string journal;
  std::ifstream(dir / "mode.out") >> journal;
  EXPECT_EQ(journal, "wal");
}

// ---- the manager ----

class ManagerTest : public UpdateTest {
 protected:
  std::shared_ptr<SubscriptionManager> Make(clock::Duration interval) {
    auto m = std::make_shared<SubscriptionManager>(io_.NewStrand(), db_, provider_, interval, true);
    m->SetOnUpdatedCallback([this] { updated_++; });
    made_.push_back(m);
    return m;
  }
  // A check running on the blocking pool holds its manager and may still arm a timer on the
  // loop; the loop must outlive it, so the test ends only once no manager is held any more.
  void TearDown() override {
    for (auto& weak : made_) {
      EXPECT_TRUE(testutil::Eventually([&] { return weak.expired(); }, 10000ms));
    }
  }
  void SetLastUpdate(int64_t ms) {
    auto raw = file_.Open();
    SQLite::Statement q(raw, "UPDATE subscriptions SET last_update = ?");
    q.bind(1, ms);
    q.exec();
  }
  // Waits for the updates the manager started (they run on the loop and the blocking pool).
  void Settle(int want_updates) {
    EXPECT_TRUE(testutil::Eventually([&] { return updated_.load() >= want_updates; }, 10000ms));
    io_.RunUntilIdle();
  }
  std::atomic<int> updated_{0};
  std::vector<std::weak_ptr<SubscriptionManager>> made_;
};

TEST_F(ManagerTest, AnEmptyTableWaitsOneInterval) {
  clock::ManualTime time;
  {
    auto raw = file_.Open();
    raw.exec("DELETE FROM subscriptions");
  }
  auto m = Make(60min);
  EXPECT_FALSE(m->Start());
  EXPECT_TRUE(m->Running());
  EXPECT_EQ(m->GetLastUpdate(), std::chrono::system_clock::time_point{});
  // Each check finds nothing and looks again an interval later.
  for (int i = 0; i < 3; ++i) {
    testutil::Advance(io_, 60min);
    io_.RunUntilIdle();
  }
  EXPECT_EQ(updated_.load(), 0);
  EXPECT_TRUE(provider_->Calls().empty()) << "nothing to download";
  EXPECT_FALSE(m->Close());
}

TEST_F(ManagerTest, AnOldSubscriptionUpdatesAtOnceAndThenEveryInterval) {
  clock::ManualTime time;
  provider_->Set("*", {200, Trojan("n1", "p1")});
  SetLastUpdate(clock::UnixMillis() - 2 * 60 * 60 * 1000);
  auto m = Make(60min);
  m->Start();
  Settle(1);
  EXPECT_EQ(provider_->Calls().size(), 2u) << "the body and its description";
  EXPECT_EQ(Nodes().size(), 1u);
  // The update moved last_update to now: the next one is due an interval later.
  testutil::Advance(io_, 59min);
  io_.RunUntilIdle();
  EXPECT_EQ(updated_.load(), 1);
  testutil::Advance(io_, 1min);
  Settle(2);
  EXPECT_EQ(updated_.load(), 2);

  // After Close a due check does nothing.
  m->Close();
  EXPECT_FALSE(m->Running());
  testutil::Advance(io_, 120min);
  io_.RunUntilIdle();
  EXPECT_EQ(updated_.load(), 2);
}

TEST_F(ManagerTest, IntervalAndAutoUpdate) {
  clock::ManualTime time;
  SetLastUpdate(clock::UnixMillis());
  auto m = Make(60min);
  m->SetAutoUpdate(false);
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(m->SetInterval(0s), ErrBadInterval());
  EXPECT_EQ(m->SetInterval(-1min), ErrBadInterval());
  EXPECT_EQ(m->Interval(), 60min) << "the old interval stays";
  m->SetAutoUpdate(true);
  EXPECT_TRUE(m->Running());
  // A shorter interval makes the update due at once.
  testutil::Advance(io_, 10min);
  provider_->Set("*", {200, Trojan("n1", "p1")});
  EXPECT_FALSE(m->SetInterval(5min));
  Settle(1);
  m->SetAutoUpdate(false);
  EXPECT_FALSE(m->Running());
  testutil::Advance(io_, 30min);
  io_.RunUntilIdle();
  EXPECT_EQ(updated_.load(), 1);

  // A manager built with no interval runs no check.
  auto zero = Make(0s);
  zero->Start();
  testutil::Advance(io_, 1min);
  io_.RunUntilIdle();
  EXPECT_EQ(updated_.load(), 1);
  zero->Close();
}

}  // namespace
}  // namespace quarl::subscription
