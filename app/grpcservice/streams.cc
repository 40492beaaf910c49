// The statistics, user-log and realm status streams, and the round-trip measurement.

#include "app/client/client.h"
#include "app/dispatcher/dispatcher.h"
#include "app/grpcservice/service.h"
#include "app/grpcservice/service_impl.h"
#include "app/inbound/manager.h"
#include "app/inbound/proxy_inbound.h"
#include "app/outbound/stats/stats.h"
#include "app/policy/policy.h"
#include "app/userlogger/userlogger.h"
#include "app/util/probes.h"
#include "common/clock/clock.h"
#include "common/context/wait.h"
#include "common/log/log.h"
#include "i/realm_status.h"
#include "transport/dialer_factory.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

namespace quarl::grpcservice {

namespace asio = boost::asio;

namespace {

clock::Duration Period(uint32_t interval) {
  return std::chrono::seconds(interval == 0 ? GrpcService::kDefaultStreamInterval : interval);
}

// Waits on the core's clock until `t` (at once when it has passed); the context's error when it
// ends first.
asio::awaitable<Error> SleepUntil(const Context& ctx, clock::TimePoint t) {
  if (ctx.Done()) co_return ctx.Err();
  if (t <= clock::Now()) co_return Error();
  co_return co_await context::SleepUntil(ctx, t);
}

// The resident set size of the process, in bytes.
Result<uint64_t> ResidentSetSize() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return Err(errors::New("cannot open /proc/self/statm"));
  unsigned long long size = 0;
  unsigned long long resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return Err(errors::New("cannot read /proc/self/statm"));
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What the allocator has taken from the system: its heaps and its mapped blocks.
uint64_t AllocatorSystemBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd);
}

}  // namespace

pb::StatsResponse GrpcService::StatsSample() {
  pb::StatsResponse r;
  if (c_.out_stats) {
    int64_t now = clock::UnixMillis();
    for (const auto& [tag, s] : c_.out_stats->All()) {
      auto* o = r.add_stats();
      o->set_up(s->UpCounter->exchange(0));
      o->set_down(s->DownCounter->exchange(0));
      o->set_rate(s->Throughput.load());
      o->set_ping(s->Ping.load());
      o->set_id(tag);
      int64_t since = s->Interval.exchange(now);
      o->set_interval(static_cast<float>(now - since) / 1000.0f);
    }
  }
  uint64_t rss = std::numeric_limits<uint64_t>::max();
  if (auto m = ResidentSetSize()) {
    rss = *m;
  } else {
    log::Debug("failed to get memory info", log::Err(m.error()));
  }
  r.set_memory(std::min(rss, AllocatorSystemBytes()));
  if (c_.dispatcher) {
    r.set_connections(
        static_cast<int32_t>(static_cast<uint32_t>(c_.dispatcher->flows.load()) +
                             static_cast<uint32_t>(c_.dispatcher->packet_conns.load())));
  }
  return r;
}

grpc::ServerWriteReactor<pb::StatsResponse>* GrpcService::GetStatsStream(
    grpc::CallbackServerContext* ctx, const pb::GetStatsRequest* req) {
  auto body = [this, period = Period(req->interval())](
                  StreamPtr<pb::StatsResponse> s) -> asio::awaitable<Error> {
    log::Debug("get outbound stats stream request received");
    if (c_.policy) c_.policy->SetOutboundStats(true);
    // Ticks at fixed times from the start, however long a send takes.
    clock::TimePoint next = clock::Now();
    for (;;) {
      next += period;
      pb::StatsResponse sample = StatsSample();
      if (Error err = co_await s->Send(std::move(sample))) {
        log::Error("failed to send outbound stats response", log::Err(err));
        co_return err;
      }
      // Ends early, with the call's context, when the client goes or the service closes. The
      // client closes it whenever no statistics are on its screen, which the log shows.
      bool closed = ended_.load();
      if (!closed) {
        Error slept = co_await SleepUntil(s->Ctx(), next);
        closed = static_cast<bool>(slept);
      }
      if (closed) {
        log::Debug("outbound stats stream closed");
        co_return Error();
      }
    }
  };
  return bridge_.ServerStream<pb::StatsResponse>(ctx, std::move(body));
}

