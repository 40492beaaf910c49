#include "hysteria/extras/realm/server_runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/clock/timer.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "hysteria/extras/realm/backoff.h"
#include "hysteria/extras/realm/errors.h"
#include "hysteria/extras/realm/http_transport.h"

namespace quarl::realm {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Waits until `t` or the end of `ctx`; false when the context ended first.
asio::awaitable<bool> SleepUntil(Context ctx, clock::TimePoint t) {
  if (ctx.Done()) co_return false;
  clock::Timer timer(co_await asio::this_coro::executor, t);
  auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto done = ctx.Wait();
  auto r = co_await (std::move(tick) || std::move(done));
  co_return r.index() == 0 && !ctx.Done();
}

std::string Joined(const std::vector<UdpAddr>& a) {
  return fmt::format("{}", fmt::join(AddrTexts(a), ","));
}

std::string Millis(clock::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms >= 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", ms);
}

constexpr clock::Duration kDeregisterTimeout = 2s;
constexpr clock::Duration kConnectResponseTimeout = 4s;
constexpr clock::Duration kFreshAddrs = 10s;

}  // namespace

// How a session ended: the first loop to end records its error and cancels the other.
struct ServerRuntime::SessionEnd {
  std::mutex mu;
  Error first;
  context::CancelFunc cancel;
  void Report(Error e) {
    {
      std::lock_guard lock(mu);
      if (!first) first = e ? e : errors::New("realm session ended");
    }
    cancel();
  }
};

ServerRuntime::ServerRuntime(Addr addr, std::shared_ptr<PunchPacketConn> conn, AddrFamily family,
                             ServerRuntimeConfig config, Client client)
    : addr_(std::move(addr)),
      conn_(std::move(conn)),
      family_(family),
      config_(std::move(config)),
      client_(std::move(client)) {
  if (auto it = addr_.params.find("stun"); it != addr_.params.end() && !it->second.empty()) {
    stun_servers_ = it->second;
  } else if (!config_.stun_servers.empty()) {
    stun_servers_ = config_.stun_servers;
  } else {
    stun_servers_ = BuiltInStunServers();
  }
}

asio::awaitable<Result<std::shared_ptr<ServerRuntime>>> ServerRuntime::Start(
    Context parent, Addr addr, std::shared_ptr<PunchPacketConn> conn, AddrFamily family,
    ServerRuntimeConfig config, std::shared_ptr<HttpTransport> transport) {
  if (!conn) co_return Err(KindError(PunchAttemptError, "conn is nil"));
  if (!transport) transport = NewDirectHttpTransport(config.insecure);
  auto client = Client::FromAddr(&addr, std::move(transport), config.request_timeout);
  if (!client) co_return Err(errors::Wrap("failed to create realm client: {}", client.error()));
  // Allowed as configured, but the realm token then reaches an unverified or plain-HTTP server.
  if (addr.scheme == "realm+http") {
    log::Warn("realm rendezvous over plain HTTP: the realm token travels unencrypted",
              log::F("realm", addr.realm_id));
  } else if (config.insecure) {
    log::Warn("realm rendezvous certificate not verified: the realm token may reach another server",
              log::F("realm", addr.realm_id));
  }
  auto self = std::make_shared<ServerRuntime>(std::move(addr), std::move(conn), family,
                                              std::move(config), std::move(*client));
  std::tie(self->ctx_, self->cancel_) = context::WithCancel(parent);
  auto ex = co_await asio::this_coro::executor;
  auto puncher = ServerPuncher::New(ex, self->ctx_, self->conn_);
  if (!puncher) {
    self->cancel_();
    co_return Err(errors::Wrap("failed to create realm server puncher: {}", puncher.error()));
  }
  self->puncher_ = std::move(*puncher);
  if (self->config_.port_mapping) self->mapper_ = co_await self->StartMapping();
  // A start that fails removes the mapping it made.
  struct DropMapping {
    std::shared_ptr<ServerRuntime> self;
    bool keep = false;
    ~DropMapping() {
      if (!keep && self->mapper_) (void)self->mapper_->Close();
    }
  } drop{self};
  auto refreshed = co_await self->Refresh(self->ctx_, true);
  if (!refreshed) {
    self->cancel_();
    co_return Err(errors::Wrap("failed to refresh addrs: {}", refreshed.error()));
  }
  auto session = co_await self->Register(self->ctx_);
  if (!session) {
    self->cancel_();
    co_return Err(errors::Wrap("failed to register: {}", session.error()));
  }
  {
    std::lock_guard lock(self->mu_);
    self->session_ = *session;
    self->registered_ = true;
  }
  drop.keep = true;
  if (self->mapper_) task::Spawn(ex, MapLoop(self, self->mapper_), "realm port mapping");
  task::Spawn(ex, Run(self, *session), "realm server session");
  co_return self;
}

