/*
 * Checks how the DNS, router, geo and selector sections of a core configuration are built from
 * database rows and preferences. Most tests are tables: each case fills a fresh AssemblyEnv,
 * awaits a call on the assembly through the fake loop, and inspects the result or its error text.
 * The DNS section comes first, because the router and geo step takes it as input and collects the
 * sets its rules and servers name. Geo files are not fetched from a network; a recording object
 * notes the requests and creates the files, so the tests can also check order and repetition. The
 * golden tests print whole messages as text and compare them with files under testdata, or rewrite
 * those files when KIVO_UPDATE_GOLDEN is set.
 */
#include "ui/quarl_config/routing_assembly.h"

#include "app/geo/geo.h"

#include "kivo/proxy/socks/socks.pb.h"
#include "ui/app/controller/config_builder.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/app/routing/rule/rule_form.h"
#include "ui/data/database/testing.h"
#include "ui/data/default_data/app_database_default_data.h"
#include "ui/data/default_data/default_data.h"
#include "ui/data/default_route_mode/default_route_mode.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"
#include "ui/utils/static_geo.h"

#include <arpa/inet.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace corvane::quarl_config {
namespace {

namespace fs = std::filesystem;
using quarl::Error;
using quarl::Result;
using runtime::Task;

// Creates a one-byte file, or cuts an existing one down to that byte. The content is no valid geo
// data, so it serves tests that look at whether a path exists, not tests that load the file.
void Touch(const std::string& path) {
  // An ofstream does not create folders. Without this step opening the file would fail silently
  // and the path would still count as missing.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

// Records what the routing step asks of the geo files and makes the files it is asked for.
class RecordingGeoFiles final : public GeoFiles {
 public:
  explicit RecordingGeoFiles(std::string dir) : dir_(std::move(dir)) {}
  // With real_static set, the work goes to the application's own writer and the result can be
  // parsed by the core. Otherwise both simplified files are merely brought into existence.
  Task<Error> writeStaticGeo() override {
    calls.push_back("writeStaticGeo");
    if (real_static) co_return utils::writeStaticGeo(dir_);
    Touch(SimplifiedGeositePath(dir_));
    Touch(SimplifiedGeoipPath(dir_));
    co_return Error();
  }
  Task<Error> downloadAndProcessGeo() override {
    calls.push_back("downloadAndProcessGeo");
    // Fails before either file is made, so a failed run leaves no full geo file behind.
    if (fail_full) co_return quarl::errors::New("geo server said 503");
    Touch(FullGeositePath(dir_));
    Touch(FullGeoipPath(dir_));
    co_return Error();
  }
  // Runs in a fixed order that the concurrency test relies on: note the request, wait at the gate,
  // count the end, then fail or create the file. A request seen in calls but not yet in finished
  // is therefore still waiting.
  Task<Error> downloadProxyFirst(std::string url, std::string path) override {
    calls.push_back("download " + url);
    if (gate != nullptr) co_await gate->Wait();
    // Counted before the failure check, so a refused download counts as finished too.
    ++finished;
    if (url == fail_url) co_return quarl::errors::New("connection refused");
    Touch(path);
    co_return Error();
  }

  // Requests in the order they started, noted before any waiting or failure. Tests compare the
  // whole list, so an extra or repeated request fails them as well.
  std::vector<std::string> calls;
  // Writes the application's own simplified files rather than stand-ins.
  bool real_static = false;
  // Makes downloadAndProcessGeo return an error; the other two operations are not affected.
  bool fail_full = false;
  // The one URL that is refused. Downloads of other URLs still succeed, which lets a test mix a
  // failure with a success.
  std::string fail_url;
  // When set, downloads wait for it to open.
  runtime::SharedCompletion<int>* gate = nullptr;
  // Number of downloads that got past the gate, whatever their outcome.
  int finished = 0;

 private:
  // The same temporary folder that AssemblyEnv hands to the assembly, so the files made here lie
  // where the assembly looks for them.
  std::string dir_;
};

// Answers commands with fixed text instead of starting a process. A two-word command ending in
// "-u" prints 1000, any other prints 1001, each with the newline a real command would print. The
// results thus do not depend on the account that runs the tests.
class UidCommands final : public runtime::CommandRunner {
 public:
  Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                     std::string_view) override {
    runtime::CommandResult r;
    r.exit_code = 0;
    r.out = argv.size() == 2 && argv[1] == "-u" ? "1000\n" : "1001\n";
    return r;
  }
};

// Parses a message from protobuf text format. Empty text is valid and gives a message with nothing
// set, which AddMode uses for modes without router or DNS rules.
template <class M>
M Text(const std::string& text) {
  M m;
  // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot stand in a
  // function that returns M. The text is added to the failure output so a typing error is easy to
  // find.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// A node of the SOCKS protocol at `address`, with a TLS server name when one is given.
kivo::outbound::OutboundHandlerConfig Hop(const std::string& address, const std::string& sni = "") {
  kivo::outbound::OutboundHandlerConfig h;
  h.set_tag("node " + address);
  h.set_address(address);
  h.set_port(1080);
  // The protocol settings travel as a packed Any, so the golden dumps of the whole configuration
  // need Any expansion to show them as fields.
  h.mutable_protocol()->PackFrom(kivo::proxy::socks::SocksClientConfig());
  // Calling mutable_transport creates the sub-message, so it is touched just when a server name is
  // given. A node without one has no transport set at all.
  if (!sni.empty()) h.mutable_transport()->mutable_tls()->set_server_name(sni);
  return h;
}
kivo::outbound::HandlerConfig NodeAt(const std::string& address, const std::string& sni = "") {
  kivo::outbound::HandlerConfig h;
  *h.mutable_outbound() = Hop(address, sni);
  return h;
}
// Builds a chained node from hops in the given order. The order carries meaning: the node sets
// take addresses from the first hop and ignore the later ones.
kivo::outbound::HandlerConfig ChainOf(std::vector<kivo::outbound::OutboundHandlerConfig> hops) {
  kivo::outbound::HandlerConfig h;
  h.mutable_chain()->set_tag("chain");
  for (auto& hop : hops) *h.mutable_chain()->add_handlers() = std::move(hop);
  return h;
}

std::string Ip(const kivo::common::geo::CIDR& cidr) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(cidr.ip().size() == 4 ? AF_INET : AF_INET6, cidr.ip().data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(cidr.prefix());
}

// A real database file in a temporary folder, in-memory preferences, recorded notices and geo
// files, on a fake loop.
class AssemblyEnv {
 public:
  // Selects the routing mode called "Mode", so a test just has to add a row of that name to have a
  // mode in force. The message area is mounted at once, so download notices are recorded even
  // before a language is set.
  AssemblyEnv() {
    prefs.setRoutingMode("Mode");
    notices.MountMessageArea(&host);
  }
  // The body of a destructor runs before the members are destroyed, so the notices let go of the
  // host while both still exist.
  ~AssemblyEnv() { notices.MountMessageArea(nullptr); }

  // Shows the texts of `language`; without a call there are none (start-up).
  void Speak(l10n::Language language) {
    notices.MountNavigator(&host, &l10n::AppLocalizations::Of(language));
  }

  // Drives a task to its end on the fake loop and returns its value, which lets the tests read as
  // straight-line code. It suits tasks that can finish by themselves; a test that must look at a
  // task halfway spawns it directly instead.
  template <class T>
  T Await(Task<T> task) {
    std::optional<T> out;
    // The lambda captures nothing and gets its data as parameters, which are kept in the coroutine
    // frame. Captures would live in the closure object and could be gone when the coroutine
    // resumes.
    auto run = [](Task<T> t, std::optional<T>* o) -> Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop, life.Ref(), run(std::move(task), &out));
    EXPECT_TRUE(loop.RunUntil([&] { return out.has_value(); }));
    return std::move(*out);
  }
  // For writes that must succeed. The ASSERT marks the test as failed but leaves just this helper,
  // so the calling set-up continues.
  void Ok(Task<Result<void>> write) {
    Result<void> r = Await(std::move(write));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Stores a routing mode whose router and DNS rules are given in text format. The internal list
  // holds DNS server names that need not exist; several cases depend on storing a name that leads
  // nowhere.
  void AddMode(const std::string& name, const std::string& router,
               const std::string& dns_rules = "", std::vector<std::string> internal = {}) {
    database::CustomRouteMode mode;
    // Ids are counted by hand from 1 within each environment, since this row does not take its id
    // from the shared generator here.
    mode.id = ++mode_ids_;
    mode.name = name;
    mode.routerConfig = Text<kivo::router::RouterConfig>(router);
    mode.dnsRules = Text<kivo::dns::DnsRules>(dns_rules);
    mode.internalDnsServers = std::move(internal);
    Result<database::CustomRouteMode> r = Await(repo.addCustomRouteMode(std::move(mode)));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Stores a domain set with up to three sources: geosite codes, a geo file URL of its own and
  // Clash rule URLs. Single domains are added afterwards through the repository.
  void AddDomainSet(const std::string& name, std::vector<std::string> codes = {},
                    std::optional<std::string> geo_url = std::nullopt,
                    std::optional<std::vector<std::string>> clash = std::nullopt) {
    database::AtomicDomainSet set;
    set.name = name;
    // Without codes the geosite part stays unset instead of being stored empty, so a set built
    // from Clash files or single domains ends up without a geosite section.
    if (!codes.empty()) {
      kivo::geo::GeositeConfig geosite;
      for (auto& c : codes) geosite.add_codes(c);
      set.geositeConfig = geosite;
    }
    set.geoUrl = geo_url;
    set.clashRuleUrls = clash;
    // Turned on for every set made here, so that a test finding the flag off in the result shows
    // that the stored value was not carried over.
    set.useBloomFilter = true;
    Ok(repo.addAtomicDomainSet(std::move(set)));
  }
  // The IP counterpart of AddDomainSet, without Clash files or a bloom filter flag.
  void AddIpSet(const std::string& name, std::vector<std::string> codes = {},
                std::optional<std::string> geo_url = std::nullopt) {
    database::AtomicIpSet set;
    set.name = name;
    if (!codes.empty()) {
      kivo::geo::GeoIPConfig geoip;
      for (auto& c : codes) geoip.add_codes(c);
      set.geoIpConfig = geoip;
    }
    set.geoUrl = geo_url;
    Ok(repo.addAtomicIpSet(std::move(set)));
  }
  void AddServer(const std::string& name, const std::string& text) {
    auto config = Text<kivo::dns::DnsServerConfig>(text);
    // The name goes into the message as well as into the row. The texts in the tests therefore
    // leave it out, and the two cannot differ.
    config.set_name(name);
    Result<database::DnsServer> r = Await(repo.addDnsServer(name, config));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Stores a group that refers to its members by name. A member without a row is accepted at this
  // point and is reported when the DNS section is built.
  void AddConcurrent(const std::string& name, std::vector<std::string> members) {
    kivo::dns::ConcurrentDnsServer group;
    group.set_name(name);
    for (auto& m : members) group.add_dns_servers(m);
    Result<database::DnsServer> r = Await(repo.addConcurrentDnsServer(name, group));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Inserts nodes and returns their row ids. On a failed insert the list is empty, so tests that
  // use an id check the size first.
  std::vector<int64_t> AddNodes(std::vector<kivo::outbound::HandlerConfig> configs) {
    auto r = Await(outbounds.insertHandlersWithGroup(std::move(configs)));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    std::vector<int64_t> ids;
    if (r) {
      for (const auto& n : *r) ids.push_back(n.id);
    }
    return ids;
  }

  Result<kivo::dns::DnsConfig> Dns() { return Await(assembly.getDnsConfig()); }
  // Runs the two steps in the order the assembly needs: the DNS section, then the router and geo
  // sections made with it. An error in the DNS step is returned unchanged and the second step does
  // not run.
  Result<RouterGeo> RouterAndGeo() {
    Result<kivo::dns::DnsConfig> dns = Dns();
    if (!dns) return quarl::Err(dns.error());
    return Await(assembly.getRouterGeoConfig(*dns));
  }

  // Members are built from top to bottom and destroyed in reverse. The folder stands first so that
  // it outlives the database file in it, and the assembly stands last because it is given most of
  // the others.
  database::testing::TempDir dir;
  runtime::FakeLoop loop;
  runtime::Lifetime life;
  std::shared_ptr<database::AppDatabase> db =
      std::make_shared<database::AppDatabase>(loop, dir.File("quarl_database.sqlite"));
  database_provider::DatabaseProvider provider{loop, db};
  // A clock driven by the tests: each reading moves it 1000 microseconds on. Ids then depend on
  // how often the clock was read and not on the real time. It must stay above ids, whose function
  // reads it.
  int64_t clock_us_ = 1767000000000000;
  // The function captures this, so an environment has to stay at the address where it was built.
  common::SnowflakeId ids{1, [this] { return clock_us_ += 1000; }};
  outbound_repo::OutboundRepo outbounds{provider, ids};
  repo::DbHelper repo{provider, ids};
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  common::RecordingNoticeHost host;
  // Mounted on the host in the constructor. Until Speak is called it has no language texts, which
  // is how the start-up cases get their default wording.
  common::RootNotices notices;
  // Shares its folder with the assembly declared below, so both derive the same file paths.
  RecordingGeoFiles geo{dir.path()};
  runtime::BlockingPool pool{1, "assembly-test"};
  DbRoutingAssembly assembly{{prefs, provider, outbounds, geo, notices, pool, dir.path()}};

 private:
  // Last id handed out by AddMode.
  int64_t mode_ids_ = 0;
};

// Names in rule order, so comparing them checks the order and the number of rules at the same
// time.
std::vector<std::string> RuleNames(const kivo::router::RouterConfig& router) {
  std::vector<std::string> out;
  for (const auto& r : router.rules()) out.push_back(r.rule_name());
  return out;
}

// Works for atomic and great sets of either kind, since each has a name. Repeated entries are
// kept, which some cases check for.
template <class Sets>
std::vector<std::string> NamesOf(const Sets& sets) {
  std::vector<std::string> out;
  for (const auto& s : sets) out.push_back(s.name());
  return out;
}

using Strings = std::vector<std::string>;

// The whole assembly over the routing side of `env`.
QuarlConfigHelper WholeAssembly(AssemblyEnv& env, runtime::CommandRunner& commands) {
  // The version text is a constant, as is the clock below. The dumps would otherwise change with
  // the application or the day.
  ConfigHelperDeps deps{env.prefs,      env.assembly, env.pool, commands,
                        env.dir.path(), "1.4.2",      {},       {}};
  deps.now = [] {
    // A fixed moment, in milliseconds since the epoch, in place of the current time.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1740837909123));
  };
  return QuarlConfigHelper(std::move(deps));
}

// Covers the router and geo sections together, since the rules decide which sets are collected.
// Each case pairs a set-up with its own check and gets a new database, so nothing carries over
// between cases.
TEST(RoutingAssemblyTest, RouterAndGeoSections) {
  struct Case {
    const char* name;
    std::function<void(AssemblyEnv&)> set;
    std::function<void(AssemblyEnv&, const RouterGeo&)> check;
  };
  const std::vector<Case> cases = {
      {"a mode with no rules: the fixed rules and the node sets only",
       [](AssemblyEnv& e) { e.AddMode("Mode", ""); },
       [](AssemblyEnv& e, const RouterGeo& out) {
         // These three rules come from the assembly and not from the mode, which is empty here.
         // Later cases find the mode's own rules from index 3 on.
         EXPECT_EQ(RuleNames(out.router),
                   (Strings{"default-dns go dns handler", "reject traffic to tun subnet",
                            "reject default dns over tls"}));
         const auto& dns = out.router.rules(0);
         EXPECT_EQ(dns.outbound_tag(), "dns");
         EXPECT_EQ(Strings(dns.inbound_tags().begin(), dns.inbound_tags().end()), Strings{"tun"});
         EXPECT_EQ(Strings(dns.dst_cidrs().begin(), dns.dst_cidrs().end()),
                   (Strings{"172.23.27.2/32", "fc20::2/128"}));
         EXPECT_EQ(dns.dst_port_ranges(0).from(), 53u);
         EXPECT_EQ(dns.dst_port_ranges(0).to(), 53u);
         const auto& reject = out.router.rules(1);
         EXPECT_EQ(Strings(reject.dst_cidrs().begin(), reject.dst_cidrs().end()),
                   (Strings{"172.23.27.1/24", "fc20::1/120"}));
         // A rejecting rule names neither an outbound nor a selector.
         EXPECT_TRUE(reject.outbound_tag().empty() && reject.selector_tag().empty());
         // 853 is the standard port of DNS over TLS.
         EXPECT_EQ(out.router.rules(2).dst_port_ranges(0).from(), 853u);
         EXPECT_TRUE(out.router.rules(2).outbound_tag().empty());
         // The node sets are present even though this environment holds no nodes.
         EXPECT_EQ(NamesOf(out.geo.atomic_domain_sets()), Strings{"__node__"});
         EXPECT_EQ(NamesOf(out.geo.atomic_ip_sets()), Strings{"__node__"});
         // None of the three sizes can be negative, so a sum of 0 means each list is empty.
         EXPECT_EQ(out.geo.great_domain_sets_size() + out.geo.great_ip_sets_size() +
                       out.geo.app_sets_size(),
                   0);
         // No set names a geo code here; the simplified files are written simply because they did
         // not exist.
         EXPECT_EQ(e.geo.calls, Strings{"writeStaticGeo"}) << "the simplified files were missing";
       }},
      {"a TUN subnet without a prefix length is left out",
       [](AssemblyEnv& e) {
         e.AddMode("Mode", "");
         // An address without "/length" is no subnet. It is dropped from the reject rule while the
         // IPv4 range stays, and the missing length causes no error.
         e.prefs.setTunCidr6("fc20::1");
       },
       [](AssemblyEnv&, const RouterGeo& out) {
         const auto& reject = out.router.rules(1);
         EXPECT_EQ(Strings(reject.dst_cidrs().begin(), reject.dst_cidrs().end()),
                   Strings{"172.23.27.1/24"});
       }},
      {"no valid TUN subnet: no reject rule",
       [](AssemblyEnv& e) {
         e.AddMode("Mode", "");
         // 33 is above the 32 bits of an IPv4 address, and the IPv6 value below uses length 0.
         // Both are treated as invalid, so no range is left and the rule itself disappears.
         e.prefs.setTunCidr4("172.23.27.1/33");
         e.prefs.setTunCidr6("fc20::1/0");
       },
       [](AssemblyEnv&, const RouterGeo& out) {
         EXPECT_EQ(RuleNames(out.router),
                   (Strings{"default-dns go dns handler", "reject default dns over tls"}));
       }},
      {"the mode's rules follow the fixed ones in their order",
       [](AssemblyEnv& e) {
         e.AddMode("Mode",
                   R"pb(rules { rule_name: "a" selector_tag: "代理" }
                        rules { rule_name: "b" outbound_tag: "direct" match_all: true })pb");
       },
       [](AssemblyEnv&, const RouterGeo& out) {
         // Three fixed rules plus the two of the mode.
         ASSERT_EQ(out.router.rules_size(), 5);
         EXPECT_EQ(out.router.rules(3).rule_name(), "a");
         EXPECT_EQ(out.router.rules(4).rule_name(), "b");
         EXPECT_TRUE(out.router.rules(4).match_all());
       }},
      {"present simplified files are not written again",
       [](AssemblyEnv& e) {
         e.AddMode("Mode", "");
         Touch(SimplifiedGeositePath(e.dir.path()));
         Touch(SimplifiedGeoipPath(e.dir.path()));
       },
       [](AssemblyEnv& e, const RouterGeo&) { EXPECT_EQ(e.geo.calls, Strings{}); }},
      {"a great domain set named by its opposite name, members after it",
       [](AssemblyEnv& e) {
         e.AddDomainSet("Ads");
         e.AddDomainSet("Trackers");
         // One member is included and one is excluded. Both must be collected, because the core
         // needs the excluded set as well to evaluate the great set.
         e.Ok(
             e.repo.addGreatDomainSet(Text<kivo::geo::GreatDomainSetConfig>(
                 R"pb(name: "Blocked"
                      opposite_name: "Not Blocked"
                      in_names: "Ads"
                      ex_names: "Trackers")pb")));
         // The rule uses the opposite name, yet the result must list the great set under its main
         // name "Blocked".
         e.AddMode("Mode", R"pb(rules { domain_tags: "Not Blocked" outbound_tag: "direct" })pb");
       },
       [](AssemblyEnv&, const RouterGeo& out) {
         EXPECT_EQ(NamesOf(out.geo.great_domain_sets()), Strings{"Blocked"});
         // Included members come first, then excluded ones, and the node set closes the list.
         EXPECT_EQ(NamesOf(out.geo.atomic_domain_sets()), (Strings{"Ads", "Trackers", "__node__"}));
       }},
      {"a great set asked for again through its opposite name by its own member list",
       [](AssemblyEnv& e) {
         e.AddDomainSet("Ads");
         // The set excludes its own opposite name and so refers back to itself. Collecting it has
         // to end rather than follow the reference in circles.
         e.Ok(e.repo.addGreatDomainSet(Text<kivo::geo::GreatDomainSetConfig>(
             R"pb(name: "Loop" opposite_name: "!Loop" in_names: "Ads" ex_names: "!Loop")pb")));
         e.AddMode("Mode", R"pb(rules { domain_tags: "!Loop" outbound_tag: "direct" }
                                rules { domain_tags: "!Loop" outbound_tag: "direct" })pb");
       },
       [](AssemblyEnv&, const RouterGeo& out) {
         // Two rules ask for "!Loop" and two entries result. The reference inside the set adds no
         // third.
         EXPECT_EQ(NamesOf(out.geo.great_domain_sets()), (Strings{"Loop", "Loop"}))
             << "collected once for each time a rule asks by the opposite name";
         // In contrast to the great set, the atomic member "Ads" appears once, although it is
         // reached more than once.
         EXPECT_EQ(NamesOf(out.geo.atomic_domain_sets()), (Strings{"Ads", "__node__"}));
       }},
      {"a name in all_tags that is an application set",
       [](AssemblyEnv& e) {
         database::AppSet set;
         set.name = "Browsers";
         e.Ok(e.repo.addAppSet(set));
         e.Ok(e.repo.addApp("Browsers",
                            Text<kivo::router::AppId>(R"pb(type: Exact value: "firefox")pb")));
         // A name in all_tags may belong to a domain, IP or application set. Here it is an
         // application set alone, and the absent domain and IP sets of that name cause no error.
         e.AddMode("Mode", R"pb(rules { all_tags: "Browsers" outbound_tag: "direct" })pb");
       },
       [](AssemblyEnv&, const RouterGeo& out) {
         ASSERT_EQ(out.geo.app_sets_size(), 1);
         EXPECT_EQ(out.geo.app_sets(0).name(), "Browsers");
         ASSERT_EQ(out.geo.app_sets(0).app_ids_size(), 1);
         EXPECT_EQ(out.geo.app_sets(0).app_ids(0).value(), "firefox");
         EXPECT_EQ(NamesOf(out.geo.atomic_ip_sets()), Strings{"__node__"});
       }},
      {"simplified geosite codes use the simplified file",
       [](AssemblyEnv& e) {
         // Both codes are covered by the simplified file, so the full download is not needed.
         e.AddDomainSet("CN", {"cn", "private"});
         e.AddMode("Mode", R"pb(rules { domain_tags: "CN" outbound_tag: "direct" })pb");
       },
       [](AssemblyEnv& e, const RouterGeo& out) {
         // Index 0 is the set of the rule, because the node set is placed last.
         const auto& set = out.geo.atomic_domain_sets(0);
         EXPECT_EQ(set.geosite().filepath(), SimplifiedGeositePath(e.dir.path()));
         // AddDomainSet stored this flag as true.
         EXPECT_FALSE(set.use_bloom_filter()) << "the stored flag is not passed on";
         EXPECT_EQ(e.geo.calls, Strings{"writeStaticGeo"});
       }},
      {"a code outside the simplified list needs the full files, fetched while missing",
       [](AssemblyEnv& e) {
         // One code outside the simplified list, "netflix", moves the whole set to the full file,
         // even though "cn" would be found in the simplified one.
         e.AddDomainSet("Streaming", {"cn", "netflix"});
         e.AddDomainSet("CN", {"cn"});
         e.AddMode(
             "Mode",
             R"pb(rules { domain_tags: "Streaming" domain_tags: "CN" outbound_tag: "direct" })pb");
       },
       [](AssemblyEnv& e, const RouterGeo& out) {
         EXPECT_EQ(out.geo.atomic_domain_sets(0).geosite().filepath(),
                   FullGeositePath(e.dir.path()));
         // The choice is made for each set by itself: "CN" keeps the simplified file although the
         // full one is now available.
         EXPECT_EQ(out.geo.atomic_domain_sets(1).geosite().filepath(),
                   SimplifiedGeositePath(e.dir.path()));
         // The missing simplified files are written before the full ones are fetched.
         EXPECT_EQ(e.geo.calls, (Strings{"writeStaticGeo", "downloadAndProcessGeo"}));
         ASSERT_EQ(e.host.snacks.size(), 1u);
         // No language has been set in this case, and the notice appears in Chinese.
         EXPECT_EQ(e.host.snacks[0].message, "正在下载Geo文件...");
         // The long duration does not decide when the notice goes: it is hidden once, when the
         // download has ended.
         EXPECT_EQ(e.host.snacks[0].duration, std::chrono::seconds(100));
         EXPECT_EQ(e.host.hidden, 1);
       }},
      {"the full files present: nothing is fetched",
       [](AssemblyEnv& e) {
         e.AddIpSet("Netflix IPs", {"netflix"});
         e.AddMode("Mode", R"pb(rules { dst_ip_tags: "Netflix IPs" outbound_tag: "direct" })pb");
         // With the simplified and the full pair in place, there is neither a file to write nor
         // one to download, and hence no notice to show.
         for (const auto& p :
              {SimplifiedGeositePath(e.dir.path()), SimplifiedGeoipPath(e.dir.path()),
               FullGeositePath(e.dir.path()), FullGeoipPath(e.dir.path())}) {
           Touch(p);
         }
       },
       [](AssemblyEnv& e, const RouterGeo& out) {
         EXPECT_EQ(out.geo.atomic_ip_sets(0).geoip().filepath(), FullGeoipPath(e.dir.path()));
         EXPECT_EQ(e.geo.calls, Strings{});
         EXPECT_TRUE(e.host.snacks.empty());
       }},
      {"an IP set with its own geo URL",
       [](AssemblyEnv& e) {
         // The set has its own source, so "ru-blocked" is looked up in that file and does not lead
         // to a download of the full files.
         e.AddIpSet("RU", {"ru-blocked"}, "https://geo.example/ru.dat");
         e.AddMode("Mode", R"pb(rules { dst_ip_tags: "RU" outbound_tag: "direct" })pb");
       },
       [](AssemblyEnv& e, const RouterGeo& out) {
         const std::string path = GeoUrlPath(e.dir.path(), "https://geo.example/ru.dat");
         EXPECT_EQ(out.geo.atomic_ip_sets(0).geoip().filepath(), path);
         // The part after the last slash has 64 characters, so the file is not stored under the
         // URL's own name "ru.dat", which has 6.
         EXPECT_EQ(path.substr(path.rfind('/') + 1).size(), 64u);
         EXPECT_EQ(e.geo.calls, (Strings{"writeStaticGeo", "download https://geo.example/ru.dat"}));
       }},
      {"Clash rule files of a set, each URL fetched once",
       [](AssemblyEnv& e) {
         e.AddDomainSet("Clash", {}, std::nullopt,
                        Strings{"https://rules.example/a.yaml", "https://rules.example/b.yaml"});
         database::AppSet apps;
         apps.name = "Clash apps";
         // The same URL as the first of the domain set above. It must lead to a single download
         // whose file serves both sets.
         apps.clashRuleUrls = Strings{"https://rules.example/a.yaml"};
         e.Ok(e.repo.addAppSet(apps));
         // The second file is already on disk, so it should be listed in the result without being
         // requested.
         Touch(ClashRulePath(e.dir.path(), "https://rules.example/b.yaml"));
         e.AddMode(
             "Mode",
             R"pb(rules { domain_tags: "Clash" app_tags: "Clash apps" outbound_tag: "direct" })pb");
       },
       [](AssemblyEnv& e, const RouterGeo& out) {
         const auto& set = out.geo.atomic_domain_sets(0);
         // Both paths are expected in the order of the URLs, whether the file was just fetched or
         // already present.
         EXPECT_EQ(Strings(set.clash_files().begin(), set.clash_files().end()),
                   (Strings{ClashRulePath(e.dir.path(), "https://rules.example/a.yaml"),
                            ClashRulePath(e.dir.path(), "https://rules.example/b.yaml")}));
         EXPECT_FALSE(set.has_geosite());
         EXPECT_EQ(out.geo.app_sets(0).clash_files_size(), 1);
         // Two URLs and three uses come down to one request: b.yaml exists, and a.yaml is shared
         // by the domain set and the application set.
         EXPECT_EQ(e.geo.calls,
                   (Strings{"writeStaticGeo", "download https://rules.example/a.yaml"}));
       }},
      {"sets of fallbacks, DNS rules and DNS servers",
       [](AssemblyEnv& e) {
         e.AddDomainSet("Fallback domains");
         e.AddIpSet("Fallback IPs");
         e.AddDomainSet("DNS domains");
         e.AddIpSet("Server IPs");
         // The server's ip_tags name a set too. It can be collected because a DNS rule brings the
         // server into the DNS section, which is passed on to the geo step.
         e.AddServer("Proxy DNS Server", R"pb(plain_dns_server { addresses: "1.1.1.1:53" }
                                              ip_tags: "Server IPs")pb");
         e.AddMode(
             "Mode",
             R"pb(rules {
                    selector_tag: "代理"
                    fallbacks {
                      domain_tags: "Fallback domains"
                      dst_ip_tags: "Fallback IPs"
                      outbound_tag: "direct"
                    }
                  })pb",
             R"pb(rules { dns_server_name: "Proxy DNS Server" domain_tags: "DNS domains" })pb");
       },
       [](AssemblyEnv&, const RouterGeo& out) {
         // Sets named by router rules and their fallbacks come first, then those of the DNS
         // servers, then the node set.
         EXPECT_EQ(NamesOf(out.geo.atomic_ip_sets()),
                   (Strings{"Fallback IPs", "Server IPs", "__node__"}));
         // Same order for domains: the fallback's set precedes the one of the DNS rule.
         EXPECT_EQ(NamesOf(out.geo.atomic_domain_sets()),
                   (Strings{"Fallback domains", "DNS domains", "__node__"}));
       }},
      {"domains and CIDRs of the sets, in stored order",
       [](AssemblyEnv& e) {
         e.AddDomainSet("Mine");
         e.Ok(e.repo.addGeoDomain("Mine",
                                  Text<kivo::common::geo::Domain>(R"pb(type: RootDomain
                                                                       value: "a.example")pb")));
         e.Ok(e.repo.addGeoDomain(
             "Mine", Text<kivo::common::geo::Domain>(R"pb(type: Full value: "b.example")pb")));
         e.AddIpSet("Mine");
         kivo::common::geo::CIDR cidr;
         // The explicit length of 4 is needed, because the bytes after the first are zero. Built
         // from the literal alone, the string would end after one byte.
         cidr.set_ip(std::string("\x0a\x00\x00\x00", 4));
         cidr.set_prefix(8);
         e.Ok(e.repo.addCidr("Mine", cidr));
         // A domain set and an IP set share the name "Mine", and one entry in all_tags collects
         // both.
         e.AddMode("Mode", R"pb(rules { all_tags: "Mine" outbound_tag: "direct" })pb");
       },
       [](AssemblyEnv&, const RouterGeo& out) {
         ASSERT_EQ(out.geo.atomic_domain_sets(0).domains_size(), 2);
         EXPECT_EQ(out.geo.atomic_domain_sets(0).domains(1).value(), "b.example");
         ASSERT_EQ(out.geo.atomic_ip_sets(0).cidrs_size(), 1);
         EXPECT_EQ(Ip(out.geo.atomic_ip_sets(0).cidrs(0)), "10.0.0.0/8");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so files, preferences and recorded requests of an earlier case
    // cannot influence this one.
    AssemblyEnv env;
    c.set(env);
    Result<RouterGeo> out = env.RouterAndGeo();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    c.check(env, *out);
  }
}

// Pins the exact text of errors a user may see, and whether they are of the kind shown as a
// configuration problem. The message is in the language in force where a translation is used; the
// "not found" texts are in English even when no language is set.
TEST(RoutingAssemblyTest, FailuresTheUserCanActOn) {
  struct Case {
    const char* name;
    std::function<void(AssemblyEnv&)> set;
    std::string error;
    // Stays true for errors about settings, missing sets and failed downloads. It is false in the
    // case where the chosen mode has no row, which is reported as an ordinary error.
    bool config_exception = true;
  };
  const std::vector<Case> cases = {
      {"no routing mode, before any language is known",
       [](AssemblyEnv& e) { e.prefs.setRoutingMode(std::nullopt); }, "请选择一个路由模式"},
      {"no routing mode in Russian",
       [](AssemblyEnv& e) {
         e.prefs.setRoutingMode(std::nullopt);
         e.Speak(l10n::Language::ru);
       },
       "Пожалуйста, выберите режим маршрутизации."},
      {"no routing mode in English",
       [](AssemblyEnv& e) {
         e.prefs.setRoutingMode(std::nullopt);
         e.Speak(l10n::Language::en);
       },
       "Please select a routing mode"},
      {"the chosen mode's row is gone", [](AssemblyEnv& e) { e.prefs.setRoutingMode("Gone"); },
       "routing mode \"Gone\" not found", false},
      {"a required domain set is missing",
       [](AssemblyEnv& e) { e.AddMode("Mode", R"pb(rules { domain_tags: "Nope" })pb"); },
       "Domain set Nope not found"},
      {"a required IP set is missing",
       [](AssemblyEnv& e) { e.AddMode("Mode", R"pb(rules { dst_ip_tags: "Nope" })pb"); },
       "IP set Nope not found"},
      {"a required application set is missing",
       [](AssemblyEnv& e) { e.AddMode("Mode", R"pb(rules { app_tags: "Nope" })pb"); },
       "App set Nope not found"},
      {"an optional name that is no set is skipped, a required one in a fallback is not",
       [](AssemblyEnv& e) {
         // Two kinds of reference side by side: all_tags passes over a name that belongs to no
         // set, while dst_ip_tags demands one. The demand holds inside a fallback as well.
         e.AddMode("Mode", R"pb(rules {
                                  all_tags: "Nothing"
                                  fallbacks { dst_ip_tags: "Gone" }
                                })pb");
       },
       "IP set Gone not found"},
      {"a great IP set whose member is a great IP set",
       [](AssemblyEnv& e) {
         e.AddIpSet("A");
         e.Ok(e.repo.addGreatIpSet(Text<kivo::geo::GreatIPSetConfig>(R"pb(name: "Inner"
                                                                          in_names: "A")pb")));
         // "Inner" exists, but as a great set. Members of a great IP set have to be atomic, so the
         // nested one is reported as not found.
         e.Ok(e.repo.addGreatIpSet(Text<kivo::geo::GreatIPSetConfig>(R"pb(name: "Outer"
                                                                          in_names: "A"
                                                                          in_names: "Inner")pb")));
         e.AddMode("Mode", R"pb(rules { dst_ip_tags: "Outer" })pb");
       },
       "IP set Inner not found"},
      {"a DNS server that names a missing IP set",
       [](AssemblyEnv& e) {
         // The missing set is named by the server, not by a rule. The DNS rule pulls in server S,
         // and S in turn requires its IP set.
         e.AddServer("S", R"pb(plain_dns_server {}
                               ip_tags: "No IPs")pb");
         e.AddMode("Mode", "", R"pb(rules { dns_server_name: "S" })pb");
       },
       "IP set No IPs not found"},
      {"a failed download",
       [](AssemblyEnv& e) {
         e.AddDomainSet("Geo", {"ru"}, "https://geo.example/ru.dat");
         e.geo.fail_url = "https://geo.example/ru.dat";
         e.AddMode("Mode", R"pb(rules { domain_tags: "Geo" })pb");
       },
       "Failed to download geo files: connection refused"},
      {"a failed processing of the full files",
       [](AssemblyEnv& e) {
         // "nz" is outside the simplified list, so this set needs the full files, whose download
         // is made to fail.
         e.AddIpSet("Far", {"nz"});
         e.geo.fail_full = true;
         e.AddMode("Mode", R"pb(rules { dst_ip_tags: "Far" })pb");
       },
       "Failed to download geo files: geo server said 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyEnv env;
    c.set(env);
    Result<RouterGeo> out = env.RouterAndGeo();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.error);
    EXPECT_EQ(controller::AsConfigException(out.error()) != nullptr, c.config_exception);
    // Cases that fail before a download have 0 on both sides, and the download cases must hide
    // what they showed. A notice left standing would make the counts differ.
    EXPECT_EQ(env.host.snacks.size(), static_cast<size_t>(env.host.hidden))
        << "a download snack is taken away whatever the outcome";
  }
}

// Covers the DNS section alone: which servers and groups are gathered from the rules and the
// internal list, and which missing names are errors. The check receives the whole result, as some
// cases expect a failure.
TEST(RoutingAssemblyTest, DnsSection) {
  struct Case {
    const char* name;
    std::function<void(AssemblyEnv&)> set;
    std::function<void(const Result<kivo::dns::DnsConfig>&)> check;
  };
  // Server names in list order. The cases copy this small function into their checks, so the table
  // does not refer to a local variable.
  auto servers = [](const kivo::dns::DnsConfig& dns) {
    Strings out;
    for (const auto& s : dns.dns_servers()) out.push_back(s.name());
    return out;
  };
  const std::vector<Case> cases = {
      {"a server named by two rules and the internal list is listed once",
       [](AssemblyEnv& e) {
         e.AddServer("Proxy DNS Server", R"pb(plain_dns_server { addresses: "1.1.1.1:53" })pb");
         e.AddMode("Mode", "",
                   R"pb(rules { dns_server_name: "Proxy DNS Server" rule_name: "one" }
                        rules { dns_server_name: "Proxy DNS Server" rule_name: "two" })pb",
                   {"Proxy DNS Server"});
       },
       [servers](const Result<kivo::dns::DnsConfig>& dns) {
         ASSERT_TRUE(dns.has_value()) << dns.error().Message();
         // Named three times, by two rules and by the internal list, but one entry results.
         EXPECT_EQ(servers(*dns), Strings{"Proxy DNS Server"});
         // Merging applies to servers; both rules that use the server are kept, in order.
         ASSERT_EQ(dns->dns_hijack().dns_rules_size(), 2);
         EXPECT_EQ(dns->dns_hijack().dns_rules(1).rule_name(), "two");
         EXPECT_TRUE(dns->dns_hijack().enable_fake_dns());
         EXPECT_EQ(Strings(dns->internal_resolver().dns_servers().begin(),
                           dns->internal_resolver().dns_servers().end()),
                   Strings{"Proxy DNS Server"});
         // This resolver points to "Hijack", the core's own name, although the mode's internal
         // list names a stored server.
         EXPECT_EQ(Strings(dns->request_domain_resolver().dns_servers().begin(),
                           dns->request_domain_resolver().dns_servers().end()),
                   Strings{"Hijack"});
         EXPECT_EQ(dns->records_size(), 0);
         EXPECT_EQ(dns->record_strings_size(), 0);
       }},
      {"a concurrent group brings its members",
       [](AssemblyEnv& e) {
         e.AddServer("A", R"pb(plain_dns_server { addresses: "1.1.1.1:53" })pb");
         e.AddServer("B", R"pb(plain_dns_server { addresses: "8.8.8.8:53" })pb");
         e.AddConcurrent("Both", {"A", "B"});
         e.AddMode("Mode", "", R"pb(rules { dns_server_name: "Both" })pb");
       },
       [servers](const Result<kivo::dns::DnsConfig>& dns) {
         ASSERT_TRUE(dns.has_value()) << dns.error().Message();
         ASSERT_EQ(dns->concurrent_dns_servers_size(), 1);
         EXPECT_EQ(dns->concurrent_dns_servers(0).name(), "Both");
         // The group goes into the list of concurrent servers, while its members are added to the
         // ordinary server list, in the group's order.
         EXPECT_EQ(servers(*dns), (Strings{"A", "B"}));
       }},
      {"a group named twice is listed twice; a member that is a group adds nothing",
       [](AssemblyEnv& e) {
         e.AddServer("A", R"pb(plain_dns_server { addresses: "1.1.1.1:53" })pb");
         e.AddConcurrent("Inner", {"A"});
         // "Inner" is a group inside a group. It is neither followed nor reported as missing.
         e.AddConcurrent("Outer", {"Inner", "A"});
         e.AddMode("Mode", "", R"pb(rules { dns_server_name: "Outer" })pb", {"Outer"});
       },
       [servers](const Result<kivo::dns::DnsConfig>& dns) {
         ASSERT_TRUE(dns.has_value()) << dns.error().Message();
         // Groups are not merged: one entry comes from the rule and one from the internal list.
         // The second entry is again "Outer", so "Inner" is not among them.
         ASSERT_EQ(dns->concurrent_dns_servers_size(), 2);
         EXPECT_EQ(dns->concurrent_dns_servers(1).name(), "Outer");
         EXPECT_EQ(servers(*dns), Strings{"A"});
       }},
      {"fake DNS off keeps the fake server as configured",
       [](AssemblyEnv& e) {
         e.prefs.setFakeDns(false);
         e.AddServer(
             "Fake DNS Server",
             R"pb(fake_dns_server { pool_configs { cidr: "198.18.0.0/15" lru_size: 65535 } })pb");
         e.AddMode("Mode", "", R"pb(rules { dns_server_name: "Fake DNS Server" })pb");
       },
       [](const Result<kivo::dns::DnsConfig>& dns) {
         ASSERT_TRUE(dns.has_value()) << dns.error().Message();
         // Turning fake DNS off changes this flag and nothing about the server, whose address pool
         // is still passed on below.
         EXPECT_FALSE(dns->dns_hijack().enable_fake_dns());
         ASSERT_EQ(dns->dns_servers_size(), 1);
         EXPECT_EQ(dns->dns_servers(0).fake_dns_server().pool_configs(0).cidr(), "198.18.0.0/15");
       }},
      {"the static records, in stored order",
       [](AssemblyEnv& e) {
         for (const char* d : {"a.example", "b.example"}) {
           kivo::dns::Record r;
           r.set_domain(d);
           r.add_ip("10.0.0.1");
           auto added = e.Await(e.repo.addDnsRecord(r));
           ASSERT_TRUE(added.has_value());
         }
         e.AddMode("Mode", "");
       },
       [](const Result<kivo::dns::DnsConfig>& dns) {
         ASSERT_TRUE(dns.has_value()) << dns.error().Message();
         ASSERT_EQ(dns->records_size(), 2);
         EXPECT_EQ(dns->records(1).domain(), "b.example");
       }},
      {"a rule naming a missing server",
       [](AssemblyEnv& e) { e.AddMode("Mode", "", R"pb(rules { dns_server_name: "Nope" })pb"); },
       [](const Result<kivo::dns::DnsConfig>& dns) {
         ASSERT_FALSE(dns.has_value());
         EXPECT_EQ(dns.error().Message(), "DNS server Nope not found");
         EXPECT_NE(controller::AsConfigException(dns.error()), nullptr);
       }},
      {"Hijack as an internal server needs no row",
       [](AssemblyEnv& e) {
         e.AddServer("A", R"pb(plain_dns_server { addresses: "192.0.2.1:53" })pb");
         // No row named "Hijack" is stored. The name is accepted in the internal list, and the
         // server list below shows that no server entry is made for it.
         e.AddMode("Mode", "", "", {"Hijack", "A"});
       },
       [servers](const Result<kivo::dns::DnsConfig>& dns) {
         ASSERT_TRUE(dns.has_value()) << dns.error().Message();
         EXPECT_EQ(Strings(dns->internal_resolver().dns_servers().begin(),
                           dns->internal_resolver().dns_servers().end()),
                   (Strings{"Hijack", "A"}));
         EXPECT_EQ(servers(*dns), Strings{"A"});
       }},
      {"a renamed member is no longer found under its old name",
       [](AssemblyEnv& e) {
         e.AddServer("A", R"pb(plain_dns_server { addresses: "192.0.2.1:53" })pb");
         e.AddConcurrent("Group", {"A"});
         e.AddMode("Mode", "", R"pb(rules { dns_server_name: "Group" })pb");
         auto rows = e.Await(e.repo.getDnsServers());
         ASSERT_TRUE(rows.has_value());
         // Renaming changes the server's own row. The group keeps the old member name "A", so
         // building the DNS section fails on a name that worked before.
         for (const auto& row : *rows) {
           if (row.name == "A") e.Ok(e.repo.updateDnsServer(row, row.dnsServer, "A renamed"));
         }
       },
       [](const Result<kivo::dns::DnsConfig>& dns) {
         ASSERT_FALSE(dns.has_value());
         EXPECT_EQ(dns.error().Message(), "DNS server A not found");
       }},
      {"a group member that is missing",
       [](AssemblyEnv& e) {
         e.AddConcurrent("Group", {"Missing"});
         e.AddMode("Mode", "", "", {"Group"});
       },
       [](const Result<kivo::dns::DnsConfig>& dns) {
         ASSERT_FALSE(dns.has_value());
         EXPECT_EQ(dns.error().Message(), "DNS server Missing not found");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyEnv env;
    c.set(env);
    // The result is passed on even when it holds an error, because the check decides which outcome
    // is right.
    c.check(env.Dns());
  }
}

// Every server kind, both group kinds, static records and the core's own "Hijack" among the
// internal servers of a custom mode, as the core receives them.
TEST(RoutingAssemblyTest, GoldenDumpOfACustomModesDns) {
  // Just the DNS section is built here. The name "cn" used by a server and a rule has no set in
  // this database, which causes no error, since sets are looked up in the router and geo step.
  AssemblyEnv env;
  env.AddServer("my-doh", R"pb(doh_dns_server { url: "https://dns.example/dns-query" }
                               client_ip: "198.51.100.7"
                               cache_duration: 600
                               ip_tags: "cn")pb");
  env.AddServer(
      "my-tls",
      R"pb(tls_dns_server { addresses: "192.0.2.1:853" addresses: "[2001:db8::1]:853" })pb");
  env.AddServer("my-quic", R"pb(quic_dns_server { address: "dns.example:853" })pb");
  env.AddServer("my-fake", R"pb(fake_dns_server {
                                  pool_configs { cidr: "198.18.0.0/15" lru_size: 6666 }
                                  pool_configs { cidr: "fc00::/18" lru_size: 6666 }
                                })pb");
  env.AddServer("plain",
                R"pb(plain_dns_server { addresses: "192.0.2.53:53" use_default_dns: true })pb");
  // No rule, group or internal list refers to this server, in contrast to the others stored above.
  env.AddServer("unused", R"pb(go_dns_server {})pb");
  env.AddConcurrent("both", {"plain", "my-tls"});
  // Serial groups have a method of their own in the repository and carry an interval besides the
  // member names, so this one is built by hand.
  kivo::dns::SerialDnsServer chain;
  chain.set_name("chain");
  chain.add_dns_servers("my-quic");
  chain.add_dns_servers("plain");
  chain.set_interval(2);
  ASSERT_TRUE(env.Await(env.repo.addSerialDnsServer("chain", chain)).has_value());
  // The second record has no address and points to the domain of the first, so both forms of a
  // record are covered.
  for (const char* text : {R"pb(domain: "probe.test" ip: "192.0.2.7" ip: "2001:db8::7")pb",
                           R"pb(domain: "alias.test" proxied_domain: "probe.test")pb"}) {
    ASSERT_TRUE(env.Await(env.repo.addDnsRecord(Text<kivo::dns::Record>(text))).has_value());
  }
  env.AddMode("Mode", "",
              R"pb(rules { dns_server_name: "my-doh" rule_name: "doh" domain_tags: "cn" }
                   rules {
                     dns_server_name: "my-fake"
                     rule_name: "fake"
                     included_types: DnsType_A
                     included_types: DnsType_AAAA
                   }
                   rules { dns_server_name: "both" rule_name: "both" }
                   rules { dns_server_name: "chain" rule_name: "chain" })pb",
              {"Hijack", "my-doh"});
  Result<kivo::dns::DnsConfig> dns = env.Dns();
  ASSERT_TRUE(dns.has_value()) << dns.error().Message();
  std::string dump;
  google::protobuf::TextFormat::Printer printer;
  // Keeps non-ASCII text readable in the dump instead of writing it as octal escapes.
  printer.SetUseUtf8StringEscaping(true);
  printer.PrintToString(*dns, &dump);
  const std::string name = "testdata/dns/custom_mode.txt";
  // In update mode the new dump is written and the test ends without comparing. The path is
  // relative, so it depends on the folder the test is started from.
  if (std::getenv("KIVO_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(fs::path(name).parent_path());
    std::ofstream(name) << dump;
    return;
  }
  std::ifstream in(name);
  ASSERT_TRUE(in.good()) << name;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(dump, golden.str());
}

// Checks which selectors a router configuration needs and where their settings come from. The
// router is given as text and parsed for each case, because getSelectorsConfig works on the rules
// passed to it and not on the stored mode.
TEST(RoutingAssemblyTest, Selectors) {
  struct Case {
    const char* name;
    std::function<void(AssemblyEnv&)> set;
    std::string router;
    std::function<void(const Result<kivo::router::SelectorsConfig>&)> check;
  };
  auto tags = [](const kivo::router::SelectorsConfig& s) {
    Strings out;
    for (const auto& c : s.selectors()) out.push_back(c.tag());
    return out;
  };
  // Stores a selector with MOST_THROUGHPUT and, if given, landing nodes by row id. The ids are not
  // checked on writing, so a case can name a node that does not exist.
  auto stored = [](AssemblyEnv& e, const std::string& tag, std::vector<int64_t> land = {}) {
    kivo::router::SelectorConfig config;
    config.set_tag(tag);
    config.set_strategy(kivo::router::SelectorConfig_SelectingStrategy_MOST_THROUGHPUT);
    for (int64_t id : land) config.add_land_handlers(id);
    e.Ok(e.repo.addSelector(config));
  };
  const std::string proxy = R"pb(rules { selector_tag: "代理" })pb";
  const std::vector<Case> cases = {
      {"the proxy selector in manual mode comes from the preferences", [](AssemblyEnv&) {}, proxy,
       [tags](const Result<kivo::router::SelectorsConfig>& s) {
         ASSERT_TRUE(s.has_value()) << s.error().Message();
         ASSERT_EQ(tags(*s), Strings{"代理"});
         const auto& c = s->selectors(0);
         // In manual mode the strategy is ALL with a filter on the nodes the user has selected,
         // and no selector row has to be written for it.
         EXPECT_EQ(c.strategy(), kivo::router::SelectorConfig_SelectingStrategy_ALL);
         EXPECT_EQ(c.balance_strategy(), kivo::router::SelectorConfig_BalanceStrategy_RANDOM);
         EXPECT_TRUE(c.filter().selected());
       }},
      {"the proxy selector in automatic mode comes from its row",
       [](AssemblyEnv& e) {
         e.prefs.setProxySelectorMode(pref_helper::ProxySelectorMode::auto_);
         kivo::router::SelectorConfig config;
         config.set_tag("代理");
         // Differs from the ALL of manual mode, so the check can tell which source the selector
         // came from.
         config.set_strategy(kivo::router::SelectorConfig_SelectingStrategy_MOST_THROUGHPUT);
         e.Ok(e.repo.updateSelector(config));
       },
       proxy,
       [](const Result<kivo::router::SelectorsConfig>& s) {
         ASSERT_TRUE(s.has_value()) << s.error().Message();
         ASSERT_EQ(s->selectors_size(), 1);
         EXPECT_EQ(s->selectors(0).strategy(),
                   kivo::router::SelectorConfig_SelectingStrategy_MOST_THROUGHPUT);
       }},
      {"a selector of a rule and of another rule's fallback is listed once, rows missing left out",
       [stored](AssemblyEnv& e) { stored(e, "Fast"); },
       R"pb(rules { selector_tag: "Fast" }
            rules {
              outbound_tag: "direct"
              fallbacks { selector_tag: "Nowhere" }
              fallbacks { selector_tag: "Fast" }
            })pb",
       [tags](const Result<kivo::router::SelectorsConfig>& s) {
         ASSERT_TRUE(s.has_value()) << s.error().Message();
         // "Fast" is used by a rule and by a fallback but appears once. "Nowhere" has no row and
         // is left out without an error, unlike a missing DNS server or set.
         EXPECT_EQ(tags(*s), Strings{"Fast"});
       }},
      {"a landing node that exists",
       [stored](AssemblyEnv& e) { stored(e, "Chained", e.AddNodes({NodeAt("1.2.3.4")})); },
       R"pb(rules { selector_tag: "Chained" })pb",
       [](const Result<kivo::router::SelectorsConfig>& s) {
         ASSERT_TRUE(s.has_value()) << s.error().Message();
         EXPECT_EQ(s->selectors(0).land_handlers_size(), 1);
       }},
      {"a deleted landing node, before any language is known",
       [stored](AssemblyEnv& e) { stored(e, "Chained", {42}); },
       R"pb(rules { selector_tag: "Chained" })pb",
       [](const Result<kivo::router::SelectorsConfig>& s) {
         ASSERT_FALSE(s.has_value());
         // The node table is empty, so id 42 counts as deleted. The whole call fails, rather than
         // dropping the landing node and going on without it.
         EXPECT_EQ(s.error().Message(),
                   "选择器Chained使用已删除的节点作为落地节点，请删除该落地节点并重试");
         EXPECT_NE(controller::AsConfigException(s.error()), nullptr);
       }},
      {"a deleted landing node of the manual proxy selector, in English",
       [](AssemblyEnv& e) {
         e.Speak(l10n::Language::en);
         // Landing nodes of the manual proxy selector are kept in the preferences and go through
         // the same check as those in a row. The message calls the selector "Proxy" in English,
         // not by its stored tag.
         e.prefs.setProxySelectorLandHandlers({42});
       },
       proxy,
       [](const Result<kivo::router::SelectorsConfig>& s) {
         ASSERT_FALSE(s.has_value());
         EXPECT_EQ(
             s.error().Message(),
             "Selector Proxy uses a deleted node as landing node, please remove it and retry");
       }},
      {"a deleted landing node in Russian",
       [stored](AssemblyEnv& e) {
         e.Speak(l10n::Language::ru);
         stored(e, "Chained", {42});
       },
       R"pb(rules { selector_tag: "Chained" })pb",
       [](const Result<kivo::router::SelectorsConfig>& s) {
         ASSERT_FALSE(s.has_value());
         EXPECT_EQ(s.error().Message(),
                   "Селектор Chained использует удаленный узел в качестве целевого узла, "
                   "пожалуйста, удалите его и повторите попытку.");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyEnv env;
    c.set(env);
    const auto router = Text<kivo::router::RouterConfig>(c.router);
    c.check(env.Await(env.assembly.getSelectorsConfig(router)));
  }
}

// Checks the sets of node addresses built under the name "__node__". A node can contribute its
// address, as a domain or as an IP range, and the TLS server name when that is a domain.
TEST(RoutingAssemblyTest, NodeSets) {
  struct Case {
    const char* name;
    std::vector<kivo::outbound::HandlerConfig> nodes;
    // Expected in node order, with a node's address before its server name: the chain case gives
    // first.example and then sni.example.
    Strings domains;
    Strings ips;
  };
  const std::vector<Case> cases = {
      {"an IPv4 node with a TLS server name",
       {NodeAt("203.0.113.7", "cdn.example")},
       {"cdn.example"},
       {"203.0.113.7/32"}},
      {"an IPv6 node", {NodeAt("2001:db8::1")}, {}, {"2001:db8::1/128"}},
      {"a domain node", {NodeAt("proxy.example.com")}, {"proxy.example.com"}, {}},
      {"an address that is neither adds nothing", {NodeAt("bad_host.example")}, {}, {}},
      {"a server name that is an address is no domain",
       {NodeAt("203.0.113.7", "203.0.113.8")},
       {},
       {"203.0.113.7/32"}},
      {"a chain counts its first hop only",
       {ChainOf({Hop("first.example", "sni.example"), Hop("198.51.100.1")})},
       {"first.example", "sni.example"},
       {}},
      {"nodes sharing an address add it each",
       {NodeAt("198.51.100.9"), NodeAt("198.51.100.9")},
       {},
       {"198.51.100.9/32", "198.51.100.9/32"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssemblyEnv env;
    env.AddNodes(c.nodes);
    Result<controller::NodeSets> sets = env.Await(env.assembly.getNodeSet());
    ASSERT_TRUE(sets.has_value()) << sets.error().Message();
    // Both sets carry the name even when one of them has no entries, as in the cases with an IP
    // address alone.
    EXPECT_EQ(sets->domains.name(), "__node__");
    EXPECT_EQ(sets->ips.name(), "__node__");
    Strings domains, ips;
    for (const auto& d : sets->domains.domains()) {
      // Full means the exact host name, so subdomains of a node's domain are not covered.
      EXPECT_EQ(d.type(), kivo::common::geo::Domain::Full);
      domains.push_back(d.value());
    }
    for (const auto& cidr : sets->ips.cidrs()) ips.push_back(Ip(cidr));
    EXPECT_EQ(domains, c.domains);
    EXPECT_EQ(ips, c.ips);
    EXPECT_FALSE(sets->domains.inverse() || sets->domains.use_bloom_filter());
  }
}

TEST(RoutingAssemblyTest, NodesAndSelectorsOfTheModeInForce) {
  AssemblyEnv env;
  const std::vector<int64_t> ids = env.AddNodes({NodeAt("203.0.113.7")});
  ASSERT_EQ(ids.size(), 1u);
  Result<std::optional<kivo::outbound::HandlerConfig>> node =
      env.Await(env.assembly.handlerById(ids[0]));
  ASSERT_TRUE(node.has_value() && node->has_value());
  EXPECT_EQ((*node)->outbound().tag(), std::to_string(ids[0]));
  Result<std::optional<kivo::outbound::HandlerConfig>> gone =
      env.Await(env.assembly.handlerById(7));
  ASSERT_TRUE(gone.has_value());
  // An unknown id is an empty answer, not an error, so a caller has to check both layers of the
  // result.
  EXPECT_FALSE(gone->has_value());

  Result<std::vector<std::string>> none = env.Await(env.assembly.currentModeSelectors());
  ASSERT_TRUE(none.has_value());
  // Asking for selectors before the mode has a row gives an empty list, while building the DNS
  // section in that state fails.
  EXPECT_TRUE(none->empty()) << "the chosen mode has no row";
  env.AddMode("Mode", R"pb(rules { selector_tag: "代理" }
                           rules { outbound_tag: "direct" }
                           rules { selector_tag: "Fast" })pb");
  Result<std::vector<std::string>> tags = env.Await(env.assembly.currentModeSelectors());
  ASSERT_TRUE(tags.has_value());
  // Tags follow the order of the rules, and the rule that goes straight to an outbound adds none.
  EXPECT_EQ(*tags, (Strings{"代理", "Fast"}));
}

// The geo section of the modes that need no download, loaded by the core's own geo code over the
// built-in simplified files.
TEST(RoutingAssemblyTest, TheCoreLoadsTheGeoOfTheBuiltInModesOnTheBuiltInFiles) {
  AssemblyEnv env;
  // The core parses the files in this test, so the one-byte files that satisfy the other tests
  // would not do.
  env.geo.real_static = true;
  default_data::AppDatabaseDefaultData port(*env.db);
  using default_route_mode::DefaultRouteMode;
  // "CN" names a code of the full geosite file and is left out.
  const DefaultRouteMode modes[] = {DefaultRouteMode::black, DefaultRouteMode::proxyAll,
                                    DefaultRouteMode::direct};
  for (DefaultRouteMode mode : modes) {
    Error err = env.Await(default_data::insertDefaultRouteMode(l10n::Language::en, mode, "", port));
    ASSERT_FALSE(err) << err.Message();
  }
  // One node contributes an IP address and a server name, the other a domain. The probes below
  // look for all three in "__node__".
  env.AddNodes({NodeAt("203.0.113.7", "cdn.example"), NodeAt("proxy.example.com")});
  struct Probe {
    DefaultRouteMode mode;
    std::string domain, set;
    bool match;
  };
  const Probe probes[] = {
      {DefaultRouteMode::black, "www.google.com", "GFW", true},
      {DefaultRouteMode::black, "www.baidu.com", "GFW", false},
      {DefaultRouteMode::black, "www.baidu.com", "CN", true},
      {DefaultRouteMode::proxyAll, "printer.lan", "Private", true},
      {DefaultRouteMode::direct, "proxy.example.com", "__node__", true},
      {DefaultRouteMode::direct, "cdn.example", "__node__", true},
  };
  for (const Probe& p : probes) {
    // A mode is stored under its translated name, so the preference must hold that same text to
    // find the row.
    const std::string name = default_route_mode::toLocalString(p.mode, l10n::Language::en);
    SCOPED_TRACE(name + " " + p.domain);
    env.prefs.setRoutingMode(name);
    Result<RouterGeo> out = env.RouterAndGeo();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    auto geo = quarl::geo::NewGeo(&out->geo);
    ASSERT_TRUE(geo.has_value()) << geo.error().Message();
    Result<bool> hit = (*geo)->MatchDomain(p.domain, p.set);
    ASSERT_TRUE(hit.has_value()) << hit.error().Message();
    EXPECT_EQ(*hit, p.match);
    const std::uint8_t node_ip[] = {203, 0, 113, 7};
    Result<bool> ip = (*geo)->MatchIP(node_ip, "__node__");
    ASSERT_TRUE(ip.has_value()) << ip.error().Message();
    EXPECT_TRUE(*ip);
  }
  // Six probes build the geo section six times. The first finds the simplified files missing, and
  // the later ones find them in place.
  EXPECT_EQ(env.geo.calls, Strings{"writeStaticGeo"}) << "nothing else was missing";
}

TEST(RoutingAssemblyTest, TheWholeAssemblyAsksForARoutingModeInTheLanguageInForce) {
  AssemblyEnv env;
  env.Speak(l10n::Language::ru);
  env.prefs.setRoutingMode(std::nullopt);
  UidCommands commands;
  QuarlConfigHelper helper = WholeAssembly(env, commands);
  Result<kivo::TmConfig> config = env.Await(helper.getConfig());
  ASSERT_FALSE(config.has_value());
  // The text and the error kind come through the outer helper unchanged. This lets the caller
  // treat the failure as a configuration problem when it asks for the whole configuration.
  EXPECT_EQ(config.error().Message(), "Пожалуйста, выберите режим маршрутизации.");
  EXPECT_NE(controller::AsConfigException(config.error()), nullptr);
}

// Stops the downloads halfway to show that they run side by side, that a failure does not cut the
// others short, and that the notice covers the whole time.
TEST(RoutingAssemblyTest, MissingFilesAreFetchedTogether) {
  AssemblyEnv env;
  runtime::SharedCompletion<int> gate(env.loop);
  env.geo.gate = &gate;
  // The first file fails and the second succeeds, so the end of the test can tell waiting for both
  // from stopping at the first error.
  env.geo.fail_url = "https://rules.example/a.yaml";
  env.AddDomainSet("Clash", {}, std::nullopt,
                   Strings{"https://rules.example/a.yaml", "https://rules.example/b.yaml"});
  env.AddMode("Mode", R"pb(rules { domain_tags: "Clash" outbound_tag: "direct" })pb");
  Result<kivo::dns::DnsConfig> dns = env.Dns();
  ASSERT_TRUE(dns.has_value()) << dns.error().Message();
  std::optional<Result<RouterGeo>> out;
  // Spawned by hand because Await would run until the result is there, and with the gate closed it
  // does not come. The DNS section is passed by value and so lives in the coroutine frame.
  auto run = [](DbRoutingAssembly* a, kivo::dns::DnsConfig d,
                std::optional<Result<RouterGeo>>* o) -> Task<void> {
    o->emplace(co_await a->getRouterGeoConfig(d));
  };
  runtime::Spawn(env.loop, env.life.Ref(), run(&env.assembly, *dns, &out));
  ASSERT_TRUE(env.loop.RunUntil([&] { return env.geo.calls.size() == 3; }));
  // Gives anything that could still proceed the chance to do so. The zero finished downloads below
  // then mean that both are held at the gate and not merely that the loop stopped early.
  env.loop.RunUntilIdle();
  EXPECT_EQ(env.geo.calls, (Strings{"writeStaticGeo", "download https://rules.example/a.yaml",
                                    "download https://rules.example/b.yaml"}))
      << "the second starts before the first ends";
  EXPECT_EQ(env.geo.finished, 0);
  ASSERT_EQ(env.host.snacks.size(), 1u);
  EXPECT_EQ(env.host.hidden, 0) << "the snack stays while they run";
  // Releases both downloads at once.
  gate.Complete(1);
  ASSERT_TRUE(env.loop.RunUntil([&] { return out.has_value(); }));
  EXPECT_EQ(env.geo.finished, 2) << "a failure still waits for the others";
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().Message(), "Failed to download geo files: connection refused");
  EXPECT_EQ(env.host.hidden, 1);
  // The file that arrived is kept although the call as a whole failed.
  EXPECT_TRUE(fs::exists(ClashRulePath(env.dir.path(), "https://rules.example/b.yaml")));
}

// Text dumps of the whole message for every built-in routing mode as each locale stores them.
TEST(RoutingAssemblyTest, GoldenDumpsOfTheBuiltInModes) {
  // Ties a process locale to the application language and country used for the default modes. The
  // name also serves as the folder of the golden files.
  struct Locale {
    const char* name;
    l10n::Language language;
    const char* country;
  };
  const Locale locales[] = {{"zh_CN", l10n::Language::zh, "CN"},
                            {"ru_RU", l10n::Language::ru, "RU"},
                            {"C", l10n::Language::en, ""}};
  const char* update = std::getenv("KIVO_UPDATE_GOLDEN");
  // Fixes the time zone, so that a time shown in local form does not vary between machines. The C
  // library takes up the new value with the tzset call that follows.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const Locale& locale : locales) {
    SCOPED_TRACE(locale.name);
    // A locale the machine lacks leaves the C locale in force; the dump must not change.
    std::setlocale(LC_ALL, (std::string(locale.name) + ".UTF-8").c_str());
    AssemblyEnv env;
    env.Speak(locale.language);
    default_data::AppDatabaseDefaultData port(*env.db);
    // The modes are all stored before one is chosen, and one environment serves each of them in
    // turn. The dumps are thus made with the complete set of built-in rows present.
    for (auto mode : default_route_mode::kDefaultRouteModes) {
      Error err = env.Await(
          default_data::insertDefaultRouteMode(locale.language, mode, locale.country, port));
      ASSERT_FALSE(err) << err.Message();
    }
    // The nodes cover the forms that differ in the node sets: IPv4 with a server name, IPv6, a
    // domain, and a chain.
    env.AddNodes({NodeAt("203.0.113.7", "cdn.example"), NodeAt("2001:db8::1"),
                  NodeAt("proxy.example.com"),
                  ChainOf({Hop("first.example"), Hop("198.51.100.1")})});
    UidCommands commands;
    QuarlConfigHelper helper = WholeAssembly(env, commands);
    for (auto mode : default_route_mode::kDefaultRouteModes) {
      const std::string mode_id(default_route_mode::ModeId(mode));
      SCOPED_TRACE(mode_id);
      env.prefs.setRoutingMode(default_route_mode::toLocalString(mode, locale.language));
      Result<kivo::TmConfig> config = env.Await(helper.getConfig());
      ASSERT_TRUE(config.has_value()) << config.error().Message();
      std::string dump;
      google::protobuf::TextFormat::Printer printer;
      // Prints messages packed in Any by their fields. As raw bytes they would be unreadable in a
      // comparison.
      printer.SetExpandAny(true);
      printer.SetUseUtf8StringEscaping(true);
      printer.PrintToString(*config, &dump);
      // The temporary folder appears in file paths and differs between runs, so it is replaced by
      // "$SUPPORT". Searching again from the start ends because the replacement does not contain
      // the path.
      for (size_t at = dump.find(env.dir.path()); at != std::string::npos;
           at = dump.find(env.dir.path())) {
        dump.replace(at, env.dir.path().size(), "$SUPPORT");
      }
      const std::string name =
          std::string("testdata/routing/") + locale.name + "/" + mode_id + ".txt";
      if (update != nullptr) {
        fs::create_directories(fs::path(name).parent_path());
        std::ofstream(name) << dump;
        // Goes on to the next mode, so one run in update mode rewrites the files of every locale
        // and mode.
        continue;
      }
      std::ifstream in(name);
      ASSERT_TRUE(in.good()) << name;
      std::stringstream golden;
      golden << in.rdbuf();
      EXPECT_EQ(dump, golden.str()) << name;
    }
  }
  // The locale belongs to the whole process, so it is put back for the tests that run afterwards.
  std::setlocale(LC_ALL, "C");
}

// A custom mode stored in the older forms and then edited the way the rule editor edits it: the
// edited rule is saved in the list form, a new rule goes first, and the core's router takes the
// rules as the editor left them.
TEST(RoutingAssemblyTest, GoldenDumpOfAnEditedMode) {
  const char* update = std::getenv("KIVO_UPDATE_GOLDEN");
  setenv("TZ", "UTC", 1);
  tzset();
  AssemblyEnv env;
  env.Speak(l10n::Language::en);
  const std::vector<int64_t> nodes = env.AddNodes({NodeAt("203.0.113.7", "cdn.example")});
  ASSERT_EQ(nodes.size(), 1u);
  // The translated name of a set from the default template. The rules below use it for domains and
  // for IP ranges.
  const std::string direct_set = default_route_mode::getCustomDirect(l10n::Language::en);
  // The two rules hold their conditions in different older forms: the first in fields of the rule
  // itself, the second in a single condition message. Just the first is opened in the form, so the
  // dump shows an edited rule next to an untouched one.
  env.AddMode("Mine", R"(rules { rule_name: "older fields" outbound_tag: "direct" domain_tags: ")" +
                          direct_set + R"(" dst_port_ranges { from: 443 to: 443 }
                            fallbacks { dst_ip_tags: ")" +
                          direct_set + R"(" } }
                        rules { rule_name: "single condition" selector_tag: "代理"
                                condition { inbound_tags: "socks" } })");
  // The template brings the sets the rules name.
  default_data::AppDatabaseDefaultData port(*env.db);
  Error err = env.Await(default_data::insertDefaultRouteMode(
      l10n::Language::en, default_route_mode::DefaultRouteMode::proxyAll, "", port));
  ASSERT_FALSE(err) << err.Message();
  std::optional<database::CustomRouteMode> mode = *env.Await(env.repo.getCustomRouteMode("Mine"));
  ASSERT_TRUE(mode.has_value());

  route_rule::RuleFormReads reads;
  reads.nodes = [&env]() { return env.outbounds.getAllHandlers(); };
  // The edits have to end up in mode->routerConfig, because the save further down reads it from
  // there. Nothing needs to react to single changes, so the callback is empty.
  route_rule::RuleList list(mode->routerConfig, [](const kivo::router::RouterConfig&) {});
  const auto& l10n = l10n::AppLocalizations::Of(l10n::Language::en);
  {
    // Opened on an existing rule. Changing nothing but the name means that any other difference in
    // the saved rule comes from the form's own conversion.
    route_rule::RouteRuleForm form(env.loop, &mode->routerConfig.rules(0), reads);
    env.loop.RunUntilIdle();
    form.setName("edited");
    std::optional<kivo::router::RuleConfig> saved = form.formData(l10n);
    ASSERT_TRUE(saved.has_value());
    list.replace(0, *saved);
  }
  {
    // A null rule opens the form for a new one.
    route_rule::RouteRuleForm form(env.loop, nullptr, reads);
    // The node list is read asynchronously and is null until it arrives. Choosing a node before
    // that would have nothing to choose from.
    ASSERT_TRUE(env.loop.RunUntil([&] { return form.nodes() != nullptr; }));
    form.setName("test");
    form.chooseNode(form.nodes()->front());
    auto* domain = form.conditions()[0]->add_geo_domains();
    domain->set_type(kivo::common::geo::Domain::Full);
    domain->set_value("example.test");
    route_rule::FallbackCard& fallback = form.fallbacks().add();
    // The fallback is to apply under a condition, so matching everything is turned off before one
    // is filled in.
    fallback.setMatchAll(false);
    fallback.conditions()[0]->add_networks(kivo::common::net::TCP);
    // The network was added directly to the condition message, so the card is synchronised before
    // formData collects the rule.
    fallback.syncConditions();
    std::optional<kivo::router::RuleConfig> saved = form.formData(l10n);
    ASSERT_TRUE(saved.has_value());
    list.add(*saved);
  }
  // Stored through the repository before the configuration is built, because the assembly reads
  // the mode from the database and does not see the edited object in memory.
  ASSERT_TRUE(env.Await(env.repo.updateCustomRouteMode(
                            mode->id, mode->dnsRules, mode->internalDnsServers, mode->routerConfig))
                  .has_value());
  // The environment starts with "Mode" selected, which has no row in this test.
  env.prefs.setRoutingMode("Mine");
  UidCommands commands;
  QuarlConfigHelper helper = WholeAssembly(env, commands);
  Result<kivo::TmConfig> config = env.Await(helper.getConfig());
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  std::string dump;
  google::protobuf::TextFormat::Printer printer;
  printer.SetExpandAny(true);
  printer.SetUseUtf8StringEscaping(true);
  printer.PrintToString(*config, &dump);
  for (size_t at = dump.find(env.dir.path()); at != std::string::npos;
       at = dump.find(env.dir.path())) {
    dump.replace(at, env.dir.path().size(), "$SUPPORT");
  }
  const std::string id = std::to_string(nodes[0]);
  // The id is matched together with its quotes, so the same digits inside a longer number are left
  // alone. The replacement starts after the first quote and spans the id, which keeps both quotes:
  // "123" becomes "$NODE".
  for (size_t at = dump.find('"' + id + '"'); at != std::string::npos;
       at = dump.find('"' + id + '"')) {
    dump.replace(at + 1, id.size(), "$NODE");
  }
  const std::string name = "testdata/routing/C/edited.txt";
  if (update != nullptr) {
    std::ofstream(name) << dump;
    return;
  }
  std::ifstream in(name);
  ASSERT_TRUE(in.good()) << name;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(dump, golden.str()) << name;
}

// A default-constructed GeoFileFunctions has no functions behind it. A request must then end in an
// error that callers can report, here checked for a single download.
TEST(RoutingAssemblyTest, GeoFileFunctionsWithoutAServiceFail) {
  runtime::FakeLoop loop;
  GeoFileFunctions none;
  std::optional<Error> err;
  auto run = [](GeoFiles* g, std::optional<Error>* o) -> Task<void> {
    o->emplace(co_await g->downloadProxyFirst("https://rules.example/a.yaml", "/nowhere"));
  };
  runtime::Spawn(loop, run(&none, &err));
  ASSERT_TRUE(loop.RunUntil([&] { return err.has_value(); }));
  EXPECT_EQ(err->Message(), "no geo file service");
}

}  // namespace
}  // namespace corvane::quarl_config
