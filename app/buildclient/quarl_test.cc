#include "app/buildclient/quarl.h"
#include "app/buildclient/testing/idle_tester.h"

#include "app/tester/tester.h"

#include "app/dispatcher/dispatcher.h"
#include "app/dispatcher/hooks/debug_hook.h"
#include "app/dispatcher/hooks/idle_hook.h"
#include "app/dispatcher/hooks/rewrite_destination_hook.h"
#include "app/fallbackmon/fallbackmon.h"
#include "app/inbound/manager.h"
#include "app/outbound/manager.h"
#include "app/policy/policy.h"
#include "app/quarlsqlite/database.h"
#include "app/quarlsqlite/testing/ui_database.h"
#include "app/router/router.h"
#include "app/router/selector/candidate.h"
#include "app/router/selector/selectors.h"
#include "app/subscription/subscription.h"
#include "app/userlogger/userlogger.h"
#include "common/lifecycle.h"
#include "common/log/log.h"
#include "common/platform/file/file.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"
#include "i/netmon.h"
#include "i/timeout.h"
#include "kivo/proxy/freedom/freedom.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "nic/default_interface_info.h"
#include "nic/test_snapshots.h"
#include "transport/dialer_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quarl::buildclient {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Unoffered {};

// A component that records what happens to it.
struct Recorder {
  explicit Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  Error Start() {
    log->push_back("start " + name);
    return {};
  }
  Error Close() {
    log->push_back("close " + name);
    return {};
  }
  std::string name;
  std::vector<std::string>* log;
};

class NewQuarlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_sinks_ = log::GetSinks();
    saved_level_ = log::GetLevel();
  }
  void TearDown() override {
    // NewQuarl starts the core's threads, as the executable does; each test ends them as the
    // executable does at exit, so nothing of one test still runs while the next begins.
    ProcessCore().Stop();
    log::SetSinks(saved_sinks_);
    log::SetLevel(saved_level_);
  }
  std::vector<log::SinkPtr> saved_sinks_;
  log::Level saved_level_;
};

// Closes the client and returns, in their order, the components that it closed (those that can
// close), as the close log names them.
std::vector<std::string> ClosedComponents(client::Client& c) {
  std::vector<std::string> lines;
  {
    log::Capture cap(log::Level::kInfo);
    c.Close();
    lines = cap.Lines();
  }
  std::vector<std::string> names;
  const std::string marker = "closing ";
  for (const auto& l : lines) {
    auto at = l.find(marker);
    if (at == std::string::npos) continue;
    std::string name = l.substr(at + marker.size());
    name = name.substr(0, name.find_first_of(" \"\n"));
    if (name == "quarl::common::Components" || name == "quarl::inbound::InboundManager") continue;
    names.push_back(name);
  }
  return names;
}

TEST_F(NewQuarlTest, EmptyConfigBuildsWithLoggingDisabled) {
  kivo::TmConfig config;
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(config.has_log());
  EXPECT_EQ(config.log().log_level(), kivo::log::DISABLED);
  EXPECT_FALSE(log::Enabled(log::Level::kFatal));
  EXPECT_EQ((*c)->policy.get(), &policy::Default());
  ASSERT_TRUE((*c)->geo);
  EXPECT_FALSE((*c)->net_mon);
  EXPECT_FALSE((*c)->handler_store);
  EXPECT_FALSE((*c)->fallback_mon);
  // Only the (empty) inbound manager.
  ASSERT_EQ((*c)->inbounds.size(), 1u);
  EXPECT_EQ((*c)->inbounds[0].TypeName(), "quarl::inbound::InboundManager");
  EXPECT_TRUE((*c)->inbound_manager->GetInbounds().empty());
  // One outbound, "direct".
  auto all = (*c)->outbound_manager->GetAllHandlers();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Tag(), "direct");
  // The dispatcher routes through the client's router.
  EXPECT_EQ((*c)->dispatcher->router, (*c)->router);
  ASSERT_TRUE((*c)->logger);
  EXPECT_FALSE((*c)->Start());
  EXPECT_THAT(
      ClosedComponents(**c),
      ElementsAre("quarl::stats::OutStats", "quarl::userlogger::UserLogger",
                  "quarl::outbound::Manager", "quarl::dns::GoDnsResolver", "quarl::dns::HijackDns",
                  "quarl::dns::AllDnsServers", "quarl::selector::Selectors", "quarl::geo::Geo"));
}

