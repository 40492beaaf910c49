/*
 * Checks interface selection, server comparison and change tracking with tables of named cases, on
 * built snapshots and not on the host's own interfaces. Each loop runs one function per row and
 * prints the row's name on a mismatch. The change table checks both the reported flags and the
 * values left behind, since callers depend on the two agreeing.
 */
#include "nic/selection.h"

#include "nic/test_snapshots.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarl::nic {
namespace {

using testing::IPs;
using testing::Snapshot;

// `default_if` is both the input route and the expected name. `index` is read only for rows that
// succeed, so refused rows just hold 0.
TEST(SelectPrimaryInterface, Table) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> ifaces;
    std::string default_if;
    bool ok;
    int index;
  };
  const Case cases[] = {
      {"default route interface", {{"lo", 1}, {"eth0", 2}, {"wlan0", 3}}, "wlan0", true, 3},
      {"no default route", {{"lo", 1}, {"eth0", 2}}, "", false, 0},
      {"default route names a missing interface", {{"eth0", 2}}, "eth1", false, 0},
      {"utun refused", {{"utun3", 7}}, "utun3", false, 0},
      {"utun anywhere in the name refused", {{"myutun", 7}}, "myutun", false, 0},
  };
  for (const auto& c : cases) {
    netmon::State s = Snapshot(c.ifaces, c.default_if);
    auto got = SelectPrimaryInterface(&s);
    // An assertion that ends the test, because the lines below read the value or the error
    // according to `c.ok`, and the wrong one may not be there.
    ASSERT_EQ(bool(got), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got->index, c.index) << c.name;
      EXPECT_EQ(got->name, c.default_if) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), "failed to get primary physical interface") << c.name;
    }
  }
  // A null snapshot must give an error before anything is dereferenced.
  EXPECT_FALSE(SelectPrimaryInterface(nullptr));
}

TEST(DefaultInterfaceOf, Table) {
  struct Case {
    std::string name;
    std::string tun;
    std::string default_if;
    bool ok;
  };
  // One interface set serves every row, so only the TUN name and the default route decide the
  // outcome.
  const auto ifaces = std::vector<std::pair<std::string, int>>{
      {"eth0", 2}, {"wlan0", 3}, {"KivoTun", 9}, {"KivoTun2", 10}, {"utun4", 11}};
  // The same "KivoTun" route is accepted with no TUN name and refused once that name is set.
  // "utun4" is accepted here, although the selection tested above refuses such names.
  const Case cases[] = {
      {"no tun name, other physical interface", "", "wlan0", true},
      {"no tun name, even the tun is taken", "", "KivoTun", true},
      {"tun refused", "KivoTun", "KivoTun", false},
      {"name beginning with the tun name refused", "KivoTun", "KivoTun2", false},
      {"physical interface with tun configured", "KivoTun", "eth0", true},
      {"utun adopted on change", "KivoTun", "utun4", true},
      {"empty default route", "KivoTun", "", false},
      {"missing interface", "", "eth9", false},
  };
  for (const auto& c : cases) {
    // The snapshot is a temporary that is gone after this statement; the result can still be read
    // because it owns its copy of the name.
    auto got = DefaultInterfaceOf(Snapshot(ifaces, c.default_if), c.tun);
    ASSERT_EQ(bool(got), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got->name, c.default_if) << c.name;
    }
  }
}

TEST(SameServers, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> a, b;
    bool same;
  };
  const Case cases[] = {
      {"both empty", {}, {}, true},
      {"same order", {"1.1.1.1", "::1"}, {"1.1.1.1", "::1"}, true},
      {"other order", {"1.1.1.1", "8.8.8.8", "::1"}, {"::1", "1.1.1.1", "8.8.8.8"}, true},
      {"same duplicates",
       {"1.1.1.1", "1.1.1.1", "2.2.2.2"},
       {"2.2.2.2", "1.1.1.1", "1.1.1.1"},
       true},
      {"one duplicated against one",
       {"1.1.1.1", "1.1.1.1", "2.2.2.2"},
       {"1.1.1.1", "2.2.2.2", "2.2.2.2"},
       false},
      {"different length", {"1.1.1.1"}, {"1.1.1.1", "1.1.1.1"}, false},
      {"zone matters", {"fe80::1%eth0"}, {"fe80::1%eth1"}, false},
      {"one emptied", {"1.1.1.1"}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameServers(IPs(c.a), IPs(c.b)), c.same) << c.name;
    // The function walks only its first list, so the swapped call shows that the answer does not
    // depend on which list that is.
    EXPECT_EQ(SameServers(IPs(c.b), IPs(c.a)), c.same) << c.name << " (swapped)";
  }
}

