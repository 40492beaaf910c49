/*
 * Compares the exact list of values that listeners of blocs, cubits, notifiers and subjects
 * receive. Small subclasses make the protected emitting methods callable, and a FakeLoop lets a
 * test step time with Advance, so overlapping handlers give one fixed order. Holder tests connect
 * their listener before the first event, since Listen does not replay the initial state, whereas a
 * BehaviorSubject does. One test also runs a real JobThread and waits for it through the loop.
 */
#include "ui/runtime/holders.h"

#include "ui/runtime/fake_loop.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/subject.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

struct Go {
  int n;
};
struct Reset {};

// Each Go event publishes "start n", waits 100 ms, then publishes "end n".
class Steps : public Bloc<std::string, Go, Reset> {
 public:
  Steps(Loop& loop, Transformer t) : Bloc(loop, "idle") {
    On<Go>(
        [this](Go go, Emitter emit) -> Task<void> {
          emit("start " + std::to_string(go.n));
          co_await GetLoop().Sleep(100ms);
          emit("end " + std::to_string(go.n));
        },
        t);
    On<Reset>([](Reset, Emitter emit) -> Task<void> {
      emit("idle");
      co_return;
    });
  }
};

TEST(BlocTest, EventPolicies) {
  struct Case {
    const char* name;
    Transformer transformer;
    std::vector<std::string> want;
  };
  // Events 1, 2, 3 arrive 20 ms apart; then time runs on for a second.
  const std::vector<Case> cases = {
      {"concurrent",
       Transformer::Concurrent(),
       {"start 1", "start 2", "start 3", "end 1", "end 2", "end 3"}},
      {"sequential",
       Transformer::Sequential(),
       {"start 1", "end 1", "start 2", "end 2", "start 3", "end 3"}},
      {"restartable", Transformer::Restartable(), {"start 1", "start 2", "start 3", "end 3"}},
      {"debounce 50ms", Transformer::Debounce(50ms), {"start 3", "end 3"}},
      {"debounce 10ms",
       Transformer::Debounce(10ms),
       {"start 1", "start 2", "start 3", "end 1", "end 2", "end 3"}},
      {"throttle 30ms", Transformer::Throttle(30ms), {"start 1", "start 3", "end 1", "end 3"}},
      {"throttle 500ms", Transformer::Throttle(500ms), {"start 1", "end 1"}},
  };
  // Arrivals are at 0, 20 and 40 ms. Throttling for 30 ms stays shut until 30, so 2 is dropped and
  // 3 passes. Debouncing for 50 ms has its timer replaced twice and fires once, at 90; for 10 ms
  // each timer fires before the next arrival, so no event is lost.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoop loop;
    Steps bloc(loop, c.transformer);
    std::vector<std::string> seen;
    bloc.Listen([&](const std::string& s) { seen.push_back(s); });
    for (int n = 1; n <= 3; ++n) {
      bloc.Add(Go{n});
      loop.Advance(20ms);
    }
    // Sequential handling takes longest: its runs start at 0, 100 and 200 ms and the last ends at
    // 300, well within this second.
    loop.Advance(1s);
    EXPECT_EQ(seen, c.want);
  }
}

TEST(BlocTest, EventTypesHaveTheirOwnPolicies) {
  FakeLoop loop;
  Steps bloc(loop, Transformer::Sequential());
  std::vector<std::string> seen;
  bloc.Listen([&](const std::string& s) { seen.push_back(s); });
  bloc.Add(Go{1});
  bloc.Add(Reset{});  // not queued behind Go
  loop.Advance(1s);
  EXPECT_EQ(seen, (std::vector<std::string>{"start 1", "idle", "end 1"}));
  EXPECT_EQ(bloc.State(), "end 1");
}

TEST(BlocTest, ClosingEndsRunningHandlersAndDropsLaterEvents) {
  FakeLoop loop;
  Steps bloc(loop, Transformer::Concurrent());
  std::vector<std::string> seen;
  bloc.Listen([&](const std::string& s) { seen.push_back(s); });
  bloc.Add(Go{1});
  // No time passes between Add and Close, yet "start 1" is expected: the handler runs up to its
  // first suspension inside Add. Closing then drops the run's token, so "end 1" never comes.
  bloc.Close();
  bloc.Add(Go{2});
  loop.Advance(1s);
  EXPECT_EQ(seen, (std::vector<std::string>{"start 1"}));
}

// A bloc whose handler waits for a database job; destroyed meanwhile, it is never touched (run
// under AddressSanitizer).
struct Load {};
class Loader : public Bloc<int, Load> {
 public:
  Loader(Loop& loop, JobThread& db, std::shared_future<void> release) : Bloc(loop, 0) {
    On<Load>([this, &db, release](Load, Emitter emit) -> Task<void> {
      // The job holds its own copy of the future and nothing of the bloc, so it can finish on the
      // worker thread after the bloc is gone.
      auto job = [release] {
        release.wait();
        return 7;
      };
      int v = co_await db.Run(job);
      emit(v);
      loaded = v;  // would touch a destroyed bloc
    });
  }
  int loaded = 0;
};

