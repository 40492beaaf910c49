#include "transport/system_dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "common/buf/socket_conn.h"
#include "common/conntrack/conntrack.h"
#include "common/context/wait.h"
#include "common/log/log.h"
#include "transport/host_resolver.h"
#include "transport/icmp_shared.h"
#include "transport/socket_conns.h"
#include "transport/sockopt.h"

namespace quarl::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Keep-alive of new TCP connections whose setting leaves it to the platform.

Error MakeDialError(std::string_view network, std::string_view address, std::string_view op,
                    std::error_code code, std::string_view text, Error cause = {}) {
  std::string msg = fmt::format("dial {}", network);
  if (!address.empty()) msg += fmt::format(" {}", address);
  msg += ": ";
  if (!op.empty()) msg += fmt::format("{}: ", op);
  msg += text;
  return errors::NewTyped(DialError{code}, std::move(msg), std::move(cause));
}

Error MakeDialError(std::string_view network, std::string_view address, std::string_view op,
                    const boost::system::error_code& ec) {
  std::error_code code(ec.value(), std::system_category());
  return MakeDialError(network, address, op, code, ec.message());
}

// The control step of a dial, on the new socket before it connects.
Error DialControl(std::string_view network, std::string_view address, int fd,
                  const SocketSetting& s, bool udp) {
  if (Error err = ApplyOutboundSocketOptions(network, address, fd, s)) {
    log::Error("failed to apply socket options", log::Err(err));
    Error wrapped = errors::Wrap("failed to apply socket options: {}", err);
    log::Error("controlErr", log::Err(wrapped));
    return wrapped;
  }
  if (udp && !s.bind_address.empty() && s.bind_port != 0) {
    if (Error err = BindAddr(fd, s.bind_address, s.bind_port)) {
      log::Error("failed to bind source address", log::Err(err));
      Error wrapped = errors::Wrap("failed to bind source address: {}", err);
      log::Error("controlErr", log::Err(wrapped));
      return wrapped;
    }
  }
  return {};
}

asio::ip::address ToAsio(const net::Address& a) {
  auto ip = a.IP();
  if (ip.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return asio::ip::address_v6(b);
}

std::string EndpointText(const asio::ip::address& ip, uint16_t port) {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

// A dial's target as its errors and debug lines name it, put into words only when one of them
// needs it: a dial that succeeds with DEBUG off formats no address.
class TargetText {
 public:
  TargetText(const asio::ip::address& ip, uint16_t port) : ip_(ip), port_(port) {}
  explicit TargetText(std::string text) : text_(std::move(text)), named_(true) {}
  std::string operator()() const { return named_ ? text_ : EndpointText(ip_, port_); }

 private:
  asio::ip::address ip_;
  uint16_t port_ = 0;
  std::string text_;
  bool named_ = false;
};

// The outcome of a non-blocking connect that has ended: 0, or the error it met.
int ConnectResult(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

bool DialEnded(const Context& ctx, clock::TimePoint deadline) {
  return ctx.Done() || clock::Now() >= deadline;
}

// Waits for the connect of `sock` or the end of the dial (the caller's context or the deadline);
// the socket is closed when the dial ends first. `ctx` tells the caller's end from the dial's own
// time-out.
template <class Socket, class Endpoint>
asio::awaitable<Error> Connect(Socket& sock, const Endpoint& ep, const Context& ctx,
                               clock::TimePoint deadline, std::string_view network,
                               const TargetText& address) {
  // The context the wait races with: the caller's, ended at the dial's deadline as well. Made only
  // for a dial that has to wait, so that one that completes at once costs no context.
  auto [dctx, cancel] = context::WithDeadline(ctx, deadline);
  context::CancelOnExit end_wait{cancel};
  auto r = co_await (sock.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                     dctx.AsyncWait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) {
    auto [ec] = std::get<0>(r);
    if (!ec) co_return Error();
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return MakeDialError(network, address(), "connect", ec);
  }
  boost::system::error_code ignored;
  sock.close(ignored);
  if (ctx.Done()) {
    co_return MakeDialError(network, address(), "",
                            std::make_error_code(std::errc::operation_canceled),
                            ctx.Err().Message(), ctx.Err());
  }
  co_return MakeDialError(network, address(), "", std::make_error_code(std::errc::timed_out),
                          buf::ErrTimeout().Message(), buf::ErrTimeout());
}

// The connect of a TCP socket that is non-blocking already, as far as it goes without a wait:
// started at once, and its result read from SO_ERROR when the socket is writable already. Returns
// the outcome (none: connected) when that is known, nothing when the connect is still under way
// and ConnectTcpWait must wait for it. Asio's own connect confirms the writability with a poll of
// its own first, one system call more on every dial. A plain function: most dials of a nearby
// target end here, with no coroutine frame for the connect.
std::optional<Error> ConnectTcpNow(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep,
                                   const Context& ctx, clock::TimePoint deadline,
                                   std::string_view network, const TargetText& address) {
  const int fd = sock.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return Error();
  if (errno != EINPROGRESS && errno != EAGAIN) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    boost::system::error_code ignored;
    sock.close(ignored);
    return MakeDialError(network, address(), "connect", ec);
  }
  // A nearby target (loopback, the host's own addresses) has answered by the time connect
  // returns: one look at the socket then ends the dial without a wait, a timer and a round of the
  // loop. A target further away costs this one call more.
  if (!DialEnded(ctx, deadline)) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 0) == 1) {
      const int err = ConnectResult(fd);
      if (err == 0) return Error();
      const boost::system::error_code ec(err, boost::system::system_category());
      boost::system::error_code ignored;
      sock.close(ignored);
      return MakeDialError(network, address(), "connect", ec);
    }
  }
  return std::nullopt;
}

