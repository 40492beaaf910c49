/*
 * Answers pings to the device's own address and carries the others through an outbound. Handle
 * replies directly or spawns Forward, which reuses the pair's route or opens a connection and
 * registers it with Put. Put starts a ReadLoop for each new route; that loop writes replies to the
 * TUN until a time-out or an error, then removes the route. mu_ guards the table and the routes'
 * closed flags and is not held across a co_await, so Put has to check the pair and the limit again
 * once a connection is open.
 */
#include "app/inbound/system/icmp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/router/router.h"
#include "common/clock/timer.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "common/udp/packet.h"
#include "tun/replies.h"

namespace quarl::system {

namespace asio = boost::asio;

ICMPEchoHandler::ICMPEchoHandler(std::shared_ptr<tun::TunDevice> tun,
                                 std::shared_ptr<i::Router> router, std::string tag,
                                 net::Address listen4, net::Address listen6, Context ctx,
                                 std::function<bool()> is_closed, task::Executor ex)
    : tun_(std::move(tun)),
      router_(std::move(router)),
      tag_(std::move(tag)),
      listen4_(std::move(listen4)),
      listen6_(std::move(listen6)),
      ctx_(std::move(ctx)),
      is_closed_(is_closed ? std::move(is_closed) : [] { return false; }),
      ex_(std::move(ex)) {}

void ICMPEchoHandler::Handle(buf::Buffer b, const gtcpip::IPPacket& v) {
  const bool six = v.TransportProtocol() == gtcpip::kProtocolICMPv6;
  // ICMPv6 inside IPv4, or ICMP inside IPv6, is ignored.
  if (six != v.Is6()) return;
  net::Address dst = v.DestinationAddress();
  if (gtcpip::IsDisallowed(dst)) return;
  gtcpip::Bytes msg = v.Payload();
  const uint8_t request = six ? 128 : 8;
  // The length is tested first because the type and code are read from the message.
  if (msg.size() < gtcpip::kICMPHeaderLength || msg[0] != request || msg[1] != 0) return;
  const net::Address& own = six ? listen6_ : listen4_;
  if (own && dst == own) {
    // `v` views `b`, so editing the packet through the view changes the buffer that is written
    // back.
    tun::MakeEchoReplyInPlace(v);
    if (Error err = tun_->WritePacket(std::move(b)); err && !is_closed_()) {
      log::Error(six ? "failed to write icmpv6 echo reply" : "failed to write icmpv4 echo reply",
                 log::Err(err));
    }
    return;
  }
  if (!router_) return;
  // `msg` points into `b`, so both the message and the key's addresses are taken out before the
  // buffer is released.
  std::vector<uint8_t> copy(msg.begin(), msg.end());
  Key key{v.SourceAddress(), std::move(dst)};
  b.Release();  // the request's buffer goes back before the router is asked
  // Each ping runs on a strand of its own, so two pings of the same new pair can be in Forward at
  // once; Put settles which connection stays.
  task::Spawn(task::NewStrand(ex_), Forward(shared_from_this(), std::move(key), std::move(copy)),
              "icmp forward");
}

// The route is taken by reference, so the caller must hold its shared_ptr until the write has
// finished.
asio::awaitable<Error> ICMPEchoHandler::Write(const Route& r, std::vector<uint8_t> msg) {
  udp::Packet p;
  p.payload = buf::Buffer::NewForMinWritable(int32_t(msg.size()));
  p.payload.Write(std::as_bytes(std::span(msg)));
  p.target = net::Destination{r.key.dst, 0, net::Network::ICMP};
  co_return co_await r.conn->WritePacket(std::move(p));
}

// Static, with `self` as a parameter: the coroutine frame then owns a reference and the handler
// outlives each suspension.
asio::awaitable<void> ICMPEchoHandler::Forward(std::shared_ptr<ICMPEchoHandler> self, Key key,
                                               std::vector<uint8_t> msg) {
  if (auto r = self->Get(key)) {
    if (Error err = co_await Write(*r, std::move(msg))) {
      log::Debug("failed to write icmp", log::Err(err), log::F("src", key.src.String()),
                 log::F("dst", key.dst.String()));
    }
    co_return;
  }
  // Each route holds a socket: a sweep over many destinations must not take them without bound.
  if (self->Routes() >= self->max_routes_.load()) {
    log::Debug("icmp routes are full", log::F("dst", key.dst.String()));
    co_return;
  }
  session::Info info;
  info.source = net::Destination{key.src, 0, net::Network::ICMP};
  info.target = net::Destination{key.dst, 0, net::Network::ICMP};
  info.inbound_tag = self->tag_;
  auto h = co_await self->router_->PickHandler(self->ctx_, info);
  if (!h) {
    // Blocked, unmatched and unhandled pings are ordinary outcomes of routing and are not logged.
    const Error& e = h.error();
    if (!errors::Is(e, router::ErrBlock()) && !errors::Is(e, router::ErrNoRuleMatched()) &&
        !errors::Is(e, router::ErrNoHandler())) {
      log::Debug("icmp pick handler failed", log::Err(e), log::F("dst", key.dst.String()));
    }
    co_return;
  }
  std::shared_ptr<i::ICMPOutbound> icmp = i::AsICMPOutbound(*h);
  if (!icmp || !icmp->SupportsICMP()) {
    log::Debug("outbound does not support icmp", log::F("handler", (*h)->Tag()),
               log::F("dst", key.dst.String()));
    co_return;
  }
  net::Destination to{key.dst, 0, net::Network::ICMP};
  auto conn = co_await icmp->OpenICMP(self->ctx_, std::move(to));
  if (!conn) {
    log::Debug("failed to open icmp", log::Err(conn.error()), log::F("handler", (*h)->Tag()),
               log::F("dst", key.dst.String()));
    co_return;
  }
  // May return the route another ping registered first. The new connection is then already closed,
  // and the message goes out on the other one.
  auto r = self->Put(key, std::move(*conn));
  if (!r) co_return;
  if (Error err = co_await Write(*r, std::move(msg))) {
    log::Debug("failed to write icmp", log::Err(err), log::F("src", key.src.String()),
               log::F("dst", key.dst.String()));
  }
}

namespace {

// The sender and message of a reply that may carry its IP header.
std::pair<net::Address, std::span<const uint8_t>> StripIPHeader(net::Address sender,
                                                                std::span<const uint8_t> d) {
  // A bare echo reply starts with type 0 or 129, whose upper four bits are 0 and 8, so it is not
  // taken for an IP header. Data whose lengths do not fit is returned unchanged.
  if (d.empty()) return {sender, d};
  if ((d[0] >> 4) == 4 && d.size() >= 20) {
    // The low nibble counts 4-byte words: 0x45 means 20 bytes, and with a total length of 84 the
    // message is 64 bytes long. Bytes past the total length are cut off.
    const size_t hl = size_t(d[0] & 0xf) * 4;
    const size_t tl = gtcpip::Load16(&d[2]);
    if (hl >= 20 && tl >= hl && tl <= d.size() && d[9] == gtcpip::kProtocolICMP) {
      return {net::IPAddress(d.subspan(12, 4)), d.subspan(hl, tl - hl)};
    }
  } else if ((d[0] >> 4) == 6 && d.size() >= 40) {
    const size_t pl = gtcpip::Load16(&d[4]);
    if (pl <= d.size() - 40 && d[6] == gtcpip::kProtocolICMPv6) {
      std::array<uint8_t, 16> ip;
      std::copy(d.begin() + 8, d.begin() + 24, ip.begin());
      return {net::Address::IPv6(ip), d.subspan(40, pl)};
    }
  }
  return {sender, d};
}

}  // namespace

asio::awaitable<void> ICMPEchoHandler::ReadLoop(std::shared_ptr<ICMPEchoHandler> self,
                                                std::shared_ptr<Route> r) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Error end;
  // Only a reply of the route's own destination keeps it: messages from other senders arrive on
  // the same connection and must not hold it open.
  clock::TimePoint deadline = clock::Now() + kICMPRouteTimeout;
  while (true) {
    // Built again each round from the same deadline, so a message that is skipped does not prolong
    // the route.
    clock::Timer timer(ex, deadline);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto read = r->conn->ReadPacket();
    // The first to finish cancels the other: index 0 is the read, index 1 the timer.
    auto which = co_await (std::move(read) || std::move(expiry));
    if (which.index() == 1) {
      end = errors::New("i/o timeout");
      break;
    }
    auto& p = std::get<0>(which);
    if (!p) {
      end = p.error();
      break;
    }
    auto bytes = p->payload.Bytes();
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    net::Address sender = p->source.address;
    if (sender.IsIPv6()) sender = net::IPAddress(sender.IP());
    auto [from, msg] = StripIPHeader(sender, data);
    // A message from another IP address than the one pinged neither reaches the application nor
    // moves the deadline.
    if (r->key.dst.IsIP() && from.IsIP() && !(from == r->key.dst)) continue;
    if (msg.size() < gtcpip::kICMPHeaderLength) continue;
    auto reply = tun::BuildICMPReplyPacket(from, r->key.src, msg);
    // A message that cannot be built is skipped and the route goes on, whereas a failed write to
    // the TUN ends it.
    if (!reply) {
      log::Debug("failed to build icmp reply packet", log::Err(reply.error()));
      continue;
    }
    if (Error err = self->tun_->WritePacket(std::move(*reply))) {
      log::Debug("failed to write icmp reply to tun", log::Err(err));
      // Already logged, so the error is left empty and the summary after the loop stays silent.
      end = Error();
      break;
    }
    if (!r->key.dst.IsIP() || from == r->key.dst) deadline = clock::Now() + kICMPRouteTimeout;
  }
  if (end && !self->ctx_.Done()) {
    log::Debug("icmp route read ended", log::Err(end), log::F("src", r->key.src.String()),
               log::F("dst", r->key.dst.String()));
  }
  self->Remove(r);
}

