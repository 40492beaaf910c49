#include "hysteria/extras/realm/discover.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <set>

#include "common/clock/timer.h"
#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> StunSleepUntil(clock::TimePoint t) {
  clock::Timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool FamilyAllows(AddrFamily f, const ip::address& a) {
  bool v4 = a.is_v4() || a.to_v6().is_v4_mapped();
  if (f == AddrFamily::kIPv4) return v4;
  if (f == AddrFamily::kIPv6) return !v4;
  return true;
}

asio::awaitable<Result<std::vector<ip::address>>> Lookup(Context ctx, const std::string& host,
                                                         const StunResolver& resolver) {
  boost::system::error_code ec;
  ip::address literal = ip::make_address(host, ec);
  if (!ec) co_return std::vector<ip::address>{literal};
  if (resolver) co_return co_await resolver(ctx, host);
  ip::udp::resolver r(co_await asio::this_coro::executor);
  auto [err, results] = co_await r.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  if (err) co_return Err(errors::New(fmt::format("lookup {}: {}", host, err.message())));
  std::vector<ip::address> out;
  for (const auto& e : results) out.push_back(e.endpoint().address());
  co_return out;
}

// The servers as addresses the family allows, without repeats, in list order.
asio::awaitable<Result<std::vector<UdpAddr>>> Resolve(Context ctx,
                                                      const std::vector<std::string>& servers,
                                                      const StunResolver& resolver,
                                                      AddrFamily family) {
  std::vector<StunServer> parsed;
  for (const auto& s : servers) {
    auto p = ParseStunServer(s);
    if (!p) co_return Err(p.error());
    parsed.push_back(*p);
  }
  std::vector<UdpAddr> out;
  std::set<UdpAddr> seen;
  for (const auto& s : parsed) {
    auto ips = co_await Lookup(ctx, s.host, resolver);
    if (!ips) co_return Err(ips.error());
    for (const auto& a : *ips) {
      ip::address plain = a;
      if (plain.is_v6() && plain.to_v6().scope_id() != 0) {
        auto b = plain.to_v6().to_bytes();
        plain = ip::address_v6(b);
      }
      UdpAddr u(plain, s.port);
      if (!FamilyAllows(family, plain) || !seen.insert(u).second) continue;
      out.push_back(u);
    }
  }
  co_return out;
}

Error CheckArgs(bool conn, const std::vector<std::string>& servers, clock::Duration timeout) {
  if (!conn) return KindError(StunError, "conn is nil");
  if (servers.empty()) return KindError(StunError, "at least one STUN server is required");
  if (timeout < clock::Duration::zero())
    return KindError(StunError, "timeout must not be negative");
  return {};
}

// Sends one request per address; the transaction ids of those sent.
asio::awaitable<Result<std::map<StunTxID, UdpAddr>>> Ask(quic::endpoint::PacketConn& conn,
                                                         const std::vector<UdpAddr>& addrs) {
  if (addrs.empty()) {
    co_return Err(KindError(StunError, "no STUN server addresses match the local socket family"));
  }
  std::map<StunTxID, UdpAddr> pending;
  for (const auto& a : addrs) {
    auto id = NewStunTxID();
    if (!id) continue;
    auto req = BuildBindingRequest(*id);
    UdpAddr to = a;
    if (conn.LocalAddress().address().is_v6() && to.address().is_v4()) {
      to = UdpAddr(ip::make_address_v6(ip::v4_mapped, to.address().to_v4()), to.port());
    }
    Error e = co_await conn.WriteTo(req, to);
    if (!e) pending.emplace(*id, a);
  }
  if (pending.empty()) co_return Err(KindError(StunError, "failed to send STUN binding requests"));
  co_return pending;
}

Result<std::vector<UdpAddr>> Finish(std::set<UdpAddr> found, const Context& ctx, bool timed_out) {
  if (!found.empty()) {
    std::vector<UdpAddr> out(found.begin(), found.end());
    SortByText(out);
    return out;
  }
  if (ctx.Done()) return Err(ctx.Err());
  if (timed_out) return Err(context::DeadlineExceeded());
  return Err(KindError(StunError, "no STUN responses received"));
}

}  // namespace

const std::vector<std::string>& BuiltInStunServers() {
  static const std::vector<std::string> servers = {
      "stun.l.google.com:3478", "stun.cloudflare.com:3478", "stun.nextcloud.com:3478"};
  return servers;
}

asio::awaitable<Result<std::vector<UdpAddr>>> Discover(
    Context ctx, std::shared_ptr<quic::endpoint::PacketConn> conn, std::vector<std::string> servers,
    clock::Duration timeout, StunResolver resolver, AddrFamily family) {
  if (Error e = CheckArgs(conn != nullptr, servers, timeout)) co_return Err(e);
  if (timeout == clock::Duration::zero()) timeout = kDefaultStunTimeout;
  if (family == AddrFamily::kAny) family = FamilyOfLocal(conn->LocalAddress());
  QUARL_CO_ASSIGN_OR_RETURN(auto addrs, co_await Resolve(ctx, servers, resolver, family));
  const clock::TimePoint end = clock::Now() + timeout;
  QUARL_CO_ASSIGN_OR_RETURN(auto pending, co_await Ask(*conn, addrs));
  std::set<UdpAddr> found;
  std::vector<uint8_t> buf(1500);
  bool timed_out = false;
  while (!pending.empty()) {
    if (ctx.Done()) break;
    quic::endpoint::PeerAddress from;
    auto read = conn->ReadFrom(buf, from);
    auto timer = StunSleepUntil(end);
    auto done = ctx.Wait();
    auto r = co_await (std::move(read) || std::move(timer) || std::move(done));
    if (r.index() != 0) {
      timed_out = r.index() == 1;
      break;
    }
    auto n = std::move(std::get<0>(r));
    if (!n) co_return Err(n.error());
    auto reply = ParseBindingReply(std::span<const uint8_t>(buf.data(), *n));
    if (!reply) continue;
    auto it = pending.find(reply->message.transaction_id);
    if (it == pending.end()) continue;
    pending.erase(it);
    found.insert(Unmapped(reply->addr));
  }
  co_return Finish(std::move(found), ctx, timed_out);
}

asio::awaitable<Result<std::vector<UdpAddr>>> DiscoverWithDemux(
    Context ctx, std::shared_ptr<PunchPacketConn> conn, std::vector<std::string> servers,
    clock::Duration timeout, StunResolver resolver, AddrFamily family) {
  if (Error e = CheckArgs(conn != nullptr, servers, timeout)) co_return Err(e);
  if (timeout == clock::Duration::zero()) timeout = kDefaultStunTimeout;
  if (family == AddrFamily::kAny) family = FamilyOfLocal(conn->LocalAddress());
  // The lookup counts against the time limit here.
  auto [bounded, cancel] = context::WithTimeout(ctx, timeout);
  context::CancelOnExit end{cancel};
  QUARL_CO_ASSIGN_OR_RETURN(auto addrs, co_await Resolve(bounded, servers, resolver, family));
  QUARL_CO_ASSIGN_OR_RETURN(auto pending, co_await Ask(*conn, addrs));
  std::set<UdpAddr> found;
  while (!pending.empty()) {
    auto ev = co_await conn->StunEvents().Pop(bounded);
    if (!ev) break;
    auto it = pending.find(ev->message.transaction_id);
    if (it == pending.end()) continue;
    pending.erase(it);
    found.insert(Unmapped(ev->addr));
  }
  co_return Finish(std::move(found), bounded, false);
}

}  // namespace quarl::realm