// The rest of a connect that ConnectTcpNow left under way: its end awaited as writability, raced
// with the end of the dial, with the same errors as Connect.
asio::awaitable<Error> ConnectTcpWait(asio::ip::tcp::socket& sock, const Context& ctx,
                                      clock::TimePoint deadline, std::string_view network,
                                      const TargetText& address) {
  const int fd = sock.native_handle();
  // The context the wait races with: the caller's, ended at the dial's deadline as well. Made only
  // for a dial that has to wait, so that one that completes at once costs no context.
  auto [dctx, cancel] = context::WithDeadline(ctx, deadline);
  context::CancelOnExit end_wait{cancel};
  auto r = co_await (
      sock.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
      dctx.AsyncWait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) {
    auto [ec] = std::get<0>(r);
    if (!ec) {
      const int err = ConnectResult(fd);
      if (err == 0) co_return Error();
      ec.assign(err, boost::system::system_category());
    }
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return MakeDialError(network, address(), "connect", ec);
  }
  boost::system::error_code ignored;
  sock.close(ignored);
  if (ctx.Done()) {
    co_return MakeDialError(network, address(), "",
                            std::make_error_code(std::errc::operation_canceled),
                            ctx.Err().Message(), ctx.Err());
  }
  co_return MakeDialError(network, address(), "", std::make_error_code(std::errc::timed_out),
                          buf::ErrTimeout().Message(), buf::ErrTimeout());
}

