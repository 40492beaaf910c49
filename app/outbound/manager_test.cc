#include "app/outbound/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "common/log/log.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"

namespace quarl::outbound {
namespace {

using ::testing::UnorderedElementsAreArray;

// An outbound that records its start and close and fails them when told to.
class RunnableOutbound final : public i::Outbound, public common::Runnable {
 public:
  RunnableOutbound(std::string tag, Error start_err = {}, Error close_err = {})
      : tag_(std::move(tag)), start_err_(std::move(start_err)), close_err_(std::move(close_err)) {}
  const std::string& Tag() const override { return tag_; }
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return Error();
  }
  Error Start() override {
    ++starts;
    return start_err_;
  }
  Error Close() override {
    ++closes;
    return close_err_;
  }
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};

 private:
  std::string tag_;
  Error start_err_, close_err_;
};

class CountingObserver final : public HandlerObserver {
 public:
  void OnHandlerChanged() override { ++calls; }
  std::atomic<int> calls{0};
};

i::OutboundPtr Out(std::string tag) { return std::make_shared<i::testing::LinkOutbound>(tag); }

std::vector<std::string> Tags(const std::vector<i::OutboundPtr>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h->Tag());
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  testutil::IoThread io_;
  Manager m_{io_.Executor()};
};

TEST_F(ManagerTest, ChangesKeepOneHandlerPerTag) {
  struct Step {
    std::string name;
    std::function<void(Manager&)> op;
    std::vector<std::string> want;
  };
  auto first_a = Out("a");
  std::vector<Step> steps = {
      {"add two",
       [](Manager& m) {
         m.AddHandlers({Out("a"), Out("b")});
       },
       {"a", "b"}},
      {"add same tag replaces", [&](Manager& m) { m.AddHandlers({first_a}); }, {"a", "b"}},
      {"remove absent tag", [](Manager& m) { m.RemoveHandlers({"zz"}); }, {"a", "b"}},
      {"remove one", [](Manager& m) { m.RemoveHandlers({"b"}); }, {"a"}},
      {"replace set",
       [](Manager& m) {
         m.ReplaceHandlers({Out("c"), Out("d"), Out("c")});
       },
       {"c", "d"}},
      {"remove all",
       [](Manager& m) {
         m.RemoveHandlers({"c", "d"});
       },
       {}},
      {"replace with nothing", [](Manager& m) { m.ReplaceHandlers({}); }, {}},
  };
  for (const auto& s : steps) {
    s.op(m_);
    EXPECT_THAT(Tags(m_.GetAllHandlers()), UnorderedElementsAreArray(s.want)) << s.name;
    if (s.name == "add same tag replaces") {
      EXPECT_EQ(m_.GetHandler("a"), first_a);
    }
  }
  EXPECT_EQ(m_.GetHandler("a"), nullptr);
}

TEST_F(ManagerTest, LogsTheSetAfterEachChangeAndWarnsWhenEmpty) {
  log::Capture cap(log::Level::kInfo);
  m_.AddHandlers({Out("a"), Out("a")});
  m_.RemoveHandlers({"a"});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("all outbound handlers"));
  // The tag shows once although it was added twice.
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("handlers":"[\"a\"]")"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("no handlers now"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("all outbound handlers"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr(R"("handlers":"[]")"));
}

TEST_F(ManagerTest, ObserverRegisteredTwiceIsToldTwice) {
  auto o = std::make_shared<CountingObserver>();
  auto other = std::make_shared<CountingObserver>();
  m_.AddHandlerObserver(o);
  m_.AddHandlerObserver(other);
  m_.AddHandlerObserver(o);

  m_.AddHandlers({Out("a")});
  io_.Drain();
  EXPECT_EQ(o->calls, 2);
  EXPECT_EQ(other->calls, 1);

  m_.RemoveHandlerObserver(o.get());
  m_.RemoveHandlers({"a"});  // removing the last one still notifies
  io_.Drain();
  EXPECT_EQ(o->calls, 3);
  EXPECT_EQ(other->calls, 2);

  m_.RemoveHandlerObserver(o.get());
  m_.RemoveHandlerObserver(o.get());  // absent: nothing
  m_.ReplaceHandlers({Out("b")});
  io_.Drain();
  EXPECT_EQ(o->calls, 3);
  EXPECT_EQ(other->calls, 3);
}

