#include "app/router/selector/om_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/router/selector/notifier.h"
#include "app/router/selector/test_fakes.h"
#include "common/testutil/testutil.h"

namespace quarl::selector {
namespace {

using testing::FakeManager;
using testing::FakeOutbound;
using testing::FakeOutbound6;
using testing::Names;
using ::testing::UnorderedElementsAre;

kivo::router::SelectorConfig::Filter MakeFilter(std::vector<std::string> prefixes,
                                                std::vector<std::string> tags, bool inverse) {
  kivo::router::SelectorConfig::Filter f;
  for (auto& p : prefixes) f.add_prefixes(p);
  for (auto& t : tags) f.add_tags(t);
  f.set_inverse(inverse);
  return f;
}

TEST(InSubset, Table) {
  struct Case {
    const char* tag;
    bool in, in_inverse;
  };
  // One prefix "hk-" and one tag "us1".
  for (const auto& c : std::vector<Case>{{"hk-1", true, false},
                                         {"hk-", true, false},
                                         {"us1", true, false},
                                         {"us10", false, true},
                                         {"xhk-1", false, true},
                                         {"direct", false, true},
                                         {"", false, true}}) {
    EXPECT_EQ(InSubset(c.tag, MakeFilter({"hk-"}, {"us1"}, false)), c.in) << c.tag;
    EXPECT_EQ(InSubset(c.tag, MakeFilter({"hk-"}, {"us1"}, true)), c.in_inverse) << c.tag;
  }
  // An empty filter keeps nothing, and its inverse everything.
  EXPECT_FALSE(InSubset("a", MakeFilter({}, {}, false)));
  EXPECT_TRUE(InSubset("a", MakeFilter({}, {}, true)));
}

TEST(OmFilter, WrapsPlainHandlersAndKeepsCandidates) {
  auto existing = std::make_shared<Handler>(std::make_shared<FakeOutbound>("hk-kept"),
                                            std::make_shared<testing::FakeCandidate>("hk-kept"));
  existing->SetPing(42);
  auto om = std::make_shared<FakeManager>(std::vector<i::OutboundPtr>{
      std::make_shared<FakeOutbound>("hk-plain"), std::make_shared<FakeOutbound6>("hk-v6", true),
      std::make_shared<FakeOutbound6>("hk-v4", false), std::make_shared<FakeOutbound>("jp-1"),
      existing});
  OmFilter f(om, MakeFilter({"hk-"}, {}, false));
  auto got = testutil::RunCo(f.GetHandlers(Context()));
  ASSERT_TRUE(got);
  EXPECT_THAT(Names(*got), UnorderedElementsAre("hk-plain", "hk-v6", "hk-v4", "hk-kept"));
  for (auto& h : *got) {
    if (h->Name() == "hk-kept") {
      EXPECT_EQ(h, existing);
      EXPECT_EQ(h->GetPing(), 42);
      continue;
    }
    EXPECT_EQ(h->GetOk(), 0);
    EXPECT_EQ(h->GetPing(), 0);
    EXPECT_EQ(h->GetSpeed(), 0);
    int64_t want6 = h->Name() == "hk-v6" ? 1 : h->Name() == "hk-v4" ? -1 : 0;
    EXPECT_EQ(h->GetSupport6(), want6) << h->Name();
    auto out = h->GetHandler();
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->Tag(), h->Name());
  }

  f.UpdateFilterConfig(MakeFilter({}, {"jp-1"}, false));
  got = testutil::RunCo(f.GetHandlers(Context()));
  ASSERT_TRUE(got);
  EXPECT_THAT(Names(*got), UnorderedElementsAre("jp-1"));
}

class CountingObserver final : public FastRecoveryChangeObserver {
 public:
  void OnFastRecoveryChanged(bool v) override {
    std::lock_guard lock(mu_);
    seen.push_back(v);
    thread = std::this_thread::get_id();
  }
  std::vector<bool> Seen() {
    std::lock_guard lock(mu_);
    return seen;
  }
  std::thread::id Thread() {
    std::lock_guard lock(mu_);
    return thread;
  }

 private:
  std::mutex mu_;
  std::vector<bool> seen;
  std::thread::id thread;
};

TEST(Notifier, TwiceRegisteredIsToldTwiceAndUnregisteredOnce) {
  testutil::IoThread io;
  FastRecoveryChangeNotifier n(io.Executor());
  auto o = std::make_shared<CountingObserver>();
  auto other = std::make_shared<CountingObserver>();
  n.RegisterFastRecoveryObserver(o);
  n.RegisterFastRecoveryObserver(o);
  n.RegisterFastRecoveryObserver(other);
  n.Notify(true);
  io.Drain(6);
  EXPECT_EQ(o->Seen(), (std::vector<bool>{true, true}));
  EXPECT_EQ(other->Seen(), (std::vector<bool>{true}));
  // Observers run on the notifier's executor, not in the notifying call.
  EXPECT_NE(o->Thread(), std::this_thread::get_id());

  n.UnregisterFastRecoveryObserver(o.get());
  n.Notify(false);
  io.Drain(6);
  EXPECT_EQ(o->Seen(), (std::vector<bool>{true, true, false}));
  // Unregistering what is not there changes nothing.
  auto stranger = std::make_shared<CountingObserver>();
  n.UnregisterFastRecoveryObserver(stranger.get());
  n.UnregisterFastRecoveryObserver(o.get());
  n.Notify(true);
  io.Drain(6);
  EXPECT_EQ(o->Seen(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(other->Seen(), (std::vector<bool>{true, false, true}));
}

TEST(Notifier, NotifyingUnderTheCallersLockDoesNotDeadlock) {
  // The observer takes a lock that the notifying thread holds while it notifies: an inline call
  // would deadlock, a task of its own just waits for the lock.
  testutil::IoThread io;
  std::mutex caller_lock;
  std::atomic<int> calls{0};
  class Locking final : public FastRecoveryChangeObserver {
   public:
    Locking(std::mutex& m, std::atomic<int>& c) : m_(m), c_(c) {}
    void OnFastRecoveryChanged(bool) override {
      std::lock_guard lock(m_);
      ++c_;
    }

   private:
    std::mutex& m_;
    std::atomic<int>& c_;
  };
  FastRecoveryChangeNotifier n(io.Executor());
  n.RegisterFastRecoveryObserver(std::make_shared<Locking>(caller_lock, calls));
  io.Run([&]() -> boost::asio::awaitable<void> {
    std::lock_guard lock(caller_lock);
    n.Notify(true);
    EXPECT_EQ(calls.load(), 0);
    co_return;
  });
  io.Drain(6);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace quarl::selector
