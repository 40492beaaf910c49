#pragma once

// For the page's tests and benchmark: a node list over a real database file in a temporary folder,
// with a core that is not running and an API server that answers every status test at once.

#include "kivo/proxy/socks/socks.pb.h"
#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/data/database/testing.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"

#include <memory>
#include <string>
#include <vector>

namespace corvane::outbound_page::testing {

template <class T>
using Task = runtime::Task<T>;

class IdleCore : public outbounds_bloc::NodeCore {
 public:
  sigc::connection listenHandlerBeingUsed(
      sigc::slot<void(const kivo::grpcservice::HandlerBeingUsed&)> on_report) override {
    return inUse.connect(std::move(on_report));
  }
  bool connected() const override { return false; }
  Task<quarl::Result<uint32_t>> rttTest(std::string, uint32_t) override { co_return 1u; }
  Task<quarl::Error> handlerAdded() override { co_return quarl::Error(); }
  Task<quarl::Error> handlersRemoved() override { co_return quarl::Error(); }
  Task<quarl::Error> handlerSelectedChange() override { co_return quarl::Error(); }
  Task<void> updateHandlerSpeed(std::string, int32_t) override { co_return; }
  Task<quarl::Error> selectorBalancingStrategyChange(
      std::string, kivo::router::SelectorConfig::BalanceStrategy) override {
    co_return quarl::Error();
  }
  sigc::signal<void(const kivo::grpcservice::HandlerBeingUsed&)> inUse;
};

// Every status test answers at once with `ping`.
class InstantApi : public quarl_api::ApiClientPort {
 public:
  Task<quarl::Result<kivo::api::DecodeResponse>> decode(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Result<kivo::api::FetchSubscriptionContentResponse>> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Result<kivo::api::HandlerUsableResponse>> handlerUsable(
      kivo::api::HandlerUsableRequest) override {
    ++usable;
    kivo::api::HandlerUsableResponse r;
    r.set_ping(ping);
    co_return r;
  }
  Task<quarl::Result<int64_t>> rtt(kivo::api::RttTestRequest) override { co_return int64_t{ping}; }
  Task<quarl::Result<kivo::api::DownloadResponse>> download(kivo::api::DownloadRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Error> processGeoFiles() override { co_return quarl::Error(); }
  Task<quarl::Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(
      std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Result<kivo::api::HandlerCountryTestResponse>> handlerCountryTest(
      kivo::api::HandlerCountryTestRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  int32_t ping = 120;
  int usable = 0;
};

inline kivo::outbound::HandlerConfig SocksNode(const std::string& tag, uint32_t port = 1080) {
  kivo::outbound::HandlerConfig c;
  c.mutable_outbound()->set_tag(tag);
  c.mutable_outbound()->set_address("127.0.0.1");
  c.mutable_outbound()->set_port(port);
  c.mutable_outbound()->mutable_protocol()->PackFrom(kivo::proxy::socks::SocksClientConfig());
  return c;
}

// The node list and everything under it, on `loop`.
class NodeList {
 public:
  explicit NodeList(runtime::FakeLoop& loop)
      : loop_(loop),
        db_(std::make_shared<database::AppDatabase>(loop, dir_.File("db.sqlite"))),
        provider_(loop, db_),
        ids_(1),
        repo_(provider_, ids_),
        store_(pref_helper::PreferenceStore::InMemory()),
        prefs_(*store_) {}

  // Whatever the bloc and the views over it left queued on the database thread runs before the
  // repository and the database go: a job still waiting there would read a freed repository.
  ~NodeList() {
    bloc_.reset();
    Drain(2);
  }
  NodeList(const NodeList&) = delete;
  NodeList& operator=(const NodeList&) = delete;

  void Make() {
    bloc_ = std::make_unique<outbounds_bloc::OutboundBloc>(outbounds_bloc::OutboundBlocDeps{
        loop_, repo_, core_, prefs_, api_, [](std::string) {}, [] { return int64_t{1700000000}; }});
  }
  std::vector<outbounds_bloc::OutboundHandler> Insert(
      std::vector<kivo::outbound::HandlerConfig> configs, std::string group = "default") {
    auto rows = database::testing::Await(
        loop_, repo_.insertHandlersWithGroup(std::move(configs), std::move(group)));
    return rows.value_or(std::vector<outbounds_bloc::OutboundHandler>{});
  }
  std::vector<outbounds_bloc::OutboundHandler> InsertNamed(int n, const std::string& prefix,
                                                           std::string group = "default") {
    std::vector<kivo::outbound::HandlerConfig> configs;
    for (int i = 0; i < n; ++i) configs.push_back(SocksNode(prefix + std::to_string(i)));
    return Insert(std::move(configs), std::move(group));
  }
  void Update(int64_t id, outbound_repo::HandlerUpdate u) {
    (void)database::testing::Await(loop_, repo_.updateHandler(id, std::move(u)));
  }
  // Lets running handlers finish their database steps.
  void Drain(int rounds = 8) {
    for (int i = 0; i < rounds; ++i) {
      auto noop = [](SQLite::Database&) {};
      (void)database::testing::Await(loop_, db_->Run(noop));
      loop_.RunUntilIdle();
    }
  }
  void Load() {
    Make();
    bloc_->Add(outbounds_bloc::InitialEvent{});
    Drain();
  }

  runtime::FakeLoop& loop_;
  database::testing::TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  database_provider::DatabaseProvider provider_;
  common::SnowflakeId ids_;
  outbound_repo::OutboundRepo repo_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  pref_helper::PrefHelperExtension prefs_;
  IdleCore core_;
  InstantApi api_;
  std::unique_ptr<outbounds_bloc::OutboundBloc> bloc_;
};

}  // namespace corvane::outbound_page::testing
