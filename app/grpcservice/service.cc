#include "app/grpcservice/service.h"

#include "app/client/client.h"
#include "app/client/db.h"
#include "app/grpcserver/grpc_server.h"
#include "app/grpcservice/service_impl.h"
#include "app/handlerfactory/handler_factory.h"
#include "app/outbound/manager.h"
#include "app/router/selector/selectors.h"
#include "common/clock/clock.h"
#include "common/context/wait.h"
#include "common/log/log.h"

#include <fmt/ranges.h>

#include <charconv>

namespace quarl::grpcservice {

namespace asio = boost::asio;

namespace {

std::optional<int64_t> TagToId(const std::string& tag) {
  int64_t id = 0;
  auto [p, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), id);
  if (ec != std::errc() || p != tag.data() + tag.size() || tag.empty()) return std::nullopt;
  return id;
}

int64_t UnixNow() { return clock::UnixMillis() / 1000; }

}  // namespace

GrpcService::GrpcService(client::Client& client, task::Executor ex, task::CoreContext* core,
                         bool update_latency)
    : c_(client),
      ex_(ex),
      core_(core),
      update_latency_(update_latency),
      count_(std::make_shared<CallCount>()),
      base_([this] {
        auto [ctx, cancel] = context::WithCancel(Context());
        end_streams_ = cancel;
        return ctx;
      }()),
      bridge_(ex, count_, base_) {}

GrpcService::~GrpcService() { end_streams_(); }

std::shared_ptr<GrpcService> NewGrpcService(client::Client& client, grpcserver::GrpcServer& server,
                                            task::CoreContext* core, bool update_latency) {
  task::Executor ex = core != nullptr ? task::Executor(core->Control()) : task::Executor();
  auto s = std::make_shared<GrpcService>(client, ex, core, update_latency);
  server.RegisterService(s);
  std::weak_ptr<GrpcService> weak = s;
  server.AddStopHook([weak] {
    if (auto self = weak.lock()) self->EndStreams();
  });
  return s;
}

Error GrpcService::Start() {
  if (c_.selectors && !observing_.exchange(true)) {
    c_.selectors->RegisterSelectedHandlersChangeObserver(shared_from_this());
  }
  return {};
}

void GrpcService::EndStreams() {
  ended_.store(true);
  end_streams_();
}

Error GrpcService::Close() {
  EndStreams();
  if (c_.selectors && observing_.exchange(false)) {
    c_.selectors->UnregisterSelectedHandlersChangeObserver(this);
  }
  if (!count_->WaitIdle(kCloseBound)) {
    log::Warn("control service calls still running after close",
              log::F("calls", count_->Running()));
  }
  SetCommunicateStream(nullptr);
  return {};
}

// ---- event stream ----

void GrpcService::SetCommunicateStream(CommunicateStream s) {
  std::unique_lock lock(stream_mu_);
  communicate_stream_ = std::move(s);
}

GrpcService::CommunicateStream GrpcService::GetCommunicateStream() {
  std::shared_lock lock(stream_mu_);
  return communicate_stream_;
}

void GrpcService::SendEvent(pb::CommunicateMessage m, const char* failure_log) {
  CommunicateStream s = GetCommunicateStream();
  if (!s) return;
  Background(
      [s, m = std::move(m), failure_log]() mutable -> asio::awaitable<void> {
        Error err = co_await s->Send(std::move(m));
        if (err) log::Error(failure_log, log::Err(err));
      },
      "grpc event");
}

void GrpcService::NotifyHandlerBeingUsed(const std::string& selector,
                                         const std::vector<std::string>& tags) {
  pb::CommunicateMessage m;
  auto* e = m.mutable_handler_being_used();
  e->set_selector(selector);
  for (const auto& t : tags) e->add_tags(t);
  SendEvent(std::move(m), "failed to notify handler being used");
}

void GrpcService::NotifyHandlerChange(int64_t id) {
  pb::CommunicateMessage m;
  m.mutable_handler_updated()->set_id(id);
  SendEvent(std::move(m), "failed to notify handler updated");
}