TEST_F(NewQuarlTest, DebugLevelAddsTheMemoryMonitor) {
  kivo::TmConfig config;
  config.mutable_log()->set_log_level(kivo::log::DEBUG);
  config.mutable_log()->set_file_path("/dev/null");
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->Start());
  EXPECT_THAT(ClosedComponents(**c), Contains("quarl::memmon::Monitor"));

  kivo::TmConfig info;
  info.mutable_log()->set_log_level(kivo::log::INFO);
  info.mutable_log()->set_file_path("/dev/null");
  c = NewQuarl(info);
  ASSERT_TRUE(c);
  EXPECT_THAT(ClosedComponents(**c), ::testing::Not(Contains("quarl::memmon::Monitor")));
}

TEST_F(NewQuarlTest, StepsKeepTheirOrder) {
  std::vector<std::string_view> names;
  for (const auto& s : Steps()) names.push_back(s.name);
  EXPECT_THAT(
      names, ElementsAre("statistics", "log", "network monitor", "memory monitor", "user log",
                         "dialer factory", "tun", "wfp", "inbound manager", "outbounds",
                         "memory stats", "dns", "policy", "dispatch and routing", "geo", "database",
                         "tester", "fallback monitor", "control server", "control service"));
}

TEST_F(NewQuarlTest, ControlStepsBuildOrRefuse) {
  struct Case {
    const char* name;
    void (*set)(kivo::TmConfig&);
    const char* want;  // empty: the build succeeds
  } cases[] = {
      {"socket server",
       [](kivo::TmConfig& c) { c.mutable_grpc()->set_address("/nonexistent/grpc.sock"); }, ""},
      {"server and service",
       [](kivo::TmConfig& c) {
         c.mutable_grpc()->set_address("/nonexistent/grpc.sock");
         c.mutable_grpc_service();
       },
       ""},
      {"TLS form without an authority", [](kivo::TmConfig& c) { c.mutable_grpc()->set_port(1); },
       "failed to create grpc server: failed to parse CA certificate"},
      {"service without a server", [](kivo::TmConfig& c) { c.mutable_grpc_service(); },
       "not all features resolved: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kivo::TmConfig config;
    tc.set(config);
    auto c = NewQuarl(config);
    if (*tc.want == 0) {
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_NE((*c)->grpc_server, nullptr);
      EXPECT_FALSE((*c)->Close());
      continue;
    }
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Message(), ::testing::StartsWith(tc.want));
  }
  // What no step of this platform reads builds.
  kivo::TmConfig ignored;
  ignored.mutable_wfp();
  ignored.mutable_sys_proxy();
  ignored.mutable_inbound_manager();  // no handlers
  ignored.set_service_secret("s");
  ignored.mutable_subscription();  // read only with a database
  auto c = NewQuarl(ignored);
  ASSERT_TRUE(c) << c.error().Message();
  (*c)->Close();
}

TEST_F(NewQuarlTest, PolicyIsAdjustedInPlaceAndOffered) {
  policy::Policy& p = policy::Default();
  kivo::TmConfig config;
  config.mutable_policy()->set_udp_idle_timeout(300);
  config.mutable_policy()->set_handshake_timeout(7);
  (*config.mutable_policy()->mutable_user_policy_map())[2].set_buffer_size(65536);
  bool offered = false;
  auto c = NewQuarl(config, {[&](Builder& b) {
                      return b.RequireFeature(
                          [&](std::shared_ptr<i::TimeoutSetting> t) { offered = t.get() == &p; });
                    }});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(offered);
  EXPECT_EQ(p.UdpIdleTimeout(), std::chrono::seconds(300));
  EXPECT_EQ(p.HandshakeTimeout(), std::chrono::seconds(7));
  EXPECT_EQ(p.UserBufferSize(2), 65536);
  EXPECT_EQ(p.UserBufferSize(1), 81920);
  (*c)->Close();

  // A later configuration keeps what it leaves at 0 and puts defaults back for negative values.
  kivo::TmConfig later;
  later.mutable_policy()->set_udp_idle_timeout(-1);
  c = NewQuarl(later);
  ASSERT_TRUE(c);
  EXPECT_EQ(p.UdpIdleTimeout(), policy::Policy::kDefaultUdpIdleTimeout);
  EXPECT_EQ(p.HandshakeTimeout(), std::chrono::seconds(7));
  (*c)->Close();
  p.SetHandshakeTimeout(std::chrono::seconds(-1));
}

