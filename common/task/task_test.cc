#include "common/task/task.h"

#include "common/clock/timer.h"
#include "common/context/context.h"
#include "common/context/wait.h"
#include "common/sync/wait_queue.h"
#include "common/task/run.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include "common/testutil/testutil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarl::task {
namespace {

using testutil::RunCo;

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Escapes {
  static inline std::mutex mu;
  static inline std::vector<std::string> lines;
  static void Sink(std::string_view name, std::string_view what) {
    std::lock_guard lock(mu);
    lines.push_back(std::string(name) + ": " + std::string(what));
  }
  static size_t Count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(Escapes::mu);
    Escapes::lines.clear();
    SetLogSink(&Escapes::Sink);
  }
  void TearDown() override { SetLogSink(nullptr); }
};

TEST_F(SinkTest, EscapedExceptionIsLoggedAndTheProcessGoesOn) {
  testutil::IoThread io;
  Spawn(
      io.Executor(),
      []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("boom");
      }(),
      "relay");
  Spawn(
      io.Executor(),
      []() -> asio::awaitable<void> {
        throw 42;
        co_return;
      }(),
      "");
  io.Join();  // both tasks have ended
  ASSERT_EQ(Escapes::Count(), 2u);
  std::lock_guard lock(Escapes::mu);
  std::sort(Escapes::lines.begin(), Escapes::lines.end());
  EXPECT_EQ(Escapes::lines[0], ": unknown exception");
  EXPECT_EQ(Escapes::lines[1], "relay: boom");
}

TEST_F(SinkTest, ThrowingSinkIsContained) {
  SetLogSink([](std::string_view, std::string_view) { throw std::logic_error("sink"); });
  std::atomic<bool> after{false};
  testutil::IoThread io;
  Spawn(io.Executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("x");
    co_return;
  }());
  Spawn(io.Executor(), [](std::atomic<bool>& a) -> asio::awaitable<void> {
    a = true;
    co_return;
  }(after));
  io.Join();
  EXPECT_TRUE(after.load());
}

TEST(Task, SpawnKeepsTheFunctionAlive) {
  auto shared = std::make_shared<int>(41);
  std::weak_ptr<int> watch = shared;
  std::promise<int> got;
  testutil::IoThread io;
  Spawn(
      io.Executor(),
      [shared = std::move(shared), &got]() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        got.set_value(*shared + 1);  // the capture is still there after a suspension
      },
      "capture");
  EXPECT_EQ(got.get_future().get(), 42);
  io.Join();
  EXPECT_TRUE(watch.expired());  // released when the task ended
}

TEST(Task, RunningCountsLiveTasks) {
  std::promise<void> release;
  auto released = release.get_future().share();
  const int64_t before = Running();
  testutil::IoThread io;
  for (int i = 0; i < 3; ++i) {
    Spawn(io.Executor(), [](std::shared_future<void> r) -> asio::awaitable<void> {
      auto wait = [r] { r.wait(); };  // named: see RunBlocking
      co_await RunBlocking(wait);
    }(released));
  }
  io.Drain();
  EXPECT_EQ(Running(), before + 3);
  release.set_value();
  io.Join();
  EXPECT_EQ(Running(), before);
}

// Started on this thread and ended on the loop's two threads: the counts of both meet.
TEST(Task, LiveTasksCountsByNameAcrossThreads) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto count = [](const std::string& name) -> int64_t {
    for (const auto& t : LiveTasks()) {
      if (t.name == name) return t.live;
    }
    return 0;
  };
  testutil::IoThread io(2);
  const std::pair<const char*, int> spawns[] = {{"census a", 2}, {"census b", 1}, {"", 1}};
  const int64_t unnamed_before = count("");
  for (const auto& [name, n] : spawns) {
    for (int i = 0; i < n; ++i) {
      Spawn(
          io.Executor(),
          [](std::shared_future<void> r) -> asio::awaitable<void> {
            auto wait = [r] { r.wait(); };  // named: see RunBlocking
            co_await RunBlocking(wait);
          }(released),
          name);
    }
  }
  EXPECT_EQ(count("census a"), 2);
  EXPECT_EQ(count("census b"), 1);
  EXPECT_EQ(count(""), unnamed_before + 1);
  auto live = LiveTasks();
  EXPECT_TRUE(std::is_sorted(live.begin(), live.end(), [](const TaskCount& a, const TaskCount& b) {
    return a.live > b.live;
  }));
  release.set_value();
  io.Join();
  EXPECT_EQ(count("census a"), 0);
  EXPECT_EQ(count("census b"), 0);
  EXPECT_EQ(count(""), unnamed_before);
}