grpc::ServerWriteReactor<pb::CommunicateMessage>* GrpcService::Communicate(
    grpc::CallbackServerContext* ctx, const pb::CommunicateRequest*) {
  auto body = [this](CommunicateStream s) -> asio::awaitable<Error> {
    SetCommunicateStream(s);
    // The current state first, so that a new subscriber knows where things stand.
    std::vector<std::pair<std::string, std::vector<std::string>>> now;
    if (c_.selectors) {
      for (const auto& sel : c_.selectors->GetAllSelectors()) {
        now.emplace_back(sel->Tag(), sel->GetHandlersBeingUsed());
      }
    }
    Background(
        [s, now = std::move(now)]() -> asio::awaitable<void> {
          for (const auto& [tag, tags] : now) {
            pb::CommunicateMessage m;
            auto* e = m.mutable_handler_being_used();
            e->set_selector(tag);
            for (const auto& t : tags) e->add_tags(t);
            Error err = co_await s->Send(std::move(m));
            if (err) log::Error("failed to notify handler being used", log::Err(err));
          }
        },
        "grpc communicate");
    if (!ended_.load()) co_await s->Ctx().Wait();
    SetCommunicateStream(nullptr);
    co_return Error();
  };
  return bridge_.ServerStream<pb::CommunicateMessage>(ctx, std::move(body));
}

void GrpcService::OnSelectedHandlersChanged(const std::string& selector,
                                            const std::vector<std::string>& handlers) {
  log::Debug("handler being used updated", log::F("selector", selector),
             log::F("handlers", handlers));
  NotifyHandlerBeingUsed(selector, handlers);
}

// ---- test results ----

void GrpcService::TestResult(const std::string& tag, std::function<bool(int64_t id)> write) {
  auto id = TagToId(tag);
  if (!id) return;
  Background(
      [self = shared_from_this(), id = *id, write = std::move(write)]() -> asio::awaitable<void> {
        auto run = [write, id] { return write(id); };
        bool announce = co_await self->Blocking(run);
        if (announce) self->NotifyHandlerChange(id);
      },
      "grpc test result");
}

namespace {

void Update(const std::shared_ptr<client::Db>& db, int64_t id,
            const quarlsqlite::ColumnValues& values) {
  if (!db) return;
  if (Error err = db->UpdateHandler(id, values)) {
    log::Error("failed to update handler", log::Err(err));
  }
}

}  // namespace

void GrpcService::PingResult(const std::string& tag, int64_t ms) {
  if (!update_latency_) return;
  auto db = c_.db;
  TestResult(tag, [db, ms](int64_t id) {
    Update(db, id, {{"ping", ms}, {"ok", ms}, {"ping_test_time", UnixNow()}});
    return true;
  });
}

void GrpcService::UsableResult(const std::string& tag, bool usable) {
  auto db = c_.db;
  TestResult(tag, [db, usable](int64_t id) {
    if (!db) return false;
    auto row = db->GetHandler(id);
    int64_t v = usable ? 1 : -1;
    if (!row || row->Ok == v) return false;
    Update(db, id, {{"ok", v}});
    return true;
  });
}

void GrpcService::SpeedResult(const std::string& tag, int64_t bytes_per_second) {
  auto db = c_.db;
  TestResult(tag, [db, bytes_per_second](int64_t id) {
    double speed =
        bytes_per_second <= 0 ? -1.0 : static_cast<double>(bytes_per_second) * 8 / 1024 / 1024;
    Update(db, id, {{"speed", speed}, {"ok", bytes_per_second}, {"speed_test_time", UnixNow()}});
    return true;
  });
}

void GrpcService::IPv6Result(const std::string& tag, bool supported) {
  if (!supported) return;
  auto db = c_.db;
  TestResult(tag, [db](int64_t id) {
    Update(db, id, {{"support6", int64_t{1}}, {"support6_test_time", UnixNow()}});
    return true;
  });
}

// ---- outbound manager helpers and the subscription callback ----

std::vector<i::OutboundPtr> GrpcService::GetAllProxyHandlers() {
  std::vector<i::OutboundPtr> out;
  if (!c_.outbound_manager) return out;
  for (auto& h : c_.outbound_manager->GetAllHandlers()) {
    if (h->Tag() == "direct" || h->Tag() == "dns") continue;
    out.push_back(std::move(h));
  }
  return out;
}

void GrpcService::ReplaceHandlers(std::vector<i::OutboundPtr> handlers) {
  if (!c_.outbound_manager) return;
  std::vector<i::OutboundPtr> all;
  for (const char* keep : {"direct", "dns"}) {
    if (auto h = c_.outbound_manager->GetHandler(keep)) all.push_back(std::move(h));
  }
  for (auto& h : handlers) all.push_back(std::move(h));
  c_.outbound_manager->ReplaceHandlers(std::move(all));
}

