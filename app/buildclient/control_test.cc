// The control service of a built and started core, called over its socket as the user interface
// calls it.

#include "app/buildclient/quarl.h"
#include "app/buildclient/testing/idle_tester.h"
#include "app/client/db.h"
#include "app/geo/geo.h"
#include "app/grpcservice/service.h"
#include "app/inbound/manager.h"
#include "app/inbound/proxy_inbound.h"
#include "app/outbound/manager.h"
#include "app/outbound/stats/stats.h"
#include "app/quarlsqlite/database.h"
#include "app/quarlsqlite/testing/ui_database.h"
#include "app/router/selector/candidate.h"
#include "app/userlogger/userlogger.h"
#include "common/clock/clock.h"
#include "common/task/task.h"
#include "i/realm_status.h"
#include "kivo/grpcservice/grpcservice.grpc.pb.h"
#include "kivo/proxy/freedom/freedom.pb.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace quarl::buildclient {
namespace {

namespace fs = std::filesystem;
namespace pb = kivo::grpcservice;
using ::testing::UnorderedElementsAre;

using testing::IdleTester;

kivo::outbound::OutboundHandlerConfig Freedom(const std::string& tag) {
  kivo::outbound::OutboundHandlerConfig o;
  o.set_tag(tag);
  o.mutable_protocol()->PackFrom(kivo::proxy::freedom::FreedomConfig());
  return o;
}

class ControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/control_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    socket_ = (dir_ / "grpc.sock").string();

    kivo::TmConfig config;
    config.mutable_grpc()->set_address(socket_);
    config.mutable_grpc_service();
    auto* oc = config.mutable_outbound();
    *oc->add_outbound_handlers() = Freedom("direct");
    *oc->add_outbound_handlers() = Freedom("a");
    *oc->add_outbound_handlers() = Freedom("b");
    for (const char* tag : {"proxy", "other"}) {
      auto* sc = config.mutable_selectors()->add_selectors();
      sc->set_tag(tag);
      sc->set_select_from_om(true);
      sc->mutable_filter()->add_tags("a");
    }
    auto c = NewQuarl(
        config, {[](Builder& b) {
          return b.AddFeature<IdleTester, selector::Tester>(std::make_shared<IdleTester>());
        }});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    ASSERT_FALSE(client_->Start());
    stub_ = pb::GrpcService::NewStub(
        grpc::CreateChannel("unix:" + socket_, grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (client_) client_->Close();
    ProcessCore().Stop();
    fs::remove_all(dir_);
  }

  template <class Req, class Resp>
  using Method = grpc::Status (pb::GrpcService::Stub::*)(grpc::ClientContext*, const Req&, Resp*);

  void ExpectSamplesEvery(uint32_t interval, clock::Duration period);

  std::unique_ptr<grpc::ClientContext> Ctx() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ctx;
  }

  fs::path dir_;
  std::string socket_;
  std::unique_ptr<client::Client> client_;
  std::unique_ptr<pb::GrpcService::Stub> stub_;
};