TEST_F(NewQuarlTest, GeoSetsAreBuiltAndOffered) {
  kivo::TmConfig config;
  auto* set = config.mutable_geo()->add_atomic_domain_sets();
  set->set_name("ads");
  auto* d = set->add_domains();
  d->set_type(kivo::common::geo::Domain::RootDomain);
  d->set_value("ads.test");
  std::shared_ptr<i::GeoHelper> helper;
  auto c = NewQuarl(config, {[&](Builder& b) {
                      return b.RequireFeature([&](std::shared_ptr<i::GeoHelper> h) { helper = h; });
                    }});
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(helper, (*c)->geo);
  auto m = helper->MatchDomain("x.ads.test", "ads");
  ASSERT_TRUE(m);
  EXPECT_TRUE(*m);
  EXPECT_FALSE((*c)->Start());
  EXPECT_FALSE((*c)->Close());

  kivo::TmConfig bad;
  auto* great = bad.mutable_geo()->add_great_ip_sets();
  great->set_name("first");
  great->add_in_names("missing");
  c = NewQuarl(bad);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("failed to UpdateGeo: "));
}

TEST_F(NewQuarlTest, OptionsRunFirstAndTheirErrorsAreWrapped) {
  kivo::TmConfig config;
  std::vector<std::string> events;
  auto c = NewQuarl(config, {[&](Builder& b) {
                               b.AddComponent(std::make_shared<Recorder>("early", &events));
                               return Error();
                             },
                             [](Builder&) { return errors::New("bad option"); }});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed to apply option: bad option");
  // What the build had made is closed.
  EXPECT_THAT(events, ElementsAre("close early"));
}

TEST_F(NewQuarlTest, FailedStepClosesWhatWasMade) {
  kivo::TmConfig config;
  config.mutable_grpc()->set_port(1);  // the TLS form without a certificate authority
  std::vector<std::string> events;
  auto c = NewQuarl(config, {[&](Builder& b) {
                      b.AddComponent(std::make_shared<Recorder>("a", &events));
                      b.AddComponent(std::make_shared<Recorder>("b", &events));
                      return Error();
                    }});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed to create grpc server: failed to parse CA certificate");
  EXPECT_THAT(events, ElementsAre("close a", "close b"));
}

// Something thrown inside the build fails it like an error: what was made is closed, the log
// file included, and no exception reaches the caller.
TEST_F(NewQuarlTest, ThrowingOptionOrStepFailsTheBuild) {
  std::string log_path = ::testing::TempDir() + "/quarl_test_throw.log";
  struct Case {
    const char* name;
    bool geo;  // throw from the geo step's file reading, else from an option
    const char* want;
  } cases[] = {
      {"option", false, "failed to apply option: internal error in option: boom"},
      {"step", true, "internal error in step geo: boom"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    kivo::TmConfig config;
    config.mutable_log()->set_log_level(kivo::log::INFO);
    config.mutable_log()->set_file_path(log_path);
    std::vector<Option> options;
    std::vector<std::string> events;
    options.push_back([&](Builder& b) {
      b.AddComponent(std::make_shared<Recorder>("early", &events));
      return Error();
    });
    if (tc.geo) {
      auto* site = config.mutable_geo()->add_atomic_domain_sets()->add_geosites();
      site->set_filepath("/any/geosite.dat");
      site->add_codes("cn");
      file::SetOpenReadSeeker(
          [](const std::string&) -> Result<std::unique_ptr<file::ReadSeekCloser>> {
            throw std::runtime_error("boom");
          });
    } else {
      options.push_back([](Builder&) -> Error { throw std::runtime_error("boom"); });
    }
    Result<std::unique_ptr<client::Client>> c = Err(Error());
    EXPECT_NO_THROW(c = NewQuarl(config, options));
    file::SetOpenReadSeeker(nullptr);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), tc.want);
    EXPECT_THAT(events, ElementsAre("close early"));
    // The logger was closed: nothing goes to the file any more.
    log::SetLevel(log::Level::kInfo);
    log::Info("after the build");
    log::Flush();
    std::ifstream in(log_path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(all, ::testing::Not(HasSubstr("after the build")));
  }
  std::remove(log_path.c_str());
}

TEST_F(NewQuarlTest, UnresolvedRequirementFailsNamingTheTypes) {
  kivo::TmConfig config;
  auto c = NewQuarl(
      config, {[](Builder& b) {
        return b.RequireFeature([](std::shared_ptr<Unoffered>, std::shared_ptr<Recorder>) {});
      }});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "not all features resolved: [quarl::buildclient::(anonymous namespace)::Unoffered "
            "quarl::buildclient::(anonymous namespace)::Recorder]");
}

