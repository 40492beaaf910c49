/*
 * Builds routers from RouterConfig messages, mostly written as protobuf text, runs picks on them
 * with in-memory doubles, and compares the handler's tag, the error, the session record and the
 * returned stream with what each case wants. `World` bundles the doubles with a router builder,
 * and the table tests make a fresh one for each case, so lookup counts and scripted answers do not
 * leak between cases. Tests without sniffing pass a null or silent stream and run the pick to its
 * end through `testutil::RunCo`. The sniffing tests start it on a strand of an io thread, with a
 * pipe that already holds the client's bytes. Fallbacks are taken from a finished pick and then
 * run on the same session record, so what they change in it can be checked.
 */
#include "app/router/router.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/rw.h"
#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"

namespace quarl::router {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::FromText;
using testutil::Text;

// ---- doubles ----

class FakeOm final : public i::OutboundManager {
 public:
  // Makes one outbound per tag, whose own tag equals its key, so `TagOf` on a picked handler tells
  // which entry was used. A tag given twice keeps the later outbound.
  explicit FakeOm(std::vector<std::string> tags) {
    for (auto& t : tags) handlers_[t] = std::make_shared<i::testing::LinkOutbound>(t);
  }
  Error AddHandlers(std::vector<i::OutboundPtr>) override { return Error(); }
  std::vector<i::OutboundPtr> GetAllHandlers() override { return {}; }
  // An unknown tag gives null, not an error; the router cases with the tag "nope" expect that to
  // end as ErrNoHandler(). The key is copied because the map's default comparison cannot search by
  // string_view.
  i::OutboundPtr GetHandler(std::string_view tag) override {
    auto it = handlers_.find(std::string(tag));
    return it == handlers_.end() ? nullptr : it->second;
  }
  void ReplaceHandlers(std::vector<i::OutboundPtr>) override {}

 private:
  std::map<std::string, i::OutboundPtr> handlers_;
};

// Returns one fixed handler whatever the session holds. The handler may be null, which stands for
// a selector that exists but has nothing to offer.
class FakeSelector final : public i::Selector {
 public:
  FakeSelector(std::string tag, i::OutboundPtr h) : tag_(std::move(tag)), h_(std::move(h)) {}
  const std::string& Tag() const override { return tag_; }
  i::OutboundPtr GetHandler(session::Info&) override { return h_; }

 private:
  std::string tag_;
  i::OutboundPtr h_;
};

class FakeSelectors final : public i::Selectors {
 public:
  // Adding a tag again replaces the earlier selector.
  void Add(const std::string& tag, i::OutboundPtr h) {
    selectors_[tag] = std::make_shared<FakeSelector>(tag, std::move(h));
  }
  // Null means that no such selector exists. This is a different outcome from a selector whose
  // handler is null: the first is expected to end in ErrSelectorNotFound(), the second in
  // ErrNoHandler().
  i::SelectorPtr GetSelector(std::string_view tag) override {
    auto it = selectors_.find(std::string(tag));
    return it == selectors_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, i::SelectorPtr> selectors_;
};

// Answers from a script; counts the lookups.
class ScriptedResolver final : public i::IPResolver {
 public:
  // Keyed by the exact domain text. A domain without an entry is answered with an error, so a case
  // scripts a failed lookup by adding nothing.
  std::map<std::string, Result<i::IPList>> answers;
  // Failed lookups count as well, and so do the three variants below, since they all end in
  // LookupIP.
  int lookups = 0;

  // An Asio awaitable starts to run only when it is awaited, so the counter moves for lookups that
  // were really run, not for awaitables that were made and dropped.
  asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string domain) override {
    ++lookups;
    auto it = answers.find(domain);
    if (it == answers.end()) co_return Err(errors::New("no such host"));
    co_return it->second;
  }
  // Not a coroutine itself: it hands on the awaitable of LookupIP. The arguments are moved into
  // that coroutine's own parameters, so nothing refers to this call's frame after it returns.
  asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context c, std::string d) override {
    return LookupIP(std::move(c), std::move(d));
  }
  asio::awaitable<Result<i::IPList>> LookupIPv4(Context c, std::string d) override {
    return LookupIP(std::move(c), std::move(d));
  }
  asio::awaitable<Result<i::IPList>> LookupIPv6(Context c, std::string d) override {
    return LookupIP(std::move(c), std::move(d));
  }
};

// Named sets: domain set "ads" holds ads.test, IP set "lan" holds 10.0.0.0/8, app set "browsers"
// holds "firefox".
class FakeGeo final : public i::GeoHelper {
 public:
  // An unknown set is an error, not `false`. Each of the three matchers knows a single name, so a
  // tag such as "lan" gets an answer from MatchIP and an error from the other two; the all_tags
  // cases need a match in spite of that.
  Result<bool> MatchAppId(std::string_view app, std::string_view name) const override {
    if (name != "browsers") return Err(errors::New("set not found"));
    return app == "firefox";
  }
  Result<bool> MatchDomain(std::string_view d, std::string_view name) const override {
    if (name != "ads") return Err(errors::New("set not found"));
    return d == "ads.test";
  }
  Result<bool> MatchIP(std::span<const uint8_t> ip, std::string_view name) const override {
    if (name != "lan") return Err(errors::New("set not found"));
    return ip.size() == 4 && ip[0] == 10;
  }
};

// The name given by a test is returned by Uid() and by nothing else, so the "user" case passes
// only if `usernames` is compared with the uid. The secret is a fixed text that no test reads.
class NamedUser final : public session::User {
 public:
  explicit NamedUser(std::string uid) : uid_(std::move(uid)) {}
  std::string Secret() const override { return "s3cret"; }
  std::string Uid() const override { return uid_; }

 private:
  std::string uid_;
};

// ---- helpers ----

kivo::router::RouterConfig ParseConfig(const std::string& text) {
  // A text that does not parse is reported together with its content, but the check is not fatal:
  // the message is returned in whatever state the parser left it, and the test goes on.
  kivo::router::RouterConfig c;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
  return c;
}

net::Destination Dst(std::string_view addr, uint16_t port,
                     net::Network network = net::Network::TCP) {
  return net::Destination{net::ParseAddress(addr), port, network};
}

// Everything a router is built from. The members are shared pointers, so a test can still script
// the resolver or read its counter after the router has been built.
struct World {
  std::shared_ptr<FakeOm> om =
      std::make_shared<FakeOm>(std::vector<std::string>{"proxy", "direct", "other", "sel-out"});
  std::shared_ptr<FakeSelectors> selectors = std::make_shared<FakeSelectors>();
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
  std::shared_ptr<FakeGeo> geo = std::make_shared<FakeGeo>();

  // Runs after the member initializers, so `om` and `selectors` already exist here. The selector
  // "auto" leads to an outbound named "sel-out" and not "auto", so a result shows that the handler
  // came through the selector.
  World() {
    selectors->Add("auto", om->GetHandler("sel-out"));
    // Present but without a handler, to tell ErrNoHandler() from ErrSelectorNotFound().
    selectors->Add("empty", nullptr);
  }
  // Params keeps the plain pointer, so the configuration must stay alive until NewRouter has
  // returned.
  Params ParamsFor(const kivo::router::RouterConfig* config) {
    return Params{config, geo, selectors, om, resolver};
  }
  // The parsed configuration is a local that ends with this call, so the router it returns must
  // not refer to it. A failed build is recorded as a test failure and gives null; tests that
  // expect a failure therefore call NewRouter themselves.
  std::shared_ptr<Router> Build(const std::string& text) {
    auto config = ParseConfig(text);
    auto r = NewRouter(ParamsFor(&config));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : nullptr;
  }
};