template <class Protocol>
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialIP(Context ctx, clock::TimePoint deadline,
                                                           asio::ip::address ip, uint16_t port,
                                                           std::optional<asio::ip::address> local,
                                                           std::string network,
                                                           const SocketSetting& s) {
  constexpr bool kUdp = std::is_same_v<Protocol, asio::ip::udp>;
  const TargetText address(ip, port);
  typename Protocol::endpoint ep(ip, port);
  typename Protocol::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  if constexpr (kUdp) {
    sock.open(ep.protocol(), ec);
  } else {
    // Opened non-blocking, as the connect and the connection keep it, and closed on exec, so that
    // no process this one starts holds the connection open: no switch after the fact, and the
    // descriptor is the socket's only one.
    const int raw = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             ep.protocol().protocol());
    if (raw < 0) {
      ec.assign(errno, boost::system::system_category());
    } else {
      sock.assign(ep.protocol(), raw, ec);
      if (ec) ::close(raw);
    }
  }
  if (ec) co_return Err(MakeDialError(network, address(), "socket", ec));
  int fd = sock.native_handle();
  // The address is named only in the control step's debug line.
  const std::string control_address = log::Enabled(log::Level::kDebug) ? address() : std::string();
  if (Error err = DialControl(network, control_address, fd, s, kUdp)) co_return Err(err);
  if (!kUdp && s.tcp_keep_alive_idle == 0 && s.tcp_keep_alive_interval == 0) {
    PlatformKeepAlive(fd);
  }
  if (local) {
    sock.bind(typename Protocol::endpoint(*local, 0), ec);
    if (ec) co_return Err(MakeDialError(network, address(), "bind", ec));
  }
  if constexpr (kUdp) {
    if (Error err = co_await Connect(sock, ep, ctx, deadline, network, address)) {
      co_return Err(err);
    }
  } else {
    std::optional<Error> now = ConnectTcpNow(sock, ep, ctx, deadline, network, address);
    if (!now) now = co_await ConnectTcpWait(sock, ctx, deadline, network, address);
    if (*now) co_return Err(std::move(*now));
  }
  // A line that is off costs no getsockname.
  if (log::Enabled(log::Level::kDebug)) {
    auto laddr = sock.local_endpoint(ec);
    log::Debug("dial ok", log::F("laddr", EndpointText(laddr.address(), laddr.port())));
  }
  if constexpr (kUdp) {
    co_return std::make_shared<UdpSocketConn>(std::move(sock));
  } else {
    buf::TcpConn::Known known;
    known.non_blocking = true;
    known.sole = true;
    co_return std::make_shared<buf::TcpConn>(std::move(sock), std::move(known));
  }
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialUnix(Context ctx, clock::TimePoint deadline,
                                                             std::string path,
                                                             const SocketSetting& s) {
  using Proto = asio::local::stream_protocol;
  Proto::endpoint ep(path);
  Proto::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return Err(MakeDialError("unix", path, "socket", ec));
  if (Error err = DialControl("unix", path, sock.native_handle(), s, false)) co_return Err(err);
  const TargetText target(path);
  if (Error err = co_await Connect(sock, ep, ctx, deadline, "unix", target)) co_return Err(err);
  log::Debug("dial ok", log::F("laddr", ""));
  co_return std::make_shared<buf::UnixConn>(std::move(sock));
}

// The address a local-address text stands for: an IP literal or "localhost".
Result<asio::ip::address> ParseLocal(const std::string& text) {
  net::Address a = net::ParseIPFromString(text);
  if (!a && text == "localhost") a = net::Address::LocalHostIP();
  if (!a) return Err(errors::New("invalid local address: " + text));
  return ToAsio(a);
}

}  // namespace

DefaultSystemDialer::DefaultSystemDialer(std::shared_ptr<i::IPResolver> host)
    : host_(host ? std::move(host) : DefaultHostResolver()) {}