TEST_F(NewQuarlTest, UnresolvedRequirementIsLoggedPerMissingType) {
  std::string path = ::testing::TempDir() + "/quarl_test_missing.log";
  kivo::TmConfig config;
  config.mutable_log()->set_log_level(kivo::log::ERROR);
  config.mutable_log()->set_file_path(path);
  auto c = NewQuarl(
      config, {[](Builder& b) { return b.RequireFeature([](std::shared_ptr<Unoffered>) {}); }});
  ASSERT_FALSE(c);
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_THAT(line, HasSubstr(R"("level":"error")"));
  EXPECT_THAT(
      line,
      HasSubstr(R"("message":"missing quarl::buildclient::(anonymous namespace)::Unoffered")"));
  EXPECT_THAT(line, HasSubstr(R"("cb":")"));
  EXPECT_FALSE(std::getline(in, line));
  std::remove(path.c_str());
}

TEST_F(NewQuarlTest, AdvanceOfferedFeatureMeetsLaterRequirement) {
  kivo::TmConfig config;
  bool ran = false;
  auto c =
      NewQuarl(config, {[&](Builder& b) {
                          return b.RequireFeature([&](std::shared_ptr<Unoffered>) { ran = true; });
                        },
                        [](Builder& b) { return b.AddFeature(std::make_shared<Unoffered>()); }});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(ran);
  (*c)->Close();
}

// A default-interface monitor whose IPv6 answer the test sets; observers run when it says so.
class FakeMonitor final : public i::DefaultInterfaceInfo {
 public:
  std::vector<net::Address> DefaultDns4() override { return {}; }
  std::vector<net::Address> DefaultDns6() override { return {}; }
  uint32_t DefaultInterface4() override { return 2; }
  uint32_t DefaultInterface6() override { return 2; }
  std::string DefaultInterfaceName4() override { return "eth0"; }
  std::string DefaultInterfaceName6() override { return "eth0"; }
  Result<bool> HasGlobalIPv6() override { return support6 > 0; }
  int SupportIPv6() override { return support6; }
  void Notify() override {
    for (auto& o : observers) o->OnDefaultInterfaceChanged();
  }
  void Register(std::shared_ptr<i::DefaultInterfaceChangeObserver> o) override {
    observers.push_back(std::move(o));
  }
  void Unregister(const i::DefaultInterfaceChangeObserver* o) override {
    std::erase_if(observers, [o](const auto& p) { return p.get() == o; });
  }
  std::atomic<int> support6{1};
  std::vector<std::shared_ptr<i::DefaultInterfaceChangeObserver>> observers;
};

Option OfferMonitor(std::shared_ptr<FakeMonitor> m) {
  return [m](Builder& b) { return b.AddFeature<FakeMonitor, i::DefaultInterfaceInfo>(m); };
}

kivo::outbound::HandlerConfig Direct(std::string tag) {
  kivo::outbound::HandlerConfig h;
  h.mutable_outbound()->set_tag(std::move(tag));
  h.mutable_outbound()->mutable_protocol()->PackFrom(kivo::proxy::freedom::FreedomConfig());
  return h;
}

TEST_F(NewQuarlTest, NetworkMonitorOfferedInAdvanceIsReused) {
  auto mon = std::make_shared<FakeMonitor>();
  kivo::TmConfig config;
  config.set_default_nic_monitor(true);
  auto c = NewQuarl(config, {OfferMonitor(mon)});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->net_mon, mon);
  // Not made here, so not closed here either.
  EXPECT_THAT(ClosedComponents(**c), ::testing::Not(Contains(HasSubstr("Monitor"))));
}

TEST_F(NewQuarlTest, NetworkMonitorIsMadeFromTheHost) {
  kivo::TmConfig config;
  config.set_default_nic_monitor(true);
  config.mutable_dialer_factory()->set_should_bind_device(true);
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(std::dynamic_pointer_cast<nic::DefaultInterfaceInfo>((*c)->net_mon));
  ASSERT_TRUE((*c)->dialer_factory);
  if (Error err = (*c)->Start()) GTEST_SKIP() << "no network monitor here: " << err.Message();
  // Made here, so started and closed with the instance, right after the statistics.
  auto closed = ClosedComponents(**c);
  ASSERT_GE(closed.size(), 2u);
  EXPECT_EQ(closed[0], "quarl::stats::OutStats");
  EXPECT_EQ(closed[1], "quarl::nic::DefaultInterfaceInfo");
}