void GrpcService::OnSubscriptionUpdated() {
  Background(
      [this, self = shared_from_this()]() -> asio::awaitable<void> {
        auto rebuild = [this] {
          auto handlers = GetAllProxyHandlers();
          if (handlers.empty()) {
            if (c_.selectors) c_.selectors->OnHandlerChanged();
            return;
          }
          std::vector<i::OutboundPtr> fresh;
          for (const auto& h : handlers) {
            auto id = TagToId(h->Tag());
            if (!id) {
              log::Error("failed to convert tag to id", log::Err(errors::New("invalid syntax")),
                         log::F("tag", h->Tag()));
              continue;
            }
            auto row = c_.db ? c_.db->GetHandler(*id) : std::nullopt;
            if (!row) {
              log::Error("failed to get outbound handler");
              continue;
            }
            auto config = row->ToConfig();
            if (!config || !c_.handler_factory) {
              log::Error("create outbound handler",
                         log::Err(errors::New("configuration does not decode")));
              continue;
            }
            const kivo::outbound::HandlerConfig* one[] = {config.get()};
            auto built = c_.handler_factory->CreateHandler(one);
            if (!built) {
              log::Error("create outbound handler", log::Err(built.error()));
              continue;
            }
            if (!*built) {
              log::Warn("outbound handler is nil", log::F("tag", h->Tag()));
              continue;
            }
            fresh.push_back(std::move(*built));
          }
          ReplaceHandlers(std::move(fresh));
        };
        co_await Blocking(rebuild);
        pb::CommunicateMessage m;
        m.mutable_subscription_update();
        SendEvent(std::move(m), "notify subscription updated");
      },
      "grpc subscription updated");
}

// ---- the unary RPCs, bridged ----

