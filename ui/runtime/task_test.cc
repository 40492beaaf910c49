/*
 * Checks tasks on a `FakeLoop` that the test thread itself drives, with real job, pool and I/O
 * threads behind some of the awaits. A spawned coroutine runs at once up to its first await; after
 * that the loop is turned with `RunUntil` for work from other threads or `Advance` for timers on
 * manual time. The tests look at the thread and order of resumption, the route of failures, and
 * the end of a frame when its owner or the loop goes.
 */
#include "ui/runtime/task.h"

#include "common/errors/errors.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/io_thread.h"
#include "ui/runtime/jobs.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using quarl::Result;

// Collects what the escape handler hears, and restores the default afterwards.
class Escapes {
 public:
  Escapes() {
    SetEscapeHandler([this](EscapeSource source, std::string_view name, std::string_view what) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(source == EscapeSource::kTask ? "task " : "job ") +
                       std::string(name) + ": " + std::string(what));
    });
  }
  // The handler holds `this`, so it is replaced before the members go.
  ~Escapes() { SetEscapeHandler(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  // Guarded by `mu_`, since a job's exception is reported on the job's thread.
  std::vector<std::string> lines_;
};

// Sets a flag when the frame that holds it is destroyed.
struct FrameGone {
  bool* flag;
  ~FrameGone() { *flag = true; }
};

TEST(TaskTest, ResumesOnTheLoopAfterAJobOnAnotherThread) {
  FakeLoop loop;
  JobThread db("test-db");
  std::thread::id job_thread;
  std::thread::id resumed_on;
  Result<int> got = 0;
  auto body = [&]() -> Task<void> {
    auto job = [&job_thread]() -> Result<int> {
      job_thread = std::this_thread::get_id();
      return 41;
    };
    Result<int> r = co_await db.Run(job);
    resumed_on = std::this_thread::get_id();
    // Set in the same resumption as `resumed_on`, so it is ready when `RunUntil` sees the id
    // change: 41 from the job, plus 1, is 42.
    got = *r + 1;
  };
  Spawn(loop, body(), "load");
  EXPECT_TRUE(loop.RunUntil([&] { return resumed_on != std::thread::id(); }));
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_EQ(got, 42);
}

TEST(TaskTest, JobsOfOneThreadRunInOrder) {
  FakeLoop loop;
  JobThread db("test-db");
  std::vector<int> order;  // written by the job thread only, read after the last job
  int finished = 0;
  // `i` is a by-value parameter, so each frame keeps its own number while the loop below moves on.
  auto one = [&](int i) -> Task<void> {
    auto job = [&order, i] { order.push_back(i); };
    co_await db.Run(job);
    ++finished;
  };
  // Each `Spawn` runs its task up to `db.Run`, so the jobs are queued as 0, 1, ... 19 before the
  // loop turns once.
  for (int i = 0; i < 20; ++i) Spawn(loop, one(i));
  EXPECT_TRUE(loop.RunUntil([&] { return finished == 20; }));
  std::vector<int> want;
  for (int i = 0; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

TEST(TaskTest, FailuresComeBackAsValuesAndExceptionsReachTheAwaitingTask) {
  FakeLoop loop;
  BlockingPool pool(2);
  std::string seen;
  auto child = [&]() -> Task<Result<int>> {
    auto fails = []() -> Result<int> { return quarl::Err(quarl::errors::New("disk full")); };
    // The failed result leaves `child` here as its own return value, so `n + 1` is not reached.
    QUARL_CO_ASSIGN_OR_RETURN(int n, co_await pool.Run(fails));
    co_return n + 1;
  };
  auto thrower = [&]() -> Task<int> {
    auto job = []() -> int { throw std::runtime_error("bad row"); };
    co_return co_await pool.Run(job);
  };
  auto parent = [&]() -> Task<void> {
    Result<int> r = co_await child();
    seen = r ? "ok" : r.error().Message();
    try {
      // The exception crosses two awaits: it is rethrown in `thrower` at `pool.Run`, kept in that
      // task's promise, and rethrown here when the parent resumes.
      co_await thrower();
    } catch (const std::exception& e) {
      seen += std::string(", caught ") + e.what();
    }
  };
  Spawn(loop, parent());
  // Waits for "caught" and not just for any text, because `seen` already holds "disk full" while
  // the second job is still running.
  EXPECT_TRUE(loop.RunUntil([&] { return seen.find("caught") != std::string::npos; }));
  EXPECT_EQ(seen, "disk full, caught bad row");
}

TEST(TaskTest, SleepsResumeInOrderOfTheirTimeDuringAdvance) {
  FakeLoop loop;
  std::vector<std::string> seen;
  const TimePoint start = loop.Now();
  // `name` is taken by value so that the frame has its own copy; a reference would dangle after
  // the `Spawn` statement, long before the sleep ends.
  auto sleeper = [&](std::string name, Duration d) -> Task<void> {
    co_await loop.Sleep(d);
    // The clock reads the timer's due time while its callback runs, not the end of the advance:
    // "a" sees 100 although `Advance` was asked for 250.
    seen.push_back(name + "@" + std::to_string((loop.Now() - start) / 1ms));
  };
  Spawn(loop, sleeper("c", 300ms));
  Spawn(loop, sleeper("a", 100ms));
  Spawn(loop, sleeper("b", 200ms));
  loop.Advance(250ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"a@100", "b@200"}));
  loop.Advance(50ms);
  EXPECT_EQ(seen.back(), "c@300");
}

// An owner whose task writes into it after a job: destroyed while the job runs, it must never be
// touched again (run under AddressSanitizer, a touch is a use after free).
class Owner {
 public:
  Owner(Loop& loop, JobThread& db) : loop_(loop), db_(db) {}
  void Load(std::future<void> release, bool* frame_gone, bool* job_done) {
    Spawn(loop_, lifetime_.Ref(), Run(std::move(release), frame_gone, job_done), "owner load");
  }
  std::vector<std::string> rows;

 private:
  // A member coroutine keeps only a plain `this`, which does not hold the owner. The weak `Ref`
  // given to `Spawn` is what stops the task from using it.
  Task<void> Run(std::future<void> release, bool* frame_gone, bool* job_done) {
    // Points at the test's flag, not into the owner, because this destructor still runs after the
    // owner has gone.
    FrameGone guard{frame_gone};
    // A std::future can only be moved; sharing it lets the job lambda be copied. The job captures
    // nothing of the owner, so it may finish without it.
    auto shared_release = std::make_shared<std::future<void>>(std::move(release));
    auto job = [shared_release, job_done] {
      shared_release->wait();
      *job_done = true;
      return std::string("row");
    };
    std::string row = co_await db_.Run(job);
    rows.push_back(row);  // would touch a destroyed owner
    co_await loop_.Sleep(1s);
    rows.push_back("again");
  }

  Loop& loop_;
  JobThread& db_;
  Lifetime lifetime_;
};

TEST(TaskTest, AnOwnerDestroyedWhileItsJobRunsIsNeverTouched) {
  FakeLoop loop;
  JobThread db("test-db");
  std::promise<void> release;
  bool frame_gone = false;
  bool job_done = false;
  auto owner = std::make_unique<Owner>(loop, db);
  owner->Load(release.get_future(), &frame_gone, &job_done);
  // Goes before `release` is set, so the job is still waiting or not yet started, and its
  // completion is certain to find the token expired.
  owner.reset();
  release.set_value();
  EXPECT_TRUE(loop.RunUntil([&] { return frame_gone; }));
  // The owner's end does not cancel the job: it runs through, and only the code after the await is
  // skipped.
  EXPECT_TRUE(job_done);
}

TEST(TaskTest, AnOwnerDestroyedDuringASleepEndsTheTaskWhenTheTimerFires) {
  FakeLoop loop;
  int resumed = 0;
  bool frame_gone = false;
  auto lifetime = std::make_unique<Lifetime>();
  auto body = [&]() -> Task<void> {
    FrameGone guard{&frame_gone};
    co_await loop.Sleep(1s);
    ++resumed;
  };
  Spawn(loop, lifetime->Ref(), body());
  // This alone leaves the frame in place. The token is looked at on the next resumption, so the
  // frame goes when the one-second timer fires within the advance.
  lifetime.reset();
  loop.Advance(2s);
  EXPECT_EQ(resumed, 0);
  EXPECT_TRUE(frame_gone);
}

TEST(TaskTest, ExceptionsThatLeaveATaskOrAPostedJobAreReported) {
  Escapes escapes;
  FakeLoop loop;
  auto body = [&]() -> Task<void> {
    co_await loop.Sleep(10ms);
    throw std::runtime_error("boom");
  };
  Spawn(loop, body(), "refresh");
  loop.Advance(10ms);
  {
    JobThread db("test-db");
    db.Post([] { throw std::runtime_error("locked"); });
  }  // joins after the job
  // The order is fixed: the task throws during `Advance`, before the job thread exists. A posted
  // job is reported under its thread's name.
  EXPECT_EQ(escapes.Lines(),
            (std::vector<std::string>{"task refresh: boom", "job test-db: locked"}));
}

TEST(TaskTest, TheOnEndCallbackRunsOnlyWhileTheOwnerLives) {
  FakeLoop loop;
  int ended = 0;
  auto body = [&]() -> Task<void> { co_await loop.Sleep(1s); };
  Lifetime kept;
  auto dropped = std::make_unique<Lifetime>();
  Spawn(loop, kept.Ref(), body(), "kept", [&] { ++ended; });
  // Adds 100 so that a wrong call shows in the sum: 1 means only "kept" ended normally, 101 would
  // mean both callbacks ran.
  Spawn(loop, dropped->Ref(), body(), "dropped", [&] { ended += 100; });
  dropped.reset();
  loop.Advance(1s);
  EXPECT_EQ(ended, 1);
}

TEST(TaskTest, RunsAnAsioCoroutineOnTheIoThread) {
  FakeLoop loop;
  IoThread io("test-io");
  std::thread::id io_thread;
  std::string got;
  auto fetch = [&io_thread]() -> boost::asio::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Forces a real suspension, so the thread id below is read after the executor has resumed the
    // coroutine.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    io_thread = std::this_thread::get_id();
    co_return "body";
  };
  auto body = [&]() -> Task<void> {
    std::string b = co_await io.Run(fetch());
    got = b + (std::this_thread::get_id() == io_thread ? " on io" : " on loop");
  };
  Spawn(loop, body());
  EXPECT_TRUE(loop.RunUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, "body on loop");
  EXPECT_NE(io_thread, std::this_thread::get_id());
}

TEST(TaskTest, AJobDroppedByAStoppedLoopEndsItsTaskInsteadOfLeakingIt) {
  // Declared outside the block because the frame is destroyed, and the flag written, while the
  // block's locals are going.
  bool frame_gone = false;
  {
    // Declared before `db`, so it is destroyed after it: the job thread can still post its
    // completion. When the loop drops that function unrun, the unfired `Resumption` destroys the
    // frame, and `guard` sets the flag.
    FakeLoop loop;
    JobThread db("test-db");
    auto body = [&]() -> Task<void> {
      FrameGone guard{&frame_gone};
      auto job = [] { return 1; };
      co_await db.Run(job);
    };
    Spawn(loop, body());
    // The job thread finishes the job as it stops; the loop then goes without running the
    // completion it was posted.
  }
  EXPECT_TRUE(frame_gone);
}

}  // namespace
}  // namespace corvane::runtime