TEST_F(NewQuarlTest, DialerFactoryWaitsForTheNetworkMonitor) {
  kivo::TmConfig config;
  config.mutable_dialer_factory()->set_dial_timeout(5);
  auto c = NewQuarl(config);
  ASSERT_FALSE(c);
  // The outbounds wait for the dialer factory in turn.
  EXPECT_EQ(c.error().Message(),
            "not all features resolved: [quarl::i::DefaultInterfaceInfo "
            "quarl::transport::DialerFactory]");

  auto mon = std::make_shared<FakeMonitor>();
  c = NewQuarl(config, {OfferMonitor(mon)});
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->dialer_factory);
  // Its own factory, not the process-wide default one of the configurations without settings.
  kivo::TmConfig plain;
  auto d = NewQuarl(plain);
  ASSERT_TRUE(d);
  EXPECT_NE((*c)->dialer_factory, (*d)->dialer_factory);
  (*c)->Close();
  (*d)->Close();
}

// Whether the manager's handler under `tag` reaches IPv6.
bool Support6(client::Client& c, const std::string& tag) {
  auto h = std::dynamic_pointer_cast<i::HandlerWith6Info>(c.outbound_manager->GetHandler(tag));
  return h && h->Support6();
}

TEST_F(NewQuarlTest, DirectHandlersFollowTheMonitorUnlessTheConfigurationSaysOtherwise) {
  auto mon = std::make_shared<FakeMonitor>();
  kivo::TmConfig config;
  config.set_default_nic_monitor(true);
  auto* out = config.mutable_outbound();
  *out->add_handlers() = Direct("direct");
  auto* fixed = out->add_handlers();
  *fixed = Direct("direct-no6");
  fixed->set_support_ipv6(false);
  auto* forced = out->add_handlers();
  *forced = Direct("direct-6");
  forced->set_support_ipv6(true);
  auto c = NewQuarl(config, {OfferMonitor(mon)});
  ASSERT_TRUE(c) << c.error().Message();

  struct Case {
    int monitor;
    bool direct, no6, six;
  } cases[] = {{1, true, false, true},
               {-1, false, false, true},
               {0, false, false, true},
               {1, true, false, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.monitor);
    mon->support6 = tc.monitor;
    mon->Notify();
    EXPECT_EQ(Support6(**c, "direct"), tc.direct);
    EXPECT_EQ(Support6(**c, "direct-no6"), tc.no6);
    EXPECT_EQ(Support6(**c, "direct-6"), tc.six);
  }
  (*c)->Close();
}

TEST_F(NewQuarlTest, OutboundHandlersAreCollectedInOrderAndAFailureAddsNone) {
  kivo::TmConfig config;
  auto* out = config.mutable_outbound();
  *out->add_outbound_handlers() = Direct("first").outbound();
  *out->add_handlers() = Direct("second");
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<std::string> tags;
  for (const auto& h : (*c)->outbound_manager->GetAllHandlers()) tags.push_back(h->Tag());
  EXPECT_THAT(tags, ::testing::UnorderedElementsAre("first", "second"));
  (*c)->Close();

  // The second one cannot be built: the outbound resolution runs when the policy is offered.
  kivo::TmConfig bad;
  *bad.mutable_outbound()->add_handlers() = Direct("first");
  auto* broken = bad.mutable_outbound()->add_handlers()->mutable_outbound();
  broken->set_tag("broken");
  broken->mutable_protocol()->set_type_url("type.googleapis.com/kivo.NoSuchMessage");
  std::shared_ptr<outbound::Manager> om;
  c = NewQuarl(bad, {[&](Builder& b) {
                 return b.RequireFeature([&](std::shared_ptr<outbound::Manager> m) { om = m; });
               }});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("failed to add policy: "));
  ASSERT_TRUE(om);
  EXPECT_TRUE(om->GetAllHandlers().empty());
}

TEST_F(NewQuarlTest, StoredNodeRowsFillTheHandlerStore) {
  kivo::TmConfig config;
  config.add_outbound_handlers()->set_id(7);
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->handler_store);
  (*c)->Close();
}

// The dynamic types of a hook list, shortened.
template <class T>
std::vector<std::string> Kinds(const std::vector<std::shared_ptr<T>>& hooks) {
  std::vector<std::string> out;
  for (const auto& h : hooks) {
    const auto& ref = *h;
    std::string n = common::DemangledName(typeid(ref));
    out.push_back(n.substr(n.rfind(':') + 1));
  }
  return out;
}