grpc::ServerUnaryReactor* GrpcService::AddInbound(grpc::CallbackServerContext* ctx,
                                                  const pb::AddInboundRequest* req,
                                                  pb::AddInboundResponse*) {
  return BlockingUnary(ctx, [this, req] { return DoAddInbound(*req); });
}
grpc::ServerUnaryReactor* GrpcService::RemoveInbound(grpc::CallbackServerContext* ctx,
                                                     const pb::RemoveInboundRequest* req,
                                                     pb::RemoveInboundResponse*) {
  return BlockingUnary(ctx, [this, req] { return DoRemoveInbound(*req); });
}
grpc::ServerUnaryReactor* GrpcService::SetOutboundHandlerSpeed(
    grpc::CallbackServerContext* ctx, const pb::SetOutboundHandlerSpeedRequest* req,
    pb::SetOutboundHandlerSpeedResponse*) {
  return InlineUnary(ctx, [this, req] { return DoSetOutboundHandlerSpeed(*req); });
}
grpc::ServerUnaryReactor* GrpcService::ResetUserLogging(grpc::CallbackServerContext* ctx,
                                                        const pb::ResetUserLoggingRequest* req,
                                                        pb::ResetUserLoggingResponse*) {
  return InlineUnary(ctx, [this, req] {
    DoResetUserLogging(*req);
    return Error();
  });
}
grpc::ServerUnaryReactor* GrpcService::ChangeOutbound(grpc::CallbackServerContext* ctx,
                                                      const pb::ChangeOutboundRequest* req,
                                                      pb::ChangeOutboundResponse*) {
  return BlockingUnary(ctx, [this, req] { return DoChangeOutbound(*req); });
}
grpc::ServerUnaryReactor* GrpcService::ChangeHandlerStore(grpc::CallbackServerContext* ctx,
                                                          const pb::ChangeHandlerStoreRequest* req,
                                                          pb::ChangeHandlerStoreResponse*) {
  return InlineUnary(ctx, [this, req] { return DoChangeHandlerStore(*req); });
}
grpc::ServerUnaryReactor* GrpcService::CurrentOutbound(grpc::CallbackServerContext* ctx,
                                                       const pb::CurrentOutboundRequest*,
                                                       pb::CurrentOutboundResponse* resp) {
  return InlineUnary(ctx, [this, resp] {
    DoCurrentOutbound(*resp);
    return Error();
  });
}
grpc::ServerUnaryReactor* GrpcService::SelectedHandlers(grpc::CallbackServerContext* ctx,
                                                        const pb::SelectedHandlersRequest*,
                                                        pb::SelectedHandlersResponse* resp) {
  return InlineUnary(ctx, [this, resp] {
    DoSelectedHandlers(*resp);
    return Error();
  });
}
grpc::ServerUnaryReactor* GrpcService::ChangeRoutingMode(grpc::CallbackServerContext* ctx,
                                                         const pb::ChangeRoutingModeRequest* req,
                                                         pb::ChangeRoutingModeResponse*) {
  return BlockingUnary(ctx, [this, req] { return DoChangeRoutingMode(*req); });
}
grpc::ServerUnaryReactor* GrpcService::ChangeSelector(grpc::CallbackServerContext* ctx,
                                                      const pb::ChangeSelectorRequest* req,
                                                      pb::ChangeSelectorResponse*) {
  return BlockingUnary(ctx, [this, req] { return DoChangeSelector(*req); });
}
grpc::ServerUnaryReactor* GrpcService::UpdateSelectorBalancer(
    grpc::CallbackServerContext* ctx, const pb::UpdateSelectorBalancerRequest* req, pb::Receipt*) {
  return InlineUnary(ctx, [this, req] { return DoUpdateSelectorBalancer(*req); });
}
grpc::ServerUnaryReactor* GrpcService::UpdateSelectorFilter(
    grpc::CallbackServerContext* ctx, const pb::UpdateSelectorFilterRequest* req, pb::Receipt*) {
  return InlineUnary(ctx, [this, req] { return DoUpdateSelectorFilter(*req); });
}
grpc::ServerUnaryReactor* GrpcService::NotifyHandlerChange(grpc::CallbackServerContext* ctx,
                                                           const pb::HandlerChangeNotify*,
                                                           pb::HandlerChangeNotifyResponse*) {
  return InlineUnary(ctx, [this] { return DoNotifyHandlerChange(); });
}
grpc::ServerUnaryReactor* GrpcService::SwitchFakeDns(grpc::CallbackServerContext* ctx,
                                                     const pb::SwitchFakeDnsRequest* req,
                                                     pb::SwitchFakeDnsResponse*) {
  return InlineUnary(ctx, [this, req] { return DoSwitchFakeDns(*req); });
}
grpc::ServerUnaryReactor* GrpcService::UpdateGeo(grpc::CallbackServerContext* ctx,
                                                 const pb::UpdateGeoRequest* req,
                                                 pb::UpdateGeoResponse*) {
  return BlockingUnary(ctx, [this, req] { return DoUpdateGeo(*req); });
}
grpc::ServerUnaryReactor* GrpcService::AddGeoDomain(grpc::CallbackServerContext* ctx,
                                                    const pb::AddGeoDomainRequest* req,
                                                    pb::Receipt*) {
  return InlineUnary(ctx, [this, req] { return DoAddGeoDomain(*req); });
}
grpc::ServerUnaryReactor* GrpcService::RemoveGeoDomain(grpc::CallbackServerContext* ctx,
                                                       const pb::RemoveGeoDomainRequest* req,
                                                       pb::Receipt*) {
  return InlineUnary(ctx, [this, req] { return DoRemoveGeoDomain(*req); });
}
grpc::ServerUnaryReactor* GrpcService::ReplaceGeoDomains(grpc::CallbackServerContext* ctx,
                                                         const pb::ReplaceDomainSetRequest* req,
                                                         pb::Receipt*) {
  return BlockingUnary(ctx, [this, req] { return DoReplaceGeoDomains(*req); });
}
grpc::ServerUnaryReactor* GrpcService::ReplaceGeoIPs(grpc::CallbackServerContext* ctx,
                                                     const pb::ReplaceIPSetRequest* req,
                                                     pb::Receipt*) {
  return BlockingUnary(ctx, [this, req] { return DoReplaceGeoIPs(*req); });
}
grpc::ServerUnaryReactor* GrpcService::UpdateRouter(grpc::CallbackServerContext* ctx,
                                                    const pb::UpdateRouterRequest* req,
                                                    pb::UpdateRouterResponse*) {
  return BlockingUnary(ctx, [this, req] { return DoUpdateRouter(*req); });
}
grpc::ServerUnaryReactor* GrpcService::SetSubscriptionInterval(
    grpc::CallbackServerContext* ctx, const pb::SetSubscriptionIntervalRequest* req,
    pb::SetSubscriptionIntervalResponse*) {
  return BlockingUnary(ctx, [this, req] { return DoSetSubscriptionInterval(*req); });
}
grpc::ServerUnaryReactor* GrpcService::SetAutoSubscriptionUpdate(
    grpc::CallbackServerContext* ctx, const pb::SetAutoSubscriptionUpdateRequest* req,
    pb::Receipt*) {
  return BlockingUnary(ctx, [this, req] { return DoSetAutoSubscriptionUpdate(*req); });
}

}  // namespace quarl::grpcservice
