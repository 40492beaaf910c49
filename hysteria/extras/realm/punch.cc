#include "hysteria/extras/realm/punch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock/timer.h"
#include "common/task/task.h"
#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;
using quic::endpoint::PacketConn;
using quic::endpoint::PeerAddress;

namespace {

asio::awaitable<void> PunchSleepUntil(clock::TimePoint t) {
  clock::Timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// An IPv4 destination as the socket's family needs it.
PeerAddress Destination(const PacketConn& conn, const UdpAddr& to) {
  if (conn.LocalAddress().address().is_v6() && to.address().is_v4()) {
    return PeerAddress(ip::make_address_v6(ip::v4_mapped, to.address().to_v4()), to.port());
  }
  return to;
}

// One hello to every candidate, each freshly encoded; a failure skips that candidate.
asio::awaitable<void> SendAll(PacketConn& conn, const std::vector<UdpAddr>& to, const PunchKey& key,
                              uint8_t type) {
  for (const auto& a : to) {
    auto packet = EncodePunchPacket(type, key);
    if (!packet) continue;
    co_await conn.WriteTo(*packet, Destination(conn, a));
  }
}

struct Checked {
  PunchKey key;
  std::vector<UdpAddr> candidates;
  clock::Duration timeout;
  clock::Duration interval;
};

Result<Checked> Check(const PacketConn& conn, const std::vector<UdpAddr>& own,
                      const std::vector<UdpAddr>& peer, const PunchMetadata& meta,
                      const PunchConfig& config) {
  QUARL_ASSIGN_OR_RETURN(PunchKey key, ParsePunchMetadata(meta.nonce, meta.obfs));
  AddrFamily family =
      config.family != AddrFamily::kAny ? config.family : FamilyOfLocal(conn.LocalAddress());
  QUARL_ASSIGN_OR_RETURN(auto candidates, BuildCandidates(peer, AllowedFrom(own, family)));
  if (config.timeout < clock::Duration::zero()) {
    return Err(KindError(PunchConfigError, "timeout must not be negative"));
  }
  if (config.interval < clock::Duration::zero()) {
    return Err(KindError(PunchConfigError, "interval must be positive"));
  }
  return Checked{
      key, std::move(candidates),
      config.timeout > clock::Duration::zero() ? config.timeout : kDefaultPunchTimeout,
      config.interval > clock::Duration::zero() ? config.interval : kDefaultPunchInterval};
}

Error Ended(const Context& parent, const Context& bounded) {
  if (!parent.Done() && bounded.Done()) return KindError(PunchTimedOut);
  return parent.Done() ? parent.Err() : bounded.Err();
}

}  // namespace

asio::awaitable<Result<PunchResult>> Punch(Context ctx, std::shared_ptr<PacketConn> conn,
                                           std::vector<UdpAddr> own, std::vector<UdpAddr> peer,
                                           PunchMetadata meta, PunchConfig config) {
  if (!conn) co_return Err(KindError(PunchConfigError, "conn is nil"));
  QUARL_CO_ASSIGN_OR_RETURN(Checked c, Check(*conn, own, peer, meta, config));
  auto [bounded, cancel] = context::WithTimeout(ctx, c.timeout);
  context::CancelOnExit end{cancel};
  clock::TimePoint next = clock::Now();
  std::vector<uint8_t> buf(kPunchMaxLen);
  while (!bounded.Done()) {
    if (clock::Now() >= next) {
      co_await SendAll(*conn, c.candidates, c.key, kPunchHello);
      next += c.interval;
    }
    PeerAddress from;
    auto read = conn->ReadFrom(buf, from);
    auto tick = PunchSleepUntil(next);
    auto done = bounded.Wait();
    auto r = co_await (std::move(read) || std::move(tick) || std::move(done));
    if (r.index() != 0) continue;
    auto n = std::move(std::get<0>(r));
    if (!n) co_return Err(n.error());
    if (from.port() == 0) continue;
    auto p = DecodePunchPacket(std::span<const uint8_t>(buf.data(), *n), c.key);
    if (!p) continue;
    if (p->type == kPunchHello) {
      if (auto ack = EncodePunchPacket(kPunchAck, meta.nonce, meta.obfs)) {
        co_await conn->WriteTo(*ack, from);
      }
    }
    co_return PunchResult{Unmapped(from), *p};
  }
  co_return Err(Ended(ctx, bounded));
}

Result<std::shared_ptr<ServerPuncher>> ServerPuncher::New(const asio::any_io_executor& ex,
                                                          Context ctx,
                                                          std::shared_ptr<PunchPacketConn> conn) {
  if (!conn) return Err(KindError(PunchAttemptError, "conn is nil"));
  auto p = std::make_shared<ServerPuncher>(conn);
  task::Spawn(ex, Dispatch(p, std::move(ctx), std::move(conn)), "realm punch dispatch");
  return p;
}

asio::awaitable<void> ServerPuncher::Dispatch(std::weak_ptr<ServerPuncher> weak, Context ctx,
                                              std::shared_ptr<PunchPacketConn> conn) {
  for (;;) {
    auto ev = co_await conn->Events().Pop(ctx);
    if (!ev) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    std::shared_ptr<EventQueue<PunchPacketEvent>> q;
    {
      std::lock_guard lock(self->mu_);
      if (auto it = self->attempts_.find(ev->attempt_id); it != self->attempts_.end())
        q = it->second;
    }
    if (q) q->Push(std::move(*ev));
  }
}

asio::awaitable<Result<PunchResult>> ServerPuncher::Respond(Context ctx, std::string id,
                                                            std::vector<UdpAddr> own,
                                                            std::vector<UdpAddr> peer,
                                                            PunchMetadata meta,
                                                            PunchConfig config) {
  if (id.empty()) co_return Err(KindError(PunchAttemptError, "id is required"));
  QUARL_CO_ASSIGN_OR_RETURN(Checked c, Check(*conn_, own, peer, meta, config));
  auto queue = std::make_shared<EventQueue<PunchPacketEvent>>(kDefaultEventQueueSize);
  {
    std::lock_guard lock(mu_);
    if (!attempts_.emplace(id, queue).second) {
      co_return Err(KindError(PunchAttemptError, "duplicate id"));
    }
  }
  if (Error e = conn_->AddPunchAttempt(id, meta.nonce, meta.obfs)) {
    std::lock_guard lock(mu_);
    attempts_.erase(id);
    co_return Err(e);
  }
  struct Remove {
    ServerPuncher* self;
    std::string id;
    ~Remove() {
      self->conn_->RemovePunchAttempt(id);
      std::lock_guard lock(self->mu_);
      self->attempts_.erase(id);
    }
  } remove{this, id};
  auto keep = shared_from_this();

  auto [bounded, cancel] = context::WithTimeout(ctx, c.timeout);
  context::CancelOnExit end{cancel};
  co_await SendAll(*conn_, c.candidates, c.key, kPunchHello);
  clock::TimePoint next = clock::Now() + c.interval;
  while (!bounded.Done()) {
    auto pop = queue->Pop(bounded);
    auto tick = PunchSleepUntil(next);
    auto r = co_await (std::move(pop) || std::move(tick));
    if (r.index() == 1) {
      if (bounded.Done()) break;
      co_await SendAll(*conn_, c.candidates, c.key, kPunchHello);
      next += c.interval;
      continue;
    }
    auto ev = std::move(std::get<0>(r));
    if (!ev) break;
    if (ev->packet.type == kPunchHello) {
      if (auto ack = EncodePunchPacket(kPunchAck, meta.nonce, meta.obfs)) {
        co_await conn_->WriteTo(*ack, Destination(*conn_, ev->from));
      }
    }
    co_return PunchResult{ev->from, ev->packet};
  }
  co_return Err(Ended(ctx, bounded));
}

}  // namespace quarl::realm
