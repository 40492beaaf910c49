/*
 * Checks the context tree through its public handles: cancellation, causes and deadlines pass from
 * a parent down to what is derived from it, values are looked up from a node towards its root, and
 * waits, sleeps and after-functions end with the context they were given. Where a deadline or
 * sleep has to run out, a clock::ManualTime made at the start of the test is moved by hand, so no
 * real time passes. Asynchronous tests run on a testutil::IoThread, drained or advanced before the
 * results are read, or on a local io_context polled until the wait is pending.
 */
#include "common/context/context.h"
#include "common/clock/timer.h"
#include "common/context/wait.h"

#include "common/task/task.h"
#include "common/testutil/testutil.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarl {
namespace {

using testutil::RunCo;

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct FakeLogger {
  std::string name;
};

// A key of const type gives back a pointer to const, so the stored object cannot be changed
// through a lookup; the int keys below give a mutable one.
const context::Key<const FakeLogger> kLoggerKey{"logger"};
const context::Key<int> kIntKey{"int"};
// Same type as kIntKey but another object, which lets the tests tell a lookup by key from a lookup
// by type.
const context::Key<int> kOtherIntKey{"other int"};

TEST(Context, BackgroundIsNeverDone) {
  Context ctx = context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Cause());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_EQ(ctx.Value(kIntKey), nullptr);
}

TEST(Context, CancelSetsErrAndCause) {
  struct Case {
    const char* name;
    Error cause;
    std::string want_cause;
  };
  const Error idle = errors::New("Idle");
  for (const Case& c :
       {Case{"with cause", idle, "Idle"}, Case{"without cause", Error(), "context canceled"}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(ctx.Err());
    // An empty Error means that no cause was given. Err reads "context canceled" in both cases;
    // Cause reads "Idle" in the first and falls back to the text of Err in the second.
    cancel(c.cause);
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(errors::Is(ctx.Err(), context::Canceled()));
    EXPECT_EQ(ctx.Err().Message(), "context canceled");
    EXPECT_EQ(ctx.Cause().Message(), c.want_cause);
    if (c.cause) {
      EXPECT_TRUE(errors::Is(ctx.Cause(), c.cause));
    }
    // Only the first cancel counts.
    cancel(errors::New("later"));
    EXPECT_EQ(ctx.Cause().Message(), c.want_cause);
  }
}

TEST(Context, ParentCancelsChildrenWithItsCause) {
  auto [parent, cancel_parent] = context::WithCancel(context::Background());
  auto [child, cancel_child] = context::WithCancel(parent);
  // The value node between child and grandchild checks that cancellation also crosses a node that
  // only adds a value.
  auto [grandchild, cancel_grandchild] = context::WithCancel(context::WithValue(child, kIntKey, 7));
  auto [sibling, cancel_sibling] = context::WithCancel(parent);

  // Ended before the parent, so that the later cancel of the parent can be seen to leave the cause
  // of an already ended child alone.
  cancel_sibling(errors::New("sibling only"));
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  const Error cause = errors::New("fallback timeout");
  cancel_parent(cause);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Cause(), cause);
  EXPECT_TRUE(errors::Is(grandchild.Err(), context::Canceled()));
  EXPECT_EQ(sibling.Cause().Message(), "sibling only");

  // Derived from a cancelled parent: done at once, with the parent's cause.
  auto [late, cancel_late] = context::WithCancel(child);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Cause(), cause);
  cancel_child();
  cancel_grandchild();
  cancel_late();
}

TEST(Context, ChildCancelLeavesParent) {
  auto [parent, cancel_parent] = context::WithCancel(context::Background());
  {
    auto [child, cancel_child] = context::WithCancel(parent);
    cancel_child(errors::New("handler filtered out"));
  }
  // Each pair dies at the end of its iteration, so a thousand children join and leave the parent
  // in turn, and none of them may end it.
  for (int i = 0; i < 1000; ++i) context::WithCancel(parent);  // dropped without cancel
  EXPECT_FALSE(parent.Done());
  cancel_parent();
}

