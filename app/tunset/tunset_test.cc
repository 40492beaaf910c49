// The follower against a scripted monitor and a recording setter; the routes themselves are the
// manager's (its own test proves them against the kernel).

#include "app/tunset/tunset.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarl::tunset {
namespace {

class FakeMonitor final : public i::DefaultInterfaceInfo {
 public:
  Result<bool> has = false;
  std::shared_ptr<i::DefaultInterfaceChangeObserver> observer;

  void Notify() override {
    if (observer) observer->OnDefaultInterfaceChanged();
  }
  void Register(std::shared_ptr<i::DefaultInterfaceChangeObserver> o) override { observer = o; }
  void Unregister(const i::DefaultInterfaceChangeObserver* o) override {
    if (observer.get() == o) observer.reset();
  }
  std::vector<net::Address> DefaultDns4() override { return {}; }
  std::vector<net::Address> DefaultDns6() override { return {}; }
  uint32_t DefaultInterface4() override { return 0; }
  uint32_t DefaultInterface6() override { return 0; }
  std::string DefaultInterfaceName4() override { return {}; }
  std::string DefaultInterfaceName6() override { return {}; }
  Result<bool> HasGlobalIPv6() override { return has; }
  int SupportIPv6() override { return 0; }
};

class RecordingSetter final : public tunmanage::TunSetter {
 public:
  std::vector<bool> calls;
  bool fail = false;
  Error SetTunSupport6(bool enable) override {
    calls.push_back(enable);
    return fail ? errors::New("netlink said no") : Error();
  }
};

struct Fixture {
  std::shared_ptr<FakeMonitor> mon = std::make_shared<FakeMonitor>();
  std::shared_ptr<RecordingSetter> setter = std::make_shared<RecordingSetter>();
  std::shared_ptr<Tun6FollowsDefaultNIC> Make(bool tun6) {
    return std::make_shared<Tun6FollowsDefaultNIC>(mon, tun6, setter);
  }
};

TEST(Tun6FollowsDefaultNIC, FollowsTheDefaultInterface) {
  Fixture f;
  auto t = f.Make(false);
  ASSERT_FALSE(t->Start());
  EXPECT_TRUE(f.setter->calls.empty()) << "already in step";
  // The default interface gains a global address, keeps it, then loses it.
  f.mon->has = true;
  f.mon->Notify();
  f.mon->Notify();
  f.mon->has = false;
  f.mon->Notify();
  EXPECT_EQ(f.setter->calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(t->TunSupport6());
}

TEST(Tun6FollowsDefaultNIC, StartOutOfStepSwitchesOnce) {
  Fixture f;
  auto t = f.Make(true);
  ASSERT_FALSE(t->Start());
  EXPECT_EQ(f.setter->calls, (std::vector<bool>{false}));
  EXPECT_FALSE(t->TunSupport6());
}

TEST(Tun6FollowsDefaultNIC, UnknownInterfaceSwitchesOnOnce) {
  Fixture f;
  f.mon->has = tl::unexpected(errors::New("no default interface"));
  auto t = f.Make(false);
  ASSERT_FALSE(t->Start());
  EXPECT_TRUE(f.setter->calls.empty()) << "Start does nothing more when the answer fails";
  f.mon->Notify();
  f.mon->Notify();
  EXPECT_EQ(f.setter->calls, (std::vector<bool>{true}));
  EXPECT_TRUE(t->TunSupport6());
}

TEST(Tun6FollowsDefaultNIC, FailedSwitchIsTriedAgainAtTheNextNotification) {
  Fixture f;
  auto t = f.Make(false);
  ASSERT_FALSE(t->Start());
  f.setter->fail = true;
  f.mon->has = true;
  f.mon->Notify();
  EXPECT_FALSE(t->TunSupport6());
  f.setter->fail = false;
  f.mon->Notify();
  EXPECT_EQ(f.setter->calls, (std::vector<bool>{true, true}));
  EXPECT_TRUE(t->TunSupport6());
}

TEST(Tun6FollowsDefaultNIC, AfterCloseNotificationsDoNothing) {
  Fixture f;
  auto t = f.Make(false);
  ASSERT_FALSE(t->Start());
  ASSERT_FALSE(t->Close());
  EXPECT_FALSE(f.mon->observer);
  f.mon->has = true;
  t->OnDefaultInterfaceChanged();
  EXPECT_TRUE(f.setter->calls.empty());
}

}  // namespace
}  // namespace quarl::tunset