std::vector<UdpAddr> ServerRuntime::Advertised() const {
  std::vector<UdpAddr> stored;
  {
    std::lock_guard lock(mu_);
    stored = addrs_;
  }
  return WithMappedAddr(std::move(stored), mapper_.get());
}

asio::awaitable<std::shared_ptr<PortMapper>> ServerRuntime::StartMapping() {
  const uint16_t port = conn_->LocalAddress().port();
  if (port == 0) co_return nullptr;
  log::Debug("realm port mapping started", log::F("realm", addr_.realm_id), log::F("port", port));
  const auto started = clock::Now();
  auto map = [port, cfg = config_.port_map, gw = config_.natpmp_gateway] {
    return PortMapper::New(port, cfg, gw);
  };
  auto m = co_await task::RunBlocking(std::move(map));
  if (!m) {
    log::Warn("realm port mapping failed; continuing without it", log::Err(m.error()),
              log::F("realm", addr_.realm_id), log::F("port", port));
    co_return nullptr;
  }
  auto ext = (*m)->ExternalAddr();
  log::Debug("realm port mapping added", log::F("realm", addr_.realm_id),
             log::F("gateway", (*m)->GatewayType()), log::F("port", port),
             log::F("external", ext ? AddrText(*ext) : std::string()),
             log::F("duration", Millis(clock::Now() - started)));
  co_return std::shared_ptr<PortMapper>(std::move(*m));
}

asio::awaitable<void> ServerRuntime::MapLoop(std::shared_ptr<ServerRuntime> self,
                                             std::shared_ptr<PortMapper> mapper) {
  const std::string& realm = self->addr_.realm_id;
  clock::Duration every = mapper->Lifetime() / 2;
  if (every <= clock::Duration::zero()) every = 60s;
  bool failing = false;
  clock::TimePoint next = clock::Now() + every;
  while (co_await SleepUntil(self->ctx_, next)) {
    next += every;
    auto renew = [mapper] { return mapper->Renew(); };
    auto r = co_await task::RunBlocking(std::move(renew));
    if (self->ctx_.Done()) break;
    if (!r) {
      if (!failing) {
        log::Warn("realm port mapping renewal failed", log::Err(r.error()), log::F("realm", realm));
      }
      failing = true;
      continue;
    }
    auto ext = mapper->ExternalAddr();
    const std::string text = ext ? AddrText(*ext) : std::string();
    if (failing)
      log::Info("realm port mapping recovered", log::F("realm", realm), log::F("external", text));
    failing = false;
    log::Debug("realm port mapping renewed", log::F("realm", realm), log::F("external", text),
               log::F("changed", *r));
  }
  auto close = [mapper] { return mapper->Close(); };
  Error e = co_await task::RunBlocking(std::move(close));
  if (e) {
    log::Debug("realm port mapping removal failed", log::Err(e), log::F("realm", realm));
  } else {
    log::Debug("realm port mapping removed", log::F("realm", realm));
  }
}

std::vector<std::string> ServerRuntime::CurrentAddrs() const { return AddrTexts(Advertised()); }

ServerRuntime::Session ServerRuntime::CurrentSession() const {
  std::lock_guard lock(mu_);
  return session_;
}

bool ServerRuntime::Registered() const {
  std::lock_guard lock(mu_);
  return registered_ && !session_.id.empty();
}

void ServerRuntime::AddPunchedPeer(const UdpAddr& peer) {
  std::lock_guard lock(peers_mu_);
  punched_.insert(Unmapped(peer));
}

int ServerRuntime::ActivePunchedPeers(const std::set<UdpAddr>& connected) {
  std::lock_guard lock(peers_mu_);
  int n = 0;
  for (auto it = punched_.begin(); it != punched_.end();) {
    if (connected.count(*it)) {
      ++n;
      ++it;
    } else {
      it = punched_.erase(it);
    }
  }
  return n;
}