TEST(Context, ParentReachesEveryChildLeftAfterOthersLeave) {
  // A child leaves its parent when it is dropped or cancelled, from the front, the middle or the
  // back of the parent's children; the others must still end with the parent.
  struct Case {
    // Index among the five children: 0 is the first derived, 2 the middle one, 4 the last.
    size_t leaving;
    bool cancelled;  // else dropped
  };
  for (const Case& c : {Case{0, false}, Case{2, false}, Case{4, false}, Case{0, true},
                        Case{2, true}, Case{4, true}}) {
    SCOPED_TRACE(testing::Message() << "leaving " << c.leaving << " cancelled " << c.cancelled);
    auto [parent, cancel_parent] = context::WithCancel(context::Background());
    // Optional, so that one child can be destroyed in place while the others keep their indices.
    std::vector<std::optional<std::pair<Context, context::CancelFunc>>> kids;
    for (int i = 0; i < 5; ++i) kids.emplace_back(context::WithCancel(parent));
    if (c.cancelled) {
      kids[c.leaving]->second(errors::New("own end"));
      EXPECT_EQ(kids[c.leaving]->first.Cause().Message(), "own end");
    }
    // Drops the context together with its cancel function: after its own end in the cancelled
    // cases, while still live in the others.
    kids[c.leaving].reset();
    EXPECT_FALSE(parent.Done());
    const Error cause = errors::New("closed");
    cancel_parent(cause);
    // With leaving = 2, children 0, 1, 3 and 4 must have ended with the parent's cause.
    for (size_t i = 0; i < kids.size(); ++i) {
      if (!kids[i]) continue;
      EXPECT_TRUE(kids[i]->first.Done()) << i;
      EXPECT_EQ(kids[i]->first.Cause(), cause) << i;
    }
  }
}

TEST(Context, EachHandleOfACancellableContextWorksAloneAndTheLastOneFreesIt) {
  // A cancellable context is one block shared by its context, its cancel function, the contexts
  // derived from it and the after-function handles; whichever of them is kept alone still works,
  // and once the last goes the block lets go of its parent (here: of a value below it).
  enum class Kept { kContext, kCancel, kValueAbove, kGrandchild, kAfterHandle };
  for (Kept kept :
       {Kept::kContext, Kept::kCancel, Kept::kValueAbove, Kept::kGrandchild, Kept::kAfterHandle}) {
    SCOPED_TRACE(static_cast<int>(kept));
    testutil::IoThread io;
    // The use count of this value is the probe: the test holds one reference, and the node that
    // stores the value holds another for as long as it lives.
    auto below = std::make_shared<int>(7);
    auto [root, cancel_root] = context::WithCancel(context::Background());
    std::optional<Context> ctx_kept;
    context::CancelFunc cancel_kept;
    std::optional<context::AfterFuncHandle> handle_kept;
    std::atomic<int> ran{0};
    {
      // The block ends the life of ctx and cancel, so afterwards only what the switch stored can
      // keep the context alive.
      auto [ctx, cancel] = context::WithCancel(context::WithValue(root, kIntKey, below));
      switch (kept) {
        case Kept::kContext:
          ctx_kept = ctx;
          break;
        case Kept::kCancel:
          cancel_kept = cancel;
          break;
        case Kept::kValueAbove:
          ctx_kept = context::WithValue(ctx, kOtherIntKey, 8);
          break;
        case Kept::kGrandchild:
          // The new cancel function is dropped at once with the rest of the pair, which must not
          // end the context that is kept.
          ctx_kept = context::WithCancel(ctx).first;
          break;
        case Kept::kAfterHandle:
          handle_kept = context::AfterFunc(ctx, io.Executor(), [&] { ++ran; });
          break;
      }
    }
    EXPECT_GT(below.use_count(), 1) << "dropped while a handle is kept";
    if (ctx_kept) {
      EXPECT_EQ(*ctx_kept->Value(kIntKey), 7);
      EXPECT_FALSE(ctx_kept->Done());
      // Cancelled at the root to show that the kept context is still linked to its ancestors
      // although the handles in between are gone.
      cancel_root(errors::New("closed"));
      EXPECT_TRUE(ctx_kept->Done());
      EXPECT_EQ(ctx_kept->Cause().Message(), "closed");
      ctx_kept.reset();
    } else if (kept == Kept::kCancel) {
      cancel_kept(errors::New("own end"));
      cancel_kept = {};
      EXPECT_FALSE(root.Done());
    } else {
      // True means that the function was still pending. Root is cancelled and the io thread
      // drained only after this, so a function that ran in spite of Stop would show in the
      // counter.
      EXPECT_TRUE(handle_kept->Stop());
      cancel_root();
      io.Drain();
      EXPECT_EQ(ran, 0);
      handle_kept.reset();
    }
    EXPECT_EQ(below.use_count(), 1) << "the context's block outlived its last handle";
  }
}