// Gives a missing handler a text of its own, so that tables can hold both outcomes in one string
// field and no test has to check for null before asking for the tag.
std::string TagOf(const i::OutboundPtr& h) { return h ? h->Tag() : "<none>"; }

// ---- picking ----

struct PickCase {
  std::string name;
  std::string config;
  // Fills a fresh session record just before the pick: target, source, and whatever an earlier
  // sniff or lookup would have left there.
  std::function<void(session::Info&)> setup;
  std::string want_tag;   // "<none>" without a handler
  // Points at the sentinel returned by reference from functions such as ErrBlock(), so the address
  // stays valid for the whole table.
  const Error* want_err;  // null: no error
  // Set as soon as a rule matches, even when the pick then fails: a blocking rule leaves "blk",
  // while a session that no rule matched leaves it empty.
  std::string want_rule;  // the session's MatchedRule afterwards
};

void TcpTo(session::Info& info, std::string_view addr, uint16_t port) {
  info.target = Dst(addr, port);
  info.source = Dst("192.168.1.2", 50000);
}

TEST(RouterPick, Table) {
  const std::vector<PickCase> cases = {
      {"first matching rule wins",
       R"(rules { rule_name: "a" outbound_tag: "proxy" dst_cidrs: "1.2.3.0/24" }
          rules { rule_name: "b" outbound_tag: "other" dst_cidrs: "1.2.3.4/32" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "proxy", nullptr, "a"},
      {"a later rule matches when earlier ones do not",
       R"(rules { rule_name: "a" outbound_tag: "proxy" dst_cidrs: "9.9.9.0/24" }
          rules { rule_name: "b" outbound_tag: "other" dst_cidrs: "1.2.3.4/32" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "other", nullptr, "b"},
      {"outbound tag wins over selector tag",
       R"(rules { rule_name: "a" outbound_tag: "proxy" selector_tag: "auto" match_all: true })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "proxy", nullptr, "a"},
      {"selector picks", R"(rules { rule_name: "s" selector_tag: "auto" match_all: true })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "sel-out", nullptr, "s"},
      {"neither tag blocks", R"(rules { rule_name: "blk" match_all: true })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", &ErrBlock(), "blk"},
      {"unknown outbound tag", R"(rules { rule_name: "u" outbound_tag: "nope" match_all: true })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", &ErrNoHandler(), "u"},
      {"unknown selector", R"(rules { rule_name: "u" selector_tag: "nope" match_all: true })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", &ErrSelectorNotFound(), "u"},
      {"selector without a handler",
       R"(rules { rule_name: "e" selector_tag: "empty" match_all: true })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", &ErrNoHandler(), "e"},
      {"nothing matches",
       R"(rules { rule_name: "a" outbound_tag: "proxy" dst_cidrs: "9.0.0.0/8" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", &ErrNoRuleMatched(), ""},
      {"a rule with no matcher fields never matches",
       R"(rules { rule_name: "empty" outbound_tag: "proxy" }
          rules { rule_name: "all" outbound_tag: "other" match_all: true })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "other", nullptr, "all"},
      {"match_all ignores the other fields",
       R"(rules { rule_name: "m" outbound_tag: "proxy" match_all: true dst_cidrs: "9.0.0.0/8" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "proxy", nullptr, "m"},
      {"conditions override condition",
       R"(rules { rule_name: "c" outbound_tag: "proxy"
                  condition { dst_cidrs: "9.0.0.0/8" }
                  conditions { dst_cidrs: "8.0.0.0/8" } conditions { dst_cidrs: "1.0.0.0/8" } })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "proxy", nullptr, "c"},
      {"condition overrides the rule's own fields",
       R"(rules { rule_name: "c" outbound_tag: "proxy" dst_cidrs: "1.0.0.0/8"
                  condition { dst_cidrs: "9.0.0.0/8" } })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", &ErrNoRuleMatched(), ""},
      {"a group needs every member",
       R"(rules { rule_name: "g" outbound_tag: "proxy"
                  condition { dst_cidrs: "1.0.0.0/8" dst_port_ranges { from: 80 to: 80 } } })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", &ErrNoRuleMatched(), ""},
      {"inbound tag", R"(rules { rule_name: "t" outbound_tag: "proxy" inbound_tags: "tun" })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         // The case after this one lists an empty tag in the rule and leaves this field unset, to
         // show that two empty tags do not count as a match.
         i.inbound_tag = "tun";
       },
       "proxy", nullptr, "t"},
      {"empty inbound tag never matches",
       R"(rules { rule_name: "t" outbound_tag: "proxy" inbound_tags: "" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", &ErrNoRuleMatched(), ""},
      {"ipv6 target", R"(rules { rule_name: "6" outbound_tag: "proxy" ipv6: true })",
       [](auto& i) { TcpTo(i, "2001:db8::1", 443); }, "proxy", nullptr, "6"},
      {"ipv4-mapped target is not ipv6",
       R"(rules { rule_name: "6" outbound_tag: "proxy" ipv6: true })",
       [](auto& i) { TcpTo(i, "::ffff:1.2.3.4", 443); }, "<none>", &ErrNoRuleMatched(), ""},
      {"domain target is not ipv6", R"(rules { rule_name: "6" outbound_tag: "proxy" ipv6: true })",
       [](auto& i) { TcpTo(i, "example.com", 443); }, "<none>", &ErrNoRuleMatched(), ""},
      {"source cidr",
       R"(rules { rule_name: "s" outbound_tag: "proxy" src_cidrs: "192.168.0.0/16" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "proxy", nullptr, "s"},
      {"source ip tag through the geo object",
       R"(rules { rule_name: "s" outbound_tag: "proxy" src_ip_tags: "lan" })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         i.source = Dst("10.1.1.1", 5);
       },
       "proxy", nullptr, "s"},
      {"unmasked cidr address",
       R"(rules { rule_name: "s" outbound_tag: "proxy" dst_cidrs: "1.2.3.99/24" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "proxy", nullptr, "s"},
      {"ipv6 cidr", R"(rules { rule_name: "s" outbound_tag: "proxy" dst_cidrs: "2001:db8::/32" })",
       [](auto& i) { TcpTo(i, "2001:db8:1::5", 443); }, "proxy", nullptr, "s"},
      {"target port in range",
       R"(rules { rule_name: "p" outbound_tag: "proxy" dst_port_ranges { from: 400 to: 500 } })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "proxy", nullptr, "p"},
      {"port range with to below from matches nothing",
       R"(rules { rule_name: "p" outbound_tag: "proxy" dst_port_ranges { from: 500 to: 400 } })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", &ErrNoRuleMatched(), ""},
      {"port bounds are taken as 16 bits",
       R"(rules { rule_name: "p" outbound_tag: "proxy"
                  dst_port_ranges { from: 65979 to: 65979 } })",  // 65536 + 443
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "proxy", nullptr, "p"},
      {"source port",
       R"(rules { rule_name: "p" outbound_tag: "proxy" src_port_ranges { from: 50000 to: 50000 } })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "proxy", nullptr, "p"},
      {"network udp", R"(rules { rule_name: "n" outbound_tag: "proxy" networks: UDP })",
       [](auto& i) { i.target = Dst("1.2.3.4", 53, net::Network::UDP); }, "proxy", nullptr, "n"},
      {"network tcp only", R"(rules { rule_name: "n" outbound_tag: "proxy" networks: TCP })",
       [](auto& i) { i.target = Dst("1.2.3.4", 53, net::Network::UDP); }, "<none>",
       &ErrNoRuleMatched(), ""},
      {"user", R"(rules { rule_name: "u" outbound_tag: "proxy" usernames: "alice" })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         // The next case runs the same rule without a user, which has to be a plain miss: a null
         // user must be allowed for.
         i.user = std::make_shared<NamedUser>("alice");
       },
       "proxy", nullptr, "u"},
      {"no user", R"(rules { rule_name: "u" outbound_tag: "proxy" usernames: "alice" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", &ErrNoRuleMatched(), ""},
      {"app id known", R"(rules { rule_name: "a" outbound_tag: "proxy"
                                  app_ids { type: Exact value: "curl" } })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         // With the id already in the record, the condition can be decided from it; the addresses
         // set by TcpTo belong to no real connection that could be looked up.
         i.app_id = "curl";
       },
       "proxy", nullptr, "a"},
      {"fake ip", R"(rules { rule_name: "f" outbound_tag: "proxy" fake_ip: true })",
       [](auto& i) {
         TcpTo(i, "example.com", 443);
         // The target remains the domain. The rule is decided by this field, as the next case
         // shows with the same target and no fake address.
         i.fake_ip = net::ParseAddress("198.18.0.5");
       },
       "proxy", nullptr, "f"},
      {"no fake ip", R"(rules { rule_name: "f" outbound_tag: "proxy" fake_ip: true })",
       [](auto& i) { TcpTo(i, "example.com", 443); }, "<none>", &ErrNoRuleMatched(), ""},
      {"has no domain", R"(rules { rule_name: "h" outbound_tag: "proxy"
                                   condition { has_no_domain: true } })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "proxy", nullptr, "h"},
      {"sniffed domain counts as a domain",
       R"(rules { rule_name: "h" outbound_tag: "proxy" condition { has_no_domain: true } })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         // The target is still an IP address, but a name known from sniffing is enough to make
         // `has_no_domain` fail.
         i.sniffed_domain = "x.test";
       },
       "<none>", &ErrNoRuleMatched(), ""},
      {"domain target",
       R"(rules { rule_name: "d" outbound_tag: "proxy" geo_domains { type: RootDomain value: "example.com" } })",
       [](auto& i) { TcpTo(i, "www.example.com", 443); }, "proxy", nullptr, "d"},
      {"domain from an earlier sniff",
       R"(rules { rule_name: "d" outbound_tag: "proxy" geo_domains { type: Full value: "s.test" } })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         // Marks the sniff as done, so the name below is taken from the record. The stream given
         // to the pick is null, so there would be nothing to read.
         i.sniffed = true;
         i.sniffed_domain = "s.test";
       },
       "proxy", nullptr, "d"},
      {"protocol already known",
       R"(rules { rule_name: "p" outbound_tag: "proxy" protocols: "tls" })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         i.sniffed = true;
         // As with the domain above, the protocol has to come from the record, because the null
         // stream cannot supply it.
         i.protocol = "tls";
       },
       "proxy", nullptr, "p"},
      {"all_tags: domain set", R"(rules { rule_name: "x" outbound_tag: "proxy" all_tags: "ads" })",
       [](auto& i) { TcpTo(i, "ads.test", 443); }, "proxy", nullptr, "x"},
      {"all_tags: ip set", R"(rules { rule_name: "x" outbound_tag: "proxy" all_tags: "lan" })",
       [](auto& i) { TcpTo(i, "10.9.9.9", 443); }, "proxy", nullptr, "x"},
      {"all_tags: app set",
       R"(rules { rule_name: "x" outbound_tag: "proxy" all_tags: "browsers" })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         // "browsers" names neither a domain set nor an IP set, so the rule can hold only through
         // the application.
         i.app_id = "firefox";
       },
       "proxy", nullptr, "x"},
      {"all_tags: none of them",
       R"(rules { rule_name: "x" outbound_tag: "proxy" all_tags: "lan" })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         i.app_id = "curl";
       },
       "<none>", &ErrNoRuleMatched(), ""},
  };
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one per case, so the lookup counter checked at the end starts at zero.
    World w;
    auto r = w.Build(c.config);
    // Ends the whole test and not just this case, since a null router could not be used below.
    ASSERT_TRUE(r);
    session::Info info;
    c.setup(info);
    // The null stream stands for a session with nothing to sniff; each case has to be decided from
    // the record alone.
    auto pick = testutil::RunCo(r->PickHandlerWithData(Context(), info, i::StreamPtr()));
    EXPECT_EQ(TagOf(pick.handler), c.want_tag);
    if (c.want_err) {
      // The sentinels compare by identity, so another error with the same text would not pass.
      EXPECT_EQ(pick.err, *c.want_err) << pick.err.Message();
    } else {
      EXPECT_FALSE(pick.err) << pick.err.Message();
    }
    EXPECT_EQ(info.matched_rule, c.want_rule);
    // None of these rules sets a resolve flag, so the resolver must stay untouched even for the
    // domain targets.
    EXPECT_EQ(w.resolver->lookups, 0);
  }
}

