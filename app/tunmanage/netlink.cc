#include "app/tunmanage/netlink.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/log/log.h"

namespace quarl::tunmanage {

namespace {

struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct LinkDeleter {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct AddrDeleter {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct RtAddrDeleter {
  void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct RouteDeleter {
  void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;
using Link = std::unique_ptr<rtnl_link, LinkDeleter>;
using NlAddr = std::unique_ptr<nl_addr, AddrDeleter>;

std::string NlText(int err) { return nl_geterror(err); }

Result<Sock> Open() {
  Sock s(nl_socket_alloc());
  if (!s) return tl::unexpected(errors::New("failed to allocate a netlink socket"));
  if (int err = nl_connect(s.get(), NETLINK_ROUTE); err < 0) {
    return tl::unexpected(errors::New("failed to connect netlink: " + NlText(err)));
  }
  return s;
}

Result<Link> GetLink(nl_sock* s, const std::string& name) {
  rtnl_link* l = nullptr;
  if (int err = rtnl_link_get_kernel(s, 0, name.c_str(), &l); err < 0) {
    return tl::unexpected(
        errors::New(fmt::format("failed to get interface {}: {}", name, NlText(err))));
  }
  return Link(l);
}

NlAddr ToNl(const net::Address& a, int bits) {
  auto ip = a.IP();
  NlAddr n(nl_addr_build(a.IsIPv4() ? AF_INET : AF_INET6, ip.data(), ip.size()));
  if (n) nl_addr_set_prefixlen(n.get(), bits);
  return n;
}

// Applies `set` to the interface; `fail` words a refusal of the kernel.
Error ChangeLink(const std::string& name, const std::function<void(rtnl_link*)>& set,
                 const std::function<std::string(const std::string&)>& fail) {
  auto s = Open();
  if (!s) return s.error();
  auto link = GetLink(s->get(), name);
  if (!link) return link.error();
  Link change(rtnl_link_alloc());
  set(change.get());
  if (int err = rtnl_link_change(s->get(), link->get(), change.get(), 0); err < 0) {
    return errors::New(fail(NlText(err)));
  }
  return {};
}

}  // namespace

Result<int> LinkIndex(const std::string& name) {
  auto s = Open();
  if (!s) return tl::unexpected(s.error());
  auto link = GetLink(s->get(), name);
  if (!link) return tl::unexpected(link.error());
  return rtnl_link_get_ifindex(link->get());
}

Error SetIPAddress(const std::string& name, const tun::Prefix& prefix) {
  auto s = Open();
  if (!s) return s.error();
  auto link = GetLink(s->get(), name);
  if (!link) return link.error();
  std::unique_ptr<rtnl_addr, RtAddrDeleter> addr(rtnl_addr_alloc());
  rtnl_addr_set_ifindex(addr.get(), rtnl_link_get_ifindex(link->get()));
  NlAddr local = ToNl(prefix.addr, prefix.bits);
  rtnl_addr_set_local(addr.get(), local.get());
  rtnl_addr_set_prefixlen(addr.get(), prefix.bits);
  // No duplicate address detection on the TUN: nothing else is on its link, and the inbound binds
  // its listener to the address right after this; a tentative address would refuse that bind.
  if (prefix.addr.IsIPv6()) rtnl_addr_set_flags(addr.get(), IFA_F_NODAD);
  int err = rtnl_addr_add(s->get(), addr.get(), 0);
  if (err == -NLE_EXIST) return {};
  if (err < 0) {
    return errors::New(fmt::format("failed to add IP address {} to interface {}: {}",
                                   prefix.String(), name, NlText(err)));
  }
  log::Info("IP address set successfully", log::F("interface", name),
            log::F("ip", prefix.String()));
  return {};
}

Error BringInterfaceUp(const std::string& name) {
  auto up = [](rtnl_link* c) { rtnl_link_set_flags(c, IFF_UP); };
  auto fail = [&](const std::string& why) {
    return fmt::format("failed to bring interface {} up: {}", name, why);
  };
  if (Error err = ChangeLink(name, up, fail)) return err;
  log::Info("Interface brought up successfully", log::F("interface", name));
  return {};
}

Error SetMTU(const std::string& name, uint32_t mtu) {
  auto set = [mtu](rtnl_link* c) { rtnl_link_set_mtu(c, mtu); };
  auto fail = [&](const std::string& why) {
    return fmt::format("failed to set MTU {} on interface {}: {}", mtu, name, why);
  };
  return ChangeLink(name, set, fail);
}

Error AddRoute(int ifindex, const tun::Prefix& dst, const std::optional<net::Address>& src) {
  auto s = Open();
  if (!s) return s.error();
  std::unique_ptr<rtnl_route, RouteDeleter> r(rtnl_route_alloc());
  rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
  rtnl_route_set_protocol(r.get(), RTPROT_BOOT);
  rtnl_route_set_scope(r.get(), RT_SCOPE_UNIVERSE);
  rtnl_route_set_type(r.get(), RTN_UNICAST);
  rtnl_route_set_family(r.get(), dst.addr.IsIPv4() ? AF_INET : AF_INET6);
  NlAddr d = ToNl(dst.addr, dst.bits);
  rtnl_route_set_dst(r.get(), d.get());
  NlAddr pref;
  if (src && src->IsIP()) {
    pref = ToNl(*src, src->IsIPv4() ? 32 : 128);
    rtnl_route_set_pref_src(r.get(), pref.get());
  }
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(nh, ifindex);
  rtnl_route_add_nexthop(r.get(), nh);  // the route owns it now
  if (int err = rtnl_route_add(s->get(), r.get(), NLM_F_EXCL); err < 0) {
    return errors::New(NlText(err));
  }
  return {};
}

Error DeleteRoutes(const std::string& name, Family family) {
  auto s = Open();
  if (!s) return s.error();
  nl_cache* raw = nullptr;
  if (int err =
          rtnl_route_alloc_cache(s->get(), family == Family::kIPv6 ? AF_INET6 : AF_UNSPEC, 0, &raw);
      err < 0) {
    return errors::New("failed to list routes: " + NlText(err));
  }
  std::unique_ptr<nl_cache, CacheDeleter> cache(raw);
  const int index = [&] {
    auto l = GetLink(s->get(), name);
    return l ? rtnl_link_get_ifindex(l->get()) : 0;
  }();
  std::vector<rtnl_route*> doomed;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || index == 0) continue;
    bool through = false;
    for (int i = 0; i < rtnl_route_get_nnexthops(r); ++i) {
      if (rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, i)) == index) through = true;
    }
    if (through) doomed.push_back(r);
  }
  for (rtnl_route* r : doomed) {
    if (int err = rtnl_route_delete(s->get(), r, 0); err < 0) {
      log::Warn("Failed to remove TUN route", log::F("error", NlText(err)));
    }
  }
  log::Info(fmt::format("routes deleted for device {}", name));
  return {};
}

Error DeleteTunDevice(const std::string& name) {
  auto s = Open();
  if (!s) return s.error();
  auto link = GetLink(s->get(), name);
  if (!link) return link.error();
  if (int err = rtnl_link_delete(s->get(), link->get()); err < 0) {
    return errors::New(fmt::format("failed to delete interface {}: {}", name, NlText(err)));
  }
  log::Info("TUN device deleted successfully", log::F("device", name));
  return {};
}

}  // namespace quarl::tunmanage
