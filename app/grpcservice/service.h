#pragma once

// The control service of one running core (kivo.grpcservice.GrpcService). It holds no state of the
// configuration: every call acts on the objects of the running client at the moment of the call.
// Inside the core it also watches the selectors' choices (sent to the user interface as events),
// receives the node tester's results (written into the handler rows and announced) and is told
// when a periodic subscription update is over.
//
// Calls are bridged in bridge.h: each body runs as a task on the core's control loop, and work
// that blocks (the database, files, starting and closing inbounds) goes on to the core's blocking
// pool. The client is not owned: it outlives the service, which is one of its components.
//
// Lifetime: the control server's close runs the service's stop hook first, which ends every
// stream (they end with OK); the server then shuts gRPC down and waits; the service's own Close
// unregisters the observer and waits for every body and background task still running before the
// service's objects may go.

#include "app/grpcservice/bridge.h"
#include "app/router/selector/notifier.h"
#include "app/tester/tester.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/task/task.h"
#include "kivo/grpcservice/grpcservice.grpc.pb.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quarl::client {
class Client;
}  // namespace quarl::client
namespace quarl::grpcserver {
class GrpcServer;
}  // namespace quarl::grpcserver

namespace quarl::grpcservice {

namespace pb = kivo::grpcservice;

class GrpcService final : public pb::GrpcService::CallbackService,
                          public selector::SelectedHandlersChangeObserver,
                          public tester::ResultReporter,
                          public std::enable_shared_from_this<GrpcService> {
 public:
  // How long Close waits for the bodies still running.
  static constexpr std::chrono::seconds kCloseBound{10};
  static constexpr uint32_t kDefaultStreamInterval = 5;
  // Records of the user log sent per wait.
  static constexpr size_t kUserLogBatch = 100;

  // Use NewGrpcService. `core` gives the executors: its control loop runs the bodies, its
  // blocking pool what blocks, starts and closes of inbounds among them (null in tests: `ex` and
  // the pool BlockingOf gives for it).
  GrpcService(client::Client& client, task::Executor ex, task::CoreContext* core,
              bool update_latency);
  ~GrpcService() override;

  Error Start();
  // Ends the streams (if the server has not done so), unregisters the observer and waits for the
  // bodies and tasks still running.
  Error Close();
  // Ends every stream with OK; later streams end at once.
  void EndStreams();

  // Selector observer.
  void OnSelectedHandlersChanged(const std::string& selector,
                                 const std::vector<std::string>& handlers) override;
  // Subscription manager callback.
  void OnSubscriptionUpdated();
  // The tester's results; each works in a task of its own.
  void IPv6Result(const std::string& tag, bool supported) override;
  void PingResult(const std::string& tag, int64_t ms) override;
  void SpeedResult(const std::string& tag, int64_t bytes_per_second) override;
  void UsableResult(const std::string& tag, bool usable) override;

  // Waits until no body or background task runs (tests).
  bool WaitIdle(std::chrono::milliseconds bound) { return count_->WaitIdle(bound); }

  // ---- the RPCs ----
  grpc::ServerWriteReactor<pb::CommunicateMessage>* Communicate(
      grpc::CallbackServerContext* ctx, const pb::CommunicateRequest* req) override;
  grpc::ServerUnaryReactor* AddInbound(grpc::CallbackServerContext* ctx,
                                       const pb::AddInboundRequest* req,
                                       pb::AddInboundResponse* resp) override;
  grpc::ServerUnaryReactor* RemoveInbound(grpc::CallbackServerContext* ctx,
                                          const pb::RemoveInboundRequest* req,
                                          pb::RemoveInboundResponse* resp) override;
  grpc::ServerWriteReactor<pb::StatsResponse>* GetStatsStream(
      grpc::CallbackServerContext* ctx, const pb::GetStatsRequest* req) override;
  grpc::ServerUnaryReactor* SetOutboundHandlerSpeed(
      grpc::CallbackServerContext* ctx, const pb::SetOutboundHandlerSpeedRequest* req,
      pb::SetOutboundHandlerSpeedResponse* resp) override;
  grpc::ServerWriteReactor<kivo::userlogger::UserLogMessage>* UserLogStream(
      grpc::CallbackServerContext* ctx, const pb::UserLogStreamRequest* req) override;
  grpc::ServerUnaryReactor* ResetUserLogging(grpc::CallbackServerContext* ctx,
                                             const pb::ResetUserLoggingRequest* req,
                                             pb::ResetUserLoggingResponse* resp) override;
  grpc::ServerUnaryReactor* ChangeOutbound(grpc::CallbackServerContext* ctx,
                                           const pb::ChangeOutboundRequest* req,
                                           pb::ChangeOutboundResponse* resp) override;
  grpc::ServerUnaryReactor* ChangeHandlerStore(grpc::CallbackServerContext* ctx,
                                               const pb::ChangeHandlerStoreRequest* req,
                                               pb::ChangeHandlerStoreResponse* resp) override;
  grpc::ServerUnaryReactor* CurrentOutbound(grpc::CallbackServerContext* ctx,
                                            const pb::CurrentOutboundRequest* req,
                                            pb::CurrentOutboundResponse* resp) override;
  grpc::ServerUnaryReactor* SelectedHandlers(grpc::CallbackServerContext* ctx,
                                             const pb::SelectedHandlersRequest* req,
                                             pb::SelectedHandlersResponse* resp) override;
  grpc::ServerUnaryReactor* ChangeRoutingMode(grpc::CallbackServerContext* ctx,
                                              const pb::ChangeRoutingModeRequest* req,
                                              pb::ChangeRoutingModeResponse* resp) override;
  grpc::ServerUnaryReactor* ChangeSelector(grpc::CallbackServerContext* ctx,
                                           const pb::ChangeSelectorRequest* req,
                                           pb::ChangeSelectorResponse* resp) override;
  grpc::ServerUnaryReactor* UpdateSelectorBalancer(grpc::CallbackServerContext* ctx,
                                                   const pb::UpdateSelectorBalancerRequest* req,
                                                   pb::Receipt* resp) override;
  grpc::ServerUnaryReactor* UpdateSelectorFilter(grpc::CallbackServerContext* ctx,
                                                 const pb::UpdateSelectorFilterRequest* req,
                                                 pb::Receipt* resp) override;
  grpc::ServerUnaryReactor* NotifyHandlerChange(grpc::CallbackServerContext* ctx,
                                                const pb::HandlerChangeNotify* req,
                                                pb::HandlerChangeNotifyResponse* resp) override;
  grpc::ServerUnaryReactor* SwitchFakeDns(grpc::CallbackServerContext* ctx,
                                          const pb::SwitchFakeDnsRequest* req,
                                          pb::SwitchFakeDnsResponse* resp) override;
  grpc::ServerUnaryReactor* UpdateGeo(grpc::CallbackServerContext* ctx,
                                      const pb::UpdateGeoRequest* req,
                                      pb::UpdateGeoResponse* resp) override;
  grpc::ServerUnaryReactor* AddGeoDomain(grpc::CallbackServerContext* ctx,
                                         const pb::AddGeoDomainRequest* req,
                                         pb::Receipt* resp) override;
  grpc::ServerUnaryReactor* RemoveGeoDomain(grpc::CallbackServerContext* ctx,
                                            const pb::RemoveGeoDomainRequest* req,
                                            pb::Receipt* resp) override;
  grpc::ServerUnaryReactor* ReplaceGeoDomains(grpc::CallbackServerContext* ctx,
                                              const pb::ReplaceDomainSetRequest* req,
                                              pb::Receipt* resp) override;
  grpc::ServerUnaryReactor* ReplaceGeoIPs(grpc::CallbackServerContext* ctx,
                                          const pb::ReplaceIPSetRequest* req,
                                          pb::Receipt* resp) override;
  grpc::ServerUnaryReactor* UpdateRouter(grpc::CallbackServerContext* ctx,
                                         const pb::UpdateRouterRequest* req,
                                         pb::UpdateRouterResponse* resp) override;
  grpc::ServerUnaryReactor* SetSubscriptionInterval(
      grpc::CallbackServerContext* ctx, const pb::SetSubscriptionIntervalRequest* req,
      pb::SetSubscriptionIntervalResponse* resp) override;
  grpc::ServerUnaryReactor* SetAutoSubscriptionUpdate(
      grpc::CallbackServerContext* ctx, const pb::SetAutoSubscriptionUpdateRequest* req,
      pb::Receipt* resp) override;
  grpc::ServerUnaryReactor* RttTest(grpc::CallbackServerContext* ctx, const pb::RttTestRequest* req,
                                    pb::RttTestResponse* resp) override;
  grpc::ServerWriteReactor<pb::RealmServerStatus>* GetRealmStatusStream(
      grpc::CallbackServerContext* ctx, const pb::GetRealmStatusStreamRequest* req) override;

  // ---- what the calls do, callable without gRPC (tests) ----
  Error DoChangeRoutingMode(const pb::ChangeRoutingModeRequest& req);
  Error DoUpdateRouter(const pb::UpdateRouterRequest& req);
  Error DoChangeOutbound(const pb::ChangeOutboundRequest& req);
  Error DoChangeHandlerStore(const pb::ChangeHandlerStoreRequest& req);
  Error DoChangeSelector(const pb::ChangeSelectorRequest& req);
  Error DoUpdateSelectorBalancer(const pb::UpdateSelectorBalancerRequest& req);
  Error DoUpdateSelectorFilter(const pb::UpdateSelectorFilterRequest& req);
  Error DoSetOutboundHandlerSpeed(const pb::SetOutboundHandlerSpeedRequest& req);
  void DoCurrentOutbound(pb::CurrentOutboundResponse& resp);
  void DoSelectedHandlers(pb::SelectedHandlersResponse& resp);
  Error DoNotifyHandlerChange();
  Error DoSwitchFakeDns(const pb::SwitchFakeDnsRequest& req);
  Error DoUpdateGeo(const pb::UpdateGeoRequest& req);
  Error DoAddGeoDomain(const pb::AddGeoDomainRequest& req);
  Error DoRemoveGeoDomain(const pb::RemoveGeoDomainRequest& req);
  Error DoReplaceGeoDomains(const pb::ReplaceDomainSetRequest& req);
  Error DoReplaceGeoIPs(const pb::ReplaceIPSetRequest& req);
  Error DoAddInbound(const pb::AddInboundRequest& req);
  Error DoRemoveInbound(const pb::RemoveInboundRequest& req);
  Error DoSetSubscriptionInterval(const pb::SetSubscriptionIntervalRequest& req);
  Error DoSetAutoSubscriptionUpdate(const pb::SetAutoSubscriptionUpdateRequest& req);
  void DoResetUserLogging(const pb::ResetUserLoggingRequest& req);
  // One sample of the statistics stream.
  pb::StatsResponse StatsSample();

  // The handlers of the outbound manager other than "direct" and "dns", in its order.
  std::vector<i::OutboundPtr> GetAllProxyHandlers();
  // The manager's handlers become its "direct" and "dns" (where present) and then `handlers`.
  void ReplaceHandlers(std::vector<i::OutboundPtr> handlers);

 private:
  using CommunicateStream = StreamPtr<pb::CommunicateMessage>;

  // Runs `fn` on the blocking pool, resuming on the calling task's executor.
  template <class Fn>
  boost::asio::awaitable<std::invoke_result_t<Fn&>> Blocking(Fn fn);
  // A unary call whose body `fn()` (returning Error) runs on the blocking pool, or on the control
  // loop for those that only touch guarded in-memory state.
  template <class Fn>
  grpc::ServerUnaryReactor* BlockingUnary(grpc::CallbackServerContext* ctx, Fn fn);
  template <class Fn>
  grpc::ServerUnaryReactor* InlineUnary(grpc::CallbackServerContext* ctx, Fn fn);
  // Starts `fn()` (an awaitable<void>) as a background task that Close waits for.
  template <class Fn>
  void Background(Fn fn, const char* name);

  void SetCommunicateStream(CommunicateStream s);
  CommunicateStream GetCommunicateStream();
  void SendEvent(pb::CommunicateMessage m, const char* failure_log);
  void NotifyHandlerBeingUsed(const std::string& selector, const std::vector<std::string>& tags);
  void NotifyHandlerChange(int64_t id);
  // The tester's result write: `write(id)` on the blocking pool when the tag is a row id, then the
  // event when it asks for one.
  void TestResult(const std::string& tag, std::function<bool(int64_t id)> write);

  Error UpdateRouterImpl(const kivo::router::RouterConfig& config);
  Error UpdateDnsImpl(const kivo::dns::DnsConfig& config);

  client::Client& c_;
  const task::Executor ex_;
  task::CoreContext* const core_;
  const bool update_latency_;
  const std::shared_ptr<CallCount> count_;
  // Cancels `base_` (set up with it).
  context::CancelFunc end_streams_;
  // Cancelled by EndStreams: every call's context derives from it.
  Context base_;
  std::atomic<bool> ended_{false};
  Bridge bridge_;

  std::shared_mutex stream_mu_;
  CommunicateStream communicate_stream_;
  // Serializes the creation of the in-memory handler store.
  std::mutex store_mu_;
  std::atomic<bool> observing_{false};
};

// The control service of `client` registered on `server` (which keeps it); its stop hook is
// registered there too.
std::shared_ptr<GrpcService> NewGrpcService(client::Client& client, grpcserver::GrpcServer& server,
                                            task::CoreContext* core, bool update_latency);

}  // namespace quarl::grpcservice
