// The TUN editor's rules: the stored values (or their defaults) when it opens, the description
// under the menu, nothing stored before "Save", then all nine stored at once and one restart.

#include "ui/app/settings/tun_setting_cubit.h"

#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

using l10n::TextId;
constexpr auto kDynamic = kivo::tun::TunConfig_TUN46Setting_DYNAMIC;
constexpr auto kFourOnly = kivo::tun::TunConfig_TUN46Setting_FOUR_ONLY;
constexpr auto kBoth = kivo::tun::TunConfig_TUN46Setting_BOTH;

// Each test has its own loop and in-memory store. The cubits refer to prefs and, through the
// captured this, to restarts, so the fixture must outlive them. Opening twice on one fixture reads
// the same store, which is how a test sees what a reopened editor would show. prefs is built from
// *store and has to be declared after it.
struct Fixture {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  int restarts = 0;
  std::unique_ptr<TunSettingCubit> Open() {
    return std::make_unique<TunSettingCubit>(loop, prefs, [this] { ++restarts; });
  }
};

TEST(TunSettingCubitTest, OpensWithTheDefaultsWhenNothingIsStored) {
  Fixture f;
  auto cubit = f.Open();
  const TunSettingValues& v = cubit->State().values;
  EXPECT_EQ(v.tun46, kDynamic);
  EXPECT_EQ(cubit->State().description, TextId::kTunSettingDynamicHelp);
  // Stored() adds no defaults of its own, so the values expected here come from the preference
  // helper.
  EXPECT_EQ(v.cidr4, "172.23.27.1/24");
  EXPECT_EQ(v.cidr6, "fc20::1/120");
  EXPECT_EQ(v.dns4, "172.23.27.2");
  EXPECT_EQ(v.dns6, "fc20::2");
  EXPECT_EQ(v.routes4, "0.0.0.0/0");
  EXPECT_EQ(v.routes6, "::/0");
  EXPECT_EQ(v.mtu, "8000");
  EXPECT_TRUE(v.reject_ipv6);
}

TEST(TunSettingCubitTest, TheMenuChangesTheDescriptionAndStoresNothing) {
  Fixture f;
  auto cubit = f.Open();
  // The editor opens on DYNAMIC, which has a description, so this choice checks that one is
  // cleared and the next that one is set again.
  cubit->Choose46(kBoth);
  EXPECT_EQ(cubit->State().description, std::nullopt);
  cubit->Choose46(kFourOnly);
  EXPECT_EQ(cubit->State().description, TextId::kTunSettingFourOnlyHelp);
  cubit->SetRejectIpv6(false);
  EXPECT_FALSE(cubit->State().values.reject_ipv6);
  // Closing without "Save" leaves every preference as it was.
  cubit.reset();
  // The cubit held FOUR_ONLY and false when it was destroyed; the preferences still read as the
  // defaults.
  EXPECT_EQ(f.prefs.tun46Setting(), kDynamic);
  EXPECT_TRUE(f.prefs.rejectIpv6());
  EXPECT_EQ(f.restarts, 0);
}

TEST(TunSettingCubitTest, SaveStoresAllNineTrimmedAndRestartsOnce) {
  Fixture f;
  auto cubit = f.Open();
  cubit->Choose46(kBoth);
  cubit->SetRejectIpv6(false);
  TunSettingValues typed = cubit->State().values;
  typed.cidr4 = " 10.1.0.1/24 ";
  typed.cidr6 = "not an address";  // stored as typed: nothing is checked
  typed.dns4 = "10.1.0.2";
  typed.dns6 = " fd00::2";
  typed.routes4 = "  10.0.0.0/8, ,192.168.0.0/16  ";
  typed.routes6 = "::/0";
  typed.mtu = " 1400 ";
  cubit->Save(typed);
  EXPECT_TRUE(cubit->State().saved);
  EXPECT_EQ(f.restarts, 1);
  EXPECT_EQ(f.prefs.tun46Setting(), kBoth);
  EXPECT_FALSE(f.prefs.rejectIpv6());
  EXPECT_EQ(f.prefs.tunCidr4(), "10.1.0.1/24");
  EXPECT_EQ(f.prefs.tunCidr6(), "not an address");
  EXPECT_EQ(f.prefs.tunDns6(), "fd00::2");
  // Trimming removes the outer spaces and leaves the blank entry between the commas. The list form
  // drops it, giving two routes from three parts.
  EXPECT_EQ(f.prefs.tunRoutes4(), "10.0.0.0/8, ,192.168.0.0/16");
  EXPECT_EQ(f.prefs.tunRoutes4List(), (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_EQ(f.prefs.tunMtu(), 1400);
  // A second press of a closing editor stores nothing more.
  cubit->Save(typed);
  EXPECT_EQ(f.restarts, 1);
  // Opened again, the editor shows what was stored.
  auto again = f.Open();
  // The new cubit reads the preferences, so the text comes back without the spaces it was typed
  // with.
  EXPECT_EQ(again->State().values.cidr4, "10.1.0.1/24");
  EXPECT_EQ(again->State().values.mtu, "1400");
  EXPECT_EQ(again->State().values.tun46, kBoth);
}

TEST(TunSettingCubitTest, AnMtuThatIsNoPositiveIntegerFallsBackToTheDefault) {
  // The cases sit at the edges of the parser: 1 is the smallest value accepted, the twenty nines
  // exceed int64_t, and in "+-3" the plus is not skipped, so the whole text fails.
  struct Case {
    const char* typed;
    std::optional<int64_t> parsed;
  } cases[] = {{"", std::nullopt},
               {"   ", std::nullopt},
               {"0", std::nullopt},
               {"-5", std::nullopt},
               {"word", std::nullopt},
               {"12ab", std::nullopt},
               {"99999999999999999999", std::nullopt},
               {"1", 1},
               {" 1500\t", 1500},
               {"+1500", 1500},
               {"+-3", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(ParseTunMtu(c.typed), c.parsed);
    Fixture f;
    // A different number is stored first, so reading 8000 afterwards shows that an unusable text
    // replaces the stored value and does not just leave it in place.
    f.prefs.setTunMtu(1200);
    auto cubit = f.Open();
    TunSettingValues typed = cubit->State().values;
    typed.mtu = c.typed;
    cubit->Save(typed);
    EXPECT_EQ(f.prefs.tunMtu(), c.parsed.value_or(8000));
    // The temporary cubit lives until the end of the full expression, so its state can be read
    // straight from Open().
    EXPECT_EQ(f.Open()->State().values.mtu, std::to_string(c.parsed.value_or(8000)));
  }
}

}  // namespace
}  // namespace corvane::settings