TEST_F(NewQuarlTest, DispatcherHooksStandInTheirOrder) {
  struct Case {
    kivo::log::Level level;
    bool fallback_mon;
    std::vector<std::string> before, after, end, fallbacks;
  } cases[] = {
      {kivo::log::INFO,
       false,
       {"RewriteDestinationHook", "IdleHook"},
       {"UserLogger"},
       {"UserLogger"},
       {"UserLogger"}},
      {kivo::log::DEBUG,
       false,
       {"DebugHook", "RewriteDestinationHook", "IdleHook"},
       {"DebugHook", "UserLogger"},
       {"DebugHook", "UserLogger"},
       {"UserLogger"}},
      {kivo::log::INFO,
       true,
       {"RewriteDestinationHook", "IdleHook"},
       {"UserLogger"},
       {"UserLogger", "FallbackMon"},
       {"UserLogger", "FallbackMon"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.level << " " << tc.fallback_mon);
    kivo::TmConfig config;
    config.mutable_log()->set_log_level(tc.level);
    config.mutable_log()->set_file_path("/dev/null");
    if (tc.fallback_mon) config.mutable_fallback_mon()->set_domain_set_name("proxy");
    auto c = NewQuarl(config);
    ASSERT_TRUE(c) << c.error().Message();
    const auto& d = *(*c)->dispatcher;
    EXPECT_EQ(Kinds(d.before_handler_selection_hooks), tc.before);
    EXPECT_EQ(Kinds(d.on_handler_selected_hooks), tc.after);
    EXPECT_EQ(Kinds(d.session_end_hooks), tc.end);
    EXPECT_EQ(Kinds(d.on_fallbacks), tc.fallbacks);
    EXPECT_TRUE(d.session_start_hooks.empty());
    EXPECT_EQ(static_cast<bool>((*c)->fallback_mon), tc.fallback_mon);
    (*c)->Close();
  }
}

TEST_F(NewQuarlTest, DispatcherSettingsComeFromTheConfiguration) {
  struct Case {
    bool interrupt;
  } cases[] = {{false}, {true}};
  for (const auto& tc : cases) {
    kivo::TmConfig config;
    auto* dc = config.mutable_dispatcher();
    dc->set_fallback_timeout(3);
    dc->set_session_stats(true);
    dc->set_ipv6_use_domain(true);
    dc->set_sniff(true);
    dc->add_destination_override("tls");
    dc->set_change_domain_to_ipv4(true);
    dc->set_interrupt_sessions_on_handler_change(tc.interrupt);
    auto c = NewQuarl(config);
    ASSERT_TRUE(c) << c.error().Message();
    const auto& d = *(*c)->dispatcher;
    EXPECT_EQ(d.fallback_timeout, std::chrono::seconds(3));
    EXPECT_TRUE(d.session_stats);
    EXPECT_TRUE(d.rewrite_ipv6_to_domain);
    EXPECT_EQ(static_cast<bool>(d.session_tracker), tc.interrupt);
    auto rewrite = std::dynamic_pointer_cast<hooks::RewriteDestinationHook>(
        d.before_handler_selection_hooks[0]);
    ASSERT_TRUE(rewrite);
    EXPECT_TRUE(rewrite->options().sniff);
    EXPECT_TRUE(rewrite->options().sniffer);
    EXPECT_THAT(rewrite->options().destination_override, ElementsAre("tls"));
    EXPECT_FALSE(rewrite->options().change_domain_to_ipv6);
    EXPECT_TRUE(rewrite->options().change_domain_to_ipv4);
    EXPECT_EQ(rewrite->options().dns, (*c)->ip_resolver_for_request_address);
    // The DNS server set answers for fake IPs; without DNS servers it holds none.
    EXPECT_TRUE(rewrite->options().fake_dns);
    (*c)->Close();
  }
}

using testing::IdleTester;

TEST_F(NewQuarlTest, SelectorsOverTheOutboundsGetTheCoreTester) {
  kivo::TmConfig config;
  auto* sc = config.mutable_selectors()->add_selectors();
  sc->set_tag("proxy");
  sc->set_select_from_om(true);
  std::shared_ptr<selector::Tester> offered;
  auto c = NewQuarl(
      config, {[&offered](Builder& b) {
        return b.RequireFeature([&offered](std::shared_ptr<selector::Tester> t) { offered = t; });
      }});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->selectors->GetSelector("proxy"));
  EXPECT_NE(std::dynamic_pointer_cast<tester::Tester>(offered), nullptr)
      << "the builder offers the probing tester";
  (*c)->Close();

  // A tester offered by an option comes first.
  c = NewQuarl(config, {[](Builder& b) {
                 return b.AddFeature<IdleTester, selector::Tester>(std::make_shared<IdleTester>());
               }});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->selectors->GetSelector("proxy"));
  EXPECT_FALSE((*c)->selectors->GetSelector("other"));
  (*c)->Close();
}