// The other tests compare the sentinels as errors; the wording itself is pinned down here.
TEST(RouterPick, SentinelTexts) {
  EXPECT_EQ(ErrNoRuleMatched().Message(), "no rule matched");
  EXPECT_EQ(ErrBlock().Message(), "block");
  EXPECT_EQ(ErrSelectorNotFound().Message(), "selector not found");
  EXPECT_EQ(ErrNoHandler().Message(), "no handler");
  EXPECT_EQ(ErrNoHandlerPicked().Message(), "no handler picked");
}

// Fallbacks are alternatives to a handler that was chosen. If the rule matches but its outbound
// does not exist, the pick carries the error and an empty list, although the rule has a fallback
// configured.
TEST(RouterPick, FallbacksComeWithTheHandlerOnly) {
  World w;
  auto r = w.Build(R"(rules { rule_name: "a" outbound_tag: "proxy" match_all: true
                              fallbacks { outbound_tag: "other" match_all: true }
                              fallbacks { outbound_tag: "direct" match_all: true } }
                      rules { rule_name: "b" outbound_tag: "nope" match_all: true
                              fallbacks { outbound_tag: "other" match_all: true } })");
  session::Info info;
  TcpTo(info, "1.2.3.4", 443);
  auto pick = testutil::RunCo(r->PickHandlerWithData(Context(), info, i::StreamPtr()));
  EXPECT_EQ(pick.fallbacks.size(), 2u);

  // The second rule above is out of reach, since the first one matches everything. A router with
  // that rule alone is needed to see the failing pick.
  auto r2 = w.Build(R"(rules { rule_name: "b" outbound_tag: "nope" match_all: true
                               fallbacks { outbound_tag: "other" match_all: true } })");
  auto pick2 = testutil::RunCo(r2->PickHandlerWithData(Context(), info, i::StreamPtr()));
  EXPECT_EQ(pick2.err, ErrNoHandler());
  EXPECT_TRUE(pick2.fallbacks.empty());
}