TEST(Context, ValuesAreTypedAndNearestWins) {
  auto logger = std::make_shared<const FakeLogger>(FakeLogger{"session 1"});
  Context ctx = context::WithValue(context::Background(), kLoggerKey, logger);
  // Reassigning ctx drops only the old handle; the new node keeps its parent, through which the
  // logger is still found below.
  ctx = context::WithValue(ctx, kIntKey, 1);
  Context inner = context::WithValue(ctx, kIntKey, 2);

  ASSERT_NE(inner.Value(kLoggerKey), nullptr);
  EXPECT_EQ(inner.Value(kLoggerKey)->name, "session 1");
  EXPECT_EQ(inner.Value(kLoggerKey), logger);
  EXPECT_EQ(*inner.Value(kIntKey), 2);
  // Deriving leaves the outer context as it was: 2 is seen from inner, 1 from ctx.
  EXPECT_EQ(*ctx.Value(kIntKey), 1);
  // Keys are told apart by identity, not by type.
  EXPECT_EQ(inner.Value(kOtherIntKey), nullptr);

  // A mutable value is shared, not copied.
  *inner.Value(kIntKey) = 5;
  EXPECT_EQ(*context::WithCancel(inner).first.Value(kIntKey), 5);
}

// Holds an int under kIntKey, nothing under the other keys.
struct IntBundle final : context::ValueBundle {
  explicit IntBundle(int v) : value(v) {}
  // Compares the address of the key asked for and answers with the address of the member, so the
  // result is valid only while the bundle lives. Null sends the lookup on to the parent context.
  const void* Find(const void* key) const override { return key == &kIntKey ? &value : nullptr; }
  const int value;
};

TEST(Context, BundledValuesStandAsOneNode) {
  // The parent holds both int keys: kIntKey with 1, which the bundle hides, and kOtherIntKey with
  // 9, which the bundle lacks.
  Context base =
      context::WithValue(context::WithValue(context::Background(), kOtherIntKey, 9), kIntKey, 1);
  auto bundle = std::make_shared<const IntBundle>(2);
  Context bundled = context::WithValues(base, bundle);
  // Nearer than the parent's value; a key the bundle lacks is looked up in the parent.
  EXPECT_EQ(*bundled.Value(kIntKey), 2);
  EXPECT_EQ(*bundled.Value(kOtherIntKey), 9);
  EXPECT_EQ(bundled.Value(kLoggerKey), nullptr);
  // A value stored later wins over the bundle's.
  EXPECT_EQ(*context::WithValue(bundled, kIntKey, 3).Value(kIntKey), 3);
  // What a lookup gives keeps the bundle alive.
  std::shared_ptr<int> v = bundled.Value(kIntKey);
  std::weak_ptr<const IntBundle> alive = bundle;
  // First the test's own reference goes, then the context's, which leaves v as the only owner of
  // the bundle.
  bundle.reset();
  bundled = Context();
  EXPECT_FALSE(alive.expired());
  EXPECT_EQ(*v, 2);
  v.reset();
  EXPECT_TRUE(alive.expired());
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  // Ten seconds is far longer than the test takes, so ctx ends through cancel() and not through
  // its deadline.
  auto [ctx, cancel] =
      context::WithTimeout(context::WithValue(context::Background(), kIntKey, 3), time_t(10) * 1s);
  Context detached = context::WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(*detached.Value(kIntKey), 3);
}