TEST_F(NewQuarlTest, DatabasePathOpensTheStoreAndItsSelectorsAndSubscriptions) {
  quarlsqlite::testing::UiDatabaseFile file;
  kivo::outbound::HandlerConfig node;
  node.mutable_outbound()->set_tag("Tokyo");
  node.mutable_outbound()->set_address("127.0.0.1");
  node.mutable_outbound()->set_port(1080);
  node.mutable_outbound()->mutable_protocol()->PackFrom(kivo::proxy::socks::SocksClientConfig());
  quarlsqlite::OutboundHandler row;
  row.ID = 42;
  row.Config = node.SerializeAsString();
  file.AddHandler(row);

  kivo::TmConfig config;
  config.set_db_path(file.Path());
  auto* sc = config.mutable_selectors()->add_selectors();
  sc->set_tag("db");
  sc->mutable_filter()->set_all(true);
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->db);
  EXPECT_TRUE((*c)->selectors->GetSelector("db"));
  EXPECT_FALSE((*c)->subscription) << "no subscription configured";
  auto read = (*c)->db->GetHandler(42);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetTag(), "Tokyo");
  EXPECT_THAT(ClosedComponents(**c), Contains("quarl::quarlsqlite::Database"));

  config.mutable_subscription()->set_interval(60);
  config.mutable_subscription()->set_periodic_update(false);
  c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->subscription);
  EXPECT_EQ((*c)->subscription->Interval(), std::chrono::minutes(60));
  EXPECT_FALSE((*c)->subscription->Running()) << "periodic updates are off";
  (*c)->Close();
}

TEST_F(NewQuarlTest, DatabaseStepFailures) {
  quarlsqlite::testing::UiDatabaseFile file;
  const std::string link = (file.Dir() / "link.db").string();
  std::filesystem::create_symlink(file.Path(), link);
  const std::string missing = (file.Dir() / "missing.db").string();
  struct Case {
    const char* name;
    std::string path;
    bool with_selector;
    std::string want;
  } cases[] = {
      {"missing file", missing, false, "failed to connect database: "},
      {"symbolic link", link, false, "failed to connect database: "},
      {"selector without a store", "", true, "not all features resolved: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kivo::TmConfig config;
    config.set_db_path(tc.path);
    if (tc.with_selector) config.mutable_selectors()->add_selectors()->set_tag("db");
    auto c = NewQuarl(config);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().Message(), ::testing::StartsWith(tc.want));
  }
  EXPECT_FALSE(std::filesystem::exists(missing)) << "a wrong path leaves no file";
}

// The router reaches the selectors, and a selector reports to the dispatcher, which holds the
// router: a closed and dropped instance must still let all of them go.
TEST_F(NewQuarlTest, DroppedInstanceLetsItsObjectsGo) {
  struct Case {
    const char* name;
    bool selector;
  } cases[] = {{"plain", false}, {"with a selector", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kivo::TmConfig config;
    if (tc.selector) {
      auto* sc = config.mutable_selectors()->add_selectors();
      sc->set_tag("proxy");
      sc->set_select_from_om(true);
      sc->set_strategy(kivo::router::SelectorConfig::ALL_OK);
    }
    auto c = NewQuarl(
        config, {[](Builder& b) {
          return b.AddFeature<IdleTester, selector::Tester>(std::make_shared<IdleTester>());
        }});
    ASSERT_TRUE(c) << c.error().Message();
    std::weak_ptr<dispatcher::Dispatcher> d = (*c)->dispatcher;
    std::weak_ptr<selector::Selectors> s = (*c)->selectors;
    EXPECT_FALSE((*c)->Start());
    EXPECT_FALSE((*c)->Close());
    c->reset();
    // Tasks that were ending when the instance closed may hold them a moment longer.
    EXPECT_TRUE(testutil::Eventually([&] { return d.expired() && s.expired(); }));
  }
}

TEST_F(NewQuarlTest, RouterErrorsFailTheBuildWhenTheGeoSetsAreOffered) {
  kivo::TmConfig config;
  config.mutable_router()->add_rules()->add_dst_cidrs("not a network");
  auto c = NewQuarl(config);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("failed to add geo: "));
}