clock::Duration ServerRuntime::SessionLifetime(const Session& s) const {
  return s.ttl > 0 ? clock::Duration(std::chrono::seconds(s.ttl)) : clock::Duration(60s);
}

asio::awaitable<Result<std::vector<UdpAddr>>> ServerRuntime::Refresh(Context ctx, bool direct) {
  log::Debug("realm server STUN discovery started", log::F("realm", addr_.realm_id),
             log::F("stunServers", fmt::format("{}", fmt::join(stun_servers_, ","))));
  const auto started = clock::Now();
  Result<std::vector<UdpAddr>> found = Err(Error());
  if (direct) {
    found = co_await Discover(ctx, conn_->Inner(), stun_servers_, config_.stun_timeout,
                              config_.resolver, family_);
  } else {
    found = co_await DiscoverWithDemux(ctx, conn_, stun_servers_, config_.stun_timeout,
                                       config_.resolver, family_);
  }
  if (!found) co_return Err(found.error());
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = addrs_ != *found;
    if (changed) addrs_ = *found;
    refreshed_ = clock::Now();
  }
  log::Debug("realm server STUN discovery completed", log::F("realm", addr_.realm_id),
             log::F("addresses", Joined(*found)), log::F("changed", changed),
             log::F("duration", Millis(clock::Now() - started)));
  co_return WithMappedAddr(*found, mapper_.get());
}

asio::awaitable<Result<ServerRuntime::Session>> ServerRuntime::Register(Context ctx) {
  auto addrs = Advertised();
  log::Debug("realm registration started", log::F("realm", addr_.realm_id),
             log::F("addresses", Joined(addrs)));
  const auto started = clock::Now();
  auto texts = AddrTexts(addrs);
  auto r = co_await client_.Register(ctx, addr_.realm_id, std::move(texts));
  if (!r) co_return Err(r.error());
  log::Debug("realm registration completed", log::F("realm", addr_.realm_id), log::F("ttl", r->ttl),
             log::F("duration", Millis(clock::Now() - started)));
  log::Info("realm registered", log::F("realm", addr_.realm_id), log::F("addresses", Joined(addrs)),
            log::F("ttl", r->ttl));
  co_return Session{r->session_id, r->ttl};
}

asio::awaitable<ServerRuntime::Session> ServerRuntime::RegisterWithBackoff() {
  Backoff backoff;
  while (!ctx_.Done()) {
    auto refreshed = co_await Refresh(ctx_, false);
    if (!refreshed) {
      log::Warn("realm STUN refresh before re-register failed", log::Err(refreshed.error()),
                log::F("realm", addr_.realm_id));
    }
    auto s = co_await Register(ctx_);
    if (s) {
      std::lock_guard lock(mu_);
      session_ = *s;
      registered_ = true;
      co_return *s;
    }
    if (ctx_.Done()) break;
    if (StatusCodeOf(s.error()) == 400) {
      log::Error("realm re-register rejected; giving up", log::Err(s.error()),
                 log::F("realm", addr_.realm_id));
      // The rendezvous server refused us for good: the status must not claim a registration.
      std::lock_guard lock(mu_);
      registered_ = false;
      co_return Session{};
    }
    clock::Duration d = backoff.Next();
    log::Warn("realm re-register failed", log::Err(s.error()), log::F("realm", addr_.realm_id));
    log::Debug("realm re-register scheduled", log::F("realm", addr_.realm_id),
               log::F("backoff", Millis(d)));
    if (!co_await SleepUntil(ctx_, clock::Now() + d)) break;
  }
  co_return Session{};
}

asio::awaitable<void> ServerRuntime::Run(std::shared_ptr<ServerRuntime> self, Session session) {
  while (!self->ctx_.Done()) {
    Error err = co_await RunSession(self, session);
    if (self->ctx_.Done()) break;
    log::Warn("realm session lost", log::Err(err), log::F("realm", self->addr_.realm_id));
    session = co_await self->RegisterWithBackoff();
    if (session.id.empty()) break;
  }
}

asio::awaitable<Error> ServerRuntime::RunSession(std::shared_ptr<ServerRuntime> self,
                                                 Session session) {
  auto [ctx, cancel] = context::WithCancel(self->ctx_);
  auto end = std::make_shared<SessionEnd>();
  end->cancel = cancel;
  auto heartbeats = HeartbeatLoop(self, ctx, end, session);
  auto events = EventsLoop(self, ctx, end, session);
  co_await (std::move(heartbeats) && std::move(events));
  cancel();
  std::lock_guard lock(end->mu);
  co_return end->first;
}