TEST(RouterPick, SelectorTagIsRecordedAndMissingSelectorWarns) {
  World w;
  // Installed before the first pick and kept for the rest of the test, so it gathers the lines of
  // both picks until it is cleared.
  log::Capture capture(log::Level::kDebug);
  auto r = w.Build(R"(rules { rule_name: "s" selector_tag: "auto" match_all: true })");
  session::Info info;
  TcpTo(info, "1.2.3.4", 443);
  auto pick = testutil::RunCo(r->PickHandlerWithData(Context(), info, i::StreamPtr()));
  EXPECT_EQ(info.used_selector, "auto");

  auto missing = w.Build(R"(rules { rule_name: "s" selector_tag: "gone" match_all: true })");
  session::Info info2;
  TcpTo(info2, "1.2.3.4", 443);
  // Both routers name their rule "s". Without this, the "matched rule" line of the first pick
  // could satisfy the check meant for the second.
  capture.Clear();
  auto pick2 = testutil::RunCo(missing->PickHandlerWithData(Context(), info2, i::StreamPtr()));
  EXPECT_EQ(pick2.err, ErrSelectorNotFound());
  // The tag goes into the record only when the selector was found. `info2` is a fresh record, so
  // an "auto" left by the first pick cannot get in the way.
  EXPECT_EQ(info2.used_selector, "");
  auto lines = capture.Lines();
  // The checks inside the loop run only on a line that contains the text. The flag makes the test
  // fail when there is no such line at all.
  bool warned = false;
  for (const auto& l : lines) {
    if (l.find("selector not found") != std::string::npos) {
      warned = true;
      EXPECT_THAT(l, HasSubstr(R"("selector_tag":"gone")"));
      EXPECT_THAT(l, HasSubstr("warn"));
    }
  }
  EXPECT_TRUE(warned);
  // The match is logged under the rule's name even though the selector it names is missing:
  // matching comes first, and finding the handler is a separate step.
  bool matched = false;
  for (const auto& l : lines) {
    if (l.find("matched rule") != std::string::npos) {
      matched = true;
      EXPECT_THAT(l, HasSubstr(R"("matched_rule":"s")"));
    }
  }
  EXPECT_TRUE(matched);
}

// `tags` are the outbounds that exist, and `want` is the tag of the one a router without rules
// must choose from them.
struct NoRulesCase {
  std::string name;
  std::vector<std::string> tags;
  std::string want;
};

