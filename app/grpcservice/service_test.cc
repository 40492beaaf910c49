#include "app/grpcservice/service.h"

#include "app/client/client.h"
#include "app/client/db.h"
#include "app/handlerfactory/handler_factory.h"
#include "app/outbound/manager.h"
#include "kivo/proxy/freedom/freedom.pb.h"
#include "transport/dialer_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace quarl::grpcservice {
namespace {

using quarlsqlite::ColumnValues;

// The handler rows of a test, recording every column write.
class FakeDb final : public client::Db {
 public:
  Result<std::vector<quarlsqlite::OutboundHandler>> GetAllHandlers() override { return Rows(); }
  Result<std::vector<quarlsqlite::OutboundHandler>> GetBatchedHandlers(int64_t, int64_t) override {
    return Rows();
  }
  std::optional<quarlsqlite::OutboundHandler> GetHandler(int64_t id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  Result<std::vector<quarlsqlite::OutboundHandler>> GetHandlersByGroup(
      const std::string&) override {
    return Rows();
  }
  Error UpdateHandler(int64_t id, const ColumnValues& values) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(id, values);
    auto it = rows_.find(id);
    if (it == rows_.end()) return errors::New("no such row");
    if (auto v = values.find("ok"); v != values.end()) it->second.Ok = std::get<int64_t>(v->second);
    return {};
  }

  void Put(int64_t id, int64_t ok, std::string config = {}) {
    std::lock_guard lock(mu_);
    quarlsqlite::OutboundHandler h;
    h.ID = id;
    h.Ok = ok;
    h.Config = std::move(config);
    rows_[id] = h;
  }
  std::vector<std::pair<int64_t, ColumnValues>> TakeWrites() {
    std::lock_guard lock(mu_);
    return std::exchange(writes_, {});
  }

 private:
  std::vector<quarlsqlite::OutboundHandler> Rows() {
    std::lock_guard lock(mu_);
    std::vector<quarlsqlite::OutboundHandler> out;
    for (const auto& [id, r] : rows_) out.push_back(r);
    return out;
  }
  std::mutex mu_;
  std::map<int64_t, quarlsqlite::OutboundHandler> rows_;
  std::vector<std::pair<int64_t, ColumnValues>> writes_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.Start();
    db_ = std::make_shared<FakeDb>();
    client_.db = db_;
  }
  void TearDown() override { core_.Stop(); }

  std::shared_ptr<GrpcService> Service(bool update_latency) {
    return std::make_shared<GrpcService>(client_, core_.Control(), &core_, update_latency);
  }

  task::CoreContext core_{2};
  client::Client client_;
  std::shared_ptr<FakeDb> db_;
};

// The columns of one write, the test times left out (they are "now").
std::map<std::string, std::string> Columns(const ColumnValues& v) {
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v) {
    if (k.ends_with("_test_time")) {
      out[k] = std::get<int64_t>(val) > 0 ? "now" : "never";
      continue;
    }
    out[k] = std::visit([](auto x) { return fmt::format("{}", x); }, val);
  }
  return out;
}

TEST_F(ServiceTest, TestResultsWriteTheirColumns) {
  using Cols = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    bool update_latency;
    int64_t stored_ok;  // of row 1
    std::function<void(GrpcService&)> call;
    std::vector<Cols> want;  // the writes to row 1, in order
  } cases[] = {
      {"speed 0",
       false,
       0,
       [](GrpcService& s) { s.SpeedResult("1", 0); },
       {{{"ok", "0"}, {"speed", "-1"}, {"speed_test_time", "now"}}}},
      {"speed failed",
       false,
       0,
       [](GrpcService& s) { s.SpeedResult("1", -1); },
       {{{"ok", "-1"}, {"speed", "-1"}, {"speed_test_time", "now"}}}},
      {"speed 1 MiB/s",
       false,
       0,
       [](GrpcService& s) { s.SpeedResult("1", 1048576); },
       {{{"ok", "1048576"}, {"speed", "8"}, {"speed_test_time", "now"}}}},
      {"ping with latency updates",
       true,
       0,
       [](GrpcService& s) { s.PingResult("1", 42); },
       {{{"ok", "42"}, {"ping", "42"}, {"ping_test_time", "now"}}}},
      {"ping without latency updates", false, 0, [](GrpcService& s) { s.PingResult("1", 42); }, {}},
      {"usable, stored unusable",
       false,
       -1,
       [](GrpcService& s) { s.UsableResult("1", true); },
       {{{"ok", "1"}}}},
      {"unusable, stored usable",
       false,
       1,
       [](GrpcService& s) { s.UsableResult("1", false); },
       {{{"ok", "-1"}}}},
      {"usable repeats the stored outcome",
       false,
       1,
       [](GrpcService& s) { s.UsableResult("1", true); },
       {}},
      {"usable for a row that does not exist",
       false,
       0,
       [](GrpcService& s) { s.UsableResult("7", true); },
       {}},
      {"IPv6 supported",
       false,
       0,
       [](GrpcService& s) { s.IPv6Result("1", true); },
       {{{"support6", "1"}, {"support6_test_time", "now"}}}},
      {"IPv6 not supported", false, 0, [](GrpcService& s) { s.IPv6Result("1", false); }, {}},
      {"tag that is no row id",
       true,
       0,
       [](GrpcService& s) {
         s.SpeedResult("direct", 5);
         s.PingResult("direct", 5);
         s.UsableResult("direct", true);
         s.IPv6Result("direct", true);
       },
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db_->Put(1, tc.stored_ok);
    auto s = Service(tc.update_latency);
    tc.call(*s);
    ASSERT_TRUE(s->WaitIdle(std::chrono::seconds(10)));
    std::vector<Cols> got;
    for (const auto& [id, cols] : db_->TakeWrites()) {
      EXPECT_EQ(id, 1);
      got.push_back(Columns(cols));
    }
    EXPECT_EQ(got, tc.want);
    s->Close();
  }
}

