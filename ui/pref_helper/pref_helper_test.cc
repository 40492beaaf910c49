/*
 * Exercises the typed preference accessors against real store objects, checking both what a reader
 * returns and what ends up under the raw keys. One test works through a file in a temporary
 * directory, since it has to see what reaches the disk; the others use in-memory stores, which can
 * be seeded with values that no setter would produce. Most value rules sit in a table of cases run
 * by one loop: seed a store, act through the accessors, check the readers, then compare a snapshot
 * of the store. Separate tests cover the generated identities, the selector configuration built
 * from several settings, and clearing the store.
 */
#include "ui/pref_helper/pref_helper.h"

#include "ui/data/database/testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace corvane::pref_helper {
namespace {

using database::testing::TempDir;
using home::HomeLayout;
using home::HomeLayoutPreset;
using outbound::Col;

// What the file says, read back through the reader the store itself uses.
PrefMap FileValues(const std::string& path) {
  std::ifstream in(path);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that doesn't parse is reported here without ending the test; the empty map returned
  // then makes the caller's comparison fail too, instead of dereferencing a missing result.
  auto parsed = ParsePreferences(text);
  EXPECT_TRUE(parsed) << path;
  return parsed ? parsed->values : PrefMap{};
}

// Order matters in this test: all defaults are read first, then the store is shown to be still
// empty, and only then are the two identity accessors called, because those write on first use.
TEST(PrefHelperTest, FreshStoreReturnsDefaultsAndWritesOnlyTheIdentityKeys) {
  // Declared before the store so that it is destroyed after it; the store's file lives in this
  // directory.
  TempDir dir;
  const std::string path = PreferencesPath(dir.path());
  auto store = PreferenceStore::Open(path);
  PrefHelperExtension p(*store);

  EXPECT_EQ(p.inboundMode(), tm::InboundMode::tun);
  EXPECT_FALSE(p.connect());
  EXPECT_FALSE(p.alwaysOn());
  EXPECT_FALSE(p.storeSudoPasswordInMemory());
  EXPECT_TRUE(p.showRpmNotice());
  EXPECT_EQ(p.tunCidr4(), "172.23.27.1/24");
  EXPECT_EQ(p.tunDns4(), "172.23.27.2");
  // The list readers split the stored route text, so a default of one route comes back as a list
  // of one element.
  EXPECT_EQ(p.tunRoutes4List(), std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(p.tunCidr6(), "fc20::1/120");
  EXPECT_EQ(p.tunDns6(), "fc20::2");
  EXPECT_EQ(p.tunRoutes6List(), std::vector<std::string>{"::/0"});
  EXPECT_EQ(p.tunMtu(), 8000);
  EXPECT_EQ(p.tun46Setting(), kivo::tun::TunConfig_TUN46Setting_DYNAMIC);
  EXPECT_TRUE(p.rejectIpv6());
  EXPECT_EQ(p.httpPort(), 10801);
  EXPECT_EQ(p.socksPort(), 10800);
  EXPECT_FALSE(p.dynamicSystemProxyPorts());
  EXPECT_FALSE(p.proxyShare());
  EXPECT_EQ(p.proxyShareListenAddress(), "0.0.0.0");
  EXPECT_EQ(p.proxyShareListenPort(), 1080);
  EXPECT_EQ(p.socksUdpAssociateAddress(), "");
  // Settings without a default come back as nullopt, which lets a caller tell "never chosen" from
  // a chosen value.
  EXPECT_EQ(p.routingMode(), std::nullopt);
  EXPECT_FALSE(p.advanceRouteMode());
  EXPECT_TRUE(p.fakeDns());
  EXPECT_TRUE(p.sniff());
  EXPECT_TRUE(p.changeIpv6ToDomain());
  EXPECT_FALSE(p.changeDomainToIpv4());
  EXPECT_FALSE(p.changeDomainToIpv6());
  EXPECT_TRUE(p.interruptSessionsOnHandlerChange());
  EXPECT_EQ(p.fallbackTimeout(), 8);
  EXPECT_TRUE(p.automaticallyAddFallbackDomain());
  EXPECT_TRUE(p.rejectQuicHysteria());
  EXPECT_EQ(p.globalDialTimeout(), 16);
  EXPECT_EQ(p.directDialingTimeout(), 16);
  EXPECT_EQ(p.policyHandshakeTimeout(), 4);
  EXPECT_EQ(p.policyConnectionIdleTimeout(), 60);
  EXPECT_EQ(p.policyUdpIdleTimeout(), 120);
  // For the two link-only time-outs the default is -1, not a number of seconds like the other
  // policy time-outs above.
  EXPECT_EQ(p.policyUpLinkOnlyTimeout(), -1);
  EXPECT_EQ(p.policyDownLinkOnlyTimeout(), -1);
  EXPECT_EQ(p.proxySelectorMode(), ProxySelectorMode::manual);
  EXPECT_EQ(p.proxySelectorManualMode(), ProxySelectorManualNodeSelectionMode::single);
  EXPECT_EQ(p.proxySelectorManualMultipleBalanceStrategy(),
            kivo::router::SelectorConfig_BalanceStrategy_MEMORY);
  EXPECT_TRUE(p.proxySelectorManualLandHandlers().empty());
  EXPECT_EQ(p.pingMode(), PingMode::Real);
  EXPECT_TRUE(p.autoTestNodes());
  EXPECT_EQ(p.nodeTestInterval(), 720);
  EXPECT_EQ(p.outboundSpeedTestBytes(), 100000);
  EXPECT_EQ(p.nodeGroup(), std::nullopt);
  EXPECT_EQ(p.outboundViewMode(), outbound::OutboundViewMode::list);
  EXPECT_EQ(p.sortCol(), std::nullopt);
  EXPECT_EQ(p.outboundTableSmallScreenPreference(),
            (outbound::OutboundTableSmallScreenPreference{.showProtocol = false,
                                                          .showOk = true,
                                                          .showLatency = false,
                                                          .showSpeed = true,
                                                          .showActive = true,
                                                          .showAddress = false}));
  EXPECT_TRUE(p.recentlyUsedNodeIds().empty());
  EXPECT_EQ(p.nodesHelperSegment(), NodesHelperSegment::fastest);
  EXPECT_TRUE(p.autoUpdate());
  EXPECT_EQ(p.updateInterval(), 300);
  EXPECT_TRUE(p.autoUpdateGeoFiles());
  EXPECT_EQ(p.geoUpdateInterval(), 7);
  EXPECT_EQ(p.lastGeoUpdate(), std::nullopt);
  EXPECT_FALSE(p.enableLog());
  EXPECT_FALSE(p.showApp());
  EXPECT_FALSE(p.showHandler());
  EXPECT_FALSE(p.showRealtimeUsage());
  EXPECT_FALSE(p.showSessionOngoing());
  EXPECT_TRUE(p.dismissSameRoute());
  EXPECT_FALSE(p.enableDebugLog());
  EXPECT_TRUE(p.shareLog());
  EXPECT_FALSE(p.shareCnDirectApps());
  EXPECT_FALSE(p.useCustomizableHomePage());
  EXPECT_TRUE(p.hiddenHomeWidgetIds().empty());
  // Each preset has a key of its own, so none of them may find a layout in a fresh store.
  for (HomeLayoutPreset preset : home::kHomeLayoutPresets) {
    EXPECT_EQ(p.getHomeWidgetRows(preset), std::nullopt);
  }
  EXPECT_EQ(p.windowWidth(), 800.0);
  EXPECT_EQ(p.windowHeight(), 600.0);
  EXPECT_EQ(p.windowX(), std::nullopt);
  EXPECT_EQ(p.windowY(), std::nullopt);
  EXPECT_EQ(p.themeMode(), ThemeMode::system);
  EXPECT_EQ(p.language(), std::nullopt);
  EXPECT_EQ(p.initialLocation(), "/node");
  EXPECT_TRUE(p.initialLaunch());
  EXPECT_FALSE(p.welcomeShown());
  EXPECT_FALSE(p.databaseInitialized());
  EXPECT_EQ(p.reviewFirstUseAt(), std::nullopt);
  EXPECT_EQ(p.reviewAppOpenCount(), 0);
  EXPECT_EQ(p.reviewPromptCount(), 0);
  EXPECT_EQ(p.reviewLastPromptAt(), std::nullopt);
  EXPECT_FALSE(p.reviewAutoPromptDisabled());
  EXPECT_FALSE(p.syncNodeSub());
  EXPECT_FALSE(p.syncRoute());
  EXPECT_FALSE(p.syncServer());
  EXPECT_FALSE(p.syncSelectorSetting());
  EXPECT_TRUE(p.cloudSync());
  EXPECT_EQ(p.fcmToken(), std::nullopt);
  EXPECT_EQ(p.deviceIdRefreshTime(), std::nullopt);
  EXPECT_FALSE(p.realmServerEnabled());
  EXPECT_EQ(p.realmServerAuth(), std::nullopt);
  EXPECT_EQ(p.realmServerHysteriaConfigBase64(), std::nullopt);
  EXPECT_EQ(p.realmDeviceName(), std::nullopt);
  EXPECT_EQ(p.realmDeviceRealmUrl(), std::nullopt);
  EXPECT_EQ(p.fileTransferSaveDir(), std::nullopt);
  EXPECT_EQ(p.fileTransferShareUrl(), std::nullopt);
  EXPECT_EQ(p.fileTransferAuth(), std::nullopt);
  EXPECT_EQ(p.fileTransferHysteriaConfigBase64(), std::nullopt);

  // Reading every default wrote nothing: no write was even asked for.
  EXPECT_TRUE(store->Snapshot().empty());
  // Flush writes nothing by itself: it only waits for the writer and returns the last write's
  // error. With no change made there was no write, so the file must still be absent afterwards.
  EXPECT_FALSE(store->Flush());
  EXPECT_FALSE(std::filesystem::exists(path));

  // The first call draws a value and stores it; this is the point where the store stops being
  // empty.
  const int machine = p.machineId();
  const std::string device = p.uniqueDeviceId();
  EXPECT_GE(machine, 0);
  EXPECT_LE(machine, 1022);
  // The pattern is that of a random (version 4) UUID: the third group starts with 4, and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      device, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << device;
  // A second call has to return the stored value. Drawing again would give the device a new
  // identity on each read.
  EXPECT_EQ(p.machineId(), machine);
  EXPECT_EQ(p.uniqueDeviceId(), device);
  // Waits until the queued writes are on disk. It is an assertion because the file's contents mean
  // nothing if writing failed.
  ASSERT_FALSE(store->Flush());
  // The whole map is compared, so a default written along with the two identities would fail the
  // test. The number is widened to int64_t because that is the integer kind the store holds.
  EXPECT_EQ(FileValues(path),
            (PrefMap{{"machineId", int64_t{machine}}, {"unique_device_id", device}}));
}

// An identity that is present but unusable must be treated like a missing one: here a blank device
// id, and a machine id of 5000, above the highest accepted value of 1022.
TEST(PrefHelperTest, IdentityKeysReplaceWhatCannotServe) {
  auto store = PreferenceStore::InMemory(
      {{"unique_device_id", std::string()}, {"machineId", int64_t{5000}}});
  PrefHelperExtension p(*store);
  const std::string device = p.uniqueDeviceId();
  // 32 hexadecimal digits and 4 hyphens make 36 characters.
  EXPECT_EQ(device.size(), 36u);
  // The replacement must be written back over the bad value, or the next read would find the bad
  // value again and draw another id.
  EXPECT_EQ(store->getString("unique_device_id"), device);
  const int machine = p.machineId();
  EXPECT_LE(machine, 1022);
  EXPECT_EQ(store->getInt("machineId"), machine);

  // Two stores draw their own identities.
  auto other = PreferenceStore::InMemory();
  EXPECT_NE(PrefHelperExtension(*other).uniqueDeviceId(), device);
}

// One case of the value rules: stored values (as another writer might leave them), what the
// accessors do, and what must then be read and stored.
struct RuleCase {
  // Put into the failure trace by the loop, since all cases share the same few assertion lines.
  std::string name;
  // Goes straight into the store without passing a setter, so it may hold values out of range or
  // of the wrong kind.
  PrefMap stored;
  std::function<void(PrefHelperExtension&)> act;
  // Takes the accessors as const: the readers are const members, even the one that removes a bad
  // home layout from the store.
  std::function<void(const PrefHelperExtension&)> check;
  // The keys afterwards, when the case says (a key and its value, or a key that must be gone).
  PrefMap expect_stored;
  // Both expectations may be left out of a case; they are then empty and the loop checks nothing
  // in the store for it.
  std::vector<std::string> expect_missing;
};

// The action for cases that only read. An empty std::function can't stand in for it, because
// calling one throws.
void Nothing(PrefHelperExtension&) {}

TEST(PrefHelperTest, ValueRules) {
  using TimePoint = std::chrono::system_clock::time_point;
  // The keys 0 and 2 leave a gap, so a layout that comes back equal has kept its keys and not just
  // its order. The case lambdas hold this object by reference, so it must be declared before the
  // table.
  const HomeLayout layout{{{0, {{"status", "speed"}, {"nodes"}}}, {2, {{"log"}}}}};
  // Setting and reading treat a low speed size differently. The setter clamps to 1000..100000000,
  // so 500 is stored as 1000. A 500 already in the store reads as the default 100000 instead,
  // while a stored 200000000 reads as the maximum. For the MTU, setting 0 or none removes the key,
  // and a stored negative number reads as the default 8000.
  const std::vector<RuleCase> cases = {
      {"speed size set below the range stores the minimum",
       {},
       [](auto& p) { p.setOutboundSpeedTestBytes(500); },
       [](const auto& p) { EXPECT_EQ(p.outboundSpeedTestBytes(), 1000); },
       {{"outboundSpeedTestBytes", int64_t{1000}}}},
      {"speed size set above the range stores the maximum",
       {},
       [](auto& p) { p.setOutboundSpeedTestBytes(200000000); },
       [](const auto& p) { EXPECT_EQ(p.outboundSpeedTestBytes(), 100000000); },
       {{"outboundSpeedTestBytes", int64_t{100000000}}}},
      {"speed size stored below the range reads as the default",
       {{"outboundSpeedTestBytes", int64_t{500}}},
       Nothing,
       [](const auto& p) { EXPECT_EQ(p.outboundSpeedTestBytes(), 100000); }},
      {"speed size stored at the bounds reads as stored",
       {{"outboundSpeedTestBytes", int64_t{1000}}},
       Nothing,
       [](const auto& p) { EXPECT_EQ(p.outboundSpeedTestBytes(), 1000); }},
      {"speed size stored above the range reads as the maximum",
       {{"outboundSpeedTestBytes", int64_t{200000000}}},
       Nothing,
       [](const auto& p) { EXPECT_EQ(p.outboundSpeedTestBytes(), 100000000); }},
      {"MTU set to 0 removes the key",
       {{"tunMtu", int64_t{1400}}},
       [](auto& p) { p.setTunMtu(0); },
       [](const auto& p) { EXPECT_EQ(p.tunMtu(), 8000); },
       {},
       {"tunMtu"}},
      {"MTU set to none removes the key",
       {{"tunMtu", int64_t{1400}}},
       [](auto& p) { p.setTunMtu(std::nullopt); },
       [](const auto& p) { EXPECT_EQ(p.tunMtu(), 8000); },
       {},
       {"tunMtu"}},
      {"MTU set and read",
       {},
       [](auto& p) { p.setTunMtu(1400); },
       [](const auto& p) { EXPECT_EQ(p.tunMtu(), 1400); },
       {{"tunMtu", int64_t{1400}}}},
      {"MTU stored negative reads as the default",
       {{"tunMtu", int64_t{-3}}},
       Nothing,
       [](const auto& p) { EXPECT_EQ(p.tunMtu(), 8000); }},
      {"policy time-outs stored as 0 read as their defaults",
       {{"policyHandshakeTimeout", int64_t{0}},
        {"policyConnectionIdleTimeout", int64_t{0}},
        {"policyUdpIdleTimeout", int64_t{0}},
        {"policyUpLinkOnlyTimeout", int64_t{0}},
        {"policyDownLinkOnlyTimeout", int64_t{0}}},
       Nothing,
       [](const auto& p) {
         // A stored 0 counts as "not set" for all five of these, so each falls back to its own
         // default, including the -1 of the last two.
         EXPECT_EQ(p.policyHandshakeTimeout(), 4);
         EXPECT_EQ(p.policyConnectionIdleTimeout(), 60);
         EXPECT_EQ(p.policyUdpIdleTimeout(), 120);
         EXPECT_EQ(p.policyUpLinkOnlyTimeout(), -1);
         EXPECT_EQ(p.policyDownLinkOnlyTimeout(), -1);
       }},
      {"policy time-out setters store what they are given",
       {},
       [](auto& p) {
         // The setter doesn't apply the reader's rule: 0 is stored as it is, and only reading
         // turns it into 60. The store therefore holds 0 while the accessor returns 60.
         p.setPolicyConnectionIdleTimeout(0);
         p.setPolicyUpLinkOnlyTimeout(5);
       },
       [](const auto& p) {
         EXPECT_EQ(p.policyConnectionIdleTimeout(), 60);
         EXPECT_EQ(p.policyUpLinkOnlyTimeout(), 5);
       },
       {{"policyConnectionIdleTimeout", int64_t{0}}, {"policyUpLinkOnlyTimeout", int64_t{5}}}},
      {"TUN address setters trim",
       {},
       [](auto& p) {
         // Spaces, tabs and line breaks go from both ends before storing, so the store itself
         // holds the trimmed text and a reader has no blanks to deal with.
         p.setTunCidr4("  10.1.0.1/24\t");
         p.setTunDns4(" 10.1.0.2 ");
         p.setTunRoutes4(" 10.0.0.0/8 ");
         p.setTunCidr6("\nfd00::1/64 ");
         p.setTunDns6(" fd00::2");
         p.setTunRoutes6("::/0 ");
       },
       [](const auto& p) { EXPECT_EQ(p.tunCidr4(), "10.1.0.1/24"); },
       {{"tunCidr4", std::string("10.1.0.1/24")},
        {"tunDns4", std::string("10.1.0.2")},
        {"tunRoutes4", std::string("10.0.0.0/8")},
        {"tunCidr6", std::string("fd00::1/64")},
        {"tunDns6", std::string("fd00::2")},
        {"tunRoutes6", std::string("::/0")}}},
      {"file-transfer texts are trimmed and blank reads as none",
       {},
       [](auto& p) {
         // Blanks trim down to an empty text, which is stored under the key rather than removing
         // it. The reader is what turns it into none.
         p.setFileTransferSaveDir("   ");
         p.setFileTransferShareUrl(" hy2://device ");
       },
       [](const auto& p) {
         EXPECT_EQ(p.fileTransferSaveDir(), std::nullopt);
         EXPECT_EQ(p.fileTransferShareUrl(), "hy2://device");
       },
       {{"fileTransferSaveDir", std::string()},
        {"fileTransferShareUrl", std::string("hy2://device")}}},
      {"file-transfer folder stored blank reads as none",
       {{"fileTransferSaveDir", std::string(" \t ")}},
       Nothing,
       [](const auto& p) { EXPECT_EQ(p.fileTransferSaveDir(), std::nullopt); }},
      {"route list drops empty pieces and trims the others",
       {{"tunRoutes4", std::string(" 10.0.0.0/8 , ,192.168.0.0/16 ,")}},
       Nothing,
       [](const auto& p) {
         // Splitting at the commas gives four pieces: two routes with blanks around them, one
         // piece of blanks only and one empty piece after the last comma. Trimming comes before
         // the test for emptiness, so the blank piece is dropped as well.
         EXPECT_EQ(p.tunRoutes4List(), (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
       }},
      {"an empty route text is an empty list",
       {{"tunRoutes6", std::string()}},
       Nothing,
       [](const auto& p) { EXPECT_TRUE(p.tunRoutes6List().empty()); }},
      {"sort column past the table reads as no sorting",
       {{"sortCol", int64_t{10}}, {"sortOrder", int64_t{1}}},
       Nothing,
       [](const auto& p) { EXPECT_EQ(p.sortCol(), std::nullopt); }},
      {"sort column without an order reads as no sorting",
       {{"sortCol", int64_t{3}}},
       Nothing,
       [](const auto& p) { EXPECT_EQ(p.sortCol(), std::nullopt); }},
      {"sort state written and read",
       {},
       [](auto& p) {
         // One sort state takes two keys: the column's position, 8 for ping, and the order, -1.
         // The two cases before this one show that a column past the table, or one without an
         // order, reads as no sorting, so both keys have to be written together.
         p.setSortCol(SortState{Col::ping, -1});
       },
       [](const auto& p) {
         EXPECT_EQ(p.sortCol(), (SortState{Col::ping, -1}));
       },
       {{"sortCol", int64_t{8}}, {"sortOrder", int64_t{-1}}}},
      {"no sort state removes both keys",
       {{"sortCol", int64_t{3}}, {"sortOrder", int64_t{1}}},
       [](auto& p) { p.setSortCol(std::nullopt); },
       [](const auto& p) { EXPECT_EQ(p.sortCol(), std::nullopt); },
       {},
       {"sortCol", "sortOrder"}},
      {"a recent node added twice stays once, in front",
       {},
       [](auto& p) {
         // The list goes [7], then [8, 7], then [7, 8]: adding an id that is already there moves
         // it to the front instead of repeating it.
         p.addRecentlyUsedNodeId(7);
         p.addRecentlyUsedNodeId(8);
         p.addRecentlyUsedNodeId(7);
       },
       [](const auto& p) {
         // Ids are stored as decimal texts, because the store's only list kind is a list of
         // strings.
         EXPECT_EQ(p.recentlyUsedNodeIds(), (std::vector<int64_t>{7, 8}));
       },
       {{"recentlyUsedNodeIds", PrefList{"7", "8"}}}},
      {"the eleventh recent node drops the oldest",
       {},
       [](auto& p) {
         // Ten ids are kept, newest first. Adding 11 pushes out 1, the one added first.
         for (int64_t id = 1; id <= 11; ++id) p.addRecentlyUsedNodeId(id);
       },
       [](const auto& p) {
         EXPECT_EQ(p.recentlyUsedNodeIds(), (std::vector<int64_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
       }},
      {"recent node ids of 0 or less change nothing",
       {{"recentlyUsedNodeIds", PrefList{"5"}}},
       [](auto& p) {
         // Ids start at 1; anything lower is ignored and the stored list stays as it was.
         p.addRecentlyUsedNodeId(0);
         p.addRecentlyUsedNodeId(-4);
       },
       [](const auto& p) { EXPECT_EQ(p.recentlyUsedNodeIds(), std::vector<int64_t>{5}); },
       {{"recentlyUsedNodeIds", PrefList{"5"}}}},
      {"recent node texts that are no number are skipped",
       {{"recentlyUsedNodeIds",
         PrefList{"12", "x", "", "3.5", "99999999999999999999", "7205759403792793599"}}},
       Nothing,
       [](const auto& p) {
         // Unusable texts are skipped one by one instead of spoiling the list. "3.5" is refused
         // because the whole text must be an integer, and the 20-digit number because it exceeds
         // the int64_t range. The last id is above 2^53 and odd, so it would come back changed if
         // it ever passed through a double.
         EXPECT_EQ(p.recentlyUsedNodeIds(), (std::vector<int64_t>{12, 7205759403792793599}));
       }},
      {"land handlers stored as decimal texts",
       {},
       [](auto& p) {
         // The order given is the order stored and read: the large id stays ahead of 2.
         p.setProxySelectorLandHandlers({7205759403792793599, 2});
       },
       [](const auto& p) {
         EXPECT_EQ(p.proxySelectorManualLandHandlers(),
                   (std::vector<int64_t>{7205759403792793599, 2}));
       },
       {{"proxySelectorManualLandHandlers", PrefList{"7205759403792793599", "2"}}}},
      {"a bad home layout is removed on the first read",
       {{"homeWidgetRows.medium", std::string("{\"0\": [\"status\"]}")}},
       Nothing,
       [](const auto& p) {
         // The text is valid JSON but has the wrong shape: key 0 holds a list of names where a
         // list of rows is needed. The read returns none and also removes the key.
         EXPECT_EQ(p.getHomeWidgetRows(HomeLayoutPreset::medium), std::nullopt);
         // Must follow the first read, since that read does the removing; a const accessor object
         // can still change the store behind it.
         EXPECT_FALSE(p.store().containsKey("homeWidgetRows.medium"));
         // With the key gone, the second read takes the ordinary path for a missing layout.
         EXPECT_EQ(p.getHomeWidgetRows(HomeLayoutPreset::medium), std::nullopt);
       },
       {},
       {"homeWidgetRows.medium"}},
      {"an empty home layout text reads as none and stays",
       {{"homeWidgetRows.large", std::string()}},
       Nothing,
       [](const auto& p) { EXPECT_EQ(p.getHomeWidgetRows(HomeLayoutPreset::large), std::nullopt); },
       {{"homeWidgetRows.large", std::string()}}},
      {"a home layout per preset",
       {},
       [&layout](auto& p) { p.setHomeWidgetRows(HomeLayoutPreset::compact, layout); },
       [&layout](const auto& p) {
         // The layout is stored as JSON text under a key ending in the preset's name, so setting
         // compact leaves large without one.
         EXPECT_EQ(p.getHomeWidgetRows(HomeLayoutPreset::compact), layout);
         EXPECT_EQ(p.getHomeWidgetRows(HomeLayoutPreset::large), std::nullopt);
       },
       {{"homeWidgetRows.compact", layout.toJson()}}},
      {"clearing a home layout",
       {{"homeWidgetRows.large", std::string("{}")}},
       [](auto& p) { p.clearHomeWidgetRows(HomeLayoutPreset::large); },
       [](const auto& p) { EXPECT_EQ(p.getHomeWidgetRows(HomeLayoutPreset::large), std::nullopt); },
       {},
       {"homeWidgetRows.large"}},
      {"hidden home cards read as a set",
       {{"hiddenHomeWidgetIds", PrefList{"b", "a", "b"}}},
       Nothing,
       [](const auto& p) {
         // The stored list may repeat a name; the set collapses the two "b" entries, and the order
         // of the list doesn't matter.
         EXPECT_EQ(p.hiddenHomeWidgetIds(), (std::set<std::string>{"a", "b"}));
       }},
      {"enumerations out of their table read as the default",
       {{"inboundMode", int64_t{3}},
        {"pingMode", int64_t{-1}},
        {"proxySelectorMode", int64_t{7}},
        {"tun46Setting", int64_t{1} << 40},
        {"proxySelectorManualMultipleBalanceStrategy", int64_t{2}},
        {"themeMode", int64_t{3}},
        {"language", int64_t{3}},
        {"nodesHelperSegment", int64_t{3}},
        {"outboundViewMode", std::string("table")}},
       Nothing,
       [](const auto& p) {
         // Each stored number is checked against its enumeration before it is used, so that no
         // value outside the table reaches a switch or a lookup.
         EXPECT_EQ(p.inboundMode(), tm::InboundMode::tun);
         EXPECT_EQ(p.pingMode(), PingMode::Real);
         EXPECT_EQ(p.proxySelectorMode(), ProxySelectorMode::manual);
         // The stored number is 1 << 40, whose low 32 bits are all zero. The range check has to
         // see the full 64 bits: narrowed first, the number would become 0.
         EXPECT_EQ(p.tun46Setting(), kivo::tun::TunConfig_TUN46Setting_DYNAMIC);
         EXPECT_EQ(p.proxySelectorManualMultipleBalanceStrategy(),
                   kivo::router::SelectorConfig_BalanceStrategy_MEMORY);
         EXPECT_EQ(p.themeMode(), ThemeMode::system);
         // Language has no default to fall back on, so a position outside the table reads as none.
         EXPECT_EQ(p.language(), std::nullopt);
         EXPECT_EQ(p.nodesHelperSegment(), NodesHelperSegment::fastest);
         // This enumeration is stored by name instead of position; "table" is not one of its
         // names.
         EXPECT_EQ(p.outboundViewMode(), outbound::OutboundViewMode::list);
       }},
      {"enumerations stored by position",
       {},
       [](auto& p) {
         p.setInboundMode(tm::InboundMode::systemProxy);
         p.setTun46Setting(kivo::tun::TunConfig_TUN46Setting_BOTH);
         // Position 0 is a real choice here and not the default, which is manual. It must be
         // stored and must not be mistaken for "not set".
         p.setProxySelectorMode(ProxySelectorMode::auto_);
         p.setLanguage(l10n::Language::ru);
         p.setThemeMode(ThemeMode::dark);
         // Stored as the text "grid", unlike the numbers above it.
         p.setOutboundViewMode(outbound::OutboundViewMode::grid);
       },
       [](const auto& p) {
         EXPECT_EQ(p.inboundMode(), tm::InboundMode::systemProxy);
         EXPECT_EQ(p.language(), l10n::Language::ru);
         EXPECT_EQ(p.outboundViewMode(), outbound::OutboundViewMode::grid);
       },
       {{"inboundMode", int64_t{1}},
        {"tun46Setting", int64_t{1}},
        {"proxySelectorMode", int64_t{0}},
        {"language", int64_t{2}},
        {"themeMode", int64_t{2}},
        {"outboundViewMode", std::string("grid")}}},
      {"language none removes the key",
       {{"language", int64_t{1}}},
       [](auto& p) { p.setLanguage(std::nullopt); },
       [](const auto& p) { EXPECT_EQ(p.language(), std::nullopt); },
       {},
       {"language"}},
      {"optional texts none removes the key",
       {{"customRoutingMode", std::string("CN")},
        {"nodeGroup", std::string("g")},
        {"fcmToken", std::string("t")}},
       [](auto& p) {
         // The accessor's name and the key differ: this one removes "customRoutingMode". Only the
         // routing mode is read back, while the loop checks in the store that all three keys are
         // gone.
         p.setRoutingMode(std::nullopt);
         p.setNodeGroup(std::nullopt);
         p.setFcmToken(std::nullopt);
       },
       [](const auto& p) { EXPECT_EQ(p.routingMode(), std::nullopt); },
       {},
       {"customRoutingMode", "nodeGroup", "fcmToken"}},
      {"points in time stored in whole milliseconds, rounded down",
       {},
       [](auto& p) {
         // 1500700 microseconds are 1500.7 milliseconds and are stored as 1500.
         p.setLastGeoUpdate(TimePoint(std::chrono::microseconds(1500700)));
         // -0.5 milliseconds must become -1. Plain integer division would cut toward zero and give
         // 0, moving a time before the epoch forward instead of down.
         p.setReviewFirstUseAt(TimePoint(std::chrono::microseconds(-500)));
         p.setLastNodeTestTime(TimePoint(std::chrono::milliseconds(42)));
       },
       [](const auto& p) {
         EXPECT_EQ(p.lastGeoUpdate(), TimePoint(std::chrono::milliseconds(1500)));
         EXPECT_EQ(p.reviewFirstUseAt(), TimePoint(std::chrono::milliseconds(-1)));
       },
       {{"lastGeoUpdate", int64_t{1500}},
        {"reviewFirstUseAt", int64_t{-1}},
        {"lastNodeTestTime", int64_t{42}}}},
      {"setters without a value store their one value",
       {},
       [](auto& p) {
         // These three take no argument because the change goes one way only: the first stores
         // false, the other two store true.
         p.setInitialLaunch();
         p.setWelcomeShown();
         p.setReviewAutoPromptDisabled();
         // Writes the key "syncRoute", which is what syncRoute() reads, despite the different name
         // of the setter.
         p.setSyncRuleDnsSet(true);
         // The setter, the getter and the key "socksUdpAccociateAddress" are all spelled
         // differently. The key's spelling is part of the stored data: with another one, values
         // already saved would no longer be found.
         p.setSocksUdpaccociateAddress("10.0.0.5");
         // The same name serves as setter when given an argument and as reader without one.
         p.enableLog(true);
       },
       [](const auto& p) {
         EXPECT_FALSE(p.initialLaunch());
         EXPECT_TRUE(p.welcomeShown());
         EXPECT_TRUE(p.syncRoute());
         EXPECT_TRUE(p.enableLog());
         EXPECT_EQ(p.socksUdpAssociateAddress(), "10.0.0.5");
       },
       {{"initialLaunch", false},
        {"welcomeShown", true},
        {"reviewAutoPromptDisabled", true},
        {"syncRoute", true},
        {"socksUdpAccociateAddress", std::string("10.0.0.5")},
        {"enableLog", true}}},
      {"a value of another kind reads as the default",
       {{"httpPort", std::string("8080")}, {"sniff", int64_t{0}}, {"windowWidth", int64_t{1024}}},
       Nothing,
       [](const auto& p) {
         // No conversion between kinds takes place: the text "8080" is not read as a port, and the
         // number 0 is not read as false for sniff, which therefore keeps its default of true.
         EXPECT_EQ(p.httpPort(), 10801);
         EXPECT_TRUE(p.sniff());
         EXPECT_EQ(p.windowWidth(), 1024.0);  // an integer serves as a double
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a store of its own, seeded with a copy, so no case can see what another has
    // left behind.
    auto store = PreferenceStore::InMemory(c.stored);
    PrefHelperExtension p(*store);
    c.act(p);
    c.check(p);
    // Taken after the check as well as the action, because a read can change the store too, as
    // with the bad home layout.
    const PrefMap after = store->Snapshot();
    // Only the listed keys are compared; a case need not name everything it stores.
    for (const auto& [key, value] : c.expect_stored) {
      auto it = after.find(key);
      // An assertion, because the next line dereferences the iterator. It ends the whole test, so
      // the cases after a missing key don't run.
      ASSERT_NE(it, after.end()) << key;
      // Compares the kind along with the value: an integer 0 is not equal to false.
      EXPECT_EQ(it->second, value) << key;
    }
    for (const auto& key : c.expect_missing) EXPECT_EQ(after.count(key), 0u) << key;
  }
}

// The configuration is built anew from the settings on each call, so every change below shows up
// in the next call.
TEST(PrefHelperTest, ManualSelectorConfig) {
  auto store = PreferenceStore::InMemory();
  PrefHelperExtension p(*store);
  p.setProxySelectorLandHandlers({11, 12});
  kivo::router::SelectorConfig single = p.manualSelectorConfig();
  EXPECT_EQ(single.tag(), "代理");
  EXPECT_EQ(single.strategy(), kivo::router::SelectorConfig_SelectingStrategy_ALL);
  EXPECT_TRUE(single.filter().selected());
  EXPECT_FALSE(single.filter().all());
  // A single bool field takes one byte for its tag and one for its value. Two bytes in all thus
  // prove that no other filter field is set.
  EXPECT_EQ(single.filter().ByteSizeLong(), 2u);  // `selected` and nothing else
  EXPECT_EQ(std::vector<int64_t>(single.land_handlers().begin(), single.land_handlers().end()),
            (std::vector<int64_t>{11, 12}));
  // In single mode the balance strategy is RANDOM whatever the setting says; the setting still has
  // its default here, MEMORY.
  EXPECT_EQ(single.balance_strategy(), kivo::router::SelectorConfig_BalanceStrategy_RANDOM);

  // Switching to multiple makes the strategy setting count, and its default MEMORY appears.
  p.setProxySelectorManualMode(ProxySelectorManualNodeSelectionMode::multiple);
  EXPECT_EQ(p.manualSelectorConfig().balance_strategy(),
            kivo::router::SelectorConfig_BalanceStrategy_MEMORY);
  // Changing the setting shows that multiple mode follows it, rather than being tied to MEMORY.
  p.setProxySelectorManualMultipleBalanceStrategy(
      kivo::router::SelectorConfig_BalanceStrategy_RANDOM);
  EXPECT_EQ(p.manualSelectorConfig().balance_strategy(),
            kivo::router::SelectorConfig_BalanceStrategy_RANDOM);
}

TEST(PrefHelperTest, ClearGivesDefaultsAndNewIdentities) {
  auto store = PreferenceStore::InMemory();
  PrefHelperExtension p(*store);
  const std::string device = p.uniqueDeviceId();
  p.setHttpPort(9000);
  // Clears the store directly, behind the accessor object's back. The reads below only give
  // defaults if that object keeps no values of its own.
  store->clear();
  EXPECT_EQ(p.httpPort(), 10801);
  // Has to come before the next call to uniqueDeviceId, which puts the key back.
  EXPECT_FALSE(store->containsKey("unique_device_id"));
  EXPECT_NE(p.uniqueDeviceId(), device);
}

}  // namespace
}  // namespace corvane::pref_helper