namespace {

// The local address of a dial: only when the setting names one for the destination's family.
asio::awaitable<Result<std::optional<asio::ip::address>>> ChooseLocal(Context ctx,
                                                                      const net::Destination& dst,
                                                                      const SocketSetting& s,
                                                                      i::IPResolver& host) {
  using R = std::optional<asio::ip::address>;
  if (dst.network == net::Network::UNIX || (s.local_addr4.empty() && s.local_addr6.empty())) {
    co_return R();
  }
  std::string chosen;
  if (dst.address.IsIPv4()) {
    chosen = s.local_addr4;
  } else if (dst.address.IsIPv6()) {
    chosen = s.local_addr6;
  } else if (dst.address.IsDomain()) {
    std::string domain(dst.address.Domain());
    auto ips = co_await host.LookupIP(ctx, domain);
    Error lerr =
        !ips ? ips.error()
             : (ips->empty() ? errors::New("lookup " + domain + ": no such host") : Error());
    if (lerr) {
      co_return Err(errors::Wrap("failed to get IP address for domain {}, {}", domain, lerr));
    }
    bool has4 = false;
    bool has6 = false;
    for (const auto& ip : *ips) {
      (net::IPAddress(ip.IP()).IsIPv4() ? has4 : has6) = true;
    }
    if (!s.local_addr4.empty() && has4) chosen = s.local_addr4;
    if (!s.local_addr6.empty() && has6) chosen = s.local_addr6;
  }
  if (chosen.empty()) co_return R();
  auto parsed = ParseLocal(chosen);
  if (!parsed) co_return Err(parsed.error());
  co_return R(*parsed);
}

// The addresses a dial tries: the destination's own, or what the host resolves its name to (of the
// local address's family when there is one).
asio::awaitable<Result<std::vector<asio::ip::address>>> Targets(
    Context ctx, const net::Destination& dst, std::optional<asio::ip::address> local,
    i::IPResolver& host) {
  const std::string network(net::SystemString(dst.network));
  std::vector<asio::ip::address> targets;
  if (dst.address.IsIP()) {
    targets.push_back(ToAsio(dst.address));
  } else if (dst.address.IsDomain()) {
    auto ips = co_await host.LookupIP(ctx, std::string(dst.address.Domain()));
    if (!ips) {
      co_return Err(MakeDialError(network, "", "",
                                  std::make_error_code(std::errc::host_unreachable),
                                  ips.error().Message(), ips.error()));
    }
    for (const auto& ip : *ips) {
      net::Address a = net::IPAddress(ip.IP());
      if (!a) continue;
      auto as = ToAsio(a);
      if (local && as.is_v4() != local->is_v4()) continue;
      targets.push_back(as);
    }
  }
  if (targets.empty()) {
    co_return Err(MakeDialError(network, dst.NetAddr(), "",
                                std::make_error_code(std::errc::address_not_available),
                                "no suitable address found"));
  }
  co_return targets;
}

// The platform's way for a host name: one address after the other within the one time-out.
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialTargets(
    Context ctx, clock::TimePoint deadline, const net::Destination& dst,
    std::optional<asio::ip::address> local, const SocketSetting& s, i::IPResolver& host) {
  if (dst.network == net::Network::UNIX) {
    co_return co_await DialUnix(ctx, deadline, std::string(dst.address.Domain()), s);
  }
  // An IP destination does not come here: DialConn dials its one address itself.
  Result<std::vector<asio::ip::address>> targets = co_await Targets(ctx, dst, local, host);
  if (!targets) co_return Err(targets.error());
  const std::string network(net::SystemString(dst.network));
  Error first;
  std::shared_ptr<buf::Conn> made;
  const bool tcp = dst.network == net::Network::TCP;
  for (size_t i = 0; i < targets->size() && !made; ++i) {
    // An if, not a conditional expression: g++ 12 mishandles co_await inside one.
    Result<std::shared_ptr<buf::Conn>> conn;
    if (tcp) {
      conn = co_await DialIP<asio::ip::tcp>(ctx, deadline, (*targets)[i], dst.port.Value(), local,
                                            network, s);
    } else {
      conn = co_await DialIP<asio::ip::udp>(ctx, deadline, (*targets)[i], dst.port.Value(), local,
                                            network, s);
    }
    if (conn) {
      made = std::move(*conn);
    } else {
      if (!first) first = conn.error();
      // Socket-option failures and the end of the time-out are not the address's fault.
      if (!errors::As<DialError>(conn.error()) || DialEnded(ctx, deadline)) break;
    }
  }
  if (!made) co_return Err(first);
  co_return made;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DefaultSystemDialer::DialConn(
    Context ctx, net::Destination dst, const SocketSetting& s) {
  if (dst.network != net::Network::TCP && dst.network != net::Network::UDP &&
      dst.network != net::Network::UNIX) {
    const std::string network(net::SystemString(dst.network));
    co_return Err(MakeDialError(network, dst.NetAddr(), "",
                                std::make_error_code(std::errc::address_family_not_supported),
                                "unknown network " + network));
  }
  // Only a setting that names a local address has one to choose (and maybe a name to resolve).
  Result<std::optional<asio::ip::address>> local;
  if (dst.network != net::Network::UNIX && (!s.local_addr4.empty() || !s.local_addr6.empty())) {
    local = co_await ChooseLocal(ctx, dst, s, *host_);
    if (!local) co_return Err(local.error());
  }
  // Every address tried shares the one time-out, from here.
  const clock::TimePoint deadline =
      clock::Now() +
      (s.dial_timeout > clock::Duration::zero() ? s.dial_timeout : kDefaultDialTimeout);
  // An IP destination is its one target: its socket is dialled here, with no frame of the
  // targets' loop between.
  Result<std::shared_ptr<buf::Conn>> conn;
  if (dst.network == net::Network::UNIX || !dst.address.IsIP()) {
    conn = co_await DialTargets(ctx, deadline, dst, *local, s, *host_);
  } else if (dst.network == net::Network::TCP) {
    conn = co_await DialIP<asio::ip::tcp>(ctx, deadline, ToAsio(dst.address), dst.port.Value(),
                                          *local, std::string(net::SystemString(dst.network)), s);
  } else {
    conn = co_await DialIP<asio::ip::udp>(ctx, deadline, ToAsio(dst.address), dst.port.Value(),
                                          *local, std::string(net::SystemString(dst.network)), s);
  }
  if (!conn) co_return conn;
  if (dst.network == net::Network::TCP) {
    if (Error err = MaybeApplyBrutalConn(**conn, s)) {
      (*conn)->Close();
      co_return Err(err);
    }
  }
  // The instance the dial serves closes the connection with it; one that closed while the dial
  // ran has closed this connection already.
  auto ex = co_await asio::this_coro::executor;
  if (!conntrack::TrackIn(ctx, *conn, ex)) co_return Err(buf::ErrNetClosing());
  co_return conn;
}

Error MaybeApplyBrutalConn(buf::Conn& conn, const SocketSetting& s) {
  if (s.tcp_brutal_send_rate == 0) return {};
  if (!IsTcpSocket(conn)) return {};
  return SetBrutalOptions(conn, s.tcp_brutal_send_rate);
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> BrutalListener::Accept() {
  auto conn = co_await inner_->Accept();
  if (!conn || send_bps_ == 0 || !IsTcpSocket(**conn)) {
    co_return conn;
  }
  if (Error err = SetBrutalOptions(**conn, send_bps_)) {
    log::Error("failed to apply brutal options", log::Err(err));
  }
  co_return conn;
}

std::vector<std::shared_ptr<i::NetListener>> BrutalListener::AcceptorsOn(
    const std::vector<asio::any_io_executor>& loops) {
  auto parts = inner_->AcceptorsOn(loops);
  for (auto& p : parts) p = std::make_shared<BrutalListener>(std::move(p), send_bps_);
  return parts;
}

SystemDialer& EffectiveSystemDialer() {
  static DefaultSystemDialer d;
  return d;
}

Error ListenControl(std::string_view network, std::string_view address, int fd,
                    const SocketSetting* s, bool reuse_port) {
  if (s != nullptr) {
    if (Error err = ApplyInboundSocketOptions(network, address, fd, *s)) {
      Error wrapped = errors::Wrap("failed to apply socket options: {}", err);
      log::Error("controlErr", log::Err(wrapped));
      return wrapped;
    }
  }
  if (reuse_port) SetReusePort(fd);
  return {};
}

DefaultListener::DefaultListener(std::shared_ptr<i::IPResolver> host)
    : host_(host ? std::move(host) : DefaultHostResolver()) {}

asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> DefaultListener::ListenPacket(
    Context ctx, std::string network, std::string address, const SocketSetting* s) {
  if (address.empty() && s != nullptr) {
    if (!s->local_addr6.empty()) {
      address = "[" + s->local_addr6 + "]:0";
    } else if (!s->local_addr4.empty()) {
      address = s->local_addr4 + ":0";
    }
  }
  if (network == "ip4:icmp" || network == "ip6:ipv6-icmp") {
    // Raw ICMP for the TUN's routed echo; the local address, when given, is only an address.
    const bool v4 = network == "ip4:icmp";
    const task::Executor ex = co_await asio::this_coro::executor;
    net::Address local = net::ParseIPFromString(address);
    if (local == net::Address::AnyIP() || local == net::Address::AnyIPv6()) local = net::Address();
    // Sessions of one family, local address and socket options share one socket.
    std::string key = network + "|" + (local ? local.String() : std::string());
    if (s != nullptr) {
      key += fmt::format("|{}|{}|{}|{}|{}", s->mark, s->bind_to_device_name, s->rx_buf_size,
                         s->tx_buf_size, s->force_buf_size);
    }
    auto open = [&]() -> Result<asio::ip::icmp::socket> {
      asio::ip::icmp::socket sock(ex);
      boost::system::error_code ec;
      sock.open(v4 ? asio::ip::icmp::v4() : asio::ip::icmp::v6(), ec);
      if (ec) return Err(errors::New("listen " + network + ": socket: " + ec.message()));
      if (Error err = ListenControl(v4 ? "udp4" : "udp6", "", sock.native_handle(), s, false)) {
        return Err(err);
      }
      if (local) {
        sock.bind(asio::ip::icmp::endpoint(ToAsio(local), 0), ec);
        if (ec) {
          return Err(errors::New("listen " + network + " " + address + ": bind: " + ec.message()));
        }
      }
      return sock;
    };
    co_return SharedIcmp(key, v4, ex, open);
  }
  if (network != "udp" && network != "udp4" && network != "udp6") {
    co_return Err(errors::New("listen " + network + ": unsupported packet network"));
  }
  std::string_view host;
  net::Port port;
  if (!address.empty()) {
    auto hp = net::SplitHostPort(address);
    if (!hp) co_return Err(hp.error());
    host = hp->first;
    auto p = net::PortFromString(hp->second);
    if (!p) co_return Err(p.error());
    port = *p;
  }
  asio::ip::address ip;
  if (host.empty()) {
    ip = network == "udp4" ? asio::ip::address(asio::ip::address_v4::any())
                           : asio::ip::address(asio::ip::address_v6::any());
  } else if (net::Address a = net::ParseIPFromString(host); a) {
    ip = ToAsio(a);
  } else {
    auto ips = co_await host_->LookupIP(ctx, std::string(host));
    if (!ips) co_return Err(ips.error());
    bool found = false;
    for (const auto& c : *ips) {
      auto as = ToAsio(net::IPAddress(c.IP()));
      if ((network == "udp4" && !as.is_v4()) || (network == "udp6" && !as.is_v6())) continue;
      ip = as;
      found = true;
      break;
    }
    if (!found)
      co_return Err(errors::New("listen " + network + " " + address + ": no suitable address"));
  }
  if ((network == "udp4" && !ip.is_v4()) || (network == "udp6" && !ip.is_v6())) {
    co_return Err(
        errors::New("listen " + network + " " + address + ": address of the other family"));
  }
  asio::ip::udp::endpoint ep(ip, port.Value());
  asio::ip::udp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec)
    co_return Err(errors::New("listen " + network + " " + address + ": socket: " + ec.message()));
  if (ip.is_v6() && ip.to_v6().is_unspecified() && network == "udp") {
    // Any address of "udp" takes both families.
    sock.set_option(asio::ip::v6_only(false), ec);
  }
  if (Error err = ListenControl(network, address, sock.native_handle(), s, true)) {
    co_return Err(err);
  }
  sock.bind(ep, ec);
  if (ec) {
    co_return Err(errors::New("listen " + network + " " + EndpointText(ip, port.Value()) +
                              ": bind: " + ec.message()));
  }
  co_return std::make_shared<PacketSocketConn>(std::move(sock));
}

DefaultListener& EffectiveListener() {
  static DefaultListener l;
  return l;
}

// Plain functions: the awaited frame is the system dialer's (or listener's) own, which holds the
// arguments; the setting is borrowed for as long as it runs, as the caller keeps it alive.
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> SocketSetting::Dial(Context ctx,
                                                                        net::Destination dst) {
  return EffectiveSystemDialer().DialConn(std::move(ctx), std::move(dst), *this);
}

asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> SocketSetting::ListenPacket(
    Context ctx, std::string network, std::string address) {
  return EffectiveListener().ListenPacket(std::move(ctx), std::move(network), std::move(address),
                                          this);
}

}  // namespace quarl::transport
