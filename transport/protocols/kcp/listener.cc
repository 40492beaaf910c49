/*
 * Serves many mKCP peers through one UDP hub. Listen sets up the shared header, security and
 * reader, opens the hub and spawns PacketLoop, which passes each datagram to OnReceive to be
 * decoded and routed to a connection. Outgoing segments pass through a KCPPacketWriter into that
 * connection's Writer and back to the same hub. The session table, the unverified list with its
 * index, the limits and closed_ are guarded by mu_. Closing a connection leads through Writer into
 * Remove, which takes mu_, so connections are ended on tasks of their own, not under the lock.
 */
#include "transport/protocols/kcp/listener.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <iterator>
#include <variant>

#include "common/log/log.h"
#include "common/task/task.h"
#include "transport/listener/udp_hub.h"
#include "transport/protocols/kcp/connection.h"
#include "transport/security/tls/conn.h"

namespace quarl::kcp {

namespace asio = boost::asio;

namespace {

// The listener's queue of received datagrams.
constexpr int kHubCapacity = 1024;

// A listener connection's byte sink and closer: datagrams go to its peer through the shared
// socket; closing takes the connection out of the table.
class Writer final : public ByteSink, public buf::Closer {
 public:
  Writer(ConnectionID id, net::Destination dest, net::Destination arrival,
         std::shared_ptr<udp::Hub> hub, std::weak_ptr<Listener> listener)
      : id_(std::move(id)),
        dest_(std::move(dest)),
        arrival_(std::move(arrival)),
        hub_(std::move(hub)),
        listener_(std::move(listener)) {}

  Error WriteDatagram(buf::Buffer datagram) override {
    auto n = hub_->WriteTo(datagram.Bytes(), dest_, arrival_);
    return n ? Error() : n.error();
  }
  // Leaves the hub open, since other connections send through it; once the listener is gone there
  // is no table left to update.
  Error Close() override {
    if (auto l = listener_.lock()) l->Remove(id_);
    return {};
  }

 private:
  const ConnectionID id_;
  const net::Destination dest_;
  const net::Destination arrival_;  // where the peer's first datagram arrived: our answers' source
  const std::shared_ptr<udp::Hub> hub_;
  // Weak because the listener's table owns the connection this writer is given to; a strong
  // pointer would close an ownership cycle.
  const std::weak_ptr<Listener> listener_;
};

}  // namespace

size_t ConnectionIDHash::operator()(const ConnectionID& id) const noexcept {
  // Conversations of one peer share the destination hash H and differ only in the last term: 7 and
  // 8 give H * 31 + 7 and H * 31 + 8.
  return std::hash<net::Destination>()(net::UDPDestination(id.Remote, id.Port)) * 31 + id.Conv;
}

asio::awaitable<Result<std::shared_ptr<Listener>>> Listener::Listen(
    Context ctx, net::Destination local, const KcpConfig& config,
    std::shared_ptr<const tls::Config> tls, std::shared_ptr<const transport::SocketSetting> socket,
    ConnHandler handler) {
  // Checked before the socket is opened, so a bad header configuration fails without binding the
  // port.
  auto header = GetPackerHeader(&config);
  if (!header) co_return Err(errors::Wrap("failed to create header: {}", header.error()));
  std::shared_ptr<Listener> l(new Listener());
  l->ex_ = co_await asio::this_coro::executor;
  l->tls_ = std::move(tls);
  l->config_ = config;
  l->header_ = *header;
  l->security_ = GetSecurity(&config);
  l->reader_ = std::make_shared<KCPPacketReader>(l->header_, l->security_);
  l->handler_ = std::move(handler);
  std::vector<udp::HubOption> options;
  options.push_back(udp::HubCapacity(kHubCapacity));
  auto hub = co_await udp::ListenUDP(ctx, local.address, local.port, std::move(socket),
                                     std::move(options));
  if (!hub) co_return Err(hub.error());
  {
    std::lock_guard lock(l->mu_);
    l->hub_ = *hub;
  }
  // The loop gets the listener as a weak pointer, so a running loop does not keep it alive.
  task::Spawn(l->ex_, PacketLoop(*hub, l), "mkcp listener");
  co_return l;
}

Listener::~Listener() {
  // Dropping hub_ alone would not close the socket, as PacketLoop and the writers share it. It is
  // null when ListenUDP failed.
  if (hub_) hub_->Close();
}

asio::awaitable<void> Listener::PacketLoop(std::shared_ptr<udp::Hub> hub,
                                           std::weak_ptr<Listener> weak) {
  for (;;) {
    auto p = co_await hub->Receive();
    if (!p) co_return;
    // Locked anew for each datagram and released before the next Receive, so the loop never owns
    // the listener while it waits.
    auto l = weak.lock();
    if (!l) co_return;
    l->OnReceive(std::move(p->payload), p->source, p->target);
  }
}

void Listener::OnReceive(buf::Buffer payload, const net::Destination& src,
                         const net::Destination& arrival) {
  // Decoded before mu_ is taken; reader_ is set in Listen before the loop starts and does not
  // change afterwards.
  std::vector<Segment> segments = reader_->Read(payload.Bytes());
  payload.Release();
  if (segments.empty()) {
    log::Warn("discarding empty payload", log::F("src", src.NetAddr()));
    return;
  }
  // The first segment's conversation picks the connection for the whole datagram.
  const uint16_t conv = ConversationOf(segments.front());
  const Command cmd = CommandOf(segments.front());
  ConnectionID id{src.address, src.port, conv};
  std::lock_guard lock(mu_);
  if (closed_) return;
  const bool data = std::any_of(segments.begin(), segments.end(), [](const Segment& s) {
    return std::holds_alternative<DataSegment>(s);
  });
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    if (data) {
      // The first data segment ends the unverified state, so the connection no longer counts
      // towards the bound and cannot be dropped by age.
      if (auto u = unverified_at_.find(id); u != unverified_at_.end()) {
        unverified_.erase(u->second);
        unverified_at_.erase(u);
      }
    }
    it->second->Input(std::move(segments));
    return;
  }
  if (cmd == CommandTerminate) return;
  const clock::TimePoint now = clock::Now();
  // New entries go to the back, so the front is the oldest and the loop can stop at the first one
  // that may stay. With the defaults, 1024 waiting entries whose oldest is 3 seconds old lose just
  // that one, which makes room for the newcomer.
  while (!unverified_.empty() && (unverified_.front().since + unverified_life_ <= now ||
                                  unverified_.size() >= max_unverified_)) {
    // The id is copied because DropLocked erases the list node it comes from.
    DropLocked(ConnectionID(unverified_.front().id));
  }
  auto writer = std::make_shared<Writer>(id, net::UDPDestination(src.address, src.port), arrival,
                                         hub_, weak_from_this());
  auto packets = std::make_shared<KCPPacketWriter>(header_, security_, writer);
  ConnMetadata meta{hub_->Addr(), net::UDPDestination(src.address, src.port), conv};
  auto conn = Connection::NewConnection(ex_, std::move(meta), packets, writer, config_);
  std::shared_ptr<buf::Conn> handed = conn;
  if (tls_) handed = tls::Conn::Server(conn, tls_);
  // Runs with mu_ held, and the mutex is not recursive: a handler that calls Addr, Close or Remove
  // directly would deadlock.
  handler_(std::move(handed));
  sessions_.emplace(id, conn);
  if (!data) {
    unverified_.push_back({id, now});
    // List iterators stay valid while other entries are erased, so the index can remove this one
    // without a search.
    unverified_at_.emplace(id, std::prev(unverified_.end()));
  }
  conn->Input(std::move(segments));
}