kivo::inbound::ProxyInboundConfig SocksInbound(const std::string& tag) {
  kivo::inbound::ProxyInboundConfig in;
  in.set_tag(tag);
  in.set_address("127.0.0.1");
  in.set_port(1080);
  in.mutable_protocol()->PackFrom(kivo::proxy::socks::SocksServerConfig());
  return in;
}

TEST_F(NewQuarlTest, ProxyInboundsJoinTheInboundManager) {
  kivo::TmConfig config;
  *config.mutable_inbound_manager()->add_handlers() = SocksInbound("a");
  *config.mutable_inbound_manager()->add_handlers() = SocksInbound("b");
  config.mutable_inbound_manager()->mutable_handlers(1)->clear_address();
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<std::string> tags;
  for (const auto& in : (*c)->inbound_manager->GetInbounds()) tags.push_back(in->Tag());
  EXPECT_THAT(tags, ElementsAre("a", "b"));
  // The inbound builder's defaults stay out of the caller's configuration.
  EXPECT_TRUE(config.inbound_manager().handlers(1).address().empty());
  EXPECT_FALSE(config.inbound_manager().handlers(0).protocols_size());
  (*c)->Close();

  kivo::TmConfig bad;
  auto* in = bad.mutable_inbound_manager()->add_handlers();
  *in = SocksInbound("vmess");
  in->mutable_protocol()->PackFrom(kivo::proxy::vmess::VmessServerConfig());
  c = NewQuarl(bad);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "failed to create dispatcher: failed to create inbound proxy handler: unknown proxy "
            "server config: kivo.proxy.vmess.VmessServerConfig");
}

// An instance closed while its default-interface tracker still probes IPv6 on the core's
// blocking pool, two hundred times on the one process core, as quarl.so's Start and Stop use it:
// the probe ends after the instance has gone and touches nothing of it (scripts/test
// --sanitize=address runs this under AddressSanitizer). The probe is held until the close is on
// its way, then let go beside it.
TEST_F(NewQuarlTest, ClosesWithAnIPv6ProbeInFlight) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool open = false;
    int ended = 0;
  };
  auto gate = std::make_shared<Gate>();
  // A probe that the tracker's last change handed over after a cycle's close must not hold a
  // thread of the pool when the core stops after the test, nor may one that an early failure left.
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() {
      std::lock_guard l(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    }
  } open_at_end{gate};
  const netmon::State host = nic::testing::Snapshot({{"lo", 1}, {"eth0", 2}}, "eth0");
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    {
      std::lock_guard l(gate->mu);
      gate->open = false;
    }
    nic::TrackerHooks hooks = nic::SystemHooks();
    hooks.dns_servers = [](uint32_t) -> Result<std::vector<net::Address>> {
      return nic::testing::IPs({"127.0.0.53"});
    };
    hooks.probe_ipv6 = [gate](const std::string&) {
      std::unique_lock l(gate->mu);
      ++gate->started;
      gate->cv.notify_all();
      gate->cv.wait(l, [&] { return gate->open; });
      ++gate->ended;
      gate->cv.notify_all();
      return -1;
    };
    Option tracker = [&host, hooks](Builder& b) {
      auto mon = nic::DefaultInterfaceInfo::Create("", b.Core().Control(), &host, hooks);
      b.AddComponent(mon);
      return b.AddFeature<nic::DefaultInterfaceInfo, i::DefaultInterfaceInfo>(mon);
    };
    kivo::TmConfig config;
    config.set_default_nic_monitor(true);
    auto c = NewQuarl(config, {tracker});
    ASSERT_TRUE(c) << c.error().Message();
    int before = 0;
    {
      std::unique_lock l(gate->mu);
      before = gate->ended;
      ASSERT_TRUE(
          gate->cv.wait_for(l, std::chrono::seconds(30), [&] { return gate->started > before; }));
    }
    ASSERT_FALSE((*c)->Start());
    // Every other cycle lets the probe go just before the close, the others just after it began.
    std::thread opener;
    auto open = [gate] {
      std::lock_guard l(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    };
    if (i % 2 == 0) {
      open();
    } else {
      opener = std::thread(open);
    }
    (*c)->Close();
    c->reset();
    if (opener.joinable()) opener.join();
    std::unique_lock l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(30),
                                  [&] { return gate->ended == gate->started; }));
  }
}

}  // namespace
}  // namespace quarl::buildclient
