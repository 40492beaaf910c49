/*
 * Checks the snapshot code on handmade inputs first and on the live host last. Small helpers build
 * route lines, addresses and interface records; the table tests feed these to the parsers or to
 * BuildState and compare flags, prefixes, text and equality with fixed answers. Nothing is shared
 * between tests but those helpers and the route header, so they can run in any order. The host
 * tests can't know the machine's configuration, so they compare two readings of it or check only
 * what a Linux loopback interface provides.
 */
#include "nic/netmon/state.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <string>

namespace quarl::netmon {
namespace {

// Starts the handmade route tables, so it must itself stay within the 128-byte line limit; a
// longer header would turn the expected answers into line-length errors.
const std::string kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n";

// A route line as the kernel writes it: padded to 127 bytes plus the line feed.
std::string RouteLine(std::string_view iface, std::string_view dst, std::string_view gw,
                      std::string_view flags, std::string_view mask) {
  // The mask is the eighth field, after three zero counters. Addresses are hex with the lowest
  // byte last, as a little-endian kernel prints them: 0101A8C0 is C0.A8.01.01 read backwards, so
  // 192.168.1.1.
  std::string line = std::string(iface) + "\t" + std::string(dst) + "\t" + std::string(gw) + "\t" +
                     std::string(flags) + "\t0\t0\t0\t" + std::string(mask) + "\t0\t0\t0";
  // This would also cut a line longer than 127 bytes, so the fields passed in have to stay short
  // enough for the mask to survive.
  line.resize(127, ' ');
  return line + "\n";
}

net::Address IP(std::string_view s) { return net::ParseIPFromString(s); }

// An IPv4-mapped IPv6 address as the system may hand it over (the parser would unmap it).
net::Address Mapped(std::array<uint8_t, 4> v4) {
  // The first ten bytes stay zero, then come two 0xff bytes and the IPv4 address in the last four:
  // {10, 0, 0, 1} gives ::ffff:10.0.0.1.
  std::array<uint8_t, 16> b{};
  b[10] = b[11] = 0xff;
  std::copy(v4.begin(), v4.end(), b.begin() + 12);
  return net::Address::IPv6(b);
}

// Takes a prefix length from 0 to 32 and writes the mask in network order. For 24 the shift is by
// 8, giving 0xffffff00 and the bytes 255, 255, 255, 0.
IfAddr V4(std::string_view ip, int bits) {
  IfAddr a;
  a.ip = IP(ip);
  // Zero needs its own branch, because shifting a 32-bit value by 32 is undefined in C++.
  uint32_t m = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  a.mask = {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
  return a;
}

IfAddr V6(std::string_view ip, int bits) {
  IfAddr a;
  a.ip = IP(ip);
  a.mask.assign(16, 0);
  // Sets the leading bits one at a time from the top of each byte, so 10 bits give 0xff, 0xc0 and
  // then zeros. More than 128 would write past the 16 bytes.
  for (int i = 0; i < bits; ++i) a.mask[i / 8] |= uint8_t(0x80 >> (i % 8));
  return a;
}

// Builds an interface that has a system record. Extra flags are added to the up bit, which is how
// the loopback cases get theirs.
Interface Iface(std::string name, int index, bool up, std::vector<IfAddr> addrs,
                uint32_t extra_flags = 0) {
  Interface i;
  // The record is optional and starts out absent, so it has to exist before the lines below write
  // through it.
  i.sys.emplace();
  i.sys->name = std::move(name);
  i.sys->index = index;
  i.sys->mtu = 1500;
  i.sys->flags = (up ? kFlagUp : 0) | extra_flags;
  // The index doubles as the last byte, so interfaces with different indexes also differ in
  // hardware address. Index 2 gives the 02:00:00:00:00:02 that the JSON test looks for.
  i.sys->hardware_addr = {0x02, 0, 0, 0, 0, uint8_t(index)};
  i.sys->addrs = std::move(addrs);
  return i;
}

// ---- /proc/net/route: default route ----

struct RouteCase {
  const char* name;
  std::string contents;
  std::string want;  // empty: an error
  // The whole message, compared only when `want` is empty.
  std::string want_err;
};

TEST(DefaultRouteProcNetTest, Table) {
  std::string many = kHeader;
  for (int i = 0; i < 1000; ++i)
    many += RouteLine("eth1", "0000A8C0", "00000000", "0001", "00FFFFFF");
  many += RouteLine("eth0", "00000000", "0100A8C0", "0003", "00000000");

  const RouteCase cases[] = {
      {"plain", kHeader + RouteLine("eth0", "00000000", "0101A8C0", "0003", "00000000"), "eth0",
       ""},
      {"own tunnel first",
       kHeader + RouteLine("KivoTun", "00000000", "00000000", "0001", "00000000") +
           RouteLine("eth0", "00000000", "0101A8C0", "0003", "00000000"),
       "eth0", ""},
      {"only wireguard", kHeader + RouteLine("wg0", "00000000", "00000000", "0001", "00000000"), "",
       "no default route found"},
      {"tailscale skipped",
       kHeader + RouteLine("tailscale0", "00000000", "00000000", "0001", "00000000") +
           RouteLine("enp3s0", "00000000", "0101A8C0", "0003", "00000000"),
       "enp3s0", ""},
      {"half default is none",
       kHeader + RouteLine("eth0", "00000000", "0101A8C0", "0003", "00000080"), "",
       "no default route found"},
      {"empty file", "", "", "no default route found"},
      {"header only", kHeader, "", "no default route found"},
      {"too few fields skipped",
       kHeader + "eth9 00000000 00000000\n" +
           RouteLine("eth0", "00000000", "0101A8C0", "0003", "00000000"),
       "eth0", ""},
      {"no trailing line feed", kHeader + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000",
       "eth0", ""},
      {"line of exactly 128 bytes",
       kHeader + RouteLine("eth0", "00000000", "0101A8C0", "0003", "00000000"), "eth0", ""},
      {"line over 128 bytes", kHeader + std::string(200, 'x') + "\n", "",
       "route line longer than 128 bytes"},
      {"binary garbage", std::string("\0\xff\x01 00000000\n", 14), "", "no default route found"},
      {"beyond 1000 lines", many, "", "no default route found"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DefaultRouteFromProcNetText(c.contents);
    if (c.want.empty()) {
      // The value is read only when the assertion has failed, which is exactly when there is one.
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Message(), c.want_err);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Guards the helper itself: the row for exactly 128 bytes tests the limit only while a built line
// has that size, line feed included.
TEST(DefaultRouteProcNetTest, KernelLinesAre128Bytes) {
  EXPECT_EQ(RouteLine("eth0", "00000000", "0101A8C0", "0003", "00000000").size(), 128u);
}

TEST(DefaultRouteProcNetTest, MissingFileIsAnError) {
  auto r = DefaultRouteInterfaceProcNet("/nonexistent/route");
  ASSERT_FALSE(r);
  // Only the path is looked for, so the rest of the message may change freely.
  EXPECT_NE(r.error().Message().find("/nonexistent/route"), std::string::npos);
}

// ---- usable addresses ----

TEST(UsableTest, Table) {
  struct Case {
    const char* ip;
    // `v4` is the answer without link-local addresses allowed, `v4_cloud` the answer with them.
    bool v4, v4_cloud, v6;
  };
  const Case cases[] = {
      {"192.168.1.5", true, true, false}, {"8.8.8.8", true, true, false},
      {"127.0.0.1", false, false, false}, {"169.254.1.1", false, true, false},
      {"fe80::1", false, false, false},   {"2001:db8::1", false, false, true},
      {"fd00::1", false, false, true},    {"fd7a:115c:a1e0::1", false, false, false},
      {"::1", false, false, false},       {"ff02::1", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = IP(c.ip);
    // A mistyped address would otherwise pass unnoticed in the rows that expect false everywhere.
    ASSERT_TRUE(ip.IsIP());
    EXPECT_EQ(IsUsableV4(ip, false), c.v4);
    EXPECT_EQ(IsUsableV4(ip, true), c.v4_cloud);
    EXPECT_EQ(IsUsableV6(ip), c.v6);
  }
  // A mapped address is no IPv4 address.
  EXPECT_FALSE(IsUsableV4(Mapped({10, 0, 0, 1}), false));
}

TEST(BuildStateTest, FlagsFollowUsableAddressesOfUpInterfaces) {
  struct Case {
    const char* name;
    Interface iface;
    bool v4, v6;
  };
  const Case cases[] = {
      {"link-local v6 only", Iface("eth0", 2, true, {V6("fe80::1", 64)}), false, false},
      {"global v6", Iface("eth0", 2, true, {V6("fe80::1", 64), V6("2001:db8::5", 64)}), false,
       true},
      {"mesh ula", Iface("eth0", 2, true, {V6("fd7a:115c:a1e0::5", 64)}), false, false},
      {"down", Iface("eth0", 2, false, {V4("10.0.0.2", 24)}), false, false},
      {"mesh tunnel name", Iface("tailscale0", 2, true, {V4("10.0.0.2", 24)}), false, false},
      {"up v4", Iface("eth0", 2, true, {V4("10.0.0.2", 24)}), true, false},
      {"loopback", Iface("lo", 1, true, {V4("127.0.0.1", 8), V6("::1", 128)}, kFlagLoopback), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = BuildState({.interfaces = {c.iface}, .https_proxy = "http://p:1"});
    EXPECT_EQ(s.have_v4, c.v4);
    EXPECT_EQ(s.have_v6, c.v6);
    // The proxy is only asked for when there is a way out.
    EXPECT_EQ(s.http_proxy.empty(), !(c.v4 || c.v6));
    // The inputs carry no PAC address, so a freshly built snapshot has none.
    EXPECT_TRUE(s.pac.empty());
  }
}

TEST(BuildStateTest, PrefixesSortedAndMasksChecked) {
  IfAddr bad = V4("10.1.1.1", 24);
  bad.mask = {255, 0, 255, 0};
  IfAddr mapped;
  mapped.ip = Mapped({10, 9, 9, 9});
  mapped.mask = V6("::", 120).mask;
  IfAddr other;
  other.network = "ip";
  other.ip = IP("10.3.3.3");
  State s = BuildState({.interfaces = {Iface("eth0", 2, true,
                                             {V6("2001:db8::1", 64), V4("10.2.0.1", 16), bad,
                                              mapped, other, V4("10.1.0.1", 24)}),
                                       Iface("dummy0", 3, false, {})}});
  std::vector<std::string> got;
  for (const Prefix& p : s.interface_ips.at("eth0")) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.0.1/24", "10.2.0.1/16", "10.9.9.9/24",
                                           "2001:db8::1/64"}));
  // An interface that is down and has no addresses still gets an entry with an empty list.
  ASSERT_TRUE(s.interface_ips.count("dummy0"));
  EXPECT_TRUE(s.interface_ips.at("dummy0").empty());
  EXPECT_TRUE(s.HasIP(IP("10.2.200.3")));
  EXPECT_FALSE(s.HasIP(IP("10.3.3.3")));
  EXPECT_FALSE(HasIP(nullptr, IP("10.2.0.1")));
}

// ---- equality ----

TEST(StateEqualTest, Table) {
  // Returns fresh inputs on each call, so one case's change can't leak into the next.
  auto base = [] {
    return BuildInputs{.interfaces = {Iface("eth0", 2, true, {V4("192.168.1.5", 24)}),
                                      Iface("wlan0", 3, false, {V4("10.0.0.2", 24)})},
                       .default_route = "eth0"};
  };
  State a = BuildState(base());
  using In = BuildInputs&;
  using St = State&;
  struct Case {
    const char* name;
    // Runs before BuildState, while `change_state` runs on its result. The second hook reaches
    // fields that the inputs can't set, such as `pac`, `is_expensive` and `desc`.
    std::function<void(BuildInputs&)> change_inputs;
    std::function<void(State&)> change_state;
    bool equal;
  };
  auto none_in = [](In) {};
  auto none_st = [](St) {};
  // Order doesn't matter because the snapshot keys interfaces by name. The address rows must
  // differ through the prefix lists, as a record's identity leaves its addresses out. The proxy
  // row works only because eth0 is up with a usable address; otherwise BuildState would leave the
  // proxy empty and the snapshots would match.
  const Case cases[] = {
      {"same", none_in, none_st, true},
      {"listed in another order", [](In in) { std::swap(in.interfaces[0], in.interfaces[1]); },
       none_st, true},
      {"mtu", [](In in) { in.interfaces[0].sys->mtu = 1400; }, none_st, false},
      {"flags", [](In in) { in.interfaces[1].sys->flags |= kFlagUp; }, none_st, false},
      {"hardware address", [](In in) { in.interfaces[0].sys->hardware_addr[0] = 9; }, none_st,
       false},
      {"index", [](In in) { in.interfaces[0].sys->index = 7; }, none_st, false},
      {"name", [](In in) { in.interfaces[1].sys->name = "wlan1"; }, none_st, false},
      {"address", [](In in) { in.interfaces[1].sys->addrs[0] = V4("10.0.0.3", 24); }, none_st,
       false},
      {"prefix length", [](In in) { in.interfaces[1].sys->addrs[0] = V4("10.0.0.2", 16); }, none_st,
       false},
      {"extra interface", [](In in) { in.interfaces.push_back(Iface("eth1", 4, false, {})); },
       none_st, false},
      {"default route", [](In in) { in.default_route = "wlan0"; }, none_st, false},
      {"proxy", [](In in) { in.https_proxy = "http://p:3128"; }, none_st, false},
      {"pac", none_in, [](St s) { s.pac = "http://wpad/wpad.dat"; }, false},
      {"expensive", none_in, [](St s) { s.is_expensive = true; }, false},
      {"description", none_in, [](St s) { s.interface["eth0"].desc = "wired"; }, false},
      {"system record missing", none_in, [](St s) { s.interface["eth0"].sys.reset(); }, false},
      {"alt addrs", none_in, [](St s) { s.interface["eth0"].alt_addrs = {V4("1.2.3.4", 8)}; },
       false},
      {"same interfaces, prefix list under another name", none_in,
       [](St s) {
         // Swapping one key for another keeps the map the same size, so comparing sizes alone
         // would miss the change.
         s.interface_ips.erase("wlan0");
         s.interface_ips["wlan9"] = {};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInputs in = base();
    c.change_inputs(in);
    State b = BuildState(in);
    c.change_state(b);
    EXPECT_EQ(a.Equal(b), c.equal);
    // Checked both ways, since a comparison that walks only one side's entries could miss what the
    // other has in addition.
    EXPECT_EQ(b.Equal(a), c.equal);
  }
}

TEST(StateEqualTest, AbsentSnapshots) {
  State s;
  EXPECT_TRUE(Equal(nullptr, nullptr));
  // An empty snapshot is not the same as an absent one.
  EXPECT_FALSE(Equal(&s, nullptr));
  EXPECT_FALSE(Equal(nullptr, &s));
  EXPECT_TRUE(Equal(&s, &s));
  EXPECT_FALSE(AnyInterfaceUp(nullptr));
  EXPECT_FALSE(HasPAC(nullptr));
  s.pac = "x";
  EXPECT_TRUE(HasPAC(&s));
}

// ---- text form ----

TEST(StateStringTest, Golden) {
  State s = BuildState(
      {.interfaces = {Iface("eth0", 2, true, {V4("192.168.1.5", 24), V6("fe80::1", 64)}),
                      Iface("wlan0", 3, false, {V4("10.0.0.2", 24)}),
                      Iface("lo", 1, true, {V4("127.0.0.1", 8), V6("::1", 128)}, kFlagLoopback)},
       .default_route = "eth0"});
  // The loopback interface is left out although it is up, a link-local IPv6 address shrinks to
  // "llu6", and a down interface shows no addresses. v6 stays false because fe80::1 is not usable.
  EXPECT_EQ(s.String(),
            "interfaces.State{defaultRoute=eth0 ifs={eth0:[192.168.1.5/24 llu6] wlan0:down} "
            "v4=true v6=false}");
}

// Covers the parts that appear only when set, and the order of interfaces: those that are up come
// first by name, so a0 follows c0 although it is the default route.
TEST(StateStringTest, OptionalParts) {
  State s = BuildState(
      {.interfaces = {Iface("b0", 3, true, {V4("8.8.4.4", 24), V6("ff02::1", 16)}),
                      Iface("a0", 2, false, {V4("100.64.0.1", 10)}),
                      Iface("c0", 4, true, {V4("127.0.0.2", 8), V4("10.1.1.1", 8)}, kFlagLoopback)},
       .default_route = "a0",
       .https_proxy = "http://proxy:8080"});
  s.interface["a0"].desc = "uplink";
  s.is_expensive = true;
  s.pac = "http://wpad/wpad.dat";
  // No system record, which the text shows as "nil" even though prefixes are filed under the name.
  Interface nil;
  s.interface["d0"] = nil;
  s.interface_ips["d0"] = {Prefix{IP("10.5.0.1"), 16}};
  EXPECT_EQ(s.String(),
            "interfaces.State{defaultRoute=a0 (uplink) ifs={b0:[8.8.4.4/24] c0:[10.1.1.1/8 lo4] "
            "a0:down d0:nil} expensive httpproxy=http://proxy:8080 pac=http://wpad/wpad.dat "
            "v4=true v6=false}");
}

// ---- proxy environment ----

TEST(ProxyEnvTest, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* want;
  };
  // The entry ".kivo.invalid" matches the host login.kivo.invalid despite the space before it.
  // "ivo.invalid" is also a textual ending of that host, but it starts in the middle of a label,
  // so the proxy still applies.
  const Case cases[] = {
      {"none", {}, ""},
      {"upper", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"lower, no scheme", {{"https_proxy", "p:3128"}}, "http://p:3128"},
      {"http only is not for https", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"excluded by suffix", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "foo, .kivo.invalid"}}, ""},
      {"excluded by star", {{"HTTPS_PROXY", "p:1"}, {"no_proxy", "*"}}, ""},
      {"other domain",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.com,ivo.invalid"}},
       "http://p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      // Unset variables read as empty, as EnvLookup requires.
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(HttpsProxyFromEnv("login.kivo.invalid", env), c.want);
  }
}

// ---- likely home router ----

TEST(HomeRouterTest, Table) {
  // eth0 lists its IPv6 address first, so the own address found for an IPv4 gateway must come from
  // further down the list. eth2 is down to show that its address is not used.
  InterfaceList ifaces = {Iface("eth0", 2, true, {V6("fe80::1", 64), V4("192.168.1.5", 24)}),
                          Iface("eth1", 3, true, {V4("10.0.0.7", 8)}),
                          Iface("eth2", 4, false, {V4("172.16.0.9", 12)})};
  struct Case {
    const char* name;
    std::string routes;
    bool skip_self;
    const char* gateway;  // empty: none
    const char* self;     // empty: none
    bool ok;
  };
  const Case cases[] = {
      {"own interface", kHeader + RouteLine("eth0", "00000000", "0101A8C0", "0003", "00000000"),
       false, "192.168.1.1", "192.168.1.5", true},
      {"public gateway ignored",
       kHeader + RouteLine("eth1", "00000000", "08080808", "0003", "00000000") +
           RouteLine("eth0", "00000000", "0101A8C0", "0003", "00000000"),
       false, "192.168.1.1", "192.168.1.5", true},
      {"no gateway flag", kHeader + RouteLine("eth0", "00000000", "0101A8C0", "0001", "00000000"),
       false, "", "", false},
      {"unparsable fields",
       kHeader + "eth0 0 zz 0003\neth0 0 0101A8C0 xyz\neth0 0 0101A8C0\n" +
           RouteLine("eth1", "00000000", "0100000A", "0003", "00000000"),
       false, "10.0.0.1", "10.0.0.7", true},
      {"self by containing prefix",
       kHeader + RouteLine("ppp0", "00000000", "0100000A", "0003", "0"), false, "10.0.0.1",
       "10.0.0.7", true},
      {"self lookup by name disabled",
       kHeader + RouteLine("eth0", "00000000", "0101A8C0", "0003", "00000000"), true, "192.168.1.1",
       "192.168.1.5", true},
      {"only on a down interface", kHeader + RouteLine("ppp0", "00000000", "010010AC", "0003", "0"),
       false, "172.16.0.1", "", false},
      {"header only", kHeader, false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeRouterScan s = LikelyHomeRouterFromRoutes(c.routes, ifaces, c.skip_self);
    EXPECT_FALSE(s.give_up);
    // An empty address tests as false and is compared as "", the table's mark for none.
    EXPECT_EQ(s.result.gateway ? s.result.gateway.String() : "", c.gateway);
    EXPECT_EQ(s.result.self ? s.result.self.String() : "", c.self);
    EXPECT_EQ(s.result.ok, c.ok);
  }
}

TEST(HomeRouterTest, GivesUpOnManyPublicRoutes) {
  std::string routes = kHeader;
  // With the header this makes 1201 lines, so the private gateway added next lies beyond the
  // 1000-line limit.
  for (int i = 0; i < 1200; ++i) routes += RouteLine("eth0", "00000000", "08080808", "0003", "0");
  routes += RouteLine("eth0", "00000000", "0101A8C0", "0003", "00000000");
  HomeRouterScan s = LikelyHomeRouterFromRoutes(routes, {}, false);
  EXPECT_TRUE(s.give_up);
  EXPECT_FALSE(s.result.ok);
  EXPECT_FALSE(s.result.gateway);
}

// ---- diagnostics ----

TEST(JsonSummaryTest, EncodesAndReportsBadText) {
  State s = BuildState(
      {.interfaces = {Iface("eth0", 2, true, {V4("192.168.1.5", 24)})}, .default_route = "eth0"});
  // Looks for fragments, so other fields can be added without breaking the test.
  std::string j = JsonSummary(s);
  EXPECT_NE(j.find("\"DefaultRouteInterface\":\"eth0\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"eth0\":[\"192.168.1.5/24\"]"), std::string::npos) << j;
  EXPECT_NE(j.find("\"HardwareAddr\":\"02:00:00:00:00:02\""), std::string::npos) << j;

  // The byte 0xff never occurs in valid UTF-8, so encoding must fail and its error text comes back
  // in place of the JSON.
  s.default_route_interface = "bad\xff";
  EXPECT_TRUE(JsonSummary(s).starts_with("json encoding: ")) << JsonSummary(s);
}

// ---- the host ----

TEST(HostTest, FileWithoutUsableDefaultLeavesItToTheKernel) {
  const std::string path = ::testing::TempDir() + "/netmon_route_wg_only";
  {
    std::ofstream out(path);
    out << kHeader << RouteLine("wg0", "00000000", "00000000", "0001", "00000000");
  }
  auto from_file = DefaultRouteInterfaceProcNet(path);
  ASSERT_FALSE(from_file);
  // The host's real route isn't known here, so the kernel's own answer serves as the expected one,
  // and DefaultRoute has to agree with it in success and in value.
  auto kernel = DefaultRouteFromNetlink();
  auto got = DefaultRoute(path);
  ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(kernel));
  if (kernel) {
    EXPECT_EQ(*got, *kernel);
  } else {
    // A host without a default route; the dump itself must have worked.
    EXPECT_EQ(got.error().Message(), "no default route found");
  }
}

TEST(HostTest, LoopbackIsListed) {
  auto s = GetState();
  ASSERT_TRUE(s) << s.error().Message();
  // Stops the test here if the entry is missing, since at() below would throw.
  ASSERT_TRUE(s->interface.count("lo"));
  const Interface& lo = s->interface.at("lo");
  EXPECT_TRUE(lo.IsLoopback());
  EXPECT_GT(lo.sys->index, 0);
  EXPECT_TRUE(s->HasIP(net::Address::LocalHostIP()));
  // The text form never fails, whatever the host holds.
  EXPECT_TRUE(s->String().starts_with("interfaces.State{defaultRoute="));
  // Two reads of an unchanged host are equal. Other tests running beside this one may add or
  // drop interfaces in between, so a few back-to-back pairs are tried.
  bool equal = false;
  // Ends at the first equal pair; the test fails only if five pairs in a row differ.
  for (int attempt = 0; attempt < 5 && !equal; ++attempt) {
    auto first = GetState();
    auto again = GetState();
    ASSERT_TRUE(first && again);
    equal = first->Equal(*again);
  }
  EXPECT_TRUE(equal);
}

}  // namespace
}  // namespace quarl::netmon
