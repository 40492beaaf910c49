#include "app/create/dns/dns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/dns/fakedns.h"
#include "app/dns/internal_resolver.h"
#include "app/dns/resolver.h"
#include "app/dns/system_resolver.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"

namespace quarl::create::dns {
namespace {

namespace qdns = quarl::dns;

kivo::dns::DnsServerConfig Server(std::string name, std::string kind) {
  kivo::dns::DnsServerConfig c;
  c.set_name(std::move(name));
  if (kind == "fake") {
    auto* p = c.mutable_fake_dns_server()->add_pool_configs();
    p->set_cidr("198.18.0.0/15");
    p->set_lru_size(100);
  } else if (kind == "bad fake") {
    c.mutable_fake_dns_server()->add_pool_configs()->set_cidr("not a cidr");
  } else if (kind == "empty") {
    c.mutable_empty_dns_server();
  } else if (kind == "go") {
    c.mutable_go_dns_server();
  } else if (kind == "plain") {
    c.mutable_plain_dns_server()->add_addresses("127.0.0.1:53");
  } else if (kind == "bad plain") {
    c.mutable_plain_dns_server()->add_addresses("127.0.0.1");
  } else if (kind == "tls") {
    c.mutable_tls_dns_server()->add_addresses("127.0.0.1:853");
  } else if (kind == "doh") {
    c.mutable_doh_dns_server()->set_url("https://127.0.0.1/dns-query");
  } else if (kind == "quic") {
    c.mutable_quic_dns_server()->set_address("127.0.0.1:853");
  } else if (kind == "quic by name") {
    c.mutable_quic_dns_server()->set_address("doq.kivo.test:853");
  } else if (kind == "bad quic") {
    c.mutable_quic_dns_server()->set_address("127.0.0.1");
  }
  return c;
}

// What the upstream clients need: a dispatcher to send through and an executor.
struct UpstreamDeps {
  boost::asio::io_context io;
  ServerDeps deps;
  UpstreamDeps() {
    deps.dispatcher = std::make_shared<i::testing::LinkOutbound>("dispatcher");
    deps.executor = io.get_executor();
  }
};

TEST(NewDnsServerTest, KindsThatExistAndThoseThatDoNot) {
  struct Case {
    std::string kind;
    std::string want_name;  // empty: an error is expected
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"fake", "fakedns", ""},
      {"empty", "my", ""},
      {"go", "my", ""},
      {"plain", "my", ""},
      {"tls", "my", ""},
      {"bad plain", "",
       "invalid dns server address 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"doh", "my", ""},
      {"quic", "my", ""},
      {"bad quic", "",
       "invalid dns server address 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"none", "", "unsupported DNS server type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    UpstreamDeps u;
    auto s = NewDnsServer(Server("my", c.kind), u.deps);
    if (c.want_name.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_EQ((*s)->Name(), c.want_name);
    }
  }
  // The upstream clients send through the dispatcher; without one they cannot be built.
  for (const char* kind : {"plain", "doh", "quic"}) {
    auto lone = NewDnsServer(Server("my", kind), {});
    ASSERT_FALSE(lone.has_value());
    EXPECT_EQ(lone.error().Message(), "dns server my: no dispatcher to send through");
  }
  auto bad = NewDnsServer(Server("f", "bad fake"), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("failed to create fake dns pool: ", 0), 0u)
      << bad.error().Message();
}

// A kind added to the schema and left out of the list would be refused as of no known type.
TEST(NewDnsServerTest, EveryKindOfTheSchemaIsListed) {
  const auto* oneof = kivo::dns::DnsServerConfig::descriptor()->FindOneofByName("type");
  ASSERT_NE(oneof, nullptr);
  for (int i = 0; i < oneof->field_count(); ++i) {
    const auto& name = oneof->field(i)->message_type()->full_name();
    EXPECT_TRUE(BuiltinDnsServers().Has(name)) << name;
  }
  EXPECT_EQ(BuiltinDnsServers().Size(), static_cast<size_t>(oneof->field_count()));
}

// Answers every look-up with `ips` and counts the names asked.
class ListResolver final : public i::DnsResolver {
 public:
  explicit ListResolver(i::IPList ips) : ips_(std::move(ips)) {}
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string name) override {
    asked.push_back(name);
    co_return ips_;
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context c, std::string n) override {
    co_return co_await LookupIP(std::move(c), std::move(n));
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context c, std::string n) override {
    co_return co_await LookupIP(std::move(c), std::move(n));
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context c, std::string n) override {
    co_return co_await LookupIP(std::move(c), std::move(n));
  }
  boost::asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context, std::string) override {
    co_return std::vector<uint8_t>{};
  }
  std::vector<std::string> asked;