// The changing call neither waits for an observer nor holds the lock while one runs, so an observer
// that reads the manager sees the new set.
TEST_F(ManagerTest, ObserversRunInTheirOwnTasks) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::vector<std::string>> seen;
  struct Blocking final : HandlerObserver {
    Manager* m;
    std::shared_future<void> released;
    std::promise<std::vector<std::string>>* seen;
    std::thread::id caller;
    std::atomic<bool> same_thread{false};
    void OnHandlerChanged() override {
      same_thread = std::this_thread::get_id() == caller;
      released.wait();
      seen->set_value(Tags(m->GetAllHandlers()));
    }
  };
  auto o = std::make_shared<Blocking>();
  o->m = &m_;
  o->released = released;
  o->seen = &seen;
  o->caller = std::this_thread::get_id();
  m_.AddHandlerObserver(o);

  m_.AddHandlers({Out("x")});  // returns although the observer is blocked
  EXPECT_EQ(m_.GetHandler("x")->Tag(), "x");
  release.set_value();
  EXPECT_THAT(seen.get_future().get(), UnorderedElementsAreArray({"x"}));
  EXPECT_FALSE(o->same_thread);
}

TEST_F(ManagerTest, StartAndCloseStopAtTheFirstError) {
  struct Case {
    std::string name;
    bool fail_start;
    bool fail_close;
  };
  for (const auto& c : std::vector<Case>{{"all succeed", false, false},
                                         {"start fails", true, false},
                                         {"close fails", false, true}}) {
    Manager m(io_.Executor());
    auto bad = errors::New("boom");
    auto one = std::make_shared<RunnableOutbound>("one", c.fail_start ? bad : Error(),
                                                  c.fail_close ? bad : Error());
    auto two = std::make_shared<RunnableOutbound>("two", c.fail_start ? bad : Error(),
                                                  c.fail_close ? bad : Error());
    m.AddHandlers({one, two, Out("plain")});

    auto err = m.Start();
    EXPECT_EQ(err, c.fail_start ? bad : Error()) << c.name;
    EXPECT_EQ(one->starts + two->starts, c.fail_start ? 1 : 2) << c.name;

    err = m.Close();
    EXPECT_EQ(err, c.fail_close ? bad : Error()) << c.name;
    EXPECT_EQ(one->closes + two->closes, c.fail_close ? 1 : 2) << c.name;
    EXPECT_EQ(m.GetAllHandlers().size(), 3u) << c.name;
  }
}

// Many threads change and read the set while observers read it too; run under ThreadSanitizer.
TEST(ManagerConcurrency, ChangesAndReadsFromManyThreads) {
  testutil::IoThread io(4);
  Manager m(io.Executor());
  struct Reader final : HandlerObserver {
    Manager* m;
    std::atomic<int> calls{0};
    void OnHandlerChanged() override {
      for (const auto& h : m->GetAllHandlers()) (void)h->Tag();
      ++calls;
    }
  };
  auto reader = std::make_shared<Reader>();
  reader->m = &m;
  m.AddHandlerObserver(reader);

  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto tag = fmt::format("h{}-{}", t, r % 5);
        switch (r % 4) {
          case 0:
            m.AddHandlers({Out(tag)});
            break;
          case 1:
            (void)m.GetHandler(tag);
            break;
          case 2:
            m.RemoveHandlers({tag});
            break;
          case 3:
            (void)m.GetAllHandlers();
            break;
        }
        if (r % 50 == 0) {
          auto extra = std::make_shared<CountingObserver>();
          m.AddHandlerObserver(extra);
          m.RemoveHandlerObserver(extra.get());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  m.ReplaceHandlers({Out("final")});
  // Every change told the reader once: adds, removes and the final replace.
  constexpr int kChanges = kThreads * (kRounds / 2) + 1;
  EXPECT_TRUE(testutil::Eventually([&] { return reader->calls.load() == kChanges; }));
  EXPECT_THAT(Tags(m.GetAllHandlers()), UnorderedElementsAreArray({"final"}));
}

}  // namespace
}  // namespace quarl::outbound