TEST(RouterPick, WithoutRules) {
  const std::vector<NoRulesCase> cases = {
      {"empty tag first", {"", "direct", "proxy"}, ""},
      {"else direct", {"direct", "proxy"}, "direct"},
      {"neither", {"proxy"}, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto om = std::make_shared<FakeOm>(c.tags);
    // A null configuration and one with an empty rule list have to behave alike.
    for (bool null_config : {true, false}) {
      kivo::router::RouterConfig empty;
      // Geo data, selectors and resolver are null as well; with no rule to use them, the outbound
      // manager is all this router needs.
      auto r = NewRouter(Params{null_config ? nullptr : &empty, nullptr, nullptr, om, nullptr});
      ASSERT_TRUE(r);
      session::Info info;
      TcpTo(info, "1.2.3.4", 443);
      auto pick = testutil::RunCo((*r)->PickHandlerWithData(Context(), info, i::StreamPtr()));
      EXPECT_EQ(TagOf(pick.handler), c.want);
      EXPECT_EQ(bool(pick.err), c.want == "<none>");
      auto h = testutil::RunCo((*r)->PickHandler(Context(), info));
      EXPECT_EQ(h ? TagOf(*h) : "<none>", c.want);
    }
  }
}

struct BuildErrorCase {
  std::string name;
  std::string config;
};

TEST(NewRouter, RefusesBadInput) {
  // Each text fails at one point. 1.2.3 has three parts where an IPv4 address needs four, /33 is
  // beyond the 32 bits of IPv4, and /129 is beyond the 128 bits of IPv6. Two cases put the bad
  // entry behind a valid match_all rule or inside its fallback, so the build must check every part
  // of the configuration, even rules that no pick could reach.
  const std::vector<BuildErrorCase> cases = {
      {"no slash", R"(rules { outbound_tag: "p" dst_cidrs: "1.2.3.4" })"},
      {"bad address", R"(rules { outbound_tag: "p" src_cidrs: "1.2.3/8" })"},
      {"prefix too long", R"(rules { outbound_tag: "p" dst_cidrs: "1.2.3.4/33" })"},
      {"ipv6 prefix too long", R"(rules { outbound_tag: "p" dst_cidrs: "::1/129" })"},
      {"prefix not a number", R"(rules { outbound_tag: "p" dst_cidrs: "1.2.3.4/x" })"},
      {"empty prefix", R"(rules { outbound_tag: "p" dst_cidrs: "1.2.3.4/" })"},
      {"domain", R"(rules { outbound_tag: "p" dst_cidrs: "example.com/8" })"},
      {"in a later rule's condition list",
       R"(rules { outbound_tag: "p" match_all: true }
          rules { outbound_tag: "p" conditions { dst_cidrs: "1.0.0.0/8" }
                                    conditions { dst_cidrs: "bad" } })"},
      {"in a fallback", R"(rules { outbound_tag: "p" match_all: true
                                   fallbacks { condition { dst_cidrs: "bad/1" } } })"},
      {"bad regex", R"(rules { outbound_tag: "p" geo_domains { type: Regex value: "(" } })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto config = ParseConfig(c.config);
    // Calls NewRouter directly, because World::Build would record the expected error as a failure.
    // Only the refusal is checked, not which error it gives.
    auto r = NewRouter(w.ParamsFor(&config));
    EXPECT_FALSE(r);
  }
}

TEST(NewRouter, UnknownNetworkNumbersAreIgnored) {
  World w;
  kivo::router::RouterConfig config;
  auto* rule = config.add_rules();
  rule->set_outbound_tag("proxy");
  // 42 is outside the known range and is dropped with a warning; it must neither fail the build
  // nor empty the condition. The valid entry added next still decides the match.
  rule->add_networks(static_cast<kivo::common::net::Network>(42));
  rule->add_networks(kivo::common::net::UDP);
  auto r = NewRouter(w.ParamsFor(&config));
  ASSERT_TRUE(r);
  session::Info info;
  info.target = Dst("1.2.3.4", 53, net::Network::UDP);
  auto pick = testutil::RunCo((*r)->PickHandlerWithData(Context(), info, i::StreamPtr()));
  // The match can come only from the UDP entry, so the unknown number before it did not spoil the
  // list.
  EXPECT_EQ(TagOf(pick.handler), "proxy");
}

// ---- target IP matching with a resolver ----

struct ResolveCase {
  std::string name;
  std::string flags;             // resolve flags in text form
  std::string target;            // domain or IP
  std::vector<std::string> ips;  // the resolver's answer; empty: lookup fails
  // Also tells whether the pick succeeds, since the rule's outbound exists and the rule is the
  // only one.
  bool want_match;
  std::string want_target;  // the session's target address afterwards
  // Zero where the target is already an IP address or no flag is set; one for a domain target with
  // a flag, even if the lookup fails.
  int want_lookups;
};

TEST(RouterResolve, Table) {
  const std::string in1 = "10.0.0.1", in2 = "10.0.0.2", out = "8.8.8.8";
  const std::vector<ResolveCase> cases = {
      {"no flag: domain target does not match", "", "a.test", {in1}, false, "a.test", 0},
      {"hard: all inside", "resolve_domain: true", "a.test", {in1, in2}, true, "a.test", 1},
      {"hard: one outside", "resolve_domain: true", "a.test", {in1, out}, false, "a.test", 1},
      {"hard: outside first", "resolve_domain: true", "a.test", {out, in1}, false, "a.test", 1},
      {"soft rewrite: first inside wins",
       "resolve_soft_rewrite: true",
       "a.test",
       {out, in2, in1},
       true,
       in2,
       1},
      {"soft rewrite: inside then outside",
       "resolve_soft_rewrite: true",
       "a.test",
       {in1, out},
       true,
       in1,
       1},
      {"soft rewrite: none inside",
       "resolve_soft_rewrite: true",
       "a.test",
       {out},
       false,
       "a.test",
       1},
      {"soft no rewrite keeps the domain",
       "resolve_soft_no_rewrite: true",
       "a.test",
       {out, in1},
       true,
       "a.test",
       1},
      {"soft no rewrite: none inside",
       "resolve_soft_no_rewrite: true",
       "a.test",
       {out, out},
       false,
       "a.test",
       1},
      {"hard and soft: first inside decides",
       "resolve_domain: true resolve_soft_rewrite: true",
       "a.test",
       {in1, out},
       true,
       in1,
       1},
      {"hard and soft: first outside decides",
       "resolve_domain: true resolve_soft_rewrite: true",
       "a.test",
       {out, in1},
       false,
       "a.test",
       1},
      {"lookup failure", "resolve_domain: true", "a.test", {}, false, "a.test", 1},
      {"ip target is matched directly", "resolve_domain: true", in1, {out}, true, in1, 0},
      {"ip target outside, no resolving", "resolve_soft_rewrite: true", out, {in1}, false, out, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // An empty list scripts nothing, so the resolver answers with its "no such host" error. This
    // is a failed lookup, not a successful one without addresses.
    if (!c.ips.empty()) {
      i::IPList list;
      for (const auto& s : c.ips) list.push_back(net::ParseAddress(s));
      w.resolver->answers["a.test"] = list;
    }
    // The flags are fields of the rule itself and are pasted in beside its `dst_cidrs`; an empty
    // text leaves a rule that does not resolve.
    auto r = w.Build(R"(rules { rule_name: "r" outbound_tag: "proxy" dst_cidrs: "10.0.0.0/8" )" +
                     c.flags + " }");
    ASSERT_TRUE(r);
    session::Info info;
    TcpTo(info, c.target, 443);
    auto pick = testutil::RunCo(r->PickHandlerWithData(Context(), info, i::StreamPtr()));
    EXPECT_EQ(!pick.err, c.want_match) << pick.err.Message();
    // Only the soft rewrite on a match may change this. After a miss the domain must still be
    // there, because later rules would be checked against it.
    EXPECT_EQ(info.target.address.String(), c.want_target);
    // A rewrite replaces the address alone; port and network stay those of the session.
    EXPECT_EQ(info.target.port.Value(), 443);
    EXPECT_EQ(info.target.network, net::Network::TCP);
    EXPECT_EQ(w.resolver->lookups, c.want_lookups);
  }
}

TEST(RouterResolve, LogsEachAddress) {
  World w;
  // The address inside comes first. Under the hard flag it cannot settle the match, so the second
  // one has to be examined too, and each leaves its own line.
  w.resolver->answers["a.test"] =
      i::IPList{net::ParseAddress("10.0.0.1"), net::ParseAddress("8.8.8.8")};
  auto r =
      w.Build(R"(rules { outbound_tag: "proxy" dst_cidrs: "10.0.0.0/8" resolve_domain: true })");
  // Starts after the build, so the lines gathered are those of the pick.
  log::Capture capture(log::Level::kDebug);
  session::Info info;
  TcpTo(info, "a.test", 443);
  testutil::RunCo(r->PickHandlerWithData(Context(), info, i::StreamPtr()));
  std::string all;
  for (const auto& l : capture.Lines()) all += l + "\n";
  // The index is the position in the resolver's answer, counted from 0. The fields are matched as
  // one piece of text, so their order in the line matters as well.
  EXPECT_THAT(all, HasSubstr(R"("message":"ip matched","index":0,"ip":"10.0.0.1")"));
  EXPECT_THAT(all, HasSubstr(R"("message":"ip not matched","index":1,"ip":"8.8.8.8")"));
}

// ---- sniffing on demand ----

class SniffingTest : public testutil::IoThreadTest {
 protected:
  // No test here moves this clock, so a pick that depended on a timer would not finish; Await
  // reports that after ten real seconds.
  clock::ManualTime time_;

  // A session stream that already holds `sent` from the client, then ends (so that a reader that
  // lost the bytes sees the end rather than waiting).
  i::StreamPtr StreamWith(const std::string& sent) {
    // The bytes are written before anyone reads, so the pipe has to take `sent` whole; 64 KiB is
    // far more than the short request used here.
    auto [client, server] = pipe::NewLinks(64 * 1024, false);
    EXPECT_FALSE(io.Run(client->WriteMultiBuffer(FromText(sent))));
    EXPECT_FALSE(io.Run(client->CloseWrite()));
    // The local `client` ends with this function. Holding it in the fixture keeps the client's end
    // of the pipe alive while the test uses the other end.
    clients_.push_back(client);
    return server;
  }
  // Blocks the test's thread while the io thread runs the pick. The limit is real time,
  // independent of the manual clock.
  template <class T>
  T Await(std::future<T> f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << "pick waits for a timer";
    return f.get();
  }
  // Collects whole chunks until at least `n` bytes are there, so the result can be longer than
  // `n`; a comparison with the full text notices extra bytes in the last chunk. If the stream ends
  // or fails first, the result is shorter.
  std::string ReadSome(i::StreamPtr rw, size_t n) {
    // The captures live in the lambda object and not in the coroutine's frame. That object must
    // outlast the coroutine, which holds here because Run returns only with the finished text.
    return io.Run([rw, n]() -> asio::awaitable<std::string> {
      std::string all;
      while (all.size() < n) {
        auto r = co_await rw->ReadMultiBuffer();
        if (!r) break;
        all += Text(*r);
      }
      co_return all;
    });
  }
  std::vector<std::shared_ptr<pipe::Link>> clients_;
};

const std::string kHttp = "GET / HTTP/1.1\r\nHost: www.example.com\r\nAccept: */*\r\n\r\n";

struct SniffCase {
  std::string name;
  std::string config;
  bool ip_target;
  std::string want_tag;
  bool want_sniffed;
};

TEST_F(SniffingTest, Table) {
  // In the last case the first rule sniffs for "tls", finds an HTTP request and fails; the second
  // rule then matches the host found by that same sniff. The skip_sniff case has the same target
  // and bytes as the first one, yet ends without a match, because an IP target offers no name
  // unless the stream is read.
  const std::vector<SniffCase> cases = {
      {"domain rule sniffs and matches the host",
       R"(rules { outbound_tag: "proxy" geo_domains { type: RootDomain value: "example.com" } })",
       true, "proxy", true},
      {"domain rule sniffs, fails, and the data is kept",
       R"(rules { outbound_tag: "proxy" geo_domains { type: Full value: "other.test" } })", true,
       "<none>", true},
      {"skip_sniff on an ip target neither sniffs nor matches",
       R"(rules { outbound_tag: "proxy" skip_sniff: true
                  geo_domains { type: RootDomain value: "example.com" } })",
       true, "<none>", false},
      {"domain target needs no sniff",
       R"(rules { outbound_tag: "proxy" geo_domains { type: RootDomain value: "example.com" } })",
       false, "proxy", false},
      {"protocol http1 matches a sniffed http request",
       R"(rules { outbound_tag: "proxy" protocols: "http1" })", true, "proxy", true},
      {"protocol tls does not",
       R"(rules { outbound_tag: "proxy" protocols: "tls" }
          rules { outbound_tag: "other" geo_domains { type: Full value: "www.example.com" } })",
       true, "other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto r = w.Build(c.config);
    ASSERT_TRUE(r);
    // The pick works on this record by reference from the io thread. The test reads it only after
    // Await has returned, so the two threads do not touch it at the same time.
    auto info = std::make_shared<session::Info>();
    TcpTo(*info, c.ip_target ? "93.184.216.34" : "www.example.com", 80);
    i::StreamPtr stream = StreamWith(kHttp);
    auto pick =
        Await(testutil::Start(io.NewStrand(), r->PickHandlerWithData(Context(), *info, stream)));
    EXPECT_EQ(TagOf(pick.handler), c.want_tag);
    EXPECT_EQ(info->sniffed, c.want_sniffed);
    if (c.want_sniffed) {
      // Recorded whether or not the rule then matched: the name belongs to the session and serves
      // later rules.
      EXPECT_EQ(info->sniffed_domain, "www.example.com");
    }
    // The returned reader-writer must still be of the stream kind and not null, even when no rule
    // matched, because the caller goes on with it.
    auto* out = std::get_if<i::StreamPtr>(&pick.rw);
    ASSERT_TRUE(out && *out);
    if (!c.want_sniffed) {
      // Without a sniff the very same object comes back. After one it may be another object that
      // replays the bytes, so only its content is compared.
      EXPECT_EQ(*out, stream);
    }
    // Whatever the pick read comes back first, byte for byte.
    EXPECT_EQ(ReadSome(*out, kHttp.size()), kHttp);
  }
}

TEST_F(SniffingTest, SessionIsSniffedOnce) {
  World w;
  // Each of the three rules needs something that only a sniff can tell, and none of them fits the
  // request. The search therefore goes through all of them with the one result kept in the record.
  auto r = w.Build(R"(rules { outbound_tag: "proxy" geo_domains { type: Full value: "a.test" } }
                      rules { outbound_tag: "other" protocols: "tls" }
                      rules { outbound_tag: "direct" geo_domains { type: Full value: "b.test" } })");
  auto info = std::make_shared<session::Info>();
  TcpTo(*info, "93.184.216.34", 80);
  i::StreamPtr stream = StreamWith(kHttp);
  auto pick =
      Await(testutil::Start(io.NewStrand(), r->PickHandlerWithData(Context(), *info, stream)));
  EXPECT_EQ(pick.err, ErrNoRuleMatched());
  // The record says "http", while the rule in the table above is written as "http1" and still
  // matches such a request: the configured name and the recorded one differ.
  EXPECT_EQ(info->protocol, "http");
  auto* out = std::get_if<i::StreamPtr>(&pick.rw);
  ASSERT_TRUE(out && *out);
  // The bytes must survive a pick that no rule matched; any that were lost would show up as a
  // shorter text.
  EXPECT_EQ(ReadSome(*out, kHttp.size()), kHttp);
}

// ---- fallbacks ----

struct FallbackCase {
  std::string name;
  std::string fallback;  // the text of one RuleConfig.Fallback
  std::function<void(session::Info&)> setup;
  std::string want_tag;
  // The fallback's `last` as reported by the call, which is not always the configured value; see
  // the failing cases in the table.
  bool want_last;
  // The session's target address after the call, since a fallback may rewrite it.
  std::string want_target;
  // Defaults to zero, so only the cases that resolve something have to give it.
  int want_lookups = 0;
};

TEST(RouterFallback, Table) {
  // `last` is reported only once the groups hold and the lookup of the handler gets far enough:
  // with `last: true`, groups that do not hold give false, a missing selector gives false, and an
  // unknown outbound gives true. In "a later group may still hold", ads.test has no scripted
  // address, so the first group fails after one counted lookup and the second holds through the
  // domain tag.
  const std::vector<FallbackCase> cases = {
      {"match_all with an outbound", R"(outbound_tag: "other" match_all: true last: true)",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "other", true, "1.2.3.4"},
      {"conditions do not hold",
       R"(outbound_tag: "other" last: true condition { dst_cidrs: "9.0.0.0/8" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", false, "1.2.3.4"},
      {"unknown outbound keeps last", R"(outbound_tag: "nope" match_all: true last: true)",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", true, "1.2.3.4"},
      {"selector tag wins", R"(outbound_tag: "other" selector_tag: "auto" match_all: true)",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "sel-out", false, "1.2.3.4"},
      {"missing selector",
       R"(outbound_tag: "other" selector_tag: "gone" match_all: true last: true)",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", false, "1.2.3.4"},
      {"default condition: domain tags", R"(outbound_tag: "other" domain_tags: "ads")",
       [](auto& i) { TcpTo(i, "ads.test", 443); }, "other", false, "ads.test"},
      {"default condition: ip tags", R"(outbound_tag: "other" dst_ip_tags: "lan")",
       [](auto& i) { TcpTo(i, "10.1.2.3", 443); }, "other", false, "10.1.2.3"},
      {"default condition, nothing given, never holds", R"(outbound_tag: "other")",
       [](auto& i) { TcpTo(i, "10.1.2.3", 443); }, "<none>", false, "10.1.2.3"},
      {"conditions override condition",
       R"(outbound_tag: "other" condition { dst_cidrs: "9.0.0.0/8" }
          conditions { dst_cidrs: "8.0.0.0/8" } conditions { dst_cidrs: "1.0.0.0/8" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "other", false, "1.2.3.4"},
      {"ip_to_domain takes the sniffed domain",
       R"(outbound_tag: "other" match_all: true action { ip_to_domain: true })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         // A name known from sniffing replaces the IP address as the target when the action asks
         // for it. Without such a name, as in a later case, the target stays as it is.
         i.sniffed_domain = "s.test";
       },
       "other", false, "s.test"},
      {"ip_to_domain with an ip text",
       R"(outbound_tag: "other" match_all: true action { ip_to_domain: true })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         i.sniffed_domain = "5.6.7.8";
       },
       "other", false, "5.6.7.8"},
      {"ip_to_domain without a sniffed domain",
       R"(outbound_tag: "other" match_all: true action { ip_to_domain: true })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "other", false, "1.2.3.4"},
      {"ip_to_domain off", R"(outbound_tag: "other" match_all: true action { })",
       [](auto& i) {
         TcpTo(i, "1.2.3.4", 443);
         // The action is present but its flag is not set, so the name must be left unused and the
         // target kept.
         i.sniffed_domain = "s.test";
       },
       "other", false, "1.2.3.4"},
      // A fallback waits for the lookups its conditions need.
      {"resolving condition holds after its lookup",
       R"(outbound_tag: "other" condition { dst_cidrs: "10.0.0.0/8" resolve_domain: true })",
       [](auto& i) { TcpTo(i, "a.test", 443); }, "other", false, "a.test", 1},
      {"soft rewrite moves the target",
       R"(outbound_tag: "other" condition { dst_cidrs: "10.0.0.0/8" resolve_soft_rewrite: true })",
       [](auto& i) { TcpTo(i, "a.test", 443); }, "other", false, "10.0.0.1", 1},
      {"a later group may still hold",
       R"(outbound_tag: "other" conditions { dst_cidrs: "10.0.0.0/8" resolve_domain: true }
          conditions { domain_tags: "ads" })",
       [](auto& i) { TcpTo(i, "ads.test", 443); }, "other", false, "ads.test", 1},
      {"a condition that would sniff does not hold",
       R"(outbound_tag: "other" condition { protocols: "tls" })",
       [](auto& i) { TcpTo(i, "1.2.3.4", 443); }, "<none>", false, "1.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Only this name resolves; any other domain gets the resolver's error.
    w.resolver->answers["a.test"] = i::IPList{net::ParseAddress("10.0.0.1")};
    // The outer rule matches everything, so the pick always brings the fallback along and adds no
    // effect of its own. The two closing braces end the fallback and the rule.
    auto r = w.Build(R"(rules { outbound_tag: "proxy" match_all: true fallbacks { )" + c.fallback +
                     " } }");
    ASSERT_TRUE(r);
    session::Info info;
    c.setup(info);
    auto pick = testutil::RunCo(r->PickHandlerWithData(Context(), info, i::StreamPtr()));
    // Fatal on purpose: the next statement indexes the list.
    ASSERT_EQ(pick.fallbacks.size(), 1u);
    // Runs on the record the pick has just used, as a caller would after a failed attempt. The
    // error passed in is arbitrary, since the choice does not depend on it.
    auto next =
        testutil::RunCo(pick.fallbacks[0]->GetHandler(Context(), info, errors::New("dial failed")));
    EXPECT_EQ(TagOf(next.handler), c.want_tag);
    EXPECT_EQ(next.last, c.want_last);
    EXPECT_EQ(info.target.address.String(), c.want_target);
    // The outer rule resolves nothing, so every lookup counted here was made by the fallback.
    EXPECT_EQ(w.resolver->lookups, c.want_lookups);
  }
}

// The application is looked up by the fallback itself, whatever else (a DEBUG log line, say) did or
// did not look it up before.
TEST(RouterFallback, ApplicationIsLookedUp) {
  asio::io_context io;
  // Port 0 lets the system choose a free port; the real number is read from local_endpoint()
  // below.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  // Kept, though never used by name, so that the connection stays open while its owner is looked
  // up.
  asio::ip::tcp::socket accepted = listener.accept();
  char exe[4096];
  // readlink does not end the text with a null byte, so the string is built from the returned
  // length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
  ASSERT_GT(n, 0);
  const std::string self(exe, size_t(n));

  // The connection is the same in both rounds and only the path in the condition changes: once
  // this program's own, once another one that cannot match.
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "this program" : "another program");
    World w;
    const std::string app = ours ? self : "/usr/bin/curl";
    auto r = w.Build(R"(rules { outbound_tag: "proxy" match_all: true fallbacks {
                          outbound_tag: "other" condition { app_ids { type: Exact value: ")" +
                     app + R"(" } } } })");
    ASSERT_TRUE(r);
    session::Info info;
    info.target =
        net::TCPDestination(net::ParseAddress("127.0.0.1"), listener.local_endpoint().port());
    // The client's own port, so that source and target together describe a live connection held by
    // this very process.
    info.source =
        net::TCPDestination(net::ParseAddress("127.0.0.1"), client.local_endpoint().port());
    auto pick = testutil::RunCo(r->PickHandlerWithData(Context(), info, i::StreamPtr()));
    ASSERT_EQ(pick.fallbacks.size(), 1u);
    // Shows that the pick did not look up the application: its match_all rule has no use for it.
    // The id found later must come from the fallback.
    ASSERT_EQ(info.app_id, "");
    auto next =
        testutil::RunCo(pick.fallbacks[0]->GetHandler(Context(), info, errors::New("dial failed")));
    EXPECT_EQ(TagOf(next.handler), ours ? "other" : "<none>");
    // The id is stored even when it is not the one the condition wants, so the lookup is seen to
    // have run in both rounds.
    EXPECT_EQ(info.app_id, self);
  }
}