 private:
  i::IPList ips_;
};

// A DNS-over-QUIC server given by name is looked up through the core's internal resolver before
// its connection is dialled; a name that resolves to nothing fails the query with the name.
TEST(NewDnsServerTest, QuicServerByNameAsksTheInternalResolver) {
  UpstreamDeps u;
  auto names = std::make_shared<ListResolver>(i::IPList{});
  u.deps.internal_dns = std::make_shared<qdns::InternalDns>(nullptr, names);
  auto s = NewDnsServer(Server("doq", "quic by name"), u.deps);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  dnsmsg::Message q;
  q.header.id = 7;
  q.questions.push_back({"probe.kivo.test.", dnsmsg::kTypeA, dnsmsg::kClassINET});
  auto reply = testutil::RunCo((*s)->HandleQuery(Context(), q, false));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), "no IP found for domain: doq.kivo.test");
  EXPECT_FALSE(names->asked.empty());
  for (const auto& n : names->asked) EXPECT_EQ(n, "doq.kivo.test");
}

TEST(GetDnsServersTest, ListKeepsEveryServerAndTheTableTheLastOfAName) {
  kivo::dns::DnsConfig c;
  *c.add_dns_servers() = Server("a", "empty");
  *c.add_dns_servers() = Server("b", "go");
  *c.add_dns_servers() = Server("a", "fake");
  auto got = GetDnsServers(c, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->list.size(), 3u);
  EXPECT_EQ(got->list[0]->Name(), "a");
  EXPECT_EQ(got->list[1]->Name(), "b");
  EXPECT_EQ(got->list[2]->Name(), "fakedns");
  EXPECT_EQ(got->by_name.size(), 2u);
  EXPECT_EQ(got->by_name.at("a"), got->list[2]);

  // The first bad server ends the build.
  *c.add_dns_servers() = Server("p", "bad fake");
  auto failed = GetDnsServers(c, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message().rfind("failed to create fake dns pool: ", 0), 0u)
      << failed.error().Message();
}