// After the servers, a row gives the expected index, name, server and probe flags, then the
// verdict afterwards. The trailing `global6_changed` defaults to false, so only rows that gain or
// lose the address spell it out.
TEST(ApplyChange, Table) {
  struct Case {
    std::string name;
    TrackedValues before;
    InterfaceInfo iface;
    std::vector<std::string> dns;
    bool index, name_changed, dns_changed, probe;
    int support_after;
    bool global6_changed = false;
  };
  // The verdict starts at 1, so a reset to 0 shows up. `global6` is left at false, and the copy
  // below turns it on for the rows that start with a global address.
  const TrackedValues known{2, "eth0", IPs({"1.1.1.1", "8.8.8.8"}), 1};
  TrackedValues known6 = known;
  known6.global6 = true;
  // Two rows change only the servers of an interface but differ in the probe: with the verdict at
  // 1 none is wanted, while in the last row it is still 0, so the change asks for one.
  const Case cases[] = {
      {"nothing changed, servers reordered",
       known,
       {2, "eth0"},
       {"8.8.8.8", "1.1.1.1"},
       false,
       false,
       false,
       false,
       1},
      {"new index resets verdict",
       known,
       {3, "eth0"},
       {"1.1.1.1", "8.8.8.8"},
       true,
       false,
       false,
       true,
       0},
      {"same index, new name resets verdict",
       known,
       {2, "eth1"},
       {"1.1.1.1", "8.8.8.8"},
       false,
       true,
       false,
       true,
       0},
      {"only servers changed keeps verdict",
       known,
       {2, "eth0"},
       {"1.1.1.1"},
       false,
       false,
       true,
       false,
       1},
      {"duplicate counts as a change",
       known,
       {2, "eth0"},
       {"1.1.1.1", "1.1.1.1"},
       false,
       false,
       true,
       false,
       1},
      {"servers lost", known, {2, "eth0"}, {}, false, false, true, false, 1},
      {"first interface from unknown",
       TrackedValues{},
       {4, "wlan0"},
       {},
       true,
       true,
       false,
       true,
       0},
      {"a global IPv6 address gained: heard of, and the verdict asked again",
       known,
       {2, "eth0", true},
       {"1.1.1.1", "8.8.8.8"},
       false,
       false,
       false,
       true,
       0,
       true},
      {"the global IPv6 address lost",
       known6,
       {2, "eth0", false},
       {"1.1.1.1", "8.8.8.8"},
       false,
       false,
       false,
       true,
       0,
       true},
      {"still global",
       known6,
       {2, "eth0", true},
       {"1.1.1.1", "8.8.8.8"},
       false,
       false,
       false,
       false,
       1},
      {"unknown verdict, only servers changed",
       TrackedValues{2, "eth0", {}, 0},
       {2, "eth0"},
       {"9.9.9.9"},
       false,
       false,
       true,
       true,
       0},
  };
  for (const auto& c : cases) {
    // Works on a copy, because the call writes into its argument and `c.before` is needed again
    // for the server check at the end.
    TrackedValues v = c.before;
    ChangeResult r = ApplyChange(v, c.iface, IPs(c.dns));
    EXPECT_EQ(r.index_changed, c.index) << c.name;
    EXPECT_EQ(r.name_changed, c.name_changed) << c.name;
    EXPECT_EQ(r.dns_changed, c.dns_changed) << c.name;
    EXPECT_EQ(r.probe, c.probe) << c.name;
    EXPECT_EQ(r.global6_changed, c.global6_changed) << c.name;
    // The probe flag is no part of `Changed()`; it is a consequence of a change, not one itself.
    EXPECT_EQ(r.Changed(), c.index || c.name_changed || c.dns_changed || c.global6_changed)
        << c.name;
    // From here the stored values must match the interface in every row, whether or not a flag was
    // raised.
    EXPECT_EQ(v.global6, c.iface.global6) << c.name;
    EXPECT_EQ(v.support_ipv6, c.support_after) << c.name;
    EXPECT_EQ(v.index, uint32_t(c.iface.index)) << c.name;
    EXPECT_EQ(v.name, c.iface.name) << c.name;
    // An equal list is kept as stored, so the order handed out before stays.
    EXPECT_TRUE(SameServers(v.dns, IPs(c.dns))) << c.name;
    if (!c.dns_changed) {
      EXPECT_EQ(v.dns, c.before.dns) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarl::nic
