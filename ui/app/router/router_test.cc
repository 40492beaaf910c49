#include "ui/app/router/router.h"
#include "ui/app/router/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::router {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Locations(const std::vector<RouteMatch>& stack) {
  std::vector<std::string> out;
  for (const RouteMatch& m : stack) out.push_back(m.location);
  return out;
}

RouteTable Large(std::string initial = "/node") {
  return LargeScreenRouteConfig([initial] { return initial; });
}

TEST(RouteTables, LocationsResolveInEachTable) {
  struct Case {
    const char* table;
    const char* location;
    const char* shown;
    const char* full_path;
    int branch;
  };
  const Case cases[] = {
      {"large", "/node", "/node", "/node", 1},
      {"large", "/", "/log", "/log", 2},  // the stored start location
      {"large", "/setting", "/setting/account", "/setting/:settingItem", 5},
      {"large", "/setting/general", "/setting/general", "/setting/:settingItem", 5},
      {"large", "/setting/Account", "/setting/account", "/setting/:settingItem", 5},
      {"large", "/setting/advanced/system-proxy", "/setting/advanced", "/setting/:settingItem", 5},
      {"large", "/nowhere/deep", "/setting/account", "/setting/:settingItem", 5},
      {"large", "/home/", "/home/", "/home", 0},
      {"compact", "/", "/home", "/home", 0},
      {"compact", "/server", "/server", "/server", 4},
      {"compact", "/setting", "/setting", "/setting", -1},
      {"compact", "/setting/advanced/system-proxy", "/setting/advanced/system-proxy",
       "/setting/advanced/system-proxy", -1},
      {"compact", "/setting/unknown", "/setting", "/setting", -1},
      {"compact", "/nowhere", "/setting", "/setting", -1},
      {"compact", "/home/1", "/home", "/home", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.location);
    Router r("/node");
    r.SetTable(std::string(c.table) == "large" ? Large("/log") : CompactRouteConfig());
    r.Go(c.location);
    EXPECT_EQ(r.Location(), c.shown);
    EXPECT_EQ(r.FullPath(), c.full_path);
    ASSERT_NE(r.Top(), nullptr);
    EXPECT_EQ(r.Top()->branch, c.branch);
  }
}

TEST(RouteTables, StartsAtTheStoredLocationInBothTables) {
  // Only "/" is redirected: a narrow window still opens "/node".
  for (bool compact : {false, true}) {
    Router r("/node");
    r.SetTable(compact ? CompactRouteConfig() : Large());
    EXPECT_EQ(r.Location(), "/node");
    EXPECT_EQ(r.CurrentBranch(), 1);
  }
}

TEST(RouteTables, AStoredRootDoesNotLoop) {
  Router r("/");
  r.SetTable(Large("/"));
  EXPECT_EQ(r.Location(), "/node");
}

TEST(RouteTables, DestinationsAndSettingSegments) {
  EXPECT_EQ(DestinationFromPath("/setting/:settingItem"), NaviDestination::settings);
  EXPECT_EQ(DestinationFromPath("/node"), NaviDestination::outbound);
  EXPECT_EQ(DestinationFromPath("/"), std::nullopt);
  EXPECT_TRUE(IsSettingSegment("privacy"));
  EXPECT_FALSE(IsSettingSegment("privacyPolicy"));
  EXPECT_FALSE(IsSettingSegment("Account"));
  EXPECT_EQ(CompactRouteConfig().branches.size(), 5u);
  EXPECT_EQ(Large().branches.size(), 6u);
}

TEST(RouteTables, TestRoutesAreExtraOutsideRoutes) {
  RouteTable t = CompactRouteConfig();
  AddTestRoutes(t, {"chips"});
  Router r("/test/chips");
  r.SetTable(t);
  EXPECT_EQ(r.FullPath(), "/test/chips");
  Router plain("/test/chips");
  plain.SetTable(CompactRouteConfig());
  EXPECT_EQ(plain.Location(), "/setting");  // not mounted: an unknown location
}

TEST(Matching, ParametersQueryAndExtra) {
  auto params = MatchPattern("/a/:id/b", "/a/x%20y/b");
  ASSERT_TRUE(params);
  EXPECT_EQ(params->at("id"), "x y");
  EXPECT_FALSE(MatchPattern("/a/:id", "/a"));
  EXPECT_FALSE(MatchPattern("/a/:id", "/a/b/c"));
  EXPECT_FALSE(MatchPattern("/a", "/b"));
  EXPECT_EQ(PathOf("/p?x=1#f"), "/p");
  EXPECT_EQ(PathOf("?x"), "/");
  auto q = QueryOf("/p?x=1&y&z=a+b%2F&x=2&bad=%zz#frag");
  EXPECT_EQ(q.at("x"), "1");
  EXPECT_EQ(q.at("y"), "");
  EXPECT_EQ(q.at("z"), "a b/");
  EXPECT_EQ(q.at("bad"), "%zz");
  EXPECT_EQ(q.count("frag"), 0u);

  Router r("/home");
  r.SetTable(Large());
  r.Go("/node?sub=7", std::string("payload"));
  ASSERT_NE(r.Top(), nullptr);
  EXPECT_EQ(r.Top()->query.at("sub"), "7");
  EXPECT_EQ(std::any_cast<std::string>(r.Top()->extra), "payload");
}

RouteTable WithNodeDetails() {
  RouteTable t;
  t.branches = {{Route{"/home", nullptr, nullptr}},
                {Route{"/node", nullptr, nullptr}, Route{"/node/:id", nullptr, nullptr}}};
  t.outside = {Route{"/over", nullptr, nullptr}};
  return t;
}

