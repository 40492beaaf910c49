#include "app/buildclient/quarl.h"

#include "app/policy/policy.h"
#include "common/log/log.h"
#include "common/platform/file/file.h"
#include "common/task/task.h"
#include "i/timeout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    task::StopCore();
    log::SetSinks(saved_sinks_);
    log::SetLevel(saved_level_);
  }
  std::vector<log::SinkPtr> saved_sinks_;
  log::Level saved_level_;
};

TEST_F(NewQuarlTest, EmptyConfigBuildsWithLoggingDisabled) {
  kivo::TmConfig config;
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(config.has_log());
  EXPECT_EQ(config.log().log_level(), kivo::log::DISABLED);
  EXPECT_FALSE(log::Enabled(log::Level::kFatal));
  EXPECT_EQ((*c)->components->Size(), 2u);  // the policy and an empty geo object
  EXPECT_EQ((*c)->policy.get(), &policy::Default());
  ASSERT_TRUE((*c)->geo);
  EXPECT_TRUE((*c)->inbounds.empty());
  ASSERT_TRUE((*c)->logger);
  EXPECT_FALSE((*c)->Start());
  EXPECT_FALSE((*c)->Close());
}

TEST_F(NewQuarlTest, DebugLevelAddsTheMemoryMonitor) {
  kivo::TmConfig config;
  config.mutable_log()->set_log_level(kivo::log::DEBUG);
  config.mutable_log()->set_file_path("/dev/null");
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ((*c)->components->Size(), 3u);  // the memory monitor, the policy, the geo object
  EXPECT_FALSE((*c)->Start());
  EXPECT_FALSE((*c)->Close());

  kivo::TmConfig info;
  info.mutable_log()->set_log_level(kivo::log::INFO);
  info.mutable_log()->set_file_path("/dev/null");
  c = NewQuarl(info);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->components->Size(), 2u);
  (*c)->Close();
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

TEST_F(NewQuarlTest, ConfiguredFeaturesNotBuiltYetFailTheBuild) {
  using Setter = void (*)(kivo::TmConfig&);
  struct Case {
    Setter set;
    const char* want;
  } cases[] = {
      {[](kivo::TmConfig& c) { c.set_default_nic_monitor(true); },
       "network monitor is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_user_log()->set_enable(true); },
       "user log is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_dialer_factory(); },
       "dialer factory is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_tun(); }, "tun is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_inbound_manager()->add_handlers(); },
       "proxy inbound is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_outbound(); }, "outbound is not supported yet"},
      {[](kivo::TmConfig& c) { c.add_outbound_handlers(); }, "outbound is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_dns(); }, "dns is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_dispatcher(); }, "dispatcher is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_selectors(); }, "selector is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_router(); }, "router is not supported yet"},
      {[](kivo::TmConfig& c) { c.set_db_path("/tmp/x.sqlite"); }, "database is not supported yet"},
      {[](kivo::TmConfig& c) { c.set_service_port(5000); }, "database is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_fallback_mon(); },
       "fallback monitor is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_grpc(); }, "control server is not supported yet"},
      {[](kivo::TmConfig& c) { c.mutable_grpc_service(); }, "control service is not supported yet"},
  };
  for (const auto& tc : cases) {
    kivo::TmConfig config;
    tc.set(config);
    auto c = NewQuarl(config);
    ASSERT_FALSE(c) << tc.want;
    EXPECT_EQ(c.error().Message(), tc.want);
    EXPECT_TRUE(NotSupported.Of(c.error())) << tc.want;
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
  config.mutable_tun();
  std::vector<std::string> events;
  auto c = NewQuarl(config, {[&](Builder& b) {
                      b.AddComponent(std::make_shared<Recorder>("a", &events));
                      b.AddComponent(std::make_shared<Recorder>("b", &events));
                      return Error();
                    }});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "tun is not supported yet");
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

}  // namespace
}  // namespace quarl::buildclient
