// The kernel kind of tunnel device: a kernel TUN interface that holds the tunnel's addresses, an
// IPv6 default route in a table of its own with the rules that lead there, and sockets bound to the
// interface by name.

#include <boost/asio/ip/udp.hpp>

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>

#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "common/buf/multi_buffer.h"
#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "proxy/wireguard/host_settings.h"
#include "proxy/wireguard/tunnel.h"
#include "transport/socket_conns.h"
#include "transport/socket_setting.h"
#include "transport/system_dialer.h"
#include "tun/device.h"

namespace quarl::wireguard {

namespace asio = boost::asio;

namespace {

// The deleters below let unique_ptr own libnl objects. The put functions drop one reference, so an
// object that libnl still holds elsewhere stays alive; a null pointer never reaches a deleter.
struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct AddrDeleter {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct LinkDeleter {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct RtAddrDeleter {
  void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct RouteDeleter {
  void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
struct RuleDeleter {
  void operator()(rtnl_rule* r) const { rtnl_rule_put(r); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;
using NlAddr = std::unique_ptr<nl_addr, AddrDeleter>;

// Takes libnl's own error codes, which its calls return negated. They are not errno values, so
// strerror would give the wrong text.
std::string NlText(int err) { return nl_geterror(err); }

Result<Sock> OpenNetlink() {
  Sock s(nl_socket_alloc());
  if (!s) return Err(errors::New("failed to allocate a netlink socket"));
  if (int err = nl_connect(s.get(), NETLINK_ROUTE); err < 0) {
    return Err(errors::New("failed to connect netlink: " + NlText(err)));
  }
  return s;
}

// Null when libnl cannot build the address. The prefix length is set apart from the bytes: New
// passes 32 for IPv4 and 128 for IPv6.
NlAddr ToNl(const net::Address& a, int bits) {
  auto ip = a.IP();
  NlAddr n(nl_addr_build(a.IsIPv4() ? AF_INET : AF_INET6, ip.data(), ip.size()));
  if (n) nl_addr_set_prefixlen(n.get(), bits);
  return n;
}

// Builds ::/0 through the interface without a gateway. Nothing reaches the kernel until
// rtnl_route_add, and CloseAll later deletes the route with this same object.
std::unique_ptr<rtnl_route, RouteDeleter> DefaultRoute6(int ifindex, int table) {
  std::unique_ptr<rtnl_route, RouteDeleter> r(rtnl_route_alloc());
  rtnl_route_set_family(r.get(), AF_INET6);
  rtnl_route_set_table(r.get(), static_cast<uint32_t>(table));
  rtnl_route_set_type(r.get(), RTN_UNICAST);
  rtnl_route_set_protocol(r.get(), RTPROT_BOOT);
  rtnl_route_set_scope(r.get(), RT_SCOPE_UNIVERSE);
  NlAddr any(nl_addr_build(AF_INET6, in6addr_any.s6_addr, 16));
  nl_addr_set_prefixlen(any.get(), 0);
  rtnl_route_set_dst(r.get(), any.get());
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(nh, ifindex);
  // The route takes over the nexthop here, so it has no owner of its own and must not be freed
  // separately.
  rtnl_route_add_nexthop(r.get(), nh);
  return r;
}

// Adding and deleting both go through this function, so a deletion names the same selectors as the
// addition did. An empty source or oif is left out of the match: {10230, "fd66::2/128", ""}
// becomes "from fd66::2/128 lookup 10230". Null means that the source did not parse.
std::unique_ptr<rtnl_rule, RuleDeleter> ToRule(const TunnelRule& t) {
  std::unique_ptr<rtnl_rule, RuleDeleter> r(rtnl_rule_alloc());
  rtnl_rule_set_family(r.get(), AF_INET6);
  rtnl_rule_set_table(r.get(), static_cast<uint32_t>(t.table));
  rtnl_rule_set_action(r.get(), FR_ACT_TO_TBL);
  if (!t.source.empty()) {
    nl_addr* a = nullptr;
    if (int err = nl_addr_parse(t.source.c_str(), AF_INET6, &a); err < 0) return nullptr;
    rtnl_rule_set_src(r.get(), a);
    // The rule holds its own reference to the address, so the one from nl_addr_parse is dropped
    // here.
    nl_addr_put(a);
  }
  if (!t.oif.empty()) rtnl_rule_set_oif(r.get(), t.oif.c_str());
  return r;
}

std::string RuleText(const TunnelRule& t) {
  return t.source.empty() ? fmt::format("oif {} lookup {}", t.oif, t.table)
                          : fmt::format("from {} lookup {}", t.source, t.table);
}

// A rule that is already absent counts as deleted. That lets a recorded rule be removed again
// without knowing whether it was ever added or has gone since.
Error DeleteRule(nl_sock* s, const TunnelRule& t) {
  auto r = ToRule(t);
  if (!r) return errors::New(fmt::format("bad rule source {}", t.source));
  if (int err = rtnl_rule_delete(s, r.get(), 0); err < 0 && err != -NLE_OBJ_NOTFOUND) {
    return errors::New(NlText(err));
  }
  return {};
}

// Whether the IPv6 routing table holds any route; an error counts as none.
bool HasRoutes6(nl_sock* s, int table) {
  nl_cache* raw = nullptr;
  // Loads the IPv6 routes of all tables and then looks for the number, since the dump is not
  // narrowed to one table.
  if (rtnl_route_alloc_cache(s, AF_INET6, 0, &raw) < 0) return false;
  std::unique_ptr<nl_cache, CacheDeleter> cache(raw);
  bool found = false;
  for (nl_object* o = nl_cache_get_first(raw); o && !found; o = nl_cache_get_next(o)) {
    found = rtnl_route_get_table(reinterpret_cast<rtnl_route*>(o)) == static_cast<uint32_t>(table);
  }
  return found;
}

// Handed to HostSettings as its way to delete rules left in a record. No tunnel need exist at that
// time, so it opens a netlink socket for the one call.
Error DeleteLeftRule(const TunnelRule& t) {
  auto s = OpenNetlink();
  if (!s) return s.error();
  if (Error err = DeleteRule(s->get(), t)) {
    return errors::Wrap("failed to delete rule: {}", err);
  }
  return {};
}

// The process's record, on the host's paths.
HostSettings& Host() {
  // One object for all tunnels of the process, because they share the host's settings. It is never
  // destroyed, so a tunnel that is closed during static destruction can still use it.
  static HostSettings* h = new HostSettings(HostPaths{"/proc/sys", "", DeleteLeftRule});
  return *h;
}

// A connected datagram socket of the interface as the handler's connection: one datagram per
// buffer both ways, and closable, so that a UDP session's reader of replies ends with it.
class UdpKernelConn final : public buf::DdlReaderWriter, public buf::Closer {
 public:
  explicit UdpKernelConn(std::shared_ptr<transport::UdpSocketConn> c) : c_(std::move(c)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return c_->ReadMultiBuffer();
  }
  // A failed datagram does not stop the ones after it. With three buffers and an error on the
  // second, the first and third are still sent and the second's error is returned. The buffers are
  // released after the last write, as the writes read from them.
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    Error first;
    for (size_t i = 0; i < mb.Size(); ++i) {
      auto w = co_await c_->Write(mb[i].Bytes());
      if (!w && !first) first = w.error();
    }
    mb.Release();
    co_return first;
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint t) override { return c_->SetReadDeadline(t); }
  Error Close() override { return c_->Close(); }
  buf::Closer* AsCloser() override { return this; }

 private:
  std::shared_ptr<transport::UdpSocketConn> c_;
};

// New prepares the host and the interface, BuildDevice starts moving packets, and CloseAll undoes
// both. The fields record how far New got, so CloseAll works on a half-built object too.
class deviceNet final : public tunnel, public std::enable_shared_from_this<deviceNet> {
 public:
  static Result<std::shared_ptr<Tunnel>> New(const std::vector<net::Address>& addresses,
                                             uint32_t mtu, asio::any_io_executor loop);

  asio::awaitable<Error> BuildDevice(std::string ipc,
                                     std::shared_ptr<NetBindClient> bind) override {
    Error err = co_await tunnel::BuildDevice(std::move(ipc), bind);
    if (err) co_return err;
    // The reader gets a weak pointer to the tunnel; a strong one would keep the tunnel alive for
    // as long as a read is waiting, and its destructor would not run.
    task::Spawn(bind->Loop(), ReadTun(weak_from_this(), tun_), "wireguard kernel tun reader");
    co_return Error();
  }

  asio::awaitable<Result<std::shared_ptr<buf::DdlReaderWriter>>> DialContextTCPAddrPort(
      Context ctx, net::Address ip, uint16_t port) override {
    net::Destination dst{ip, net::Port(port), net::Network::TCP};
    // The connection stays in the tunnel because setting_ carries the interface's name, which New
    // fills in as its last step.
    auto c = co_await transport::EffectiveSystemDialer().DialConn(ctx, dst, setting_);
    if (!c) co_return Err(c.error());
    co_return Wrap(*c);
  }
  // A connected datagram socket bound to the interface; connecting one does not wait.
  Result<std::shared_ptr<buf::DdlReaderWriter>> DialUDPAddrPort(net::Address ip,
                                                                uint16_t port) override {
    auto b = ip.IP();
    asio::ip::udp::endpoint ep;
    if (ip.IsIPv4()) {
      asio::ip::address_v4::bytes_type v;
      std::copy(b.begin(), b.end(), v.begin());
      ep = {asio::ip::address_v4(v), port};
    } else {
      asio::ip::address_v6::bytes_type v;
      std::copy(b.begin(), b.end(), v.begin());
      ep = {asio::ip::address_v6(v), port};
    }
    asio::ip::udp::socket sock(loop_);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    // Must come before connect, which looks up the route and picks the source address. With the
    // socket bound, an IPv6 lookup matches the "oif" rule and so uses the tunnel's own table.
    if (!ec && setsockopt(sock.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name_.data(),
                          static_cast<socklen_t>(name_.size())) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
    if (!ec) sock.connect(ep, ec);
    if (ec) {
      return Err(
          errors::New(fmt::format("dial udp {}: {}", ep.address().to_string(), ec.message())));
    }
    return std::shared_ptr<buf::DdlReaderWriter>(std::make_shared<UdpKernelConn>(
        std::make_shared<transport::UdpSocketConn>(std::move(sock))));
  }

  // Can run at any stage and more than once: what is undone is also cleared, so Close followed by
  // the destructor does the work once. It goes on after an error and returns the first one.
  Error CloseAll() {
    Error first;
    if (nl_) {
      for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (Error err = DeleteRule(nl_.get(), *it)) {
          if (!first) first = errors::Wrap("failed to delete rule: {}", err);
        } else {
          // Reported only once the rule is gone. After a failed deletion the host's record still
          // lists it.
          Host().RuleDeleted(*it);
        }
      }
      for (auto& r : routes_) {
        // A route that is not found is no error, since the kernel drops routes together with their
        // interface.
        if (int err = rtnl_route_delete(nl_.get(), r.get(), 0);
            err < 0 && err != -NLE_OBJ_NOTFOUND && !first) {
          first = errors::New(fmt::format("failed to delete route: {}", NlText(err)));
        }
      }
    }
    rules_.clear();
    routes_.clear();
    // The qualified name matters: a plain Close() would come back to CloseAll through the override
    // and recurse.
    tunnel::Close();
    nl_.reset();
    // Pairs one Release with one Acquire. The count is shared by the tunnels, so a second Release
    // from here could put the settings back while another tunnel still needs them.
    if (host_acquired_) {
      host_acquired_ = false;
      if (Error err = Host().Release(); err && !first) first = err;
    }
    return first;
  }
  Error Close() override { return CloseAll(); }
  // Has to happen here and not in the base class: by the time the base destructor runs, CloseTun
  // no longer leads to this class.
  ~deviceNet() override { CloseAll(); }

 protected:
  TunPort Port() override {
    TunPort p;
    // The callback is kept by the WireGuard device, so it holds the TUN weakly and does not
    // prolong its life.
    std::weak_ptr<tun::TunDevice> weak = tun_;
    p.write = [weak](std::span<const uint8_t> packet) -> Error {
      auto t = weak.lock();
      if (!t) return errors::New("tunnel is closed");
      buf::Buffer b = buf::Buffer::NewForMinWritable(static_cast<int32_t>(packet.size()));
      auto dst = b.Extend(static_cast<int32_t>(packet.size()));
      // WritePacket takes ownership of a buffer, while the span belongs to the caller, hence the
      // copy.
      std::memcpy(dst.data(), packet.data(), packet.size());
      return t->WritePacket(std::move(b));
    };
    p.mtu = mtu_;
    return p;
  }
  void CloseTun() override {
    if (tun_) tun_->Close();
  }

 private:
  static std::shared_ptr<buf::DdlReaderWriter> Wrap(std::shared_ptr<buf::Conn> c) {
    return std::make_shared<buf::RWD>(buf::NewReader(c), buf::NewConnWriter(c), c);
  }
  static asio::awaitable<void> ReadTun(std::weak_ptr<deviceNet> weak,
                                       std::shared_ptr<tun::TunDevice> dev) {
    for (;;) {
      auto p = co_await dev->ReadPacket();
      if (!p) co_return;
      // Locked only after a packet has arrived and let go before the next read, so the tunnel can
      // be destroyed while the loop waits.
      auto self = weak.lock();
      if (!self) co_return;
      self->FromTun(std::move(*p));
    }
  }

  explicit deviceNet(asio::any_io_executor loop) : loop_(std::move(loop)) {}
  asio::any_io_executor loop_;
  std::shared_ptr<tun::TunDevice> tun_;
  uint32_t mtu_ = 1420;
  std::string name_;
  transport::SocketSetting setting_;
  Sock nl_;
  std::vector<std::unique_ptr<rtnl_route, RouteDeleter>> routes_;
  std::vector<TunnelRule> rules_;
  bool host_acquired_ = false;
};

// Each step is stored in self as soon as it succeeds, so that a later failure can undo it. The
// order counts: settings, interface, addresses, MTU, link up, route, rules.
Result<std::shared_ptr<Tunnel>> deviceNet::New(const std::vector<net::Address>& addresses,
                                               uint32_t mtu, asio::any_io_executor loop) {
  net::Address v4, v6;
  for (const auto& a : addresses) {
    if (a.IsIPv4() && !v4) v4 = a;
    if (a.IsIPv6() && !v6) v6 = a;
  }
  auto self = std::shared_ptr<deviceNet>(new deviceNet(loop));
  self->mtu_ = mtu;
  HostSettings& host = Host();
  if (Error err = host.Acquire()) {
    // host_acquired_ is still false here, so the destructor of self does not release a second
    // time.
    host.Release();
    return Err(err);
  }
  self->host_acquired_ = true;
  // Every failure from here on puts back what was changed.
  auto fail = [&self](Error err) -> Result<std::shared_ptr<Tunnel>> {
    // Errors of the clean-up are dropped in favour of the one that caused it.
    self->CloseAll();
    return Err(std::move(err));
  };
  if (v4) {
    // For IPv4 the kernel applies the larger of the "all" value and the interface's own. With 2 in
    // "all", a 0 on the interface would have no effect, so both are cleared.
    if (Error err = host.Disable("net/ipv4/conf/all/rp_filter")) {
      return fail(errors::Wrap("failed to disable ipv4 rp_filter for all: {}", err));
    }
  }
  if (v6) {
    // The setting is itself a negative: writing 0 to disable_ipv6 turns IPv6 on.
    if (Error err = host.Disable("net/ipv6/conf/all/disable_ipv6")) {
      return fail(errors::Wrap("failed to enable ipv6: {}", err));
    }
    if (Error err = host.Disable("net/ipv6/conf/all/rp_filter")) {
      return fail(errors::Wrap("failed to disable ipv6 rp_filter for all: {}", err));
    }
  }
  self->name_ = CalculateInterfaceName("wg");
  auto dev = tun::NewTun(self->name_, loop);
  if (!dev) return fail(dev.error());
  self->tun_ = *dev;
  // From here on the name is the one the device reports, not the one asked for. The settings path,
  // link lookup, rule and socket binding depend on it.
  self->name_ = self->tun_->Name();
  // The interface's own settings go with it.
  auto disable_own = [&self](const std::string& family) -> Error {
    const std::string path = "/proc/sys/net/" + family + "/conf/" + self->name_ + "/rp_filter";
    std::ofstream f(path);
    // A file that cannot be opened counts as a setting the kernel does not have, and is skipped.
    if (!f) return {};
    f << "0\n";
    // The stream buffers the text, so without the flush a refused write would not yet show in the
    // check below.
    f.flush();
    return f ? Error() : errors::New(fmt::format("write {}: failed", path));
  };
  if (v4) {
    if (Error err = disable_own("ipv4")) {
      return fail(errors::Wrap("failed to disable ipv4 rp_filter for tunnel: {}", err));
    }
  }
  if (v6) {
    if (Error err = disable_own("ipv6")) {
      return fail(errors::Wrap("failed to disable ipv6 rp_filter for tunnel: {}", err));
    }
  }
  auto nl = OpenNetlink();
  if (!nl) return fail(nl.error());
  self->nl_ = std::move(*nl);
  nl_sock* s = self->nl_.get();
  int table = allocateIPv6TableIndex();
  if (v6) {
    // Tables that already hold routes are passed over, so the default route does not mix with
    // someone else's.
    table = FindFreeIPv6Table(table, [s](int t) { return HasRoutes6(s, t); });
    if (table < 0) return fail(errors::New("failed to find available ipv6 table index"));
  }
  rtnl_link* raw_link = nullptr;
  if (int err = rtnl_link_get_kernel(s, 0, self->name_.c_str(), &raw_link); err < 0) {
    return fail(
        errors::New(fmt::format("failed to get interface {}: {}", self->name_, NlText(err))));
  }
  std::unique_ptr<rtnl_link, LinkDeleter> link(raw_link);
  const int ifindex = rtnl_link_get_ifindex(link.get());
  for (const auto& a : {v4, v6}) {
    if (!a) continue;
    // Full-length prefixes make just the address itself local and bring no subnet route with them.
    const int bits = a.IsIPv4() ? 32 : 128;
    std::unique_ptr<rtnl_addr, RtAddrDeleter> addr(rtnl_addr_alloc());
    rtnl_addr_set_ifindex(addr.get(), ifindex);
    NlAddr local = ToNl(a, bits);
    rtnl_addr_set_local(addr.get(), local.get());
    rtnl_addr_set_prefixlen(addr.get(), bits);
    // Without duplicate address detection the address is usable at once instead of staying
    // tentative for a while.
    if (a.IsIPv6()) rtnl_addr_set_flags(addr.get(), IFA_F_NODAD);
    if (int err = rtnl_addr_add(s, addr.get(), 0); err < 0) {
      return fail(errors::New(fmt::format("failed to add address {}/{} to {}: {}", a.String(), bits,
                                          self->name_, NlText(err))));
    }
  }
  // Holds just the field to change; link says which interface it applies to.
  std::unique_ptr<rtnl_link, LinkDeleter> change(rtnl_link_alloc());
  rtnl_link_set_mtu(change.get(), mtu);
  if (int err = rtnl_link_change(s, link.get(), change.get(), 0); err < 0) {
    return fail(errors::New(NlText(err)));
  }
  std::unique_ptr<rtnl_link, LinkDeleter> up(rtnl_link_alloc());
  rtnl_link_set_flags(up.get(), IFF_UP);
  if (int err = rtnl_link_change(s, link.get(), up.get(), 0); err < 0) {
    return fail(errors::New(NlText(err)));
  }
  if (v6) {
    // Comes after the link is up, because the kernel refuses an IPv6 route over an interface that
    // is down.
    auto route = DefaultRoute6(ifindex, table);
    if (int err = rtnl_route_add(s, route.get(), NLM_F_CREATE); err < 0) {
      return fail(
          errors::New(fmt::format("failed to add route ::/0 table {}: {}", table, NlText(err))));
    }
    self->routes_.push_back(std::move(route));
    std::string v6_text = v6.String();  // in brackets
    // "[fd66::2]" has 9 characters, so 7 are taken from position 1, giving "fd66::2"; the rule's
    // source is then "fd66::2/128".
    if (v6_text.starts_with('[')) v6_text = v6_text.substr(1, v6_text.size() - 2);
    // The first rule catches packets sent from the tunnel's address, the second those of sockets
    // bound to the interface. The table already has its route, so neither leads to an empty one.
    for (TunnelRule rule :
         {TunnelRule{table, v6_text + "/128", ""}, TunnelRule{table, "", self->name_}}) {
      // Recorded before the kernel has it: if the process ends between the two steps, the record
      // names a rule that may not exist, which DeleteRule accepts.
      if (Error err = host.AddRule(rule)) return fail(err);
      auto r = ToRule(rule);
      if (!r) return fail(errors::New(fmt::format("bad rule source {}", rule.source)));
      if (int err = rtnl_rule_add(s, r.get(), NLM_F_CREATE); err < 0) {
        host.RuleDeleted(rule);
        return fail(
            errors::New(fmt::format("failed to add rule {}: {}", RuleText(rule), NlText(err))));
      }
      // Listed only after the kernel took it, so CloseAll deletes just the rules this tunnel
      // added.
      self->rules_.push_back(rule);
    }
  }
  self->setting_.bind_to_device_name = self->name_;
  return std::shared_ptr<Tunnel>(self);
}

}  // namespace

Result<std::shared_ptr<Tunnel>> CreateKernelTun(const std::vector<net::Address>& addresses,
                                                uint32_t mtu, asio::any_io_executor loop) {
  return deviceNet::New(addresses, mtu, std::move(loop));
}

}  // namespace quarl::wireguard