TEST_F(ControlServiceTest, SocketIsOnlyTheOwners) {
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(ControlServiceTest, FaultsAnswerWithTheirStatusAndText) {
  struct Case {
    const char* name;
    std::function<grpc::Status(pb::GrpcService::Stub&, grpc::ClientContext*)> call;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {"remove an unknown inbound",
       [](auto& s, auto* ctx) {
         pb::RemoveInboundRequest r;
         r.set_tag("nope");
         pb::RemoveInboundResponse out;
         return s.RemoveInbound(ctx, r, &out);
       },
       grpc::StatusCode::UNKNOWN, "failed to remove inbound handler: handler not found"},
      {"balancer of an unknown selector",
       [](auto& s, auto* ctx) {
         pb::UpdateSelectorBalancerRequest r;
         r.set_tag("nope");
         pb::Receipt out;
         return s.UpdateSelectorBalancer(ctx, r, &out);
       },
       grpc::StatusCode::UNKNOWN, "selector not found: nope"},
      {"unknown balance strategy",
       [](auto& s, auto* ctx) {
         pb::UpdateSelectorBalancerRequest r;
         r.set_tag("proxy");
         r.set_balance_strategy(static_cast<kivo::router::SelectorConfig::BalanceStrategy>(9));
         pb::Receipt out;
         return s.UpdateSelectorBalancer(ctx, r, &out);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "unknown balance strategy: 9"},
      {"filter of an unknown selector",
       [](auto& s, auto* ctx) {
         pb::UpdateSelectorFilterRequest r;
         r.set_tag("nope");
         pb::Receipt out;
         return s.UpdateSelectorFilter(ctx, r, &out);
       },
       grpc::StatusCode::UNKNOWN, "selector not found: nope"},
      {"subscription interval without subscriptions",
       [](auto& s, auto* ctx) {
         pb::SetSubscriptionIntervalRequest r;
         r.set_interval(10);
         pb::SetSubscriptionIntervalResponse out;
         return s.SetSubscriptionInterval(ctx, r, &out);
       },
       grpc::StatusCode::UNKNOWN, "subscription manager is not available"},
      {"automatic updates without subscriptions",
       [](auto& s, auto* ctx) {
         pb::SetAutoSubscriptionUpdateRequest r;
         r.set_enable(true);
         pb::Receipt out;
         return s.SetAutoSubscriptionUpdate(ctx, r, &out);
       },
       grpc::StatusCode::UNKNOWN, "subscription manager is not available"},
      {"remove a domain from a set that does not exist",
       [](auto& s, auto* ctx) {
         pb::RemoveGeoDomainRequest r;
         r.set_domain_set_name("nope");
         r.mutable_domain()->set_value("example.com");
         pb::Receipt out;
         return s.RemoveGeoDomain(ctx, r, &out);
       },
       grpc::StatusCode::UNKNOWN, "failed to remove geo domain: domain set nope not found"},
      {"add a domain to a set that does not exist",
       [](auto& s, auto* ctx) {
         pb::AddGeoDomainRequest r;
         r.set_domain_set_name("nope");
         r.mutable_domain()->set_value("example.com");
         pb::Receipt out;
         return s.AddGeoDomain(ctx, r, &out);
       },
       grpc::StatusCode::OK, ""},
      {"fake DNS off while off",
       [](auto& s, auto* ctx) {
         pb::SwitchFakeDnsRequest r;
         pb::SwitchFakeDnsResponse out;
         return s.SwitchFakeDns(ctx, r, &out);
       },
       grpc::StatusCode::OK, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = Ctx();
    grpc::Status st = tc.call(*stub_, ctx.get());
    EXPECT_EQ(st.error_code(), tc.code) << st.error_message();
    if (tc.code != grpc::StatusCode::OK) {
      EXPECT_THAT(st.error_message(), ::testing::HasSubstr(tc.text));
    }
  }

  // The realm stream fails at once without a realm server inbound.
  auto ctx = Ctx();
  pb::GetRealmStatusStreamRequest r;
  auto reader = stub_->GetRealmStatusStream(ctx.get(), r);
  pb::RealmServerStatus m;
  EXPECT_FALSE(reader->Read(&m));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_message(), "handler not found: realmServer");
}

TEST_F(ControlServiceTest, RoundTripToALoopbackListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto ctx = Ctx();
  pb::RttTestRequest r;
  r.set_addr("127.0.0.1");
  r.set_port(ntohs(sa.sin_port) | 0x10000);  // bits above 16 are dropped
  pb::RttTestResponse out;
  grpc::Status st = stub_->RttTest(ctx.get(), r, &out);
  ::close(fd);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_GE(out.ping(), 1u);
}

// A worker of the realm server inbound, reporting a fixed status.
class RealmWorker final : public common::Runnable, public i::RealmStatusReporter {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  i::RealmStatus GetRealmStatus() const override {
    return {true, "realm-1", {"192.0.2.1:443", "[2001:db8::1]:443"}, 3};
  }
};

TEST_F(ControlServiceTest, RealmStatusStreamReportsTheRealmServerWorker) {
  auto in = std::make_shared<inbound::ProxyInbound>("realmServer");
  in->AddWorker(std::make_shared<common::Components>());  // a worker without a status comes first
  in->AddWorker(std::make_shared<RealmWorker>());
  ASSERT_FALSE(client_->inbound_manager->AddInbound(in));
  clock::ManualTime manual;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  pb::GetRealmStatusStreamRequest r;  // interval 0: every 5 s
  auto reader = stub_->GetRealmStatusStream(&ctx, r);
  pb::RealmServerStatus m;
  ASSERT_TRUE(reader->Read(&m));
  EXPECT_TRUE(m.active());
  EXPECT_EQ(m.realm_id(), "realm-1");
  EXPECT_THAT(m.public_addresses(), ::testing::ElementsAre("192.0.2.1:443", "[2001:db8::1]:443"));
  EXPECT_EQ(m.peers(), 3);
  // The stream arms its next tick only after the first answer has gone out, which may be after
  // the read above returned: the period is stepped until the next answer comes, not stepped once.
  std::atomic<bool> answered{false};
  std::thread ticker([&answered] {
    while (!answered.load()) {
      clock::Advance(std::chrono::seconds(5));
      std::this_thread::yield();
    }
  });
  const bool next = reader->Read(&m);
  answered = true;
  ticker.join();
  ASSERT_TRUE(next);
  EXPECT_EQ(m.realm_id(), "realm-1");
  ctx.TryCancel();
  while (reader->Read(&m)) {
  }
  reader->Finish();
}

TEST_F(ControlServiceTest, OutboundsAndSelections) {
  auto ctx = Ctx();
  pb::CurrentOutboundResponse co;
  ASSERT_TRUE(stub_->CurrentOutbound(ctx.get(), {}, &co).ok());
  EXPECT_THAT(co.outbound_tags(), UnorderedElementsAre("a", "b"));

  ctx = Ctx();
  pb::SelectedHandlersResponse sh;
  ASSERT_TRUE(stub_->SelectedHandlers(ctx.get(), {}, &sh).ok());
  ASSERT_EQ(sh.selected_handlers_size(), 2);
  EXPECT_THAT(sh.selected_handlers().at("proxy").strings(), UnorderedElementsAre("a"));
}

TEST_F(ControlServiceTest, ChangesOfOutboundsSelectorsAndSets) {
  auto ok = [](const grpc::Status& st) {
    EXPECT_TRUE(st.ok()) << st.error_message();
    return st.ok();
  };
  auto current = [&] {
    auto ctx = Ctx();
    pb::CurrentOutboundResponse co;
    ok(stub_->CurrentOutbound(ctx.get(), {}, &co));
    return std::vector<std::string>(co.outbound_tags().begin(), co.outbound_tags().end());
  };
  auto selected = [&] {
    auto ctx = Ctx();
    pb::SelectedHandlersResponse sh;
    ok(stub_->SelectedHandlers(ctx.get(), {}, &sh));
    std::vector<std::string> keys;
    for (const auto& [k, v] : sh.selected_handlers()) keys.push_back(k);
    return keys;
  };

  {  // Handlers added and removed by tag.
    pb::ChangeOutboundRequest r;
    *r.add_handlers()->mutable_outbound() = Freedom("c");
    r.add_tags("a");
    auto ctx = Ctx();
    pb::ChangeOutboundResponse out;
    ok(stub_->ChangeOutbound(ctx.get(), r, &out));
    EXPECT_THAT(current(), UnorderedElementsAre("b", "c"));
  }
  {  // A handler that cannot be built changes nothing.
    pb::ChangeOutboundRequest r;
    r.add_handlers()->mutable_outbound()->set_tag("broken");
    r.set_delete_all(true);
    auto ctx = Ctx();
    pb::ChangeOutboundResponse out;
    grpc::Status st = stub_->ChangeOutbound(ctx.get(), r, &out);
    EXPECT_THAT(st.error_message(), ::testing::StartsWith("failed to create outbound handler: "));
    EXPECT_THAT(current(), UnorderedElementsAre("b", "c"));
  }
  {  // Selectors: one removed, all removed, two added: exactly the two new ones.
    pb::ChangeSelectorRequest r;
    r.set_selector_to_remove("proxy");
    r.set_delete_all(true);
    for (const char* tag : {"x", "y"}) {
      auto* sc = r.add_selectors_to_add();
      sc->set_tag(tag);
      sc->set_select_from_om(true);
      sc->mutable_filter()->add_tags("b");
    }
    auto ctx = Ctx();
    pb::ChangeSelectorResponse out;
    ok(stub_->ChangeSelector(ctx.get(), r, &out));
    EXPECT_THAT(selected(), UnorderedElementsAre("x", "y"));
    pb::UpdateSelectorBalancerRequest b;
    b.set_tag("x");
    b.set_balance_strategy(kivo::router::SelectorConfig::MEMORY);
    auto bctx = Ctx();
    pb::Receipt receipt;
    ok(stub_->UpdateSelectorBalancer(bctx.get(), b, &receipt));
  }
  {  // A domain set replaced whole drops the single domains added before.
    auto replace = [&](const char* domain) {
      pb::ReplaceDomainSetRequest r;
      r.mutable_set()->set_name("__node__");
      auto* d = r.mutable_set()->add_domains();
      d->set_type(kivo::common::geo::Domain::Full);
      d->set_value(domain);
      auto ctx = Ctx();
      pb::Receipt out;
      ok(stub_->ReplaceGeoDomains(ctx.get(), r, &out));
    };
    replace("one.test");
    pb::AddGeoDomainRequest a;
    a.set_domain_set_name("__node__");
    a.mutable_domain()->set_type(kivo::common::geo::Domain::Full);
    a.mutable_domain()->set_value("added.test");
    auto actx = Ctx();
    pb::Receipt out;
    ok(stub_->AddGeoDomain(actx.get(), a, &out));
    EXPECT_EQ(client_->geo->MatchDomain("added.test", "__node__").value_or(false), true);
    replace("two.test");
    EXPECT_EQ(client_->geo->MatchDomain("added.test", "__node__").value_or(true), false);
    EXPECT_EQ(client_->geo->MatchDomain("two.test", "__node__").value_or(false), true);
  }
  {  // Everything removed, "direct" included.
    pb::ChangeOutboundRequest r;
    r.set_delete_all(true);
    auto ctx = Ctx();
    pb::ChangeOutboundResponse out;
    ok(stub_->ChangeOutbound(ctx.get(), r, &out));
    EXPECT_TRUE(current().empty());
    EXPECT_TRUE(client_->outbound_manager->GetAllHandlers().empty());
  }
}

TEST_F(ControlServiceTest, EventStreamStartsWithEachSelectorThenFollowsChanges) {
  grpc::ClientContext ctx;
  auto reader = stub_->Communicate(&ctx, {});
  // A selector that had not made its first choice when the stream opened is told again once it
  // has: on a busy machine the start's first choices can come after the stream's first lines.
  std::map<std::string, std::vector<std::string>> seen;
  auto settled = [&] {
    return seen.size() == 2 && seen["proxy"] == std::vector<std::string>{"a"} &&
           seen["other"] == std::vector<std::string>{"a"};
  };
  for (int i = 0; i < 8 && !settled(); ++i) {
    pb::CommunicateMessage m;
    ASSERT_TRUE(reader->Read(&m));
    ASSERT_TRUE(m.has_handler_being_used());
    const auto& e = m.handler_being_used();
    ASSERT_TRUE(e.selector() == "proxy" || e.selector() == "other") << e.selector();
    seen[e.selector()] = {e.tags().begin(), e.tags().end()};
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen["proxy"], UnorderedElementsAre("a"));
  EXPECT_THAT(seen["other"], UnorderedElementsAre("a"));

  // A selector whose choice changes is told at once.
  auto call = Ctx();
  pb::UpdateSelectorFilterRequest f;
  f.set_tag("proxy");
  f.mutable_filter()->add_tags("b");
  pb::Receipt out;
  ASSERT_TRUE(stub_->UpdateSelectorFilter(call.get(), f, &out).ok());
  pb::CommunicateMessage m;
  ASSERT_TRUE(reader->Read(&m));
  ASSERT_TRUE(m.has_handler_being_used());
  EXPECT_EQ(m.handler_being_used().selector(), "proxy");
  EXPECT_THAT(m.handler_being_used().tags(), UnorderedElementsAre("b"));

  // The core's close ends the stream with OK.
  ASSERT_FALSE(client_->Close());
  client_.reset();
  while (reader->Read(&m)) {
  }
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
}

TEST_F(ControlServiceTest, StatsStreamSamplesAtOnceAndEndsWithTheCore) {
  grpc::ClientContext ctx;
  pb::GetStatsRequest r;
  r.set_interval(3);
  auto reader = stub_->GetStatsStream(&ctx, r);
  pb::StatsResponse m;
  ASSERT_TRUE(reader->Read(&m));
  EXPECT_GT(m.memory(), 0u);

  grpc::ClientContext log_ctx;
  auto logs = stub_->UserLogStream(&log_ctx, {});
  // A call on the same connection after it: by its answer the stream's request is in.
  auto barrier = Ctx();
  pb::SelectedHandlersResponse sh;
  ASSERT_TRUE(stub_->SelectedHandlers(barrier.get(), {}, &sh).ok());

  ASSERT_FALSE(client_->Close());
  client_.reset();
  while (reader->Read(&m)) {
  }
  EXPECT_TRUE(reader->Finish().ok());
  kivo::userlogger::UserLogMessage lm;
  while (logs->Read(&lm)) {
  }
  grpc::Status st = logs->Finish();
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
}

// The stream waits on the core's clock: each period moved by hand brings one sample. Every stream
// of a core shares the counting interval, so each period runs on a fixture of its own: a stream of
// the last case still ending on the server would otherwise take a sample in this one.
void ControlServiceTest::ExpectSamplesEvery(uint32_t interval, clock::Duration period) {
  clock::ManualTime manual;
  client_->out_stats->Get("a");  // an entry, as the first flow through "a" makes it
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  pb::GetStatsRequest r;
  r.set_interval(interval);
  auto reader = stub_->GetStatsStream(&ctx, r);
  pb::StatsResponse m;
  ASSERT_TRUE(reader->Read(&m));  // the first sample at once
  for (int i = 0; i < 2; ++i) {
    clock::Advance(period);
    ASSERT_TRUE(reader->Read(&m)) << "sample " << i + 2;
    // Each entry covers the time since the sample before, on the same clock.
    ASSERT_GT(m.stats_size(), 0);
    for (const auto& o : m.stats()) {
      EXPECT_NEAR(o.interval(), std::chrono::duration<double>(period).count(), 0.01) << o.id();
      EXPECT_EQ(o.up(), 0u);
      EXPECT_EQ(o.down(), 0u);
    }
  }
  ctx.TryCancel();
  while (reader->Read(&m)) {
  }
  reader->Finish();
}

TEST_F(ControlServiceTest, StatsStreamPeriodIsTheRequestedInterval) {
  ExpectSamplesEvery(3, std::chrono::seconds(3));
}

TEST_F(ControlServiceTest, StatsStreamPeriodDefaultsToFiveSeconds) {
  ExpectSamplesEvery(0, std::chrono::seconds(5));
}

TEST_F(ControlServiceTest, UserLogStreamEndsWhenTheLogCloses) {
  grpc::ClientContext ctx;
  auto logs = stub_->UserLogStream(&ctx, {});
  // Whether the stream is waiting in the log or not yet: once the log is closed it has nothing
  // more to give, and the stream ends.
  client_->user_logger->Close();
  kivo::userlogger::UserLogMessage lm;
  EXPECT_FALSE(logs->Read(&lm));
  EXPECT_TRUE(logs->Finish().ok());
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Cores started and closed one after another on the same path, each with streams open when it
// closes: every stream ends with OK, no listener or file is left, and descriptors do not grow.
TEST(ControlServiceLifetimeTest, StartsAndClosesWithStreamsOpen) {
  std::string tmpl = ::testing::TempDir() + "/control_life_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string socket = tmpl + "/grpc.sock";
  kivo::TmConfig config;
  config.mutable_grpc()->set_address(socket);
  config.mutable_grpc_service();
  int base = -1;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    kivo::TmConfig own = config;
    auto c = NewQuarl(own);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_FALSE((*c)->Start());
    {
      auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
      auto stub = pb::GrpcService::NewStub(channel);
      grpc::ClientContext stats_ctx;
      pb::GetStatsRequest r;
      r.set_interval(1);
      auto stats = stub->GetStatsStream(&stats_ctx, r);
      pb::StatsResponse sample;
      ASSERT_TRUE(stats->Read(&sample));
      grpc::ClientContext log_ctx;
      auto logs = stub->UserLogStream(&log_ctx, {});
      grpc::ClientContext barrier;
      pb::SelectedHandlersResponse sh;
      ASSERT_TRUE(stub->SelectedHandlers(&barrier, {}, &sh).ok());

      ASSERT_FALSE((*c)->Close());
      while (stats->Read(&sample)) {
      }
      EXPECT_TRUE(stats->Finish().ok());
      kivo::userlogger::UserLogMessage m;
      while (logs->Read(&m)) {
      }
      // The user-log stream has sent nothing, so nothing proves its call reached the server before
      // the close: a call the closing server never started ends CANCELLED, one it served ends OK
      // (the stream ending OK on its own is checked where the log closes under a served stream).
      grpc::Status log_end = logs->Finish();
      EXPECT_TRUE(log_end.ok() || log_end.error_code() == grpc::StatusCode::CANCELLED ||
                  log_end.error_code() == grpc::StatusCode::UNAVAILABLE)
          << log_end.error_code() << " " << log_end.error_message();
    }
    c->reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    if (i == 4) base = OpenDescriptors();
  }
  ProcessCore().Stop();
  // A little slack for gRPC's own threads and their descriptors, which come and go.
  EXPECT_LE(OpenDescriptors(), base + 4);
  fs::remove_all(tmpl);
}

// The node tester's results reach the rows of the user interface's database file and are announced
// on the event stream, one event per written row.
TEST(ControlServiceDatabaseTest, TestResultsWriteTheRowsAndAnnounceThem) {
  quarlsqlite::testing::UiDatabaseFile file;
  kivo::outbound::HandlerConfig node;
  *node.mutable_outbound() = Freedom("Tokyo");
  quarlsqlite::OutboundHandler row;
  row.ID = 42;
  row.Config = node.SerializeAsString();
  file.AddHandler(row);

  std::string tmpl = ::testing::TempDir() + "/control_db_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string socket = tmpl + "/grpc.sock";
  kivo::TmConfig config;
  config.set_db_path(file.Path());
  config.mutable_grpc()->set_address(socket);
  config.mutable_grpc_service()->set_update_latency(true);
  auto c = NewQuarl(config);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_FALSE((*c)->Start());
  auto service = (*c)->grpc_service;
  ASSERT_NE(service, nullptr);
  auto stub = pb::GrpcService::NewStub(
      grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  auto events = stub->Communicate(&ctx, {});
  // By the answer of a later call on the connection the stream is the stored one.
  {
    grpc::ClientContext barrier;
    pb::SelectedHandlersResponse sh;
    ASSERT_TRUE(stub->SelectedHandlers(&barrier, {}, &sh).ok());
  }

  struct Case {
    const char* name;
    std::function<void()> report;
    double speed;
    int64_t ok;
    int64_t ping;
    int64_t support6;
  } cases[] = {
      {"speed 0", [&] { service->SpeedResult("42", 0); }, -1.0, 0, 0, 0},
      {"speed 1 MiB/s", [&] { service->SpeedResult("42", 1048576); }, 8.0, 1048576, 0, 0},
      {"ping", [&] { service->PingResult("42", 35); }, 8.0, 35, 35, 0},
      {"unusable", [&] { service->UsableResult("42", false); }, 8.0, -1, 35, 0},
      {"IPv6", [&] { service->IPv6Result("42", true); }, 8.0, -1, 35, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.report();
    pb::CommunicateMessage m;
    ASSERT_TRUE(events->Read(&m));
    ASSERT_TRUE(m.has_handler_updated()) << m.ShortDebugString();
    EXPECT_EQ(m.handler_updated().id(), 42);
    auto got = (*c)->db->GetHandler(42);
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(got->Speed, tc.speed);
    EXPECT_EQ(got->Ok, tc.ok);
    EXPECT_EQ(got->Ping, tc.ping);
    EXPECT_EQ(got->Support6, tc.support6);
  }
  ASSERT_FALSE((*c)->Close());
  pb::CommunicateMessage m;
  while (events->Read(&m)) {
  }
  EXPECT_TRUE(events->Finish().ok());
  c->reset();
  ProcessCore().Stop();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace quarl::buildclient