TEST(Stacks, BranchesKeepTheirPagesWhileAnotherIsShown) {
  Router r("/node");
  r.SetTable(WithNodeDetails());
  r.Push("/node/1");
  r.Push("/node/2");
  r.Go("/home");
  EXPECT_EQ(r.CurrentBranch(), 0);
  EXPECT_THAT(Locations(r.BranchStack(1)), ElementsAre("/node", "/node/1", "/node/2"));
  r.Push("/over");
  EXPECT_EQ(r.Location(), "/over");
  EXPECT_TRUE(r.Pop());
  EXPECT_EQ(r.Location(), "/home");
  EXPECT_FALSE(r.Pop());  // a branch's only page stays
  r.Go("/node/1");        // go replaces the branch's stack
  EXPECT_THAT(Locations(r.BranchStack(1)), ElementsAre("/node/1"));
}

TEST(Stacks, RedirectLoopsEndWithoutMoving) {
  RouteTable t = WithNodeDetails();
  t.redirect = [](const std::string& l) -> std::optional<std::string> {
    if (l == "/a") return "/b";
    if (l == "/b") return "/a";
    return std::nullopt;
  };
  Router r("/home");
  r.SetTable(t);
  int changes = 0;
  r.Changed().connect([&] { ++changes; });
  r.Go("/a");
  EXPECT_EQ(r.Location(), "/home");
  EXPECT_EQ(changes, 0);
}

TEST(TableSwap, WideningOnACompactOnlyPageLandsOnItsParent) {
  Router r("/node");
  r.SetTable(CompactRouteConfig());
  r.Go("/setting/advanced/system-proxy");
  EXPECT_THAT(Locations(r.OutsideStack()),
              ElementsAre("/setting", "/setting/advanced", "/setting/advanced/system-proxy"));
  r.SetTable(Large());
  EXPECT_EQ(r.Location(), "/setting/advanced");
  EXPECT_EQ(r.CurrentBranch(), 5);
  EXPECT_TRUE(r.OutsideStack().empty());
}

TEST(TableSwap, NarrowingKeepsTheLocationAndOtherBranches) {
  Router r("/log");
  r.SetTable(Large());
  r.Go("/setting/general");
  r.SetTable(CompactRouteConfig());
  EXPECT_EQ(r.Location(), "/setting/general");
  EXPECT_THAT(Locations(r.OutsideStack()), ElementsAre("/setting", "/setting/general"));
  EXPECT_THAT(Locations(r.BranchStack(2)), ElementsAre("/log"));
  r.Pop();
  r.Pop();
  EXPECT_EQ(r.Location(), "/log");
}

TEST(TableSwap, TheSameLocationKeepsItsPage) {
  Router r("/node");
  r.SetTable(Large());
  const RouteMatch* before = &r.BranchStack(1).front();
  r.SetTable(CompactRouteConfig());
  EXPECT_EQ(r.Location(), "/node");
  EXPECT_EQ(r.BranchStack(1).size(), 1u);
  (void)before;
  r.SetTable(Large());
  EXPECT_EQ(r.CurrentBranch(), 1);
}

struct HistoryFixture : ::testing::Test {
  Router router{"/node"};
  std::vector<std::string> stored;
  NavigationHistory history{router, [this](const std::string& l) { stored.push_back(l); }};
  HistoryFixture() { router.SetTable(Large()); }
};

TEST_F(HistoryFixture, RecordsEachNewLocationOnce) {
  EXPECT_THAT(history.History(), ElementsAre("/node"));
  router.Go("/log");
  router.Go("/log");
  EXPECT_THAT(history.History(), ElementsAre("/node", "/log"));
  EXPECT_EQ(stored.back(), "/log");
}

TEST_F(HistoryFixture, BackRightAfterStartDoesNothing) {
  EXPECT_FALSE(history.Back());
  EXPECT_FALSE(history.Forward());
  EXPECT_EQ(router.Location(), "/node");
}

TEST_F(HistoryFixture, ForwardReturnsToThePageJustLeft) {
  router.Go("/log");
  router.Go("/route");
  ASSERT_TRUE(history.Back());
  EXPECT_EQ(router.Location(), "/log");
  // The step is remembered as the start location but not recorded again.
  EXPECT_EQ(stored.back(), "/log");
  EXPECT_THAT(history.History(), ElementsAre("/node", "/log"));
  EXPECT_THAT(history.ForwardList(), ElementsAre("/route"));
  ASSERT_TRUE(history.Forward());
  EXPECT_EQ(router.Location(), "/route");
  EXPECT_THAT(history.History(), ElementsAre("/node", "/log", "/route"));
  EXPECT_TRUE(history.ForwardList().empty());
}

TEST_F(HistoryFixture, ANewNavigationEmptiesTheForwardList) {
  router.Go("/log");
  history.Back();
  router.Go("/server");
  EXPECT_TRUE(history.ForwardList().empty());
  EXPECT_FALSE(history.Forward());
  EXPECT_THAT(history.History(), ElementsAre("/node", "/server"));
}

TEST_F(HistoryFixture, BackToARedirectingLocationLeavesNoFlagBehind) {
  router.Go("/setting");  // recorded as /setting/account
  router.Go("/log");
  history.Back();
  EXPECT_EQ(router.Location(), "/setting/account");
  router.Go("/server");  // a normal navigation is recorded again
  EXPECT_THAT(history.History(), ElementsAre("/node", "/setting/account", "/server"));
}

}  // namespace
}  // namespace corvane::router