// The descriptors the process holds (each loop's reactor adds an epoll instance, an eventfd and a
// timerfd).
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs nothing on `ex` and returns once its thread has run it.
void Reach(const Executor& ex) {
  std::promise<void> reached;
  asio::post(ex, [&] { reached.set_value(); });
  reached.get_future().wait();
}

// A worker loop's reactor opens with the core, or with kWithThread once the loop's thread first
// runs; either way it stays across a stop and a start, and goes with the core.
TEST(Task, WorkerLoopsOpenTheirDescriptorsWithTheCoreOrWithTheirThreads) {
  constexpr int kPerLoop = 3;
  struct Case {
    const char* name;
    CoreContext::Reactors reactors;
    int made;     // opened by the constructor: the control loop's and perhaps the workers'
    int started;  // once worker 0 has run a handler
  } cases[] = {
      {"with the core", CoreContext::Reactors::kWithCore, 3 * kPerLoop, 3 * kPerLoop},
      {"with the thread", CoreContext::Reactors::kWithThread, kPerLoop, 2 * kPerLoop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = OpenDescriptors();
    {
      CoreContext core(2, c.reactors);
      EXPECT_EQ(OpenDescriptors() - before, c.made);
      core.Start();
      Reach(core.Worker(0));
      EXPECT_EQ(OpenDescriptors() - before, c.started);
      core.Stop();
      core.Start();
      Reach(core.Worker(0));
      EXPECT_EQ(OpenDescriptors() - before, c.started);
      core.Stop();
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST(Task, CoreHasAtLeastTwoWorkerThreadsAndRestarts) {
  CoreContext core;
  ASSERT_GE(core.WorkerCount(), 2u);
  core.Start();
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::promise<void> both;
  std::atomic<int> arrived{0};
  auto done = both.get_future().share();
  for (size_t i = 0; i < 2; ++i) {
    asio::post(core.Worker(i), [&, done] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      if (++arrived == 2) both.set_value();
      done.wait();  // both handlers are held at once: two threads serve the workers
    });
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ids.size(), 2u);

  core.Stop();
  EXPECT_FALSE(core.Running());
  std::atomic<bool> ran{false};
  std::promise<void> ran_p;
  asio::post(core.ControlContext(), [&] {
    ran = true;
    ran_p.set_value();
  });
  EXPECT_FALSE(core.Running());
  EXPECT_FALSE(ran);  // queued while stopped: nothing started the loops behind our back
  core.Start();
  ran_p.get_future().wait();
  EXPECT_TRUE(ran);
  core.Stop();
}

// A worker loop's thread starts the first time the loop is handed out while the core runs, or at
// the start for a loop handed out before it, so that a start costs one thread; whatever is posted
// to a loop runs, on a thread of its own.
TEST(Task, WorkerLoopThreadsStartWhenFirstHandedOut) {
  struct Case {
    const char* name;
    bool before_start;  // loop 2 is handed out before the start
    bool restart;       // loop 2 is handed out, then the core is stopped and started again
    size_t threads_at_start;
  };
  for (const Case& c : {Case{"handed out while running", false, false, 1},
                        Case{"handed out before the start", true, false, 2},
                        Case{"handed out before a restart", false, true, 2}}) {
    SCOPED_TRACE(c.name);
    CoreContext core(4);
    EXPECT_EQ(core.ThreadCount(), 0u);
    std::optional<Executor> early;
    if (c.before_start) early = core.Worker(2);
    core.Start();
    if (c.restart) {
      early = core.Worker(2);
      core.Stop();
      EXPECT_EQ(core.ThreadCount(), 0u);
      core.Start();
    }
    EXPECT_EQ(core.ThreadCount(), c.threads_at_start);

    std::promise<std::thread::id> ran;
    Executor ex = early ? *early : core.Worker(2);
    asio::post(ex, [&ran] { ran.set_value(std::this_thread::get_id()); });
    auto on = ran.get_future();
    ASSERT_EQ(on.wait_for(5s), std::future_status::ready);
    EXPECT_NE(on.get(), std::this_thread::get_id());
    EXPECT_EQ(core.ThreadCount(), 2u);
    (void)core.Worker(2);
    EXPECT_EQ(core.ThreadCount(), 2u) << "one thread per loop";
    for (int i = 0; i < 8; ++i) (void)core.NextWorker();
    EXPECT_EQ(core.ThreadCount(), 5u) << "every loop handed out";
    core.Stop();
    EXPECT_EQ(core.ThreadCount(), 0u);
  }
}

// A core is found from its control loop only; two cores in one process stay apart.
TEST(Task, CoreOfFindsTheCoreOfAControlLoop) {
  CoreContext a(2);
  CoreContext b(3);
  testutil::IoThread io;
  EXPECT_EQ(CoreOf(a.Control()), &a);
  EXPECT_EQ(CoreOf(b.Control()), &b);
  EXPECT_EQ(b.WorkerCount(), 3u);
  EXPECT_EQ(CoreOf(a.Worker(0)), nullptr);
  EXPECT_EQ(CoreOf(io.Executor()), nullptr);
  EXPECT_EQ(CoreOf(NewStrand(a.Control())), nullptr);
  EXPECT_TRUE(IsSessionLoop(b.Worker(2)));
  EXPECT_FALSE(IsSessionLoop(b.Control()));
}

// Asked on a worker loop's own thread, about that loop (the answer the thread knows), another
// worker, the control loop, a strand or a loop of no core: the answers are those asked from
// outside.
TEST(Task, SessionLoopAnswersAreTheSameFromAWorkersOwnThread) {
  CoreContext core(2);
  core.Start();
  testutil::IoThread io;
  const Executor here = core.Worker(0);
  const Executor other = core.Worker(1);
  struct Case {
    const char* name;
    Executor ex;
    bool session;
    bool serial;
  } cases[] = {
      {"own loop", here, true, true},
      {"other worker", other, true, true},
      {"control", core.Control(), false, false},
      {"strand of control", NewStrand(core.Control()), false, true},
      {"loop of no core", io.Executor(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSessionLoop(c.ex), c.session) << "from outside";
    EXPECT_EQ(IsSerial(c.ex), c.serial) << "from outside";
    std::promise<std::pair<bool, bool>> asked;
    asio::post(here, [&] { asked.set_value({IsSessionLoop(c.ex), IsSerial(c.ex)}); });
    auto f = asked.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [session, serial] = f.get();
    EXPECT_EQ(session, c.session) << "from the worker's thread";
    EXPECT_EQ(serial, c.serial) << "from the worker's thread";
  }
  core.Stop();
}

// A core that goes destroys what is still queued on its loops, started or not. (Shutdown does the
// same and also ends the process's blocking pool, which later tests here still use.)
TEST(Task, DestroyedCoreDropsQueuedWork) {
  for (bool started : {false, true}) {
    auto alive = std::make_shared<int>(1);
    std::weak_ptr<int> watch = alive;
    {
      CoreContext core(2);
      if (started) {
        core.Start();
        core.Stop();
      }
      asio::post(core.Worker(1), [held = std::move(alive)] {});
      asio::post(core.Control(), [held = watch.lock()] {});
      EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()) << "started " << started;
  }
}

// Sessions coming in on the core go to its session loops in turn, each loop served by one thread;
// anything else gets a strand of its own.
// NextWorkers hands out different loops, as many as asked for and the core has, and the next
// call goes on from where the last one stopped.
TEST(Task, NextWorkersAreDifferentLoopsInTurn) {
  CoreContext core(3);
  auto loop_of = [](const Executor& ex) { return &asio::query(ex, asio::execution::context); };
  struct Case {
    size_t asked, got;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {100, 3}, {0, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.asked);
    auto before = core.NextWorker();
    auto loops = core.NextWorkers(tc.asked);
    ASSERT_EQ(loops.size(), tc.got);
    std::set<asio::execution_context*> distinct;
    for (const auto& l : loops) {
      EXPECT_TRUE(IsSessionLoop(l));
      distinct.insert(loop_of(l));
    }
    EXPECT_EQ(distinct.size(), tc.got);
    if (tc.got != 0) {
      EXPECT_NE(loop_of(loops[0]), loop_of(before));
    }
  }
}

// Loops handed out together get their threads too: an accept posted to each of them runs.
TEST(Task, NextWorkersStartTheirLoopsThreads) {
  CoreContext core(4);
  core.Start();
  EXPECT_EQ(core.ThreadCount(), 1u);
  auto loops = core.NextWorkers(2);
  EXPECT_EQ(core.ThreadCount(), 3u);
  for (const auto& l : loops) {
    std::promise<void> ran;
    asio::post(l, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  }
  core.Stop();
}

TEST(Task, SessionExecutorPicksLoopsOfTheCoreInTurn) {
  testutil::IoThread io;
  Executor own = io.Executor();
  EXPECT_FALSE(IsSessionLoop(SessionExecutor(own)));
  EXPECT_TRUE(IsSerial(SessionExecutor(own)));
  EXPECT_FALSE(IsSerial(own));

  CoreContext the_core(2);
  the_core.Start();
  Executor core = the_core.Control();
  EXPECT_FALSE(IsSessionLoop(core));
  EXPECT_FALSE(IsSerial(core));
  std::set<asio::execution_context*> loops;
  std::vector<Executor> picked;
  for (int i = 0; i < 64; ++i) {
    picked.push_back(SessionExecutor(core));
    ASSERT_TRUE(IsSessionLoop(picked.back()));
    EXPECT_TRUE(IsSerial(picked.back()));
    loops.insert(&asio::query(picked.back(), asio::execution::context));
  }
  EXPECT_GE(loops.size(), 2u);
  EXPECT_LE(loops.size(), 64u);
  // What starts on a session loop stays there: a loop's own server serves what it accepts.
  EXPECT_EQ(SessionExecutor(picked[0]), picked[0]);

  // A loop's work runs on one thread, whoever posts it.
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> left{100};
  std::promise<void> all;
  for (int i = 0; i < 100; ++i) {
    asio::post(i % 2 ? core : picked[0], [&, i] {
      auto record = [&] {
        {
          std::lock_guard lock(mu);
          ids.insert(std::this_thread::get_id());
        }
        if (--left == 0) all.set_value();
      };
      if (i % 2) {
        asio::post(picked[0], record);
      } else {
        record();
      }
    });
  }
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ids.size(), 1u);

  the_core.Stop();
  EXPECT_FALSE(IsSessionLoop(SessionExecutor(core)));
  EXPECT_TRUE(IsSerial(SessionExecutor(core)));
}

// The name `ps` shows for the calling thread.
std::string ThreadName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Blocking work asked for on a core runs on the core's own pool, from any of its loops (a strand
// over one too), and resumes where it was asked; code on no core uses the process's pool. Every
// thread of the core carries its name.
TEST(Task, BlockingWorkRunsOnTheCoresPool) {
  CoreContext core(2);
  core.Start();
  struct Seen {
    std::string asker, pool;
    bool back_on_asker = false;
  };
  auto probe = [](Executor home) -> asio::awaitable<Seen> {
    Seen s;
    s.asker = ThreadName();
    const auto asker = std::this_thread::get_id();
    auto name = [] { return ThreadName(); };
    s.pool = co_await RunBlocking(name);
    s.back_on_asker = std::this_thread::get_id() == asker;
    (void)home;
    co_return s;
  };
  struct Case {
    std::string name;
    Executor ex;
    std::string asker;  // prefix of the asking thread's name
  };
  const std::vector<Case> cases = {
      {"control loop", core.Control(), "quarl-control"},
      {"worker loop", core.Worker(0), "quarl-loop-"},
      {"strand over a worker", NewStrand(core.Worker(1)), "quarl-loop-"},
      {"packet loop", core.PacketLoop(), "quarl-packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CoreOfAny(c.ex), &core);
    EXPECT_EQ(BlockingOf(c.ex), core.Blocking());
    Seen s = asio::co_spawn(c.ex, probe(c.ex), asio::use_future).get();
    EXPECT_EQ(s.asker.rfind(c.asker, 0), 0u) << s.asker;
    EXPECT_EQ(s.pool.rfind("quarl-block-", 0), 0u) << s.pool;
    EXPECT_TRUE(s.back_on_asker);
  }
  EXPECT_FALSE(IsSessionLoop(core.PacketLoop()));
  testutil::IoThread io;
  EXPECT_EQ(CoreOfAny(io.Executor()), nullptr);
  EXPECT_EQ(BlockingOf(io.Executor()), Executor(BlockingPool().get_executor()));
  core.Stop();
}

// The core's end lets a blocking job that is still running finish, and hand its result to its
// loop, before the loops stop.
TEST(Task, ShutdownFinishesBlockingWorkBeforeTheLoopsStop) {
  auto core = std::make_unique<CoreContext>(2);
  core->Start();
  std::promise<void> running, gate;
  auto opened = gate.get_future().share();
  std::atomic<bool> job_done{false}, resumed{false};
  auto job = [&running, opened, &job_done] {
    running.set_value();
    opened.wait();
    job_done = true;
  };
  auto ask = [&resumed, job]() -> asio::awaitable<void> {
    co_await RunBlocking(job);
    resumed = true;
  };
  task::Spawn(core->Worker(0), ask, "blocking probe");
  running.get_future().wait();
  std::thread ending([&] { core->Shutdown(); });
  gate.set_value();
  ending.join();
  EXPECT_TRUE(job_done.load());
  EXPECT_TRUE(resumed.load());
  core.reset();
}

// A start from outside the core posts to its loop and gets the result through a completion; on
// a loop of the core it would wait for itself, and refuses instead. A blocking job may wait.
TEST(Task, RunFromOutsideWaitsForTheTaskAndRefusesOnALoop) {
  CoreContext core(2);
  core.Start();
  auto fails = []() -> asio::awaitable<Error> { co_return errors::New("port taken"); };
  EXPECT_EQ(RunFromOutside(core.Control(), fails()).Message(), "port taken");
  auto ok = []() -> asio::awaitable<Error> { co_return Error(); };
  EXPECT_FALSE(RunFromOutside(core.Worker(0), ok()));
  EXPECT_FALSE(OnCoreThread());
  struct Case {
    std::string name;
    Executor where;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"control loop", core.Control(), "cannot wait for the core on its own thread"},
           {"worker loop", core.Worker(1), "cannot wait for the core on its own thread"},
           {"blocking pool", core.Blocking(), ""}}) {
    SCOPED_TRACE(c.name);
    Executor target = core.Worker(0);
    auto inner = [target]() -> std::string {
      auto ok = []() -> asio::awaitable<Error> { co_return Error(); };
      return RunFromOutside(target, ok()).Message();
    };
    auto got = asio::post(c.where, std::packaged_task<std::string()>(inner)).get();
    EXPECT_EQ(got, c.want);
  }
  core.Stop();
}

TEST(Task, RunBlockingResumesOnTheCallersExecutor) {
  auto ids = RunCo([]() -> asio::awaitable<std::pair<bool, bool>> {
    const auto caller = std::this_thread::get_id();
    auto worker = co_await RunBlocking([] { return std::this_thread::get_id(); });
    co_return std::pair{worker != caller, std::this_thread::get_id() == caller};
  }());
  EXPECT_TRUE(ids.first);   // ran on the blocking pool
  EXPECT_TRUE(ids.second);  // came back to the caller's thread

  EXPECT_EQ(
      RunCo([]() -> asio::awaitable<int> { co_return co_await RunBlocking([] { return 7; }); }()),
      7);
  EXPECT_THROW(RunCo([]() -> asio::awaitable<void> {
                 co_await RunBlocking([] { throw std::runtime_error("disk"); });
               }()),
               std::runtime_error);
}

TEST(Task, StrandSerialisesASession) {
  testutil::IoThread io(4);
  auto s = NewStrand(io.Executor());
  std::atomic<int> inside{0}, overlap{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    Spawn(s,
          [](std::atomic<int>& in, std::atomic<int>& ov,
             std::atomic<int>& d) -> asio::awaitable<void> {
            for (int k = 0; k < 50; ++k) {
              if (in++ != 0) ++ov;
              std::this_thread::yield();  // gives another thread the chance to overlap
              --in;
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            ++d;
          }(inside, overlap, done));
  }
  io.Join();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(overlap, 0);
}

TEST(WaitQueue, WakesInOrderAndAbortsOnCancelOrDestruction) {
  asio::io_context ioc;
  auto q = std::make_unique<sync::WaitQueue>();
  std::vector<std::string> log;
  auto wait = [&](std::string name) {
    q->AsyncWait([] { return false; },
                 [&, name](boost::system::error_code ec) {
                   log.push_back(name + (ec ? ":aborted" : ":woken"));
                 });
  };
  // Handlers without an executor complete through the system executor; bind them to ioc.
  auto bound = [&](std::string name) {
    q->AsyncWait([] { return false; },
                 asio::bind_executor(ioc, [&, name](boost::system::error_code ec) {
                   log.push_back(name + (ec ? ":aborted" : ":woken"));
                 }));
  };
  (void)wait;
  bound("a");
  bound("b");
  bound("c");
  {
    std::lock_guard lock(q->Mutex());
    EXPECT_EQ(q->Waiting(), 3u);
    EXPECT_TRUE(q->WakeOne());
  }
  ioc.poll();  // the others still wait (and keep ioc busy)
  EXPECT_EQ(log, (std::vector<std::string>{"a:woken"}));
  q.reset();
  ioc.restart();
  ioc.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a:woken", "b:aborted", "c:aborted"}));

  // Ready at the start: completes at once, never queued.
  sync::WaitQueue ready;
  bool fired = false;
  ready.AsyncWait([] { return true; },
                  asio::bind_executor(ioc, [&](boost::system::error_code ec) { fired = !ec; }));
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(fired);
}

TEST(Run, OutcomesOfTheFunctions) {
  const Error bad = errors::New("bad");
  std::atomic<int> pending{0};
  auto ok = []() -> asio::awaitable<Error> { co_return Error(); };
  auto fail = [bad]() -> asio::awaitable<Error> { co_return bad; };
  auto [hold, release] = context::WithCancel(context::Background());
  // Waits until the case has looked at the outcome.
  auto slow = [&pending, h = hold]() -> asio::awaitable<Error> {
    ++pending;
    co_await h.Wait();
    --pending;
    co_return Error();
  };
  struct Case {
    const char* name;
    std::vector<RunFunction> fns;
    std::string want;
  };
  std::vector<Case> cases = {
      {"first error without waiting", {slow, fail, slow}, "bad"},  // first: it uses `hold`
      {"none", {}, ""},
      {"all succeed", {ok, ok, ok}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [err, still_running] =
        RunCo([](std::vector<RunFunction> fns, std::atomic<int>& p,
                 context::CancelFunc release) -> asio::awaitable<std::pair<Error, int>> {
          Error e = co_await task::Run(context::Background(), std::move(fns));
          int n = p.load();
          release();
          co_return std::pair{e, n};
        }(c.fns, pending, release));
    EXPECT_EQ(err ? err.Message() : "", c.want);
    if (c.want == "bad") {
      EXPECT_TRUE(errors::Is(err, bad));
      EXPECT_EQ(still_running, 0);  // the slow ones were cancelled and had ended
    }
  }
  EXPECT_EQ(pending, 0);
}

// Run returns only once every task it started has ended, however it ends: a sibling that waits
// (on a context, a timer) is cancelled, and what it captured is still alive while it winds down.
TEST(Run, ReturnsOnlyAfterEverySiblingHasEnded) {
  testutil::IoThread io(2);
  const Error bad = errors::New("bad");
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> ended{0};
  // Counts the end of a sibling however it ends (a cancelled wait may also throw).
  struct Ended {
    std::shared_ptr<std::atomic<int>> alive;
    std::atomic<int>* ended;
    ~Ended() {
      ++*ended;
      --*alive;
    }
  };
  auto sibling = [alive, &ended]() -> asio::awaitable<Error> {
    ++*alive;
    Ended end{alive, &ended};
    clock::Timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    // Winds down with a wait of its own after the cancellation: Run must not have returned yet.
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return ec ? task::ErrCanceled() : Error();
  };
  auto fail = [bad]() -> asio::awaitable<Error> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return bad;
  };
  std::vector<RunFunction> fns{sibling, sibling, fail};
  auto run = [&]() -> asio::awaitable<std::pair<Error, int>> {
    Error e = co_await task::Run(context::Background(), fns);
    co_return std::pair{e, ended.load()};
  };
  std::pair<Error, int> got = io.Run(run);
  EXPECT_TRUE(errors::Is(got.first, bad));
  EXPECT_EQ(got.second, 2);
  EXPECT_EQ(*alive, 0);
}

// A task's spawn machinery still touches its cancellation slot after the function has returned
// and woken Run: the slot's signal must outlive that, wherever the caller resumes (a plain
// executor, whose Run gets a strand of its own, or the strand the tasks share) and however the
// functions end.
TEST(Run, EndedTasksOutliveNothingTheyStillTouch) {
  const Error bad = errors::New("bad");
  auto ok = []() -> asio::awaitable<Error> { co_return Error(); };
  auto fail = [bad]() -> asio::awaitable<Error> { co_return bad; };
  auto hop = []() -> asio::awaitable<Error> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return Error();
  };
  struct Case {
    const char* name;
    std::vector<RunFunction> fns;
    bool on_strand;
  };
  std::vector<Case> cases = {
      {"one that returns at once", {ok}, false},
      {"several that return at once", {ok, ok, ok}, false},
      {"one after a hop", {hop}, false},
      {"a failure beside a hop", {hop, fail}, false},
      {"one that returns at once, on a strand", {ok}, true},
      {"a failure beside a hop, on a strand", {fail, hop}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned threads : {1u, 2u}) {
      testutil::IoThread io(threads);
      auto ex = c.on_strand ? asio::any_io_executor(io.NewStrand()) : io.Executor();
      auto loop = [](std::vector<RunFunction> fns) -> asio::awaitable<int> {
        int done = 0;
        for (int i = 0; i < 300; ++i) {
          (void)co_await task::Run(context::Background(), fns);
          ++done;
        }
        co_return done;
      };
      EXPECT_EQ(testutil::Start(ex, loop(c.fns)).get(), 300);
    }
  }
}

TEST(Run, ContextEndsFirst) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  const Error idle = errors::New("Idle");
  testutil::IoThread io;
  auto got = testutil::Start(io.NewStrand(),
                             task::Run(ctx, {[]() -> asio::awaitable<Error> {
                                         clock::Timer t(co_await asio::this_coro::executor, 1h);
                                         co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                                         co_return Error();
                                       }}));
  io.Drain();
  cancel(idle);
  Error err = got.get();
  EXPECT_EQ(err.Message(), "context canceled:Idle");
  EXPECT_TRUE(errors::Is(err, context::Canceled()));
  EXPECT_TRUE(errors::Is(err, idle));
}

// Cancelled from outside (the loser of a race, a cancellation signal), Run cancels its tasks and
// returns only once they have ended.
TEST(Run, CancelledFromOutside) {
  testutil::IoThread io;
  auto ended = std::make_shared<std::atomic<int>>(0);
  std::vector<RunFunction> fns;
  for (int i = 0; i < 2; ++i) {
    fns.push_back([ended]() -> asio::awaitable<Error> {
      clock::Timer t(co_await asio::this_coro::executor, 1h);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      ++*ended;
      co_return ec ? errors::New(ec.message()) : Error();
    });
  }
  asio::cancellation_signal stop;
  auto strand = io.NewStrand();
  auto got = asio::co_spawn(
      strand,
      [fns, ended]() mutable -> asio::awaitable<std::pair<Error, int>> {
        Error e = co_await task::Run(context::Background(), std::move(fns));
        co_return std::pair{e, ended->load()};
      },
      asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  io.Drain();
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  auto [err, n] = got.get();
  EXPECT_TRUE(errors::Is(err, ErrCanceled())) << err.Message();
  EXPECT_EQ(n, 2);
}

// Coroutines made before the call run as they are; one that throws fails with the exception's
// text, and the others are cancelled before RunTasks returns.
TEST(Run, TasksMadeInAdvance) {
  auto slow = [](int& ended) -> asio::awaitable<Error> {
    clock::Timer t(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    ++ended;
    co_return ec ? errors::New(ec.message()) : Error();
  };
  auto throws = []() -> asio::awaitable<Error> {
    throw std::runtime_error("broken");
    co_return Error();
  };
  auto got = RunCo([&]() -> asio::awaitable<std::pair<Error, int>> {
    int ended = 0;  // in this frame: RunTasks returns only after the tasks that use it
    std::vector<asio::awaitable<Error>> tasks;
    tasks.push_back(slow(ended));
    tasks.push_back(throws());
    Error e = co_await task::RunTasks(context::Background(), std::move(tasks));
    co_return std::pair{e, ended};
  });
  EXPECT_EQ(got.first.Message(), "broken");
  EXPECT_EQ(got.second, 1);
}

TEST(Run, ThrowingFunctionCountsAsFailure) {
  Error err = RunCo(task::Run(context::Background(), {[]() -> asio::awaitable<Error> {
                                throw std::runtime_error("broken");
                                co_return Error();
                              }}));
  EXPECT_EQ(err.Message(), "broken");
}

}  // namespace
}  // namespace quarl::task
