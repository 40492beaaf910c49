#include "app/router/selector/shared_tester.h"

#include <gtest/gtest.h>

#include "app/router/selector/test_fakes.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"

namespace quarl::selector {
namespace {

using testing::FakeOutbound;
using testing::ScriptedTester;

TEST(SharedUsableTester, ConcurrentCallersShareOneRun) {
  testutil::IoThread io;
  auto inner = std::make_shared<ScriptedTester>();
  inner->SetUsable("b", false);
  auto shared = std::make_shared<SharedUsableTester>(inner);
  auto gate = std::make_shared<done::Instance>();
  inner->Hold(ScriptedTester::kUsable, gate);

  auto a = std::make_shared<FakeOutbound>("a");
  auto b = std::make_shared<FakeOutbound>("b");
  std::atomic<int> yes{0}, no{0};
  auto call = [&](i::OutboundPtr h) {
    task::Spawn(io.Executor(), [&, shared, h]() -> boost::asio::awaitable<void> {
      bool r = co_await shared->TestUsable(Context(), h, false);
      ++(r ? yes : no);
    });
  };
  for (int i = 0; i < 5; ++i) call(a);
  for (int i = 0; i < 3; ++i) call(b);
  io.Drain(10);
  EXPECT_EQ(inner->Calls(ScriptedTester::kUsable, "a"), 1);
  EXPECT_EQ(inner->Calls(ScriptedTester::kUsable, "b"), 1);
  inner->Hold(ScriptedTester::kUsable, nullptr);
  gate->Close();
  io.Drain(10);
  EXPECT_EQ(yes.load(), 5);
  EXPECT_EQ(no.load(), 3);

  // A later call is a new run.
  call(a);
  io.Drain(10);
  EXPECT_EQ(inner->Calls(ScriptedTester::kUsable, "a"), 2);
  EXPECT_EQ(yes.load(), 6);
}

}  // namespace
}  // namespace quarl::selector
