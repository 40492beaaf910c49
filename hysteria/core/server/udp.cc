/*
 * Carries UDP messages between one connection's datagrams and a packet link per session id.
 * Inbound, Run passes each datagram to Feed, which parses and counts it, finds or makes the
 * session's entry, reassembles fragments and writes whole payloads to the link; the first whole
 * message opens that link and starts the handler and a reply task. Outbound, ReplyLoop reads the
 * link and sends each packet back, in fragments if the whole one is refused. Both directions share
 * the entry's idle time and `ended_`, which a traffic refusal sets to stop the whole connection,
 * not just one session.
 */
#include "hysteria/core/server/udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/clock/timer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/rand/rand.h"
#include "common/session/session.h"
#include "common/task/task.h"
#include "common/udp/link.h"
#include "hysteria/core/server/server.h"
#include "i/handler.h"
#include "i/user.h"
#include "proxy/context.h"

namespace quarl::hysteria2::server {

namespace asio = boost::asio;
using hyprotocol::UDPMessage;
using namespace std::chrono_literals;

namespace {
// The largest header beside a payload: the fixed fields and the longest address.
constexpr size_t kMaxHeader = hyprotocol::kUDPFixedHeader + 2 + hyprotocol::kMaxAddressLength;
// Packets each direction of a session's link holds.
constexpr int32_t kLinkCapacity = 8;

const Error& ErrSessionClosed() {
  static const Error e = errors::New("session is closed");
  return e;
}
}  // namespace

// Held by shared_ptr in the table and in ReplyLoop, so it can outlive its place in the table;
// `closed` tells such a holder that the session is over.
struct UDPSessionManager::Entry {
  explicit Entry(uint32_t i) : id(i) {}
  const uint32_t id;
  hyprotocol::Defragger defrag;
  // Renewed by every parsed message of the session, even a lone fragment, and by every reply;
  // CloseIdle measures from here.
  clock::TimePoint last{};
  std::shared_ptr<udp::PacketLink> conn;  // our end; none until the first whole message
  bool closed = false;
};

UDPSessionManager::UDPSessionManager(asio::any_io_executor ex, std::shared_ptr<DatagramIO> io,
                                     UDPOptions options, std::shared_ptr<const i::User> user,
                                     std::shared_ptr<TrafficLogger> traffic,
                                     std::shared_ptr<i::PacketHandler> handler,
                                     std::function<void(uint64_t)> disconnect)
    : ex_(std::move(ex)),
      io_(std::move(io)),
      o_(std::move(options)),
      user_(std::move(user)),
      traffic_(std::move(traffic)),
      handler_(std::move(handler)),
      disconnect_(std::move(disconnect)) {}

// Closing our end lets the handler and reply tasks finish: they do not own the manager and would
// otherwise stay parked on a link nobody feeds.
UDPSessionManager::~UDPSessionManager() {
  for (auto& [id, e] : sessions_) {
    if (e->conn) e->conn->Close();
  }
}

asio::awaitable<Error> UDPSessionManager::Run() {
  std::weak_ptr<UDPSessionManager> weak = weak_from_this();
  // The cleaner gets a weak pointer, so its endless timer loop does not keep the manager alive.
  task::Spawn(ex_, Cleaner(weak), "hysteria2-udp-idle");
  Error result;
  for (;;) {
    auto d = co_await io_->ReceiveDatagram();
    if (!d) {
      result = d.error();
      break;
    }
    std::vector<uint8_t> datagram = std::move(*d);
    co_await Feed(datagram);
    if (ended_) {
      result = ErrTrafficDisconnect();
      break;
    }
  }
  // Set before the sessions close, so the cleaner stops at its next tick and a later Feed opens
  // nothing.
  ended_ = true;
  // CloseEntry erases from `sessions_`, which would invalidate this loop's iterator; the entries
  // are moved out first and CloseEntry then finds an empty table.
  auto all = std::move(sessions_);
  sessions_.clear();
  for (auto& [id, e] : all) CloseEntry(e, result);
  co_return result;
}

asio::awaitable<void> UDPSessionManager::Cleaner(std::weak_ptr<UDPSessionManager> weak) {
  auto ex = co_await asio::this_coro::executor;
  clock::Timer timer(ex);
  for (;;) {
    timer.expires_after(1s);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Locked only after the wait and released before the next one, so the manager can go while the
    // timer sleeps; the task notices within a second.
    auto self = weak.lock();
    if (!self || self->ended_) co_return;
    self->CloseIdle();
  }
}

void UDPSessionManager::CloseIdle() {
  const clock::TimePoint now = clock::Now();
  std::vector<std::shared_ptr<Entry>> idle;
  for (auto& [id, e] : sessions_) {
    // Strictly longer: with a 10 s time-out a session silent for exactly 10 s stays. The idle ones
    // are gathered first because CloseEntry changes the map being walked.
    if (now - e->last > o_.idle_timeout) idle.push_back(e);
  }
  for (auto& e : idle) CloseEntry(e, errors::New("idle timeout"));
}

Error UDPSessionManager::Receive(std::span<const uint8_t> datagram, UDPMessage& out) {
  auto m = hyprotocol::ParseUDPMessage(datagram);
  if (!m) return m.error();
  // Only payload bytes count, as the first of the two amounts; replies use the second. A refusal
  // ends the connection before the message reaches any session.
  if (traffic_ && !traffic_->LogTraffic(*user_, m->data.size(), 0)) {
    ended_ = true;
    if (disconnect_) disconnect_(kCloseCodeTrafficLimit);
    return ErrTrafficDisconnect();
  }
  out = std::move(*m);
  return Error();
}

asio::awaitable<void> UDPSessionManager::Feed(std::span<const uint8_t> datagram) {
  if (ended_) co_return;
  UDPMessage m;
  // A datagram that is no message is dropped; the next one is taken.
  if (Receive(datagram, m)) co_return;
  std::shared_ptr<Entry> e;
  if (auto it = sessions_.find(m.session_id); it != sessions_.end()) {
    e = it->second;
  } else {
    // Only an unknown id meets the cap; sessions already in the table go on. A single fragment of
    // a new id is enough to take a place.
    if (sessions_.size() >= o_.max_sessions) {
      ++refused_;
      co_return;
    }
    e = std::make_shared<Entry>(m.session_id);
    e->last = clock::Now();
    sessions_.emplace(m.session_id, e);
  }
  e->last = clock::Now();
  auto whole = e->defrag.Feed(std::move(m));
  if (!whole) co_return;
  // The link waits for a whole message because the handler is opened with that message's address.
  if (!e->conn) {
    if (InitConn(e, whole->addr)) co_return;
  }
  // Parsed for each message, as later ones may name other destinations. An address that does not
  // parse here drops the message and leaves the session open.
  auto dst = net::ParseDestination(whole->addr);
  if (!dst) co_return;
  dst->network = net::Network::UDP;
  // The whole payload travels, however large.
  buf::Buffer payload = buf::Buffer::NewForMinWritable(int32_t(whole->data.size()));
  auto room = payload.Extend(int32_t(whole->data.size()));
  // Copied into a buffer of its own, since the message data is only a view and the handler may
  // read the packet after this call has returned.
  std::memcpy(room.data(), whole->data.data(), whole->data.size());
  udp::Packet p{std::move(payload), o_.src, *dst};
  auto link = e->conn;
  // A handler that does not read holds up this connection's datagrams, not the others'.
  (void)co_await link->WritePacket(std::move(p));
}

Error UDPSessionManager::InitConn(const std::shared_ptr<Entry>& e, const std::string& addr) {
  if (e->closed) return ErrSessionClosed();
  auto dst = net::ParseDestination(addr);
  if (!dst) {
    // A session whose first address is bad is removed at once, so its id does not hold a place
    // under the cap and can start again.
    CloseEntry(e, dst.error());
    return dst.error();
  }
  dst->network = net::Network::UDP;
  auto [ours, theirs] = udp::NewLink(kLinkCapacity);
  auto [ctx, cancel] =
      context::WithCancel(session::ContextWithInbound(o_.base, o_.tag, o_.src, o_.gateway));
  ctx = proxy::ContextWithUser(ctx, user_);
  ctx = proxy::ContextWithProtocol(ctx, "hysteria2");
  log::FromContext(ctx).Debug("hysteria2 udp session", log::F("dst", dst->NetAddr()));
  // Set before the tasks are spawned: ReplyLoop takes its link from the entry when it starts.
  e->conn = ours;
  task::Spawn(ex_, Handle(handler_, ctx, cancel, *dst, theirs), "hysteria2-udp-session");
  task::Spawn(ex_, ReplyLoop(weak_from_this(), e), "hysteria2-udp-reply");
  return Error();
}

asio::awaitable<void> UDPSessionManager::Handle(std::shared_ptr<i::PacketHandler> handler,
                                                Context ctx, context::CancelFunc cancel,
                                                net::Destination dst,
                                                std::shared_ptr<udp::PacketLink> link) {
  Error err = co_await handler->HandlePacketConn(ctx, dst, link);
  if (err) {
    log::FromContext(ctx).Debug("failed to handle packet conn", log::Err(err),
                                log::F("dest", dst.NetAddr()));
  }
  // Closed however the handler ended, so that ReplyLoop at the other end can finish and take the
  // entry out of the table. The context is cancelled on success too.
  link->Close();
  cancel(err);
}

asio::awaitable<void> UDPSessionManager::ReplyLoop(std::weak_ptr<UDPSessionManager> weak,
                                                   std::shared_ptr<Entry> e) {
  // One scratch buffer per session, sized for any payload with the longest address.
  std::vector<uint8_t> scratch(kMaxUDPPayload + kMaxHeader);
  auto link = e->conn;
  Error why;
  for (;;) {
    auto p = co_await link->ReadPacket();
    if (!p) {
      why = p.error();
      break;
    }
    // Locked only once a packet is there, so a session waiting for replies does not keep the
    // manager alive.
    auto self = weak.lock();
    if (!self) co_return;
    e->last = clock::Now();
    UDPMessage m;
    m.session_id = e->id;
    net::Destination from = p->source;
    from.network = net::Network::UDP;  // host and port, whatever the handler left it as
    // The reply carries the address it came from, which may differ from the one the session was
    // opened for.
    m.addr = from.NetAddr();
    auto bytes = p->payload.Bytes();
    m.data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    Error err = self->SendFragmented(scratch, m);
    // `m.data` points into this payload, so it may be released only after the send.
    p->payload.Release();
    if (err) {
      self->CloseEntry(e, err);
      // After a traffic refusal the task leaves at once, without reading or counting further
      // packets.
      if (self->ended_) co_return;
    }
  }
  if (auto self = weak.lock()) self->CloseEntry(e, why);
}

Error UDPSessionManager::SendMessage(std::vector<uint8_t>& scratch, const UDPMessage& m) {
  ptrdiff_t n = m.Serialize(scratch);
  if (n < 0) return errors::New("UDP message too large");
  return io_->SendDatagram(std::span<const uint8_t>(scratch.data(), size_t(n)));
}

// Counts the payload once, before any send, so a reply split into four fragments is not counted
// four times. The whole message is tried first, and only a too-large refusal, which names the size
// that fits, leads to fragments.
Error UDPSessionManager::SendFragmented(std::vector<uint8_t>& scratch, UDPMessage& m) {
  if (traffic_ && !traffic_->LogTraffic(*user_, 0, m.data.size())) {
    ended_ = true;
    if (disconnect_) disconnect_(kCloseCodeTrafficLimit);
    return ErrTrafficDisconnect();
  }
  Error err = SendMessage(scratch, m);
  const auto* too_large = err ? errors::As<DatagramTooLarge>(err) : nullptr;
  if (!too_large) return err;
  // Intn gives 0 to 65534, so the id is 1 to 65535 and never 0; the fragments of one reply share
  // it.
  m.packet_id = uint16_t(1 + rand::Intn(65535));
  auto frags = hyprotocol::FragUDPMessage(m, too_large->max_size);
  // No fragments means the message cannot be split to that size; the refusal goes back and
  // ReplyLoop closes the session.
  if (frags.empty()) return err;
  for (const auto& f : frags) {
    if (Error e = SendMessage(scratch, f)) return e;
  }
  return Error();
}

void UDPSessionManager::CloseEntry(const std::shared_ptr<Entry>& e, const Error&) {
  // The cleaner, the reply task and Run may each close the same entry; only the first call acts.
  if (e->closed) return;
  e->closed = true;
  if (e->conn) e->conn->Close();
  // The pointer is compared as well as the id, so that only this very entry is erased, never
  // another one under the same id.
  if (auto it = sessions_.find(e->id); it != sessions_.end() && it->second == e) {
    sessions_.erase(it);
  }
}

}  // namespace quarl::hysteria2::server