asio::awaitable<Error> ServerRuntime::HeartbeatLoop(std::shared_ptr<ServerRuntime> self,
                                                    Context ctx, std::shared_ptr<SessionEnd> end,
                                                    Session session) {
  const std::string& realm = self->addr_.realm_id;
  const clock::Duration lifetime = self->SessionLifetime(session);
  const bool fixed = self->config_.heartbeat_interval > clock::Duration::zero();
  clock::Duration interval = fixed ? self->config_.heartbeat_interval : lifetime / 2;
  if (interval <= clock::Duration::zero()) interval = 15s;
  clock::TimePoint last_success = clock::Now();
  clock::TimePoint next = clock::Now() + interval;
  std::vector<UdpAddr> last_sent = self->Advertised();
  for (;;) {
    if (!co_await SleepUntil(ctx, next)) {
      log::Debug("realm heartbeat loop stopped", log::F("realm", realm));
      end->Report(ctx.Err());
      co_return ctx.Err();
    }
    next += interval;
    log::Debug("realm heartbeat started", log::F("realm", realm));
    auto addrs = self->Advertised();
    std::vector<std::string> send;
    if (addrs != last_sent) {
      send = AddrTexts(addrs);
      last_sent = addrs;
      log::Debug("realm addresses changed", log::F("realm", realm),
                 log::F("addresses", Joined(addrs)));
    }
    const bool updated = !send.empty();
    const auto started = clock::Now();
    auto r = co_await self->client_.Heartbeat(ctx, realm, session.id, std::move(send));
    if (ctx.Done()) continue;
    if (!r) {
      int code = StatusCodeOf(r.error());
      if (code == 401 || code == 404) {
        Error e = errors::Wrap("realm session invalid: {}", r.error());
        end->Report(e);
        co_return e;
      }
      log::Warn("realm heartbeat failed", log::Err(r.error()), log::F("realm", realm));
      if (clock::Now() - last_success > lifetime) {
        Error e = errors::New("realm session lost");
        end->Report(e);
        co_return e;
      }
      continue;
    }
    last_success = clock::Now();
    log::Debug("realm heartbeat completed", log::F("realm", realm), log::F("ttl", r->ttl),
               log::F("addressesUpdated", updated),
               log::F("duration", Millis(clock::Now() - started)));
    if (!fixed && r->ttl > 0) {
      clock::Duration want = std::chrono::seconds(r->ttl) / 2;
      if (want > clock::Duration::zero() && want != interval) {
        interval = want;
        next = clock::Now() + interval;
      }
    }
  }
}

asio::awaitable<Error> ServerRuntime::EventsLoop(std::shared_ptr<ServerRuntime> self, Context ctx,
                                                 std::shared_ptr<SessionEnd> end, Session session) {
  const std::string& realm = self->addr_.realm_id;
  const clock::Duration lifetime = self->SessionLifetime(session);
  clock::Duration interval = self->config_.heartbeat_interval > clock::Duration::zero()
                                 ? self->config_.heartbeat_interval
                                 : lifetime / 2;
  if (interval <= clock::Duration::zero()) interval = 15s;
  // A stream that carries nothing, not even the server's pings, for two heartbeats is dead.
  const clock::Duration idle = 2 * interval;
  clock::TimePoint last_good = clock::Now();
  Backoff backoff;
  auto ex = co_await asio::this_coro::executor;
  while (!ctx.Done()) {
    log::Debug("realm events stream connecting", log::F("realm", realm));
    auto stream = co_await self->client_.Events(ctx, realm, session.id, idle);
    if (ctx.Done()) break;
    if (!stream) {
      int code = StatusCodeOf(stream.error());
      if (code == 401 || code == 404) {
        Error e = errors::Wrap("realm session invalid: {}", stream.error());
        end->Report(e);
        co_return e;
      }
      log::Warn("realm events stream failed", log::Err(stream.error()), log::F("realm", realm));
      if (clock::Now() - last_good > lifetime) {
        Error e = errors::New("realm session lost");
        end->Report(e);
        co_return e;
      }
      clock::Duration d = backoff.Next();
      log::Debug("realm events stream reconnect scheduled", log::F("realm", realm),
                 log::F("backoff", Millis(d)));
      if (!co_await SleepUntil(ctx, clock::Now() + d)) break;
      continue;
    }
    log::Debug("realm events stream connected", log::F("realm", realm));
    last_good = clock::Now();
    Error ended;
    for (;;) {
      auto ev = co_await (*stream)->Next();
      if (!ev) {
        ended = ev.error();
        break;
      }
      log::Debug("realm punch event received", log::F("realm", realm),
                 log::F("attempt", ev->nonce.substr(0, 8)),
                 log::F("addresses", fmt::format("{}", fmt::join(ev->addresses, ","))));
      task::Spawn(ex, Respond(self, ctx, session.id, std::move(*ev)), "realm punch response");
      last_good = clock::Now();
    }
    (*stream)->Close();
    if (!ctx.Done()) {
      log::Warn("realm events stream dropped", log::Err(ended), log::F("realm", realm));
    }
    backoff.Reset();
  }
  log::Debug("realm events loop stopped", log::F("realm", realm));
  end->Report(ctx.Err());
  co_return ctx.Err();
}