// Groups are built in passes, so members may be declared after the group that names them.
TEST(GetDnsServersTest, GroupsResolveTheirMembersInPasses) {
  struct Group {
    bool serial;
    std::string name;
    std::vector<std::string> members;
  };
  struct Case {
    std::string name;
    std::vector<Group> groups;
    std::string want_error;
    // The names of the list after the servers "a" and "b", in build order.
    std::vector<std::string> want_built;
  };
  const std::string kCycle =
      "unable to resolve dns server dependencies for concurrent/serial dns servers";
  const std::vector<Case> cases = {
      {"plain members", {{false, "c", {"a", "b"}}, {true, "s", {"b"}}}, "", {"c", "s"}},
      {"a concurrent group names a serial one declared later",
       {{false, "c", {"a", "s"}}, {true, "s", {"b"}}},
       "",
       {"s", "c"}},
      {"a serial group names a concurrent one",
       {{true, "s", {"c"}}, {false, "c", {"a"}}},
       "",
       {"c", "s"}},
      {"an empty group is built at once", {{true, "s", {}}}, "", {"s"}},
      {"a missing member", {{false, "c", {"a", "nowhere"}}}, kCycle, {}},
      {"a cycle", {{false, "c", {"s"}}, {true, "s", {"c"}}}, kCycle, {}},
      {"a second group of a finished name", {{false, "c", {"a"}}, {false, "c", {"b"}}}, kCycle, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::dns::DnsConfig config;
    *config.add_dns_servers() = Server("a", "empty");
    *config.add_dns_servers() = Server("b", "go");
    for (const auto& g : c.groups) {
      if (g.serial) {
        auto* s = config.add_serial_dns_servers();
        s->set_name(g.name);
        for (const auto& m : g.members) s->add_dns_servers(m);
      } else {
        auto* s = config.add_concurrent_dns_servers();
        s->set_name(g.name);
        for (const auto& m : g.members) s->add_dns_servers(m);
      }
    }
    auto got = GetDnsServers(config, {});
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::vector<std::string> built;
    for (size_t i = 2; i < got->list.size(); ++i) built.push_back(got->list[i]->Name());
    EXPECT_EQ(built, c.want_built);
    for (const auto& n : c.want_built) EXPECT_EQ(got->by_name.at(n)->Name(), n);
  }
}

TEST(GetDnsServersTest, GroupIntervalZeroIsFourSeconds) {
  EXPECT_EQ(GroupInterval(0), std::chrono::seconds(4));
  EXPECT_EQ(GroupInterval(7), std::chrono::seconds(7));
}

// The kinds of a rule's conditions, in order.
std::vector<std::string> Kinds(const qdns::DnsRule& r) {
  std::vector<std::string> out;
  for (const auto& c : r.conditions) {
    if (dynamic_cast<const qdns::PreferDomainCondition*>(c.get())) out.push_back("domain");
    if (dynamic_cast<const qdns::HasSrcCondition*>(c.get())) out.push_back("src");
    if (auto* t = dynamic_cast<const qdns::IncludedTypesCondition*>(c.get())) {
      std::string s = "types";
      for (auto v : t->Types()) s += " " + std::to_string(v);
      out.push_back(s);
    }
  }
  return out;
}

TEST(NewDnsRuleTest, ConditionsInTheirFixedOrder) {
  auto fake = NewDnsServer(Server("f", "fake"), {});
  auto empty = NewDnsServer(Server("e", "empty"), {});
  ASSERT_TRUE(fake.has_value());
  ASSERT_TRUE(empty.has_value());
  struct Case {
    std::string name;
    bool domains;
    std::vector<kivo::dns::DnsType> types;
    bool to_fake;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing", false, {}, false, {}},
      {"everything on a fake server",
       true,
       {kivo::dns::DnsType_A},
       true,
       {"domain", "src", "types 1"}},
      {"fake without domains starts with the source",
       false,
       {kivo::dns::DnsType_AAAA},
       true,
       {"src", "types 28"}},
      {"types keep their order",
       false,
       {kivo::dns::DnsType_AAAA, kivo::dns::DnsType_A},
       false,
       {"types 28 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::dns::DnsRuleConfig rc;
    if (c.domains) {
      auto* d = rc.add_domains();
      d->set_type(kivo::common::geo::Domain::RootDomain);
      d->set_value("example.test");
    }
    for (auto t : c.types) rc.add_included_types(t);
    auto r = NewDnsRule(rc, c.to_fake ? *fake : *empty, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(Kinds(*r), c.want);
    EXPECT_EQ(r->dns_server, c.to_fake ? *fake : *empty);
  }
  kivo::dns::DnsRuleConfig https;
  https.add_included_types(kivo::dns::DnsType_HTTPS);
  auto r = NewDnsRule(https, *empty, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "not supported dns type");
}

TEST(NewDnsRuleTest, DomainConditionMatchesTheConfiguredDomains) {
  kivo::dns::DnsRuleConfig rc;
  auto* d = rc.add_domains();
  d->set_type(kivo::common::geo::Domain::RootDomain);
  d->set_value("example.test");
  auto r = NewDnsRule(rc, std::make_shared<qdns::EmptyDnsResolver>("e"), nullptr);
  ASSERT_TRUE(r.has_value());
  dnsmsg::Message q;
  q.questions.push_back({"www.example.test.", dnsmsg::kTypeA, dnsmsg::kClassINET});
  EXPECT_TRUE(r->Match({q, std::nullopt}));
  q.questions[0].name = "www.other.test.";
  EXPECT_FALSE(r->Match({q, std::nullopt}));
}

TEST(NewResolverTest, NamesAreLookedUpInTheTable) {
  std::map<std::string, DnsServerPtr> table{{"a", std::make_shared<qdns::EmptyDnsResolver>("a")}};
  kivo::dns::Resolver missing;
  missing.add_dns_servers("a");
  missing.add_dns_servers("b");
  auto r = NewResolver(&missing, table);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "dns server b not found");

  // No servers named, or no resolver at all: the default resolver.
  kivo::dns::Resolver none;
  const std::vector<const kivo::dns::Resolver*> defaults = {&none, nullptr};
  for (const kivo::dns::Resolver* c : defaults) {
    auto d = NewResolver(c, table);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(*d);
  }

  // Named servers: a resolver over them.
  kivo::dns::Resolver named;
  named.add_dns_servers("a");
  auto over = NewResolver(&named, table);
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(std::dynamic_pointer_cast<qdns::DnsServerToResolver>(*over));

  auto internal = std::make_shared<qdns::InternalDns>(nullptr);
  EXPECT_FALSE(InternalDns(*internal, nullptr, table));
  EXPECT_TRUE(internal->Resolver());
  EXPECT_EQ(InternalDns(*internal, &missing, table).Message(), "dns server b not found");

  qdns::IPResolverWrapper holder;
  EXPECT_FALSE(PopulateResolverForRequestAddress(holder, nullptr, table));
  EXPECT_TRUE(holder.GetIPResolver());
}

}  // namespace
}  // namespace quarl::create::dns