TEST(Context, DeadlineExpiresOnTheInjectableClock) {
  // Made before the contexts, because their deadlines are reckoned from the current time at the
  // moment they are derived.
  clock::ManualTime time;
  const Error cause = errors::New("fallback timeout");
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 60s, cause);
  auto [plain, cancel_plain] = context::WithTimeout(context::Background(), 60s);
  auto [child, cancel_child] = context::WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_FALSE(ctx.Done());

  // One second short of the 60 s limit; the next step brings the total to 61 s.
  time.Advance(59s);
  EXPECT_FALSE(ctx.Done());
  time.Advance(2s);
  EXPECT_TRUE(child.Done());  // read through the chain even before the timer runs
  // Err tells that time ran out, while Cause carries the error handed to WithTimeout, in the child
  // too. The context made without one reports the deadline error as its cause.
  EXPECT_TRUE(errors::Is(ctx.Err(), context::DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_EQ(ctx.Cause(), cause);
  EXPECT_EQ(child.Cause(), cause);
  EXPECT_EQ(plain.Cause(), context::DeadlineExceeded());
  cancel();
  cancel_plain();
  cancel_child();
}

// The deadline has no timer of its own: the wait arms one on its executor, and the manual clock
// completes it. A wait on a child sees the parent's deadline.
TEST(Context, DeadlineTimerWakesWaiters) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 10min);
  auto [child, cancel_child] = context::WithCancel(ctx);
  // The context is a parameter, so it is copied into the coroutine frame; a capture would live in
  // the lambda object instead and depend on that staying alive.
  auto wait = [](Context c) -> asio::awaitable<Error> { co_return co_await c.Wait(); };
  auto got = testutil::Start(io.NewStrand(), wait(ctx));
  auto got_child = testutil::Start(io.NewStrand(), wait(child));
  testutil::Advance(io, 9min);
  EXPECT_FALSE(testutil::Ready(got));
  testutil::Advance(io, 2min);
  // Asserted, so that the get() calls below are reached only once both results are there.
  ASSERT_TRUE(testutil::Ready(got));
  ASSERT_TRUE(testutil::Ready(got_child));
  EXPECT_TRUE(errors::Is(got.get(), context::DeadlineExceeded()));
  EXPECT_TRUE(errors::Is(got_child.get(), context::DeadlineExceeded()));
  cancel();
  cancel_child();
}

TEST(Context, ShorterParentDeadlineWins) {
  auto [parent, cancel_parent] = context::WithTimeout(context::Background(), 1s);
  auto [child, cancel_child] = context::WithTimeout(parent, 1h);
  // The child asks for an hour, but its parent ends after one second, so the parent's deadline is
  // the one it reports.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A deadline that already lies in the past ends the context at once, with no timer or clock step
  // needed.
  auto [past, cancel_past] = context::WithTimeout(context::Background(), -1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(errors::Is(past.Err(), context::DeadlineExceeded()));
  cancel_parent();
  cancel_child();
  cancel_past();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  asio::io_context ioc;
  std::atomic<bool> woke{false};
  // Written on the runner thread and read only after that thread is joined, so it needs no atomic.
  Error got;
  asio::co_spawn(
      ioc,
      [&, c = ctx]() -> asio::awaitable<void> {
        got = co_await c.Wait();
        woke = true;
      },
      asio::detached);
  ioc.poll();  // the wait is pending
  EXPECT_FALSE(woke);
  // The loop runs on its own thread and sleeps there with the wait pending, so the cancel below
  // has to wake it from outside.
  std::thread runner([&] { ioc.run(); });
  auto t0 = std::chrono::steady_clock::now();
  std::thread([&, cancel = cancel] { cancel(errors::New("Idle")); }).join();
  runner.join();  // the wait held the only work
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(errors::Is(got, context::Canceled()));
}

TEST(Context, WaitOnDoneContextCompletesAtOnce) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(RunCo(ctx.Wait()), context::Canceled()));
}

