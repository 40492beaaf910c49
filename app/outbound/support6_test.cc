#include "app/outbound/support6.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/testutil/testutil.h"
#include "i/testing/testing.h"

namespace quarl::outbound {
namespace {

class Counter final : public i::IPv6SupportChangeObserver {
 public:
  void OnIPv6SupportChanged() override { ++calls; }
  std::atomic<int> calls{0};
};

TEST(HandlerWithSupport6Info, NotifiesOnlyOnChange) {
  struct Step {
    bool set;
    int want_calls;  // total so far
  };
  testutil::IoThread io;
  auto inner = std::make_shared<i::testing::LinkOutbound>("direct");
  HandlerWithSupport6Info h(inner, true, io.Executor());
  auto o = std::make_shared<Counter>();
  h.Register(o);
  EXPECT_EQ(h.Tag(), "direct");
  EXPECT_EQ(h.UnwrapOutbound(), inner);
  for (const auto& s : std::vector<Step>{{true, 0}, {false, 1}, {false, 1}, {true, 2}}) {
    h.SetSupport6(s.set);
    io.Drain();
    EXPECT_EQ(h.Support6(), s.set);
    EXPECT_EQ(o->calls, s.want_calls) << "after setting " << s.set;
  }
  h.Unregister(o.get());
  h.SetSupport6(false);
  io.Drain();
  EXPECT_EQ(o->calls, 2);
}

TEST(HandlerWithSupport6Info, ForwardsSessionsToTheWrappedHandler) {
  testutil::IoThread io;
  auto inner = std::make_shared<i::testing::LinkOutbound>("node");
  inner->SetFailure(errors::New("inner called"));
  HandlerWithSupport6Info h(inner, false, io.Executor());
  auto dst = net::TCPDestination(net::Address::Domain("example.com"), 80);
  auto err = testutil::RunCo(h.HandleFlow(context::Background(), dst, nullptr));
  EXPECT_EQ(err.Message(), "inner called");
  err = testutil::RunCo(h.HandlePacketConn(context::Background(), dst, nullptr));
  EXPECT_EQ(err.Message(), "inner called");
  EXPECT_EQ(inner->Calls(), 2);
  EXPECT_FALSE(h.Support6());
}

}  // namespace
}  // namespace quarl::outbound