TEST(BlocTest, ABlocDestroyedWhileItsJobRunsIsNeverTouched) {
  FakeLoop loop;
  // Declared after the loop and so destroyed before it: the worker is joined while the loop it
  // posts to still exists.
  JobThread db("test-db");
  std::promise<void> release;
  // Shared because the handler and the job are both kept in a std::function, which needs copyable
  // captures; a plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  auto bloc = std::make_unique<Loader>(loop, db, released);
  bloc->Add(Load{});
  // The job cannot finish before set_value below, so the bloc is always destroyed first.
  bloc.reset();
  release.set_value();
  // The completion comes back to the loop and finds the bloc gone.
  bool drained = false;
  // The single worker runs this after the load job, so `drained` is posted behind that job's own
  // completion.
  db.Post([&] { loop.Post([&] { drained = true; }); });
  EXPECT_TRUE(loop.RunUntil([&] { return drained; }));
}

class Counter : public Cubit<int> {
 public:
  using Cubit::Cubit;
  void Set(int v) { Emit(v); }
  void Add(int d) {
    EmitEdited([d](int& s) { s += d; });
  }
};

TEST(CubitTest, EqualStatesAreDroppedOnlyWhenAsked) {
  struct Case {
    const char* name;
    HolderOptions options;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"default", {}, {0, 1, 1, 2}},
      {"drop_equal", {.drop_equal = true}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoop loop;
    Counter counter(loop, 0, c.options);
    std::vector<int> seen;
    counter.Listen([&](int s) { seen.push_back(s); });
    // Starting from 0, drop_equal swallows the first 0 and the second 1; by default all four are
    // published.
    for (int v : {0, 1, 1, 2}) counter.Set(v);
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(counter.State(), 2);
  }
}

// A state edited in place is always published (there is no old state left to compare it with),
// and nothing is edited or published once the holder is closed.
TEST(CubitTest, EditedStatesArePublishedUntilClosed) {
  FakeLoop loop;
  Counter counter(loop, 1, {.drop_equal = true});
  std::vector<int> seen;
  counter.Listen([&](int s) { seen.push_back(s); });
  counter.Add(2);
  // Leaves 3 unchanged but is published despite drop_equal, hence the second 3.
  counter.Add(0);
  counter.Close();
  counter.Add(5);
  EXPECT_EQ(seen, (std::vector<int>{3, 3}));
  EXPECT_EQ(counter.State(), 3);
}

class Flag : public Notifier {
 public:
  using Notifier::Notifier;
  void Toggle() {
    // Changed before notifying, so a listener that reads the flag sees the new value.
    on = !on;
    NotifyListeners();
  }
  bool on = false;
};

TEST(NotifierTest, ListenersHearEachChangeUntilDisconnected) {
  FakeLoop loop;
  Flag flag(loop);
  int heard = 0;
  sigc::connection c = flag.AddListener([&] { ++heard; });
  flag.Toggle();
  c.disconnect();
  flag.Toggle();
  EXPECT_EQ(heard, 1);
  EXPECT_FALSE(flag.on);
}

TEST(SubjectTest, BehaviorSubjectReplaysItsLastValue) {
  BehaviorSubject<std::string> status("off");
  std::vector<std::string> early;
  status.Listen([&](const std::string& s) { early.push_back(s); });
  status.Add("connecting");
  status.Add("on");
  std::vector<std::string> late;
  status.Listen([&](const std::string& s) { late.push_back(s); });
  // Without `distinct` a repeat is delivered: `late` gets "on" once as replay and once from here.
  status.Add("on");
  EXPECT_EQ(early, (std::vector<std::string>{"off", "connecting", "on", "on"}));
  EXPECT_EQ(late, (std::vector<std::string>{"on", "on"}));
  EXPECT_EQ(status.Value(), "on");
}

TEST(SubjectTest, PlainSubjectsReplayNothingAndCloseOnce) {
  Subject<int> s;
  s.Add(1);
  std::vector<int> seen;
  int done = 0;
  s.Listen([&](int v) { seen.push_back(v); });
  s.OnDone([&] { ++done; });
  s.Add(2);
  s.Close();
  s.Close();
  s.Add(3);
  EXPECT_EQ(seen, (std::vector<int>{2}));
  EXPECT_EQ(done, 1);
}

TEST(SubjectTest, DistinctBehaviorSubjectDropsRepeats) {
  BehaviorSubject<int> s(BehaviorOptions{.distinct = true});
  std::vector<int> seen;
  s.Listen([&](int v) { seen.push_back(v); });
  // Only neighbours are compared, so the final 1 passes after 2. No initial value is given, so
  // nothing is replayed on Listen.
  for (int v : {1, 1, 2, 2, 1}) s.Add(v);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 1}));
}

}  // namespace
}  // namespace corvane::runtime