// ---- picking at once ----

struct AtOnceCase {
  std::string name;
  std::string config;
  std::string target;
  bool want_at_once;  // false: a rule before the match has to sniff or resolve
};

// The at-once pick is the awaited pick where no rule waits, and leaves the record and the stream
// alone where one might.
TEST(RouterPickAtOnce, SameAsAwaited) {
  const std::vector<AtOnceCase> cases = {
      {"match all", R"(rules { rule_name: "all" outbound_tag: "proxy" match_all: true })",
       "1.2.3.4", true},
      {"a failing rule, then one that holds",
       R"(rules { rule_name: "a" outbound_tag: "proxy" dst_cidrs: "9.0.0.0/8" }
          rules { rule_name: "b" outbound_tag: "other" dst_cidrs: "1.2.3.0/24" })",
       "1.2.3.4", true},
      {"nothing matches",
       R"(rules { rule_name: "a" outbound_tag: "proxy" dst_cidrs: "9.0.0.0/8" })", "1.2.3.4", true},
      {"block", R"(rules { rule_name: "blk" match_all: true })", "1.2.3.4", true},
      {"unknown outbound", R"(rules { rule_name: "u" outbound_tag: "nope" match_all: true })",
       "1.2.3.4", true},
      {"selector", R"(rules { rule_name: "s" selector_tag: "auto" match_all: true })", "1.2.3.4",
       true},
      {"unknown selector", R"(rules { rule_name: "s" selector_tag: "gone" match_all: true })",
       "1.2.3.4", true},
      {"fallbacks come along",
       R"(rules { rule_name: "a" outbound_tag: "proxy" match_all: true
                  fallbacks { outbound_tag: "other" match_all: true } })",
       "1.2.3.4", true},
      {"an ip target matched directly by a resolving rule",
       R"(rules { rule_name: "r" outbound_tag: "proxy" dst_cidrs: "10.0.0.0/8"
                  resolve_domain: true })",
       "10.0.0.1", true},
      {"a domain target that a rule resolves",
       R"(rules { rule_name: "r" outbound_tag: "proxy" dst_cidrs: "10.0.0.0/8"
                  resolve_domain: true }
          rules { rule_name: "all" outbound_tag: "other" match_all: true })",
       "a.test", false},
      {"an ip target a domain rule sniffs",
       R"(rules { rule_name: "d" outbound_tag: "proxy" geo_domains { type: Full value: "a.test" } }
          rules { rule_name: "all" outbound_tag: "other" match_all: true })",
       "1.2.3.4", false},
      {"a match before the rule that would wait",
       R"(rules { rule_name: "all" outbound_tag: "other" match_all: true }
          rules { rule_name: "d" outbound_tag: "proxy" geo_domains { type: Full value: "a.test" } })",
       "1.2.3.4", true},
  };
  for (const AtOnceCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The name would resolve to a matching address, so an at-once pick that used the resolver
    // would show up as a result and in the counter.
    w.resolver->answers["a.test"] = i::IPList{net::ParseAddress("10.0.0.1")};
    auto r = w.Build(c.config);
    ASSERT_TRUE(r);
    // Nothing is written to this pipe, so it has no bytes to offer to a rule that wants to sniff.
    auto [client, server] = pipe::NewLinks(1024, false);
    const i::StreamPtr stream = server;
    session::Info now_info;
    TcpTo(now_info, c.target, 443);
    // A variable of its own, because the at-once pick takes the reader-writer by reference;
    // `stream` stays as the value to compare with.
    i::SessionStream rw = stream;
    std::optional<i::Router::Pick> now = r->PickHandlerAtOnce(Context(), now_info, rw);
    ASSERT_EQ(now.has_value(), c.want_at_once);
    if (!now) {
      // No answer means that the caller has to await the full pick with the same record and
      // stream, so both must be exactly as they were handed in, with not even the rule's name set.
      EXPECT_EQ(std::get<i::StreamPtr>(rw), stream);
      EXPECT_EQ(now_info.matched_rule, "");
      EXPECT_EQ(now_info.target.address.String(), c.target);
      EXPECT_FALSE(now_info.sniffed);
      EXPECT_EQ(w.resolver->lookups, 0);
      continue;
    }
    // A separate record, so that values written by the at-once pick cannot hide something the
    // awaited pick fails to write.
    session::Info awaited_info;
    TcpTo(awaited_info, c.target, 443);
    auto awaited = testutil::RunCo(r->PickHandlerWithData(Context(), awaited_info, stream));
    EXPECT_EQ(TagOf(now->handler), TagOf(awaited.handler));
    EXPECT_EQ(now->err, awaited.err) << now->err.Message();
    EXPECT_EQ(now->fallbacks.size(), awaited.fallbacks.size());
    EXPECT_EQ(std::get<i::StreamPtr>(now->rw), stream);
    EXPECT_EQ(now_info.matched_rule, awaited_info.matched_rule);
    EXPECT_EQ(now_info.used_selector, awaited_info.used_selector);
    // Covers both picks: the cases that reach this point need no lookup either way.
    EXPECT_EQ(w.resolver->lookups, 0);
  }
}

