#pragma once

// A snapshot of the host's network configuration: the interfaces with their addresses, whether
// usable IPv4 and IPv6 exist, the default-route interface and the environment's HTTPS proxy. The
// monitor takes one after every burst of kernel notifications and compares it with the last.
// Parsing is split from reading the host so that every parser takes plain inputs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::netmon {

// An address with a prefix length. Zones play no part: a prefix names a network.
struct Prefix {
  net::Address addr;
  int bits = 0;

  // "1.2.3.4/24", "fe80::1/64".
  std::string String() const;
  bool Contains(const net::Address& ip) const;
  friend bool operator==(const Prefix& a, const Prefix& b) {
    return a.addr == b.addr && a.bits == b.bits;
  }
};

// The form the system reports an address in: an IP and a mask of 4 or 16 bytes. `network` tells
// the kind of address ("ip+net" for these; anything else is no IP network and gets skipped).
struct IfAddr {
  std::string network = "ip+net";
  net::Address ip;
  std::vector<uint8_t> mask;

  std::string String() const;
};

// Flag bits as Linux reports them (IFF_*).
inline constexpr uint32_t kFlagUp = 0x1;
inline constexpr uint32_t kFlagLoopback = 0x8;

// The operating system's record of one interface.
struct SysInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  uint32_t flags = 0;
  // The system's addresses of the interface; not part of the record's identity.
  std::vector<IfAddr> addrs;
};

struct Interface {
  std::optional<SysInterface> sys;
  // Addresses to use instead of asking the system; never set on Linux.
  std::vector<IfAddr> alt_addrs;
  bool has_alt_addrs = false;
  std::string desc;

  bool IsUp() const { return sys && (sys->flags & kFlagUp) != 0; }
  bool IsLoopback() const { return sys && (sys->flags & kFlagLoopback) != 0; }
  std::string_view Name() const { return sys ? std::string_view(sys->name) : std::string_view(); }
  std::vector<IfAddr> Addrs() const;
  bool Equal(const Interface& other) const;
};

using InterfaceList = std::vector<Interface>;

// The prefixes of an interface's addresses: IPv4-mapped addresses become IPv4, masks that are not
// one run of ones are dropped, sorted by address when `sorted` (the length takes no part).
std::vector<Prefix> InterfacePrefixes(const Interface& iface, bool sorted);

// Walks `list`, calling `fn` with each interface and its sorted prefixes; the first error ends the
// walk and is returned.
Error ForeachInterface(
    const InterfaceList& list,
    const std::function<Error(const Interface&, const std::vector<Prefix>&)>& fn);
// As ForeachInterface, once per prefix, unsorted.
Error ForeachInterfaceAddress(const InterfaceList& list,
                              const std::function<Error(const Interface&, const Prefix&)>& fn);
// The same over the system's interfaces.
Error ForeachInterface(
    const std::function<Error(const Interface&, const std::vector<Prefix>&)>& fn);
Error ForeachInterfaceAddress(const std::function<Error(const Interface&, const Prefix&)>& fn);

// The system's interfaces and their addresses.
Result<InterfaceList> SystemInterfaces();

struct State {
  std::map<std::string, std::vector<Prefix>> interface_ips;
  std::map<std::string, Interface> interface;
  bool have_v6 = false;
  bool have_v4 = false;
  bool is_expensive = false;
  std::string default_route_interface;
  std::string http_proxy;
  std::string pac;

  bool Equal(const State& other) const;
  std::string String() const;
  bool HasIP(const net::Address& ip) const;
  bool HasPAC() const { return !pac.empty(); }
  bool AnyInterfaceUp() const { return have_v4 || have_v6; }
};

// Equality and helpers of possibly absent snapshots.
bool Equal(const State* a, const State* b);
bool HasIP(const State* s, const net::Address& ip);
bool HasPAC(const State* s);
bool AnyInterfaceUp(const State* s);

// Whether an address counts towards HaveV4 / HaveV6. Link-local IPv4 counts only where
// `allow_link_local` (a cloud app service or function, which gets only such addresses).
bool IsUsableV4(const net::Address& ip, bool allow_link_local);
bool IsUsableV6(const net::Address& ip);

// Whether the process runs as a cloud app service or a cloud function.
bool InCloudRuntime();

// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

// The HTTPS proxy that the standard proxy variables give for `host`, or empty: HTTPS_PROXY (or
// https_proxy) unless NO_PROXY (or no_proxy) excludes the host. A value without a scheme means
// http://.
std::string HttpsProxyFromEnv(std::string_view host, const EnvLookup& env);

struct BuildInputs {
  InterfaceList interfaces;
  // The default-route interface, or empty when none was found.
  std::string default_route;
  // The proxy the environment gives for the control server, or empty.
  std::string https_proxy;
  bool allow_link_local_v4 = false;
};

// The snapshot of the given inputs.
State BuildState(const BuildInputs& in);

// The snapshot of the host. Fails only when the interfaces cannot be listed.
Result<State> GetState();

// The default-route interface in the text of /proc/net/route: the first line, other than those of
// tunnels, whose destination and mask are both 00000000. Fails with "no default route found" when
// none is in the first 1000 lines, and with a clear error for a line longer than 128 bytes.
Result<std::string> DefaultRouteFromProcNetText(std::string_view contents);
// /proc/net/route as the calling thread sees it. /proc/net follows the process's main thread, so
// a thread that entered another network namespace would read the wrong table there; the thread's
// own view is /proc/thread-self/net/route, where the kernel has it.
std::string RouteFilePath();
Result<std::string> DefaultRouteInterfaceProcNet(const std::string& path = RouteFilePath());
// The interface of the first route with a gateway and no destination in a kernel route dump.
Result<std::string> DefaultRouteFromNetlink();
// The file, then the kernel's dump when the file gives no answer.
Result<std::string> DefaultRoute(const std::string& route_path = RouteFilePath());

// The JSON form of a snapshot for diagnostics, or the text of the encoding error (a name that is
// not UTF-8, for one).
std::string JsonSummary(const State& s);

struct HomeRouter {
  net::Address gateway;
  net::Address self;  // empty when none was found
  bool ok = false;
};

struct HomeRouterScan {
  HomeRouter result;
  // The lookup should not be tried again: 1000 or more lines and no private gateway.
  bool give_up = false;
};

// The likely home router in the text of /proc/net/route: the first private gateway of an up route,
// and the own address on the interface that reaches it.
HomeRouterScan LikelyHomeRouterFromRoutes(std::string_view contents, const InterfaceList& ifaces,
                                          bool skip_self_by_name);
// The same on the host; disabled for the rest of the process after a read failure or a give-up.
HomeRouter LikelyHomeRouterIP();

}  // namespace quarl::netmon
