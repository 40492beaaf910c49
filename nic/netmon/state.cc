/*
 * Builds a snapshot of the host's network: its interfaces, their addresses, the default route, the
 * proxy and whether IPv4 or IPv6 looks usable. GetState gathers the inputs from the system and
 * hands them to BuildState, which works on its arguments alone. The default route is read from the
 * kernel's route text first and asked for over netlink if that fails. A separate path guesses the
 * home router and this host's address next to it from the same route text. Parsers take text or
 * lists as arguments, so they work without a live system. Some answers are kept in function-local
 * statics for the life of the process.
 */
#include "nic/netmon/state.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quarl::netmon {
namespace {

// Routes beyond this many lines are not examined; a host with that many has no home router.
constexpr int kMaxRouteLines = 1000;
// The kernel pads every /proc/net/route line to 127 bytes plus the line feed.
constexpr size_t kRouteLineBuffer = 128;
// The host that NO_PROXY entries are matched against when GetState looks up the proxy.
constexpr std::string_view kControlHost = "login.kivo.invalid";

// Gives a fixed text for an address of neither family, so printing cannot fail. IPv6 goes through
// inet_ntop and comes out in its short form, such as fe80::1.
std::string AddrText(const net::Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4() && ip.size() == 4) {
    return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  }
  if (a.IsIPv6() && ip.size() == 16) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) != nullptr) return buf;
  }
  return "invalid IP";
}

bool IsLoopback(const net::Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4()) return ip[0] == 127;
  if (a.IsIPv6()) {
    return std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; }) &&
           ip[15] == 1;
  }
  return false;
}

bool IsLinkLocalUnicast(const net::Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4()) return ip[0] == 169 && ip[1] == 254;
  // The range is fe80::/10, so only the top two bits of the second byte count: fe80 to febf match
  // and fec0 does not.
  if (a.IsIPv6()) return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
  return false;
}

bool IsMulticast(const net::Address& a) {
  auto ip = a.IP();
  // The top four bits are 1110, which covers first bytes 224 to 239.
  if (a.IsIPv4()) return (ip[0] & 0xf0) == 0xe0;
  if (a.IsIPv6()) return ip[0] == 0xff;
  return false;
}

bool IsPrivate(const net::Address& a) {
  auto ip = a.IP();
  if (a.IsIPv4()) {
    return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
  }
  if (a.IsIPv6()) return (ip[0] & 0xfe) == 0xfc;
  return false;
}