TEST(RouterPickAtOnce, WithoutRulesAndThroughTheWrapper) {
  auto om = std::make_shared<FakeOm>(std::vector<std::string>{"direct", "proxy"});
  auto r = NewRouter(Params{nullptr, nullptr, nullptr, om, nullptr});
  ASSERT_TRUE(r);
  RouterWrapper wrapper;
  session::Info info;
  TcpTo(info, "1.2.3.4", 443);
  i::SessionStream rw = i::StreamPtr();
  // A wrapper without a router has an answer at once, namely an error. An empty optional would
  // wrongly tell the caller that waiting might help.
  auto empty = wrapper.PickHandlerAtOnce(Context(), info, rw);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->err, ErrNoHandlerPicked());
  EXPECT_EQ(empty->handler, nullptr);

  // This router has no rules, so the pick below takes the outbound tagged "direct", again without
  // waiting.
  wrapper.UpdateRouter(*r);
  auto pick = wrapper.PickHandlerAtOnce(Context(), info, rw);
  ASSERT_TRUE(pick);
  EXPECT_FALSE(pick->err);
  EXPECT_EQ(TagOf(pick->handler), "direct");

  World w;
  wrapper.UpdateRouter(w.Build(R"(rules { outbound_tag: "proxy" dst_cidrs: "10.0.0.0/8"
                                          resolve_domain: true })"));
  session::Info domain;
  TcpTo(domain, "a.test", 443);
  // The empty optional has to come through the wrapper unchanged and must not be turned into an
  // error.
  EXPECT_FALSE(wrapper.PickHandlerAtOnce(Context(), domain, rw));
}