void Listener::DropLocked(const ConnectionID& id) {
  if (auto u = unverified_at_.find(id); u != unverified_at_.end()) {
    unverified_.erase(u->second);
    unverified_at_.erase(u);
  }
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  std::shared_ptr<Connection> c = std::move(it->second);
  sessions_.erase(it);
  // Ended at once, so that no timer of it outlives the drop; its close comes back here through
  // Remove, which finds nothing then.
  auto abort = [c]() -> asio::awaitable<void> {
    c->Abort();
    co_return;
  };
  // The caller holds mu_, and Abort leads back to Remove, which locks it again; a direct call here
  // would deadlock.
  task::Spawn(ex_, std::move(abort), "mkcp drop unverified");
}

void Listener::SetUnverifiedLimits(size_t max, clock::Duration life) {
  std::lock_guard lock(mu_);
  // A bound of 0 becomes 1. Connections already listed are not trimmed here; the new limits apply
  // when the next new key arrives.
  max_unverified_ = max == 0 ? 1 : max;
  unverified_life_ = life;
}

size_t Listener::UnverifiedConnections() const {
  std::lock_guard lock(mu_);
  return unverified_.size();
}

net::Destination Listener::Addr() const {
  std::lock_guard lock(mu_);
  return hub_ ? hub_->Addr() : net::Destination{};
}

Error Listener::Close() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // Set under the same lock as the copy below, so OnReceive cannot add a connection that the
    // copy misses. A second Close returns success at once.
    closed_ = true;
    if (hub_) hub_->Close();
    for (auto& [id, c] : sessions_) conns.push_back(c);
  }
  // Each on a task of its own: Terminate comes back here through Remove.
  for (auto& c : conns) {
    auto terminate = [c]() -> asio::awaitable<void> {
      c->Terminate();
      co_return;
    };
    task::Spawn(ex_, std::move(terminate), "mkcp terminate");
  }
  return {};
}

size_t Listener::ActiveConnections() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void Listener::Remove(const ConnectionID& id) {
  // Declared before the lock, so it is destroyed after the unlock: if this was the last reference,
  // the connection's destructor runs without mu_ held.
  std::shared_ptr<Connection> gone;
  std::lock_guard lock(mu_);
  if (auto u = unverified_at_.find(id); u != unverified_at_.end()) {
    unverified_.erase(u->second);
    unverified_at_.erase(u);
  }
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  gone = std::move(it->second);
  sessions_.erase(it);
}

std::shared_ptr<Connection> Listener::Find(const ConnectionID& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// The copies keep the connections alive after they leave the table; their order is unspecified.
std::vector<std::shared_ptr<Connection>> Listener::Connections() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& [id, c] : sessions_) out.push_back(c);
  return out;
}

}  // namespace quarl::kcp