TEST(Context, WaitLosingARaceIsCancelledCleanly) {
  using namespace asio::experimental::awaitable_operators;
  // A background context never ends: only the wait's own cancellation completes it.
  for (Context ctx : {context::Background(), context::WithCancel(context::Background()).first}) {
    int winner = RunCo([](Context c) -> asio::awaitable<int> {
      clock::Timer t(co_await asio::this_coro::executor, clock::Now());  // already due
      // as_tuple turns errors into values, so whichever side completes first wins, with an error
      // or not. The operator then cancels the other side and waits for it to complete: a context
      // wait that ignored its cancellation would hang the test here. Index 1 is the timer, the
      // right-hand operand.
      auto r = co_await (c.AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                         t.async_wait(asio::as_tuple(asio::use_awaitable)));
      co_return static_cast<int>(r.index());
    }(ctx));
    EXPECT_EQ(winner, 1);
  }
}

TEST(Context, WaitOutlivedByItsContextIsDroppedWithItsIoContext) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  bool destroyed = false;
  {
    // Lives in the coroutine frame, so its destructor tells when the frame is destroyed.
    struct Flag {
      bool* f;
      ~Flag() { *f = true; }
    };
    // Declared in the inner block so that it is destroyed before ctx and cancel, while the wait is
    // still queued on the context.
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [](Context c, bool* d) -> asio::awaitable<void> {
          Flag flag{d};
          co_await c.Wait();
        }(ctx, &destroyed),
        asio::detached);
    ioc.poll();
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);  // the suspended coroutine went with its io_context
  cancel();                // and the context no longer refers to it
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, AfterFuncRunsOnceOnCancel) {
  testutil::IoThread io;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::atomic<int> ran{0}, stopped{0};
  // The returned handle is dropped at once, which does not stop the function.
  context::AfterFunc(ctx, io.Executor(), [&] { ++ran; });
  auto h = context::AfterFunc(ctx, io.Executor(), [&] { ++stopped; });
  EXPECT_TRUE(h.Stop());
  EXPECT_FALSE(h.Stop());
  io.Drain();
  EXPECT_EQ(ran, 0);
  cancel();
  cancel();
  io.Drain();
  EXPECT_EQ(ran, 1);
  // Registered after the end: runs at once; its handle can no longer stop it.
  auto late = context::AfterFunc(ctx, io.Executor(), [&] { ++ran; });
  EXPECT_FALSE(late.Stop());
  io.Drain();
  EXPECT_EQ(stopped, 0);
  // One run from the cancel, the repeated cancel adding none, and one from the late registration.
  EXPECT_EQ(ran, 2);
}

TEST(Context, AfterFuncsRunInTheirOrderAndStopOneByOne) {
  // The first registration is held inline, the others beside it: stopping any one of them leaves
  // the rest to run, in the order they were registered.
  for (size_t stop : {0u, 1u, 2u}) {
    SCOPED_TRACE(stop);
    testutil::IoThread io;
    auto [ctx, cancel] = context::WithCancel(context::Background());
    std::vector<int> ran;  // appended on the one io thread
    std::vector<context::AfterFuncHandle> handles;
    for (int i = 0; i < 3; ++i) {
      // Capturing i by value lets each function record its own place in the order.
      handles.push_back(context::AfterFunc(ctx, io.Executor(), [&ran, i] { ran.push_back(i); }));
    }
    EXPECT_TRUE(handles[stop].Stop());
    cancel();
    io.Drain();
    // With stop = 1, both lists come to 0, 2.
    std::vector<int> want;
    for (int i = 0; i < 3; ++i) {
      if (size_t(i) != stop) want.push_back(i);
    }
    EXPECT_EQ(ran, want);
    // Neither the function stopped earlier nor the two that ran can be stopped now.
    for (size_t i = 0; i < handles.size(); ++i) EXPECT_FALSE(handles[i].Stop()) << i;
  }
}