TEST_F(ServiceTest, FailedWriteIsStillAnnouncedAndNothingCrashes) {
  auto s = Service(true);
  // Row 9 does not exist: the write fails (logged), the call returns normally.
  s->SpeedResult("9", 100);
  ASSERT_TRUE(s->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(db_->TakeWrites().size(), 1u);
  s->Close();
}

kivo::outbound::HandlerConfig FreedomNode(const std::string& tag) {
  kivo::outbound::HandlerConfig c;
  c.mutable_outbound()->set_tag(tag);
  c.mutable_outbound()->mutable_protocol()->PackFrom(kivo::proxy::freedom::FreedomConfig());
  return c;
}

// After a subscription update the manager keeps "direct" and one fresh handler per proxy handler
// whose row still exists; the others leave it.
TEST_F(ServiceTest, SubscriptionUpdateRebuildsTheProxyHandlersFromTheRows) {
  auto hf = std::make_shared<handlerfactory::HandlerFactory>();
  hf->DialerFactory =
      std::make_shared<transport::DialerFactoryImp>(transport::DialerFactoryImp::Options{});
  client_.handler_factory = hf;
  auto om = std::make_shared<outbound::Manager>(core_.Control());
  client_.outbound_manager = om;
  auto build = [&](const std::string& tag) {
    auto config = FreedomNode(tag);
    const kivo::outbound::HandlerConfig* one[] = {&config};
    auto h = hf->CreateHandler(one);
    EXPECT_TRUE(h);
    return *h;
  };
  i::OutboundPtr old_one = build("1");
  ASSERT_FALSE(om->AddHandlers({build("direct"), old_one, build("2"), build("name")}));
  db_->Put(1, 0, FreedomNode("Tokyo").SerializeAsString());  // row 2 is gone

  auto s = Service(false);
  s->OnSubscriptionUpdated();
  ASSERT_TRUE(s->WaitIdle(std::chrono::seconds(10)));
  std::vector<std::string> tags;
  for (const auto& h : om->GetAllHandlers()) tags.push_back(h->Tag());
  EXPECT_THAT(tags, ::testing::UnorderedElementsAre("direct", "1"));
  EXPECT_NE(om->GetHandler("1"), old_one) << "the handler is built afresh from its row";
  s->Close();
}

TEST_F(ServiceTest, CallsOnACoreWithoutTheirObjects) {
  client::Client bare;
  auto s = std::make_shared<GrpcService>(bare, core_.Control(), &core_, false);
  pb::SetSubscriptionIntervalRequest si;
  si.set_interval(5);
  EXPECT_EQ(s->DoSetSubscriptionInterval(si).Message(), "subscription manager is not available");
  pb::SetAutoSubscriptionUpdateRequest au;
  EXPECT_EQ(s->DoSetAutoSubscriptionUpdate(au).Message(), "subscription manager is not available");
  pb::UpdateSelectorBalancerRequest ub;
  ub.set_tag("x");
  EXPECT_EQ(s->DoUpdateSelectorBalancer(ub).Message(), "selector not found: x");
  ub.set_balance_strategy(static_cast<kivo::router::SelectorConfig::BalanceStrategy>(7));
  Error bad = s->DoUpdateSelectorBalancer(ub);
  EXPECT_EQ(bad.Message(), "unknown balance strategy: 7");
  EXPECT_EQ(ToStatus(bad).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  pb::CurrentOutboundResponse co;
  s->DoCurrentOutbound(co);
  EXPECT_EQ(co.outbound_tags_size(), 0);
  pb::StatsResponse sample = s->StatsSample();
  EXPECT_EQ(sample.stats_size(), 0);
  EXPECT_GT(sample.memory(), 0u);
  s->Close();
}

}  // namespace
}  // namespace quarl::grpcservice