bool IsUnspecified(const net::Address& a) {
  auto ip = a.IP();
  return a.IsIP() && std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

bool IsGlobalUnicast(const net::Address& a) {
  if (!a.IsIP() || IsUnspecified(a) || IsLoopback(a) || IsMulticast(a) || IsLinkLocalUnicast(a)) {
    return false;
  }
  if (a.IsIPv4()) {
    auto ip = a.IP();
    return !(ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255);
  }
  return true;
}

// Orders addresses as their numeric value, IPv4 before IPv6.
bool AddrLess(const net::Address& a, const net::Address& b) {
  if (a.IsIPv4() != b.IsIPv4()) return a.IsIPv4();
  auto x = a.IP();
  auto y = b.IP();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// The length of a mask that is one run of ones, or nothing.
std::optional<int> MaskBits(const std::vector<uint8_t>& mask) {
  int bits = 0;
  bool ended = false;
  for (uint8_t b : mask) {
    for (int i = 7; i >= 0; --i) {
      bool one = ((b >> i) & 1) != 0;
      if (one && ended) return std::nullopt;
      if (one)
        ++bits;
      else
        ended = true;
    }
  }
  return bits;
}

// Turns an interface address into a prefix, or gives nothing for another network type, a non-IP
// address or a mask that does not fit. InterfacePrefixes drops such entries without an error.
std::optional<Prefix> ToPrefix(const IfAddr& a) {
  if (a.network != "ip+net" || !a.ip.IsIP()) return std::nullopt;
  net::Address ip = net::IPAddress(a.ip.IP());  // unmaps IPv4-mapped addresses
  if (!ip) return std::nullopt;
  auto bits = MaskBits(a.mask);
  if (!bits) return std::nullopt;
  // A 16-byte mask of an unmapped IPv4 address covers the 96 bits of the mapping prefix.
  int len = *bits;
  if (ip.IsIPv4() && a.mask.size() == 16) len -= 96;
  int max = ip.IsIPv4() ? 32 : 128;
  if (len < 0 || len > max) return std::nullopt;
  return Prefix{ip, len};
}

// Splits at runs of white space, so the kernel's padding gives no empty fields. The views point
// into the line and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
std::optional<T> ParseHex(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The whole text has to be hex digits that fit the type. 1FFFF as a 16-bit value is out of range
  // and gives nothing, and so does a number with trailing characters.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Splits text into lines (without their line feeds). A line longer than the route buffer is an
// error, as the kernel never writes one.
struct LineReader {
  std::string_view rest;
  Error err;

  // Gives nothing both at the end and on an error, so a caller has to look at err afterwards to
  // tell them apart. An empty line in the middle comes back as an empty view, not as the end.
  std::optional<std::string_view> Next() {
    if (rest.empty()) return std::nullopt;
    size_t nl = rest.find('\n');
    // The limit includes the line feed: 127 characters plus the feed make 128 and pass. A last
    // line without a feed is measured by its characters alone.
    size_t with_lf = nl == std::string_view::npos ? rest.size() : nl + 1;
    if (with_lf > kRouteLineBuffer) {
      err = errors::New(fmt::format("route line longer than {} bytes", kRouteLineBuffer));
      // Dropping the rest makes later calls report the end instead of reading on from the middle
      // of the long line.
      rest = {};
      return std::nullopt;
    }
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl);
    rest.remove_prefix(with_lf);
    return line;
  }
};

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  // Reads up to the end of the stream without asking for a size first, because files under /proc
  // report a size of zero.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(errors::New(fmt::format("read {}: {}", path, std::strerror(errno))));
  return data;
}

// An unset variable and an empty one give the same result, and the proxy lookup relies on that to
// try the next name.
std::string GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// Walks the comma-separated list and tells whether one entry covers the host. The comparison is
// case-sensitive.
bool NoProxyExcludes(std::string_view host, std::string_view no_proxy) {
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string_view entry = no_proxy.substr(0, comma);
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Only an entry with exactly one colon loses its tail, so example.com:8080 becomes example.com
    // while an IPv6 address keeps its colons.
    if (size_t colon = entry.rfind(':');
        colon != std::string_view::npos && entry.find(':') == colon) {
      entry = entry.substr(0, colon);  // a port: the control server is reached on 443 anyway
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    if (host == entry) return true;
    // The suffix has to start at a dot. For login.kivo.invalid and kivo.invalid the character at
    // 18 - 12 - 1 = 5 is that dot, whereas notkivo.invalid would not match. An entry written with
    // a leading dot also matches the bare domain, since the dot was removed above.
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Interfaces with these name prefixes are passed over when the route text is searched, so a
// tunnel's default route does not hide the physical one.
bool SkippedTunnel(std::string_view name) {
  return name.starts_with("tailscale") || name.starts_with("wg") || name.starts_with("KivoTun") ||
         name.starts_with("kivot0");
}

}  // namespace

std::string Prefix::String() const { return fmt::format("{}/{}", AddrText(addr), bits); }

// Compares the leading bits of both addresses. The prefix length has to fit the address family, as
// ToPrefix makes sure for the prefixes it builds.
bool Prefix::Contains(const net::Address& ip_in) const {
  if (!ip_in.IsIP()) return false;
  // Brings an IPv4-mapped address to plain IPv4, so it can match an IPv4 prefix. Without this the
  // family check below would refuse it.
  net::Address ip = net::IPAddress(ip_in.IP());
  if (ip.IsIPv4() != addr.IsIPv4()) return false;
  auto a = addr.IP();
  auto b = ip.IP();
  int full = bits / 8;
  for (int i = 0; i < full; ++i)
    if (a[i] != b[i]) return false;
  int rem = bits % 8;
  // Leaves before the partial byte is read. For an IPv4 /32 that byte would be index 4, past the
  // end of the address.
  if (rem == 0) return true;
  uint8_t m = static_cast<uint8_t>(0xff << (8 - rem));
  return (a[full] & m) == (b[full] & m);
}

std::string IfAddr::String() const {
  // A mask with a gap has no length and is shown as a question mark.
  auto bits = MaskBits(mask);
  return fmt::format("{}/{}", AddrText(ip), bits ? fmt::to_string(*bits) : "?");
}

// Alternative addresses replace the system's list even when they are empty, because the flag
// decides and not the size.
std::vector<IfAddr> Interface::Addrs() const {
  if (has_alt_addrs) return alt_addrs;
  if (sys) return sys->addrs;
  return {};
}

// Leaves out the addresses in the system record. State::Equal compares those through
// interface_ips, where they are already sorted and converted to prefixes.
bool Interface::Equal(const Interface& o) const {
  if (sys.has_value() != o.sys.has_value()) return false;
  if (desc != o.desc) return false;
  if (alt_addrs.size() != o.alt_addrs.size()) return false;
  for (size_t i = 0; i < alt_addrs.size(); ++i) {
    if (alt_addrs[i].network != o.alt_addrs[i].network ||
        alt_addrs[i].String() != o.alt_addrs[i].String()) {
      return false;
    }
  }
  if (sys) {
    const SysInterface& a = *sys;
    // Reading the other record is allowed because the first check made sure that both sides have
    // one or neither does.
    const SysInterface& b = *o.sys;
    if (a.index != b.index || a.mtu != b.mtu || a.name != b.name || a.flags != b.flags ||
        a.hardware_addr != b.hardware_addr) {
      return false;
    }
  }
  return true;
}

std::vector<Prefix> InterfacePrefixes(const Interface& iface, bool sorted) {
  std::vector<Prefix> out;
  for (const IfAddr& a : iface.Addrs()) {
    if (auto p = ToPrefix(a)) out.push_back(*p);
  }
  if (sorted) {
    // A stable sort keeps equal addresses with different lengths in their original order.
    // State::Equal compares the lists element by element, so a changing order would look like a
    // changed network.
    std::stable_sort(out.begin(), out.end(),
                     [](const Prefix& x, const Prefix& y) { return AddrLess(x.addr, y.addr); });
  }
  return out;
}

Error ForeachInterface(
    const InterfaceList& list,
    const std::function<Error(const Interface&, const std::vector<Prefix>&)>& fn) {
  for (const Interface& iface : list) {
    // The first error ends the walk and is returned, and the remaining interfaces are not visited.
    // The callback gets sorted prefixes here, whereas ForeachInterfaceAddress passes them in
    // system order.
    if (Error e = fn(iface, InterfacePrefixes(iface, true))) return e;
  }
  return {};
}

Error ForeachInterfaceAddress(const InterfaceList& list,
                              const std::function<Error(const Interface&, const Prefix&)>& fn) {
  for (const Interface& iface : list) {
    for (const Prefix& p : InterfacePrefixes(iface, false)) {
      if (Error e = fn(iface, p)) return e;
    }
  }
  return {};
}

Error ForeachInterface(
    const std::function<Error(const Interface&, const std::vector<Prefix>&)>& fn) {
  auto list = SystemInterfaces();
  if (!list) return list.error();
  return ForeachInterface(*list, fn);
}

Error ForeachInterfaceAddress(const std::function<Error(const Interface&, const Prefix&)>& fn) {
  auto list = SystemInterfaces();
  if (!list) return list.error();
  return ForeachInterfaceAddress(*list, fn);
}

// Collects the interfaces in three passes: names and indexes, then flags and addresses, then the
// MTU. The passes are separate system calls, so an interface may come or go between them.
Result<InterfaceList> SystemInterfaces() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) {
    return Err(errors::New(fmt::format("if_nameindex: {}", std::strerror(errno))));
  }
  std::map<std::string, SysInterface> by_name;
  std::vector<std::string> order;
  for (auto* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    SysInterface s;
    s.index = static_cast<int>(n->if_index);
    s.name = n->if_name;
    // The map finds records by name for the second pass, while this vector keeps the kernel's
    // order for the result. A repeated name is listed once, which matters because the records are
    // moved out at the end.
    if (by_name.emplace(s.name, s).second) order.push_back(s.name);
  }
  if_freenameindex(names);

  struct ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) {
    return Err(errors::New(fmt::format("getifaddrs: {}", std::strerror(errno))));
  }
  for (auto* a = ifa; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = by_name.find(a->ifa_name);
    // An interface that appeared after the names were read has no record, so its entries are
    // skipped.
    if (it == by_name.end()) continue;
    SysInterface& s = it->second;
    // Taken before the address check, because an entry without an address still carries the flags.
    s.flags = a->ifa_flags;
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // The kernel's length can exceed the 8 bytes this structure holds. A 20-byte address is cut
      // to 8 instead of being read past the array.
      size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      s.hardware_addr.assign(ll->sll_addr, ll->sll_addr + len);
    } else if (family == AF_INET && a->ifa_netmask != nullptr) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      std::array<uint8_t, 4> ip;
      // The bytes are copied in network order, which is the order the address and mask types use,
      // so nothing is swapped.
      std::memcpy(ip.data(), &in->sin_addr, 4);
      IfAddr addr;
      addr.ip = net::Address::IPv4(ip);
      addr.mask.resize(4);
      std::memcpy(addr.mask.data(), &m->sin_addr, 4);
      s.addrs.push_back(std::move(addr));
    } else if (family == AF_INET6 && a->ifa_netmask != nullptr) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
      std::array<uint8_t, 16> ip;
      std::memcpy(ip.data(), &in->sin6_addr, 16);
      IfAddr addr;
      addr.ip = net::Address::IPv6(ip);
      addr.mask.resize(16);
      std::memcpy(addr.mask.data(), &m->sin6_addr, 16);
      s.addrs.push_back(std::move(addr));
    }
  }
  freeifaddrs(ifa);

  // This socket serves only as a handle for the MTU request. If it cannot be opened, the
  // interfaces are still returned and their MTU keeps its default.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  InterfaceList out;
  for (const std::string& name : order) {
    SysInterface& s = by_name[name];
    if (fd >= 0) {
      struct ifreq req {};
      // The structure starts zeroed and one byte is held back, so the name stays terminated.
      std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
      if (ioctl(fd, SIOCGIFMTU, &req) == 0) s.mtu = req.ifr_mtu;
    }
    Interface iface;
    iface.sys = std::move(s);
    out.push_back(std::move(iface));
  }
  if (fd >= 0) close(fd);
  return out;
}