grpc::ServerWriteReactor<kivo::userlogger::UserLogMessage>* GrpcService::UserLogStream(
    grpc::CallbackServerContext* ctx, const pb::UserLogStreamRequest*) {
  auto body = [this](StreamPtr<kivo::userlogger::UserLogMessage> s) -> asio::awaitable<Error> {
    log::Debug("user log stream request received");
    auto ul = c_.user_logger;
    if (!ul) co_return Error();
    ul->SetEnabled(true);
    std::vector<userlogger::MessagePtr> batch(kUserLogBatch);
    for (;;) {
      if (ended_.load() || s->Ctx().Done()) co_return Error();
      auto n = co_await ul->ReadLog(s->Ctx(), batch);
      if (!n) {
        if (ended_.load()) co_return Error();
        co_return n.error();
      }
      // A closed log has nothing more to give: the stream is over.
      if (*n == 0 && ul->Closed()) co_return Error();
      for (size_t i = 0; i < *n; ++i) {
        userlogger::MessagePtr m = std::move(batch[i]);
        if (!m) continue;
        if (Error err = co_await s->Send(*m)) {
          log::Error("failed to send user log message", log::Err(err));
          co_return err;
        }
      }
    }
  };
  return bridge_.ServerStream<kivo::userlogger::UserLogMessage>(ctx, std::move(body));
}

grpc::ServerWriteReactor<pb::RealmServerStatus>* GrpcService::GetRealmStatusStream(
    grpc::CallbackServerContext* ctx, const pb::GetRealmStatusStreamRequest* req) {
  auto body = [this, period = Period(req->interval())](
                  StreamPtr<pb::RealmServerStatus> s) -> asio::awaitable<Error> {
    log::Debug("GetRealmStatusStream");
    if (!c_.inbound_manager) co_return errors::New("handler not found: realmServer");
    auto in = c_.inbound_manager->GetInbound("realmServer");
    if (!in) {
      log::Error("failed to get realm server inbound", log::Err(in.error()));
      co_return in.error();
    }
    std::shared_ptr<i::RealmStatusReporter> reporter;
    if (auto proxy = std::dynamic_pointer_cast<inbound::ProxyInbound>(*in)) {
      for (const auto& w : proxy->GetWorkers()) {
        if (auto r = std::dynamic_pointer_cast<i::RealmStatusReporter>(w)) {
          reporter = std::move(r);
          break;
        }
      }
    }
    // Only a realm server's workers report a status.
    if (!reporter) co_return errors::New("realm server inbound reports no realm status");
    clock::TimePoint next = clock::Now();
    for (;;) {
      next += period;
      log::Debug("sending realm status");
      i::RealmStatus st = reporter->GetRealmStatus();
      log::Debug(fmt::format("realm status: active={}, realmID={}, addrs=[{}], peers={}", st.active,
                             st.realm_id, fmt::join(st.public_addresses, " "), st.peers));
      pb::RealmServerStatus m;
      m.set_active(st.active);
      m.set_realm_id(st.realm_id);
      for (const auto& a : st.public_addresses) m.add_public_addresses(a);
      m.set_peers(st.peers);
      if (Error err = co_await s->Send(std::move(m))) co_return err;
      if (ended_.load()) co_return Error();
      if (Error err = co_await SleepUntil(s->Ctx(), next)) co_return Error();
    }
  };
  return bridge_.ServerStream<pb::RealmServerStatus>(ctx, std::move(body));
}

grpc::ServerUnaryReactor* GrpcService::RttTest(grpc::CallbackServerContext* ctx,
                                               const pb::RttTestRequest* req,
                                               pb::RttTestResponse* resp) {
  auto body = [this, req, resp](Context call) -> asio::awaitable<Error> {
    if (!c_.dialer_factory) co_return errors::New("dialer factory is not available");
    auto dialer = c_.dialer_factory->GetDialer(std::make_shared<transport::Config>());
    if (!dialer) co_return dialer.error();
    auto listener = c_.dialer_factory->GetPacketListener(std::make_shared<transport::Config>());
    if (!listener) co_return listener.error();
    net::Address address = net::ParseAddress(req->addr());
    auto port = static_cast<net::Port>(req->port() & 0xffff);
    auto ms = co_await util::RttTest(call, address, port, std::move(*dialer), std::move(*listener),
                                     c_.ip_resolver);
    if (!ms) co_return ms.error();
    resp->set_ping(static_cast<uint32_t>(*ms));
    co_return Error();
  };
  return bridge_.Unary(ctx, std::move(body));
}

}  // namespace quarl::grpcservice