asio::awaitable<void> ServerRuntime::Respond(std::shared_ptr<ServerRuntime> self, Context ctx,
                                             std::string session_id, PunchEvent event) {
  const std::string& realm = self->addr_.realm_id;
  const std::string attempt = event.nonce.substr(0, 8);
  auto peers = ParseAddrList(event.addresses);
  if (!peers) {
    log::Warn("invalid realm punch addresses", log::Err(peers.error()), log::F("realm", realm),
              log::F("attempt", attempt));
    co_return;
  }
  std::vector<UdpAddr> own;
  bool fresh;
  {
    std::lock_guard lock(self->mu_);
    fresh = !self->addrs_.empty() && clock::Now() - self->refreshed_ < kFreshAddrs;
    own = self->addrs_;
  }
  own = WithMappedAddr(std::move(own), self->mapper_.get());
  if (!fresh) {
    auto r = co_await self->Refresh(ctx, false);
    if (r) {
      own = *r;
    } else {
      log::Warn("realm connect STUN failed; using last-known addresses", log::Err(r.error()),
                log::F("realm", realm));
      own = self->Advertised();
    }
  }
  if (!session_id.empty() && !own.empty()) {
    auto [bounded, cancel] = context::WithTimeout(ctx, kConnectResponseTimeout);
    context::CancelOnExit done{cancel};
    auto texts = AddrTexts(own);
    Error e = co_await self->client_.ConnectResponse(bounded, realm, session_id, event.nonce,
                                                     std::move(texts));
    if (e) log::Warn("realm connect-response post failed", log::Err(e), log::F("realm", realm));
  }
  log::Debug("realm punch response started", log::F("realm", realm), log::F("attempt", attempt),
             log::F("candidates", fmt::format("{}", fmt::join(event.addresses, ","))));
  const auto started = clock::Now();
  PunchMetadata meta{event.nonce, event.obfs};
  PunchConfig config{self->config_.punch_timeout, {}, self->family_};
  auto r = co_await self->puncher_->Respond(ctx, event.nonce, own, std::move(*peers), meta, config);
  if (!r) {
    log::Warn("realm punch failed", log::Err(r.error()), log::F("realm", realm),
              log::F("attempt", attempt));
    co_return;
  }
  self->AddPunchedPeer(r->peer_addr);
  const char* kind = r->packet.type == kPunchHello ? "hello"
                     : r->packet.type == kPunchAck ? "ack"
                                                   : "unknown";
  log::Debug("realm punch completed", log::F("realm", realm), log::F("attempt", attempt),
             log::F("peer", AddrText(r->peer_addr)), log::F("packet", std::string(kind)),
             log::F("duration", Millis(clock::Now() - started)));
}

asio::awaitable<Error> ServerRuntime::Close() {
  Session s;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error();
    closed_ = true;
    s = session_;
  }
  cancel_();
  if (s.id.empty()) co_return Error();
  log::Debug("realm deregister started", log::F("realm", addr_.realm_id));
  auto [bounded, cancel] = context::WithTimeout(context::Background(), kDeregisterTimeout);
  context::CancelOnExit done{cancel};
  Error e = co_await client_.Deregister(bounded, addr_.realm_id, s.id);
  if (!e) log::Info("realm deregistered", log::F("realm", addr_.realm_id));
  co_return e;
}

}  // namespace quarl::realm