// Link-local IPv4 counts only when the caller allows it, which GetState does in the cloud runtimes
// that InCloudRuntime recognises.
bool IsUsableV4(const net::Address& ip, bool allow_link_local) {
  if (!ip.IsIPv4() || IsLoopback(ip)) return false;
  if (IsLinkLocalUnicast(ip)) return allow_link_local;
  return true;
}

// Accepts global addresses and unique-local ones outside the mesh's range. Link-local and loopback
// match neither test and are refused.
bool IsUsableV6(const net::Address& ip) {
  if (!ip.IsIPv6()) return false;
  auto b = ip.IP();
  if ((b[0] & 0xe0) == 0x20) return true;  // 2000::/3
  if ((b[0] & 0xfe) == 0xfc) {
    // The unique-local range of the mesh's own addresses does not reach the internet.
    static constexpr uint8_t kMesh[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    // Six bytes are the 48-bit prefix: fd7a:115c:a1e0::1 is refused, while fd7a:115c:a1e1::1
    // counts as usable.
    return !std::equal(std::begin(kMesh), std::end(kMesh), b.begin());
  }
  return false;
}

bool InCloudRuntime() {
  // App Service sets WEBSITE_SITE_NAME; the function runtimes set AWS_LAMBDA_FUNCTION_NAME or
  // FUNCTIONS_WORKER_RUNTIME.
  return !GetEnv("WEBSITE_SITE_NAME").empty() || !GetEnv("AWS_LAMBDA_FUNCTION_NAME").empty() ||
         !GetEnv("FUNCTIONS_WORKER_RUNTIME").empty();
}

// The upper-case names win over the lower-case ones. An empty result means a direct connection,
// either because no proxy is set or because the host is excluded.
std::string HttpsProxyFromEnv(std::string_view host, const EnvLookup& env) {
  std::string proxy = env("HTTPS_PROXY");
  if (proxy.empty()) proxy = env("https_proxy");
  if (proxy.empty()) return {};
  std::string no_proxy = env("NO_PROXY");
  if (no_proxy.empty()) no_proxy = env("no_proxy");
  if (NoProxyExcludes(host, no_proxy)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

State BuildState(const BuildInputs& in) {
  State s;
  for (const Interface& iface : in.interfaces) {
    std::string name(iface.Name());
    std::vector<Prefix> prefixes = InterfacePrefixes(iface, true);
    s.interface[name] = iface;
    auto& list = s.interface_ips[name];
    // Appends, so two records with the same name pool their prefixes, while the interface record
    // itself is taken from the later one.
    list.insert(list.end(), prefixes.begin(), prefixes.end());
    // The mesh's own tunnel gives no route to the internet.
    if (!iface.IsUp() || name == "Tailscale" || name.starts_with("tailscale")) continue;
    for (const Prefix& p : prefixes) {
      if (IsLoopback(p.addr)) continue;
      s.have_v6 = s.have_v6 || IsUsableV6(p.addr);
      s.have_v4 = s.have_v4 || IsUsableV4(p.addr, in.allow_link_local_v4);
    }
  }
  s.default_route_interface = in.default_route;
  // Without a usable address the proxy cannot be reached either, so the field stays empty.
  if (s.have_v4 || s.have_v6) s.http_proxy = in.https_proxy;
  return s;
}

Result<State> GetState() {
  QUARL_ASSIGN_OR_RETURN(InterfaceList list, SystemInterfaces());
  BuildInputs in;
  in.interfaces = std::move(list);
  // A host without a default route still has a valid state. The error is dropped and the name
  // keeps its default, whereas a failed interface list fails the whole call.
  if (auto r = DefaultRoute()) in.default_route = *r;
  // The environment does not change under a running process.
  static const std::string proxy = HttpsProxyFromEnv(kControlHost, GetEnv);
  in.https_proxy = proxy;
  static const bool cloud = InCloudRuntime();
  in.allow_link_local_v4 = cloud;
  return BuildState(in);
}

// Equality is strict: a new link-local address or another MTU already makes two states differ.
// Prefix lists have to be in the same order, which BuildState gets by sorting each interface's
// prefixes.
bool State::Equal(const State& o) const {
  if (have_v6 != o.have_v6 || have_v4 != o.have_v4 || is_expensive != o.is_expensive ||
      default_route_interface != o.default_route_interface || http_proxy != o.http_proxy ||
      pac != o.pac) {
    return false;
  }
  // With equal sizes, finding every name of this side on the other is enough, and no reverse pass
  // is needed.
  if (interface.size() != o.interface.size() || interface_ips.size() != o.interface_ips.size()) {
    return false;
  }
  for (const auto& [name, iface] : interface) {
    auto it = o.interface.find(name);
    if (it == o.interface.end() || !iface.Equal(it->second)) return false;
  }
  for (const auto& [name, ips] : interface_ips) {
    auto it = o.interface_ips.find(name);
    if (it == o.interface_ips.end() || ips != it->second) return false;
  }
  return true;
}

bool Equal(const State* a, const State* b) {
  // Two null states are equal, and a null one differs from any real state.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

bool State::HasIP(const net::Address& ip) const {
  for (const auto& [name, ips] : interface_ips) {
    for (const Prefix& p : ips)
      if (p.Contains(ip)) return true;
  }
  return false;
}

// These three wrappers accept a null state and answer false for it.
bool HasIP(const State* s, const net::Address& ip) { return s != nullptr && s->HasIP(ip); }
bool HasPAC(const State* s) { return s != nullptr && s->HasPAC(); }
bool AnyInterfaceUp(const State* s) { return s != nullptr && s->AnyInterfaceUp(); }

std::string State::String() const {
  std::string out = "interfaces.State{defaultRoute=" + default_route_interface + " ";
  if (auto it = interface.find(default_route_interface);
      it != interface.end() && !it->second.desc.empty()) {
    out += "(" + it->second.desc + ") ";
  }
  out += "ifs={";
  std::vector<std::string> names;
  for (const auto& [name, iface] : interface) {
    // The default-route interface is shown even without addresses. Others need an address that is
    // neither link-local nor loopback, and when they are down it also has to be global or private.
    bool listed = iface.sys && name == default_route_interface;
    if (!listed) {
      if (auto ips = interface_ips.find(name); ips != interface_ips.end()) {
        for (const Prefix& p : ips->second) {
          if (IsLinkLocalUnicast(p.addr) || IsLoopback(p.addr)) continue;
          if (iface.IsUp() || IsGlobalUnicast(p.addr) || IsPrivate(p.addr)) {
            listed = true;
            break;
          }
        }
      }
    }
    if (listed) names.push_back(name);
  }
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    bool ua = interface.at(a).IsUp();
    bool ub = interface.at(b).IsUp();
    // Interfaces that are up come first, and names decide within each group.
    if (ua != ub) return ua;
    return a < b;
  });
  bool first = true;
  for (const std::string& name : names) {
    if (!first) out += " ";
    first = false;
    const Interface& iface = interface.at(name);
    out += name;
    if (!iface.sys) {
      out += ":nil";
      continue;
    }
    if (!iface.IsUp()) {
      out += ":down";
      continue;
    }
    out += ":[";
    bool first_ip = true;
    if (auto ips = interface_ips.find(name); ips != interface_ips.end()) {
      for (const Prefix& p : ips->second) {
        // Skipped before the separator is written, so a left-out address leaves no double space.
        if (IsMulticast(p.addr)) continue;
        if (!first_ip) out += " ";
        first_ip = false;
        const char* fam = p.addr.IsIPv4() ? "4" : "6";
        if (IsLoopback(p.addr)) {
          out += fmt::format("lo{}", fam);
        } else if (IsLinkLocalUnicast(p.addr)) {
          out += fmt::format("llu{}", fam);
        } else {
          out += p.String();
        }
      }
    }
    out += "]";
  }
  out += "}";
  if (is_expensive) out += " expensive";
  if (!http_proxy.empty()) out += " httpproxy=" + http_proxy;
  if (!pac.empty()) out += " pac=" + pac;
  out += fmt::format(" v4={} v6={}}}", have_v4, have_v6);
  return out;
}

std::string JsonSummary(const State& s) {
  using nlohmann::json;
  auto addrs = [](const std::vector<IfAddr>& list) {
    json out = json::array();
    for (const IfAddr& a : list) out.push_back({{"Network", a.network}, {"Text", a.String()}});
    return out;
  };
  json ips = json::object();
  for (const auto& [name, list] : s.interface_ips) {
    json arr = json::array();
    for (const Prefix& p : list) arr.push_back(p.String());
    ips[name] = std::move(arr);
  }
  json ifs = json::object();
  for (const auto& [name, iface] : s.interface) {
    // Stays null when there is no system record, which keeps that case apart from a record full of
    // zeros.
    json rec = nullptr;
    if (iface.sys) {
      std::string hw;
      for (uint8_t b : iface.sys->hardware_addr) {
        // The separator depends on the text built so far, so the bytes 02 00 5e give 02:00:5e with
        // no leading colon.
        hw += fmt::format("{}{:02x}", hw.empty() ? "" : ":", b);
      }
      rec = {{"Index", iface.sys->index},
             {"MTU", iface.sys->mtu},
             {"Name", iface.sys->name},
             {"HardwareAddr", hw},
             {"Flags", iface.sys->flags}};
    }
    ifs[name] = {{"Interface", rec},
                 {"AltAddrs", iface.has_alt_addrs ? addrs(iface.alt_addrs) : json(nullptr)},
                 {"Desc", iface.desc}};
  }
  json j = {{"InterfaceIPs", ips},           {"Interface", ifs},
            {"HaveV6", s.have_v6},           {"HaveV4", s.have_v4},
            {"IsExpensive", s.is_expensive}, {"DefaultRouteInterface", s.default_route_interface},
            {"HTTPProxy", s.http_proxy},     {"PAC", s.pac}};
  // dump throws on text that is not valid UTF-8, such as an odd interface name. The message is
  // returned in place of the summary, so a caller need not catch anything.
  try {
    return j.dump();
  } catch (const json::exception& e) {
    return fmt::format("json encoding: {}", e.what());
  }
}

Result<std::string> DefaultRouteFromProcNetText(std::string_view contents) {
  LineReader reader{contents, {}};
  int line_num = 0;
  while (true) {
    auto line = reader.Next();
    if (!line) {
      // An overlong line ends the loop just as the end of the text does, but it is reported as its
      // own error and not as a missing route.
      if (reader.err) return Err(reader.err);
      break;
    }
    ++line_num;
    if (line_num > kMaxRouteLines) break;
    // A cheap test that avoids splitting lines which cannot be a default route. The header is
    // dropped here too.
    if (line->find("00000000") == std::string_view::npos) continue;
    auto f = Fields(*line);
    if (f.size() < 8) continue;
    if (SkippedTunnel(f[0])) continue;
    if (f[1] == "00000000" && f[7] == "00000000") return std::string(f[0]);
  }
  return Err(errors::New("no default route found"));
}

// Network namespaces belong to threads, and /proc/net shows the one of the main thread, so the
// thread's own file is preferred. The check runs once and its result is kept.
std::string RouteFilePath() {
  static const bool thread_self = access("/proc/thread-self/net/route", R_OK) == 0;
  return thread_self ? "/proc/thread-self/net/route" : "/proc/net/route";
}

Result<std::string> DefaultRouteInterfaceProcNet(const std::string& path) {
  QUARL_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
  return DefaultRouteFromProcNetText(data);
}

// Asks the kernel for a dump of its routes and returns the interface of the first one that has a
// gateway, an output interface and no destination. Table and metric are not looked at.
Result<std::string> DefaultRouteFromNetlink() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    return Err(errors::New(fmt::format("defaultRouteFromNetlink: Dial: {}", std::strerror(errno))));
  }
  // Closes the socket on every way out, including the early error returns.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  int one = 1;
  // Strict checking makes the kernel reject requests it does not understand instead of guessing.
  setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);

  struct {
    nlmsghdr hdr;
    rtmsg msg;
  } req{};
  req.hdr.nlmsg_len = sizeof req;
  req.hdr.nlmsg_type = RTM_GETROUTE;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = 1;
  req.msg.rtm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Err(errors::New(fmt::format("defaultRouteFromNetlink: List: {}", std::strerror(errno))));
  }
  std::vector<char> buf(1 << 16);
  std::string found;
  bool done = false;
  // A dump arrives in several datagrams, each holding several messages, so reading goes on until
  // the done message. A signal merely repeats the read.
  while (!done) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(
          errors::New(fmt::format("defaultRouteFromNetlink: List: {}", std::strerror(errno))));
    }
    if (n == 0) break;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        int code = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          // The kernel sends the error number negated, so it is turned around for strerror. A
          // message too short to hold one, or a zero code, is reported as EIO.
          code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        return Err(errors::New(
            fmt::format("defaultRouteFromNetlink: List: {}", std::strerror(code ? code : EIO))));
      }
      // Once a name is found, later routes are skipped, but the dump is still read to its end.
      if (h->nlmsg_type != RTM_NEWROUTE || !found.empty()) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
      int alen = static_cast<int>(RTM_PAYLOAD(h));
      bool has_gw = false;
      bool has_dst = false;
      uint32_t oif = 0;
      for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == RTA_GATEWAY) has_gw = true;
        // A default route carries no destination attribute, so having one rules the route out.
        if (a->rta_type == RTA_DST) has_dst = true;
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
          std::memcpy(&oif, RTA_DATA(a), sizeof oif);
        }
      }
      if (!has_gw || has_dst || oif == 0) continue;
      char name[IF_NAMESIZE] = {};
      // The interface may have vanished since the route was listed. The name then stays empty and
      // a later route can still be taken.
      if (if_indextoname(oif, name) != nullptr) found = name;
    }
  }
  if (found.empty()) return Err(errors::New("no default route found"));
  return found;
}