TEST(Context, AfterFuncRunsAtTheDeadline) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 1min);
  std::atomic<int> ran{0};
  context::AfterFunc(ctx, io.Executor(), [&] { ++ran; });
  testutil::Advance(io, 59s);
  EXPECT_EQ(ran, 0);
  // Brings the clock to exactly 60 s: reaching the deadline is enough, it need not be passed.
  testutil::Advance(io, 1s);
  io.Drain();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(errors::Is(ctx.Err(), context::DeadlineExceeded()));
  cancel();
}

// A wait cancelled from outside returns an error value rather than throwing out of the coroutine.
TEST(Context, CancelledWaitReturnsAnError) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  asio::io_context ioc;
  asio::cancellation_signal sig;
  // Empty until the handler has run, which tells a pending wait from one that returned an empty
  // error.
  std::optional<Error> got;
  // co_spawn takes the slot bound to its completion handler and passes a signal emitted there on
  // to the running coroutine.
  asio::co_spawn(ioc, ctx.Wait(),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, Error err) {
                   EXPECT_FALSE(e);
                   got = err;
                 }));
  ioc.poll();
  EXPECT_FALSE(got);
  sig.emit(asio::cancellation_type::terminal);
  ioc.run();
  ASSERT_TRUE(got);
  // The error is the task's and not context::Canceled(), because only the wait was given up; the
  // context itself goes on.
  EXPECT_TRUE(errors::Is(*got, task::ErrCanceled())) << got->Message();
  EXPECT_FALSE(ctx.Done());
  cancel();
}

TEST(Context, SleepEndsWithTimeOrContext) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto slept = testutil::Start(io.NewStrand(), context::Sleep(ctx, 4s));
  // One millisecond short of the 4 s; the next step completes the sleep, which then returns an
  // empty error.
  testutil::Advance(io, 3999ms);
  EXPECT_FALSE(testutil::Ready(slept));
  testutil::Advance(io, 1ms);
  ASSERT_TRUE(testutil::Ready(slept));
  EXPECT_FALSE(slept.get());

  auto cut = testutil::Start(io.NewStrand(), context::Sleep(ctx, 10min));
  // Drained first, so that cancel() meets a sleep already under way. The clock is not moved again:
  // the cancel alone has to end the ten minutes.
  io.Drain();
  cancel(errors::New("closed"));
  EXPECT_TRUE(errors::Is(cut.get(), context::Canceled()));
}

TEST(Context, ConcurrentCancelWaitAndDerive) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = context::WithCancel(context::Background());
    asio::io_context ioc;
    std::atomic<int> woke{0};
    std::vector<context::CancelFunc> cancels;
    for (int i = 0; i < 50; ++i) {
      auto [c, cancel] = context::WithCancel(root);
      cancels.push_back(cancel);
      // co_spawn keeps the lambda object alive along with its coroutine, so the captures stay
      // valid while the wait is suspended.
      asio::co_spawn(
          ioc,
          [&woke, c = c]() -> asio::awaitable<void> {
            co_await c.Wait();
            ++woke;
          },
          asio::detached);
    }
    std::vector<std::thread> threads;
    // Three threads serve one io_context, so waits can be registered before, during or after the
    // cancel of root.
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
    std::thread deriver([r = root] {
      for (int i = 0; i < 200; ++i) context::WithCancel(r).second(errors::New("x"));
    });
    std::thread canceller([&, cancel_root = cancel_root] {
      // One child, at index round % 50, is ended on its own before root ends the rest.
      cancels[round % cancels.size()]();
      cancel_root(errors::New("closed"));
    });
    canceller.join();
    deriver.join();
    // run() returns only when all the waits are over, so a lost wake-up would leave this join
    // hanging.
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke, 50);
  }
}

}  // namespace
}  // namespace quarl
