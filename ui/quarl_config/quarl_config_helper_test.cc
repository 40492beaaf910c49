/*
 * Runs the assembly of the core's configuration message against in-memory preferences, a fake
 * routing side and a scripted `id` program. The fixture owns all collaborators; Helper() wires
 * them by reference into a new helper, and Build() spawns the assembly on the fake loop and turns
 * the loop until a result arrives. Tests therefore fill the preferences, the routing fields and
 * the port queue first and build afterwards. The table tests replace the store and the routing
 * data between cases, and the golden test compares a text dump of the message with files under
 * testdata.
 */
#include "ui/quarl_config/quarl_config_helper.h"

#include "kivo/proxy/socks/socks.pb.h"
#include "ui/runtime/fake_loop.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace corvane::quarl_config {
namespace {

namespace fs = std::filesystem;
using quarl::Result;
using runtime::Task;
using tm::InboundMode;

// Answers from public fields that a test fills before building, and never fails, so a failed build
// has its cause elsewhere. selectRoutingModeText is not overridden, which is why the English
// default is the text expected below.
class FakeRouting final : public RoutingAssembly {
 public:
  Task<Result<kivo::dns::DnsConfig>> getDnsConfig() override { co_return dns; }
  Task<Result<RouterGeo>> getRouterGeoConfig(const kivo::dns::DnsConfig&) override {
    co_return RouterGeo{router, geo};
  }
  Task<Result<kivo::router::SelectorsConfig>> getSelectorsConfig(
      const kivo::router::RouterConfig&) override {
    co_return selectors;
  }
  Task<Result<controller::NodeSets>> getNodeSet() override { co_return controller::NodeSets{}; }
  Task<Result<std::vector<std::string>>> currentModeSelectors() override {
    co_return std::vector<std::string>{};
  }
  // An unknown id is a success holding an empty optional, the contract for a deleted row, and not
  // an error.
  Task<Result<std::optional<kivo::outbound::HandlerConfig>>> handlerById(int64_t id) override {
    auto it = nodes.find(id);
    if (it == nodes.end()) co_return std::optional<kivo::outbound::HandlerConfig>();
    co_return it->second;
  }

  kivo::dns::DnsConfig dns;
  kivo::router::RouterConfig router;
  kivo::geo::GeoConfig geo;
  kivo::router::SelectorsConfig selectors;
  // Keyed by the number that a rule's outbound tag spells out: tag "7" finds the entry 7.
  std::map<int64_t, kivo::outbound::HandlerConfig> nodes;
};

// Plays the `id` program: "-u" gives user 1000 and other arguments give group 1001. The numbers
// differ so that a swap of the two would show.
class IdCommands final : public runtime::CommandRunner {
 public:
  Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                     std::string_view) override {
    ++asked;
    runtime::CommandResult r;
    // Success is reported even for garbled output, so that the failure has to come from reading
    // the text and not from the exit code.
    r.exit_code = 0;
    r.out = garbled ? "?\n" : argv.size() == 2 && argv[1] == "-u" ? "1000\n" : "1001\n";
    return r;
  }
  // Atomic, as are the answers' switch below: commands run on the blocking pool's thread while the
  // test thread sets and reads these.
  std::atomic<int> asked{0};
  std::atomic<bool> garbled{false};
};

// The tag is the id in decimal, as handlerById promises, so that checks on the outbound section
// can tell which node was added.
kivo::outbound::HandlerConfig Node(int64_t id, const std::string& address) {
  kivo::outbound::HandlerConfig h;
  h.mutable_outbound()->set_tag(std::to_string(id));
  h.mutable_outbound()->set_address(address);
  h.mutable_outbound()->set_port(443);
  return h;
}

class ConfigHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quarl-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    // A build without a routing mode fails, so each test starts with one chosen.
    prefs_->setRoutingMode("Default");
    // The log file name is made from the local time. Fixing the zone, and having the C library
    // read it again with tzset, gives 14_05_09 on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The helper refers to the fixture's members and its port function captures this, so it must not
  // outlive the fixture.
  QuarlConfigHelper Helper() {
    // The two empty braces stand for unused_port and now, which are assigned below.
    ConfigHelperDeps deps{*prefs_, routing_, pool_, commands_, dir_, "1.4.2", {}, {}};
    deps.unused_port = [this]() -> Result<uint16_t> {
      // Ports are handed out from the front: {40001, 40002} gives 40001 to the first request and
      // 40002 to the second. An empty queue is the failure "no free port", so a build that asks
      // for a port unexpectedly fails too.
      if (free_ports_.empty()) return quarl::Err(quarl::errors::New("no free port"));
      uint16_t p = free_ports_.front();
      free_ports_.pop_front();
      return p;
    };
    deps.now = [] {
      // 2025-03-01 14:05:09.123 UTC
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(1740837909123));
    };
    // Copied here, so a test has to assign realm_inbound_ before it calls Helper() or Build().
    // Left empty, it means no realm server.
    deps.realm_server_inbound = realm_inbound_;
    return QuarlConfigHelper(std::move(deps));
  }
  // Each call makes a new helper, so nothing a helper remembers, such as the user and group,
  // passes from one build to the next.
  Result<kivo::TmConfig> Build(bool store = false) {
    QuarlConfigHelper helper = Helper();
    std::optional<Result<kivo::TmConfig>> out;
    // A coroutine's captures stay in the lambda object while its parameters are copied into its
    // frame. The lambda therefore captures nothing and takes pointers to locals, which live on
    // because the loop is turned below until the result is there.
    auto run = [](QuarlConfigHelper* h, bool s,
                  std::optional<Result<kivo::TmConfig>>* o) -> Task<void> {
      if (s) {
        o->emplace(co_await h->getAndOrStoreConfig());
      } else {
        o->emplace(co_await h->getConfig());
      }
    };
    runtime::Lifetime life;
    runtime::Spawn(loop_, life.Ref(), run(&helper, store, &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    return std::move(*out);
  }
  // Makes a dump that can be compared between runs: packed Any messages are printed as their
  // fields rather than as bytes, and non-ASCII tags such as 代理 stay readable instead of becoming
  // octal escapes.
  std::string Dump(const kivo::TmConfig& c) {
    std::string text;
    google::protobuf::TextFormat::Printer printer;
    printer.SetExpandAny(true);
    printer.SetUseUtf8StringEscaping(true);
    printer.PrintToString(c, &text);
    // The temporary folder has a new name in each run, so its path becomes a fixed word. The
    // search restarts from the beginning and ends because the replacement does not contain the
    // path.
    for (size_t at = text.find(dir_); at != std::string::npos; at = text.find(dir_)) {
      text.replace(at, dir_.size(), "$SUPPORT");
    }
    return text;
  }

 public:
  // Public because the case tables reach these members through a ConfigHelperTest reference, which
  // the test classes derived from it could not do with protected ones.
  runtime::FakeLoop loop_;
  runtime::BlockingPool pool_{1, "config-test"};
  std::string dir_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  FakeRouting routing_;
  IdCommands commands_;
  std::deque<uint16_t> free_ports_;
  std::function<Task<Result<kivo::inbound::ProxyInboundConfig>>()> realm_inbound_;
};

TEST_F(ConfigHelperTest, SectionsFollowThePreferences) {
  // One row of the table: set changes the fresh fixture, check reads the built message. Both
  // return void, which the ASSERT macros need, and a failed ASSERT in check leaves that lambda
  // while the later cases still run.
  struct Case {
    const char* name;
    std::function<void(ConfigHelperTest&)> set;
    std::function<void(const kivo::TmConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"TUN mode by default", [](ConfigHelperTest&) {},
       [](const kivo::TmConfig& c) {
         EXPECT_TRUE(c.has_inbound_manager());
         EXPECT_EQ(c.inbound_manager().handlers_size(), 0);
         ASSERT_TRUE(c.has_tun());
         EXPECT_EQ(c.tun().device().name(), "KivoTun");
         EXPECT_EQ(c.tun().device().mtu(), 8000u);
         EXPECT_TRUE(c.dialer_factory().should_bind_device());
         EXPECT_FALSE(c.has_sys_proxy());
         EXPECT_EQ(c.grpc().port(), 0u);
         EXPECT_EQ(c.grpc().uid(), 1000);
         EXPECT_EQ(c.grpc().gid(), 1001);
       }},
      {"system proxy on the fixed ports",
       [](ConfigHelperTest& t) { t.prefs_->setInboundMode(InboundMode::systemProxy); },
       [](const kivo::TmConfig& c) {
         // The order is part of what is checked: SOCKS first, HTTP second, on the default ports
         // 10800 and 10801.
         ASSERT_EQ(c.inbound_manager().handlers_size(), 2);
         EXPECT_EQ(c.inbound_manager().handlers(0).tag(), "socks");
         EXPECT_EQ(c.inbound_manager().handlers(0).address(), "127.0.0.1");
         EXPECT_EQ(c.inbound_manager().handlers(0).port(), 10800u);
         EXPECT_EQ(c.inbound_manager().handlers(1).tag(), "http");
         EXPECT_EQ(c.inbound_manager().handlers(1).port(), 10801u);
         EXPECT_FALSE(c.has_tun());
         EXPECT_FALSE(c.dialer_factory().should_bind_device());
       }},
      {"system proxy on dynamic ports, SOCKS first",
       [](ConfigHelperTest& t) {
         t.prefs_->setInboundMode(InboundMode::systemProxy);
         t.prefs_->setDynamicSystemProxyPorts(true);
         // Exactly two ports are queued. The SOCKS inbound has to ask first to get 40001, and a
         // third request would fail the build.
         t.free_ports_ = {40001, 40002};
       },
       [](const kivo::TmConfig& c) {
         ASSERT_EQ(c.inbound_manager().handlers_size(), 2);
         EXPECT_EQ(c.inbound_manager().handlers(0).port(), 40001u);
         EXPECT_EQ(c.inbound_manager().handlers(1).port(), 40002u);
       }},
      {"MTU stored as 0", [](ConfigHelperTest& t) { t.store_->setInt("tunMtu", 0); },
       [](const kivo::TmConfig& c) { EXPECT_EQ(c.tun().device().mtu(), 8000u); }},
      {"route lists with blanks",
       [](ConfigHelperTest& t) {
         // Splitting at the commas gives three pieces; the middle one is blank after trimming and
         // is dropped, which leaves two routes.
         t.store_->setString("tunRoutes4", " 10.0.0.0/8 , ,192.168.0.0/16 ");
       },
       [](const kivo::TmConfig& c) {
         ASSERT_EQ(c.tun().device().routes4_size(), 2);
         EXPECT_EQ(c.tun().device().routes4(0), "10.0.0.0/8");
         EXPECT_EQ(c.tun().device().routes4(1), "192.168.0.0/16");
         // The IPv6 list was not touched, so its default, the single route for all addresses, has
         // to come through unchanged.
         ASSERT_EQ(c.tun().device().routes6_size(), 1);
         EXPECT_EQ(c.tun().device().routes6(0), "::/0");
       }},
      {"no log redirection without sharing or debugging",
       [](ConfigHelperTest& t) { t.prefs_->setShareLog(false); },
       [](const kivo::TmConfig& c) {
         EXPECT_TRUE(c.redirect_std_err().empty());
         EXPECT_EQ(c.log().log_level(), kivo::log::DISABLED);
       }},
      {"debug log into its own folder",
       [](ConfigHelperTest& t) { t.prefs_->setEnableDebugLog(true); },
       [this](const kivo::TmConfig& c) {
         EXPECT_EQ(c.redirect_std_err(),
                   dir_ + "/debug_tunnel_logs/1.4.2-2025-03-01 14_05_09.123.txt");
         // The build did not store anything, so the assembly itself has to have created the
         // folder.
         EXPECT_TRUE(fs::is_directory(dir_ + "/debug_tunnel_logs"));
         EXPECT_EQ(c.log().log_level(), kivo::log::DEBUG);
       }},
      {"nodes of the rules, deleted ones skipped, repeated ones repeated",
       [](ConfigHelperTest& t) {
         // Node 7 is the one that exists. The rules name 7, 8 as a fallback, 7 again, "direct" and
         // a selector. The expected handlers are "direct", 7 and 7: the missing 8 is skipped,
         // repeats are kept, and the selector tag adds none.
         t.routing_.nodes = {{7, Node(7, "a.example")}};
         auto* r1 = t.routing_.router.add_rules();
         r1->set_outbound_tag("7");
         r1->add_fallbacks()->set_outbound_tag("8");  // deleted
         t.routing_.router.add_rules()->set_outbound_tag("7");
         t.routing_.router.add_rules()->set_outbound_tag("direct");
         t.routing_.router.add_rules()->set_selector_tag("代理");
       },
       [](const kivo::TmConfig& c) {
         ASSERT_EQ(c.outbound().handlers_size(), 3);
         EXPECT_EQ(c.outbound().handlers(0).outbound().tag(), "direct");
         EXPECT_EQ(c.outbound().handlers(1).outbound().tag(), "7");
         EXPECT_EQ(c.outbound().handlers(2).outbound().tag(), "7");
       }},
      {"latency from real pings only",
       [](ConfigHelperTest& t) { t.prefs_->setPingMode(pref_helper::PingMode::Rtt); },
       [](const kivo::TmConfig& c) { EXPECT_FALSE(c.grpc_service().update_latency()); }},
      {"no fallback monitor when not wanted",
       [](ConfigHelperTest& t) { t.prefs_->setAutomaticallyAddFallbackDomain(false); },
       [](const kivo::TmConfig& c) { EXPECT_FALSE(c.has_fallback_mon()); }},
      {"proxy sharing adds its inbound with both protocols",
       [](ConfigHelperTest& t) { t.prefs_->setProxyShare(true); },
       [](const kivo::TmConfig& c) {
         // The default TUN mode contributes no inbound handler, so the one found here comes from
         // sharing.
         ASSERT_EQ(c.inbound_manager().handlers_size(), 1);
         const auto& share = c.inbound_manager().handlers(0);
         EXPECT_EQ(share.tag(), "proxyShare");
         EXPECT_EQ(share.address(), "0.0.0.0");
         EXPECT_EQ(share.port(), 1080u);
         // With two protocols on one inbound the list is used and the single field stays unset.
         EXPECT_FALSE(share.has_protocol());
         ASSERT_EQ(share.protocols_size(), 2);
         kivo::proxy::socks::SocksServerConfig socks;
         // Unpacking fails when the packed message is of another type, so this also proves that
         // SOCKS is the first of the two.
         ASSERT_TRUE(share.protocols(0).UnpackTo(&socks));
         EXPECT_TRUE(socks.udp_enabled());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store, preferences on top of it and empty routing data for each case, so that no
    // setting leaks into the next one.
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    prefs_->setRoutingMode("Default");
    routing_ = FakeRouting();
    c.set(*this);
    Result<kivo::TmConfig> config = Build();
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    c.check(*config);
  }
}

TEST_F(ConfigHelperTest, FailuresTheUserCanActOn) {
  struct Case {
    const char* name;
    std::function<void(ConfigHelperTest&)> set;
    std::string error;
    // Whether the error has to be recognised by AsConfigException; of these cases that holds for
    // the missing routing mode alone.
    bool config_exception;
  };
  const std::vector<Case> cases = {
      {"no routing mode", [](ConfigHelperTest& t) { t.prefs_->setRoutingMode(std::nullopt); },
       "Please select a routing mode", true},
      {"an outbound tag that is no node id",
       [](ConfigHelperTest& t) { t.routing_.router.add_rules()->set_outbound_tag("proxy"); },
       "FormatException: Invalid radix-10 number: proxy", false},
      {"no free port for the system proxy",
       [](ConfigHelperTest& t) {
         // The port queue is left empty, so the first request for a dynamic port already fails.
         t.prefs_->setInboundMode(InboundMode::systemProxy);
         t.prefs_->setDynamicSystemProxyPorts(true);
       },
       "no free port", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    prefs_->setRoutingMode("Default");
    routing_ = FakeRouting();
    c.set(*this);
    // Built with storing on, as otherwise the check for an absent file would prove nothing.
    Result<kivo::TmConfig> config = Build(/*store=*/true);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().Message(), c.error);
    EXPECT_EQ(controller::AsConfigException(config.error()) != nullptr, c.config_exception);
    EXPECT_FALSE(fs::exists(dir_ + "/config")) << "a failed assembly writes nothing";
  }
}

// The control socket's owner: asked of `id` at the first assembly that gets an answer, and not at
// every connect after it; an answer that could not be read is asked again.
TEST_F(ConfigHelperTest, TheInterfacesUserAndGroupAreAskedUntilKnown) {
  // One helper serves all four builds because it is the helper that remembers the user and group;
  // Build() would start with a new one each time.
  QuarlConfigHelper helper = Helper();
  auto build = [this, &helper] {
    std::optional<Result<kivo::TmConfig>> out;
    auto run = [](QuarlConfigHelper* h, std::optional<Result<kivo::TmConfig>>* o) -> Task<void> {
      o->emplace(co_await h->getConfig());
    };
    runtime::Lifetime life;
    runtime::Spawn(loop_, life.Ref(), run(&helper, &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    // When the loop stops without a result, an error is returned in its place, so that the
    // assertions below fail with a message instead of reading an empty optional.
    return out ? std::move(*out) : Result<kivo::TmConfig>(quarl::Err(quarl::errors::New("none")));
  };
  commands_.garbled = true;
  Result<kivo::TmConfig> failed = build();
  ASSERT_FALSE(failed.has_value());
  // The quoted text is the output without its line end. Nothing may be remembered from this
  // attempt, or the builds below would not ask again.
  EXPECT_EQ(failed.error().Message(), "invalid number from id -u: \"?\"");
  commands_.garbled = false;
  // The first turn runs `id` twice and keeps the answers; the other two have to give the same
  // numbers without running it, which the count below proves.
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    Result<kivo::TmConfig> config = build();
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    EXPECT_EQ(config->grpc().uid(), 1000);
    EXPECT_EQ(config->grpc().gid(), 1001);
  }
  // Two for the failed assembly (user, group), two for the first that succeeded.
  EXPECT_EQ(commands_.asked, 4);
}

// Storing has to be finished when the build completes, so the file is read straight afterwards
// with no waiting.
TEST_F(ConfigHelperTest, TheStoredFileDecodesToTheReturnedMessageAndIsPrivate) {
  routing_.nodes = {{7, Node(7, "a.example")}};
  routing_.router.add_rules()->set_outbound_tag("7");
  Result<kivo::TmConfig> config = Build(/*store=*/true);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  std::ifstream in(dir_ + "/config", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  kivo::TmConfig decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes.str()));
  // Protobuf messages have no equality operator, so the two are compared in their serialized form.
  EXPECT_EQ(decoded.SerializeAsString(), config->SerializeAsString());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/config").c_str(), &st), 0);
  // The mask removes the file type bits. A file created with default permissions would usually be
  // readable by others and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigHelperTest, TheLogFileNameCarriesMicrosecondsOnlyWhenThereAreAny) {
  using namespace std::chrono;
  // These milliseconds are 2025-03-01 14:05:09.123 UTC, the same moment that the fixture's clock
  // returns.
  const system_clock::time_point t(milliseconds(1740837909123));
  EXPECT_EQ(LogFileName("1.4.2", t), "1.4.2-2025-03-01 14_05_09.123.txt");
  // 123 milliseconds and 456 microseconds give the fraction .123456, while whole milliseconds
  // above give three digits.
  EXPECT_EQ(LogFileName("1.4.2", t + microseconds(456)), "1.4.2-2025-03-01 14_05_09.123456.txt");
  // Empty text gives no pieces at all, rather than one empty piece.
  EXPECT_EQ(SplitList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitList(" , ,"), std::vector<std::string>{});
}

// Text dumps of the whole message for the two inbound modes, the same under every locale.
TEST_F(ConfigHelperTest, GoldenDumpsUnderEachLocale) {
  routing_.nodes = {{7, Node(7, "a.example")}};
  routing_.router.add_rules()->set_outbound_tag("7");
  routing_.router.add_rules()->set_selector_tag("代理");
  // When this variable is set, to whatever value, the golden files are written instead of
  // compared.
  const char* update = std::getenv("KIVO_UPDATE_GOLDEN");
  // Locales differ in decimal signs and digit grouping, so a number formatted through the locale
  // would change the dump.
  for (const char* locale : {"zh_CN.UTF-8", "ru_RU.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    // A locale the machine lacks leaves the C locale in force; the dump must not change.
    std::setlocale(LC_ALL, locale);
    for (InboundMode mode : {InboundMode::tun, InboundMode::systemProxy}) {
      prefs_->setInboundMode(mode);
      Result<kivo::TmConfig> config = Build();
      ASSERT_TRUE(config.has_value()) << config.error().Message();
      // The path is relative: the test has to run in the folder that contains testdata.
      const std::string name =
          std::string("testdata/") + (mode == InboundMode::tun ? "tun" : "system_proxy") + ".txt";
      const std::string dump = Dump(*config);
      if (update != nullptr) {
        std::ofstream(name) << dump;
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

}  // namespace
}  // namespace corvane::quarl_config

namespace corvane::quarl_config {
namespace {

// The realm server's inbound joins the configuration only while it is enabled; one that cannot be
// built fails the start with its reason rather than starting without it.
TEST_F(ConfigHelperTest, TheRealmServerInboundFollowsItsSwitch) {
  // asked is how often the inbound's build has to be requested: not even once while the switch is
  // off, and once otherwise, even when it fails.
  struct Case {
    const char* name;
    bool enabled;
    std::string failure;  // of the inbound's build; empty: it builds
    int asked;
    bool present;
  };
  const std::vector<Case> cases = {
      {"off", false, "", 0, false},
      {"on", true, "", 1, true},
      {"on with a configuration that does not decode", true, "bad base64", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    // Captures this turn's counter and case by reference. Both outlive the Build() call below, and
    // the next turn assigns a new function.
    realm_inbound_ = [&]() -> Task<Result<kivo::inbound::ProxyInboundConfig>> {
      ++asked;
      if (!c.failure.empty()) co_return quarl::Err(quarl::errors::New(c.failure));
      kivo::inbound::ProxyInboundConfig in;
      in.set_tag("realmServer");
      in.add_users()->set_id("kivo");
      co_return in;
    };
    // The preferences are shared by all three cases, so the switch is written in each one.
    prefs_->setRealmServerEnabled(c.enabled);
    Result<kivo::TmConfig> config = Build();
    // Checked before the failing case is left, so that case also proves that the inbound was asked
    // for.
    EXPECT_EQ(asked, c.asked);
    if (!c.failure.empty()) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().Message(), c.failure);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    int realm = 0;
    // Counts by tag, since the handlers of the current inbound mode may stand in the same list.
    for (const auto& h : config->inbound_manager().handlers()) realm += h.tag() == "realmServer";
    EXPECT_EQ(realm, c.present ? 1 : 0);
  }
}

}  // namespace
}  // namespace corvane::quarl_config