// Any failure of the text, be it an unreadable file, an overlong line or no match, leads to the
// netlink query. If that fails too, its error is the one returned.
Result<std::string> DefaultRoute(const std::string& route_path) {
  auto r = DefaultRouteInterfaceProcNet(route_path);
  if (r) return r;
  return DefaultRouteFromNetlink();
}

// Takes the first route through a private gateway as the home router, then looks for this host's
// address beside it. The gateway stays in the result when no own address is found, but ok is then
// false.
HomeRouterScan LikelyHomeRouterFromRoutes(std::string_view contents, const InterfaceList& ifaces,
                                          bool skip_self_by_name) {
  HomeRouterScan scan;
  net::Address gateway;
  std::string gateway_if;
  int line_num = 0;
  std::string_view rest = contents;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_num;
    if (line_num == 1) continue;  // the header
    if (line_num > kMaxRouteLines) break;
    auto f = Fields(line);
    if (f.size() < 4) continue;
    auto flags = ParseHex<uint16_t>(f[3]);
    // Both low flag bits have to be set, so 0003 passes and 0001 is skipped.
    if (!flags || (*flags & 0x3) != 0x3) continue;
    auto gw = ParseHex<uint32_t>(f[2]);
    if (!gw) continue;
    net::Address ip =
        net::Address::IPv4({static_cast<uint8_t>(*gw), static_cast<uint8_t>(*gw >> 8),
                            static_cast<uint8_t>(*gw >> 16), static_cast<uint8_t>(*gw >> 24)});
    if (IsPrivate(ip)) {
      gateway = ip;
      gateway_if = std::string(f[0]);
      break;
    }
  }
  if (!gateway) {
    // Set when the search used up its line limit without a match. LikelyHomeRouterIP then stops
    // trying, as each further call would scan a huge table for nothing.
    scan.give_up = line_num >= kMaxRouteLines;
    return scan;
  }
  scan.result.gateway = gateway;
  // The interface named in the route is the better source, so its first IPv4 address is taken. If
  // it is not in the list or has none, the search by prefix below takes over.
  if (!skip_self_by_name) {
    for (const Interface& iface : ifaces) {
      if (iface.Name() != gateway_if) continue;
      for (const Prefix& p : InterfacePrefixes(iface, false)) {
        if (p.addr.IsIPv4()) {
          scan.result.self = p.addr;
          scan.result.ok = true;
          return scan;
        }
      }
    }
  }
  ForeachInterfaceAddress(ifaces, [&](const Interface& iface, const Prefix& p) -> Error {
    if (scan.result.self || !iface.IsUp() || !p.addr.IsIPv4()) return {};
    if (p.Contains(gateway) && IsPrivate(gateway) && IsPrivate(p.addr)) scan.result.self = p.addr;
    return {};
  });
  scan.result.ok = static_cast<bool>(scan.result.self);
  return scan;
}

// Reads the live route table and gives an empty result when it finds nothing. One unreadable file
// or one oversized table turns the lookup off for the rest of the process, which also keeps the
// error from being printed on every call.
HomeRouter LikelyHomeRouterIP() {
  static std::atomic<bool> disabled{false};
  if (disabled.load()) return {};
  auto data = ReadFile(RouteFilePath());
  if (!data) {
    disabled.store(true);
    std::fprintf(stderr, "interfaces: failed to read /proc/net/route: %s\n",
                 data.error().Message().c_str());
    return {};
  }
  InterfaceList ifaces;
  // Without an interface list the gateway can still be found, but no own address, so ok stays
  // false.
  if (auto l = SystemInterfaces()) ifaces = std::move(*l);
  std::string skip = GetEnv("TS_DEBUG_DISABLE_LIKELY_HOME_ROUTER_IP_SELF");
  bool skip_self = skip == "1" || skip == "true" || skip == "TRUE" || skip == "True" ||
                   skip == "t" || skip == "T";
  HomeRouterScan scan = LikelyHomeRouterFromRoutes(*data, ifaces, skip_self);
  if (scan.give_up) disabled.store(true);
  return scan.result;
}

}  // namespace quarl::netmon