// ---- wrapper ----

TEST(RouterWrapper, EmptyThenStored) {
  World w;
  RouterWrapper wrapper;
  EXPECT_EQ(wrapper.GetRouter(), nullptr);
  session::Info info;
  TcpTo(info, "1.2.3.4", 443);
  auto [client, server] = pipe::NewLinks(1024, false);
  i::StreamPtr rw = server;
  auto pick = testutil::RunCo(wrapper.PickHandlerWithData(Context(), info, rw));
  EXPECT_EQ(pick.err, ErrNoHandlerPicked());
  EXPECT_EQ(pick.handler, nullptr);
  EXPECT_TRUE(pick.fallbacks.empty());
  // The caller gets its own stream back even though nothing was picked, so it can still close or
  // use it.
  EXPECT_EQ(std::get<i::StreamPtr>(pick.rw), rw);
  auto h = testutil::RunCo(wrapper.PickHandler(Context(), info));
  // Fatal, because error() may be asked only of a failed result.
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), ErrNoHandlerPicked());

  auto r = w.Build(R"(rules { outbound_tag: "proxy" match_all: true })");
  wrapper.UpdateRouter(r);
  EXPECT_EQ(wrapper.GetRouter(), r);
  // The same wrapper and record as before; only the stored router has changed, so the new one is
  // used from the next pick on.
  auto h2 = testutil::RunCo(wrapper.PickHandler(Context(), info));
  ASSERT_TRUE(h2);
  EXPECT_EQ(TagOf(*h2), "proxy");
}

// Picks keep running on the router they loaded while another thread swaps routers.
TEST(RouterWrapper, SwapsWhilePicking) {
  World w;
  // The two routers differ in their outbound, so each pick shows which one it ran on. Both stay
  // owned by this test while they are swapped in and out.
  auto a = w.Build(R"(rules { outbound_tag: "proxy" match_all: true })");
  auto b = w.Build(R"(rules { outbound_tag: "other" match_all: true })");
  RouterWrapper wrapper;
  wrapper.UpdateRouter(a);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Even numbers store `b` and odd ones `a`, so every call really changes the router, starting
    // from the `a` stored above and ending with it at n = 1999.
    for (int n = 0; n < 2000; ++n) wrapper.UpdateRouter(n % 2 ? a : b);
    stop = true;
  });
  int picks = 0;
  // Goes on until the swapping has ended and at least 100 picks were made, so a fast swapping
  // thread does not leave the test with too few picks.
  while (!stop || picks < 100) {
    session::Info info;
    TcpTo(info, "1.2.3.4", 443);
    auto h = testutil::RunCo(wrapper.PickHandler(Context(), info));
    ASSERT_TRUE(h);
    const std::string tag = TagOf(*h);
    // Which router a pick meets depends on timing, so either tag is right. A missing handler or
    // any other tag would mean that a pick did not run on one whole router.
    EXPECT_TRUE(tag == "proxy" || tag == "other") << tag;
    ++picks;
  }
  // The thread refers to `wrapper`, `stop` and both routers by reference, so it has to end before
  // they do.
  swapper.join();
}

}  // namespace
}  // namespace quarl::router