std::shared_ptr<ICMPEchoHandler::Route> ICMPEchoHandler::Get(const Key& k) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(k);
  if (it == routes_.end() || it->second->closed) return nullptr;
  return it->second;
}

// Takes over the connection on each path: it is stored in a new route or closed. Returns null when
// the table is full, and the ping is then lost.
std::shared_ptr<ICMPEchoHandler::Route> ICMPEchoHandler::Put(const Key& k,
                                                             std::shared_ptr<udp::UdpConn> conn) {
  std::shared_ptr<Route> r;
  {
    std::lock_guard lock(mu_);
    if (auto it = routes_.find(k); it != routes_.end() && !it->second->closed) {
      conn->Close();  // two pings raced for a new pair: one connection serves both
      return it->second;
    }
    if (routes_.size() >= max_routes_.load()) {
      conn->Close();  // pings to new pairs raced past the bound
      return nullptr;
    }
    r = std::make_shared<Route>();
    r->key = k;
    r->conn = std::move(conn);
    std::tie(r->ctx, r->cancel) = context::WithCancel(ctx_);
    routes_[k] = r;
  }
  // Started outside the lock, because the loop ends in Remove, which takes mu_ itself.
  task::Spawn(task::NewStrand(ex_), ReadLoop(shared_from_this(), r), "icmp route");
  return r;
}

// The caller holds mu_. ClearRoutes may close a route before its ReadLoop gets to Remove; the flag
// turns the second call into a no-op.
void ICMPEchoHandler::CloseRoute(Route& r) {
  if (r.closed) return;
  r.closed = true;
  r.cancel();
  r.conn->Close();
}

void ICMPEchoHandler::Remove(const std::shared_ptr<Route>& r) {
  std::lock_guard lock(mu_);
  // Compares the pointer, not just the key: after ClearRoutes a newer route may stand under the
  // same pair and must stay.
  if (auto it = routes_.find(r->key); it != routes_.end() && it->second == r) routes_.erase(it);
  CloseRoute(*r);
}

void ICMPEchoHandler::ClearRoutes() {
  std::lock_guard lock(mu_);
  // Does not wait for the read loops; each holds its own reference to its route and removes itself
  // later.
  for (auto& [_, r] : routes_) CloseRoute(*r);
  routes_.clear();
}

Error ICMPEchoHandler::Close() {
  ClearRoutes();
  return {};
}

// Locks mu_, so it must not be called with the mutex held.
size_t ICMPEchoHandler::Routes() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

}  // namespace quarl::system
