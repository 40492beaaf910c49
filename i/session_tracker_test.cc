/*
 * Exercises the session tracker first with cancel functions that merely record their cause, then
 * with sessions running through real link outbounds. The fixture's map shows which sessions were
 * cancelled and why, while Count and HasSelector show what the tracker still holds. The live test
 * ties each tracked cancel function to the context its outbound runs under, so an interruption has
 * to travel through the context and come back as the result of HandleFlow.
 */
#include "i/session_tracker.h"

#include <gtest/gtest.h>

#include <future>

#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"

#include <map>
#include <vector>

namespace quarl::i {
namespace {

struct Fixture : ::testing::Test {
  SessionTracker tracker;
  std::map<std::string, std::vector<std::string>> cancelled;  // handler -> causes

  // Records under a label rather than a handler tag, so sessions that share a handler can be told
  // apart. The function refers to the fixture and must not outlive it.
  SessionTracker::CancelFn Cancel(const std::string& label) {
    return [this, label](Error cause) { cancelled[label].push_back(cause.Message()); };
  }
};

TEST_F(Fixture, InterruptExceptKeepsOnlyTheKeptHandlers) {
  tracker.Track("S", "A", 1, Cancel("A1"));
  tracker.Track("S", "B", 2, Cancel("B2"));
  tracker.Track("S", "C", 3, Cancel("C3"));
  // Same handler tag under another selector: interrupting S must leave it alone.
  tracker.Track("T", "B", 4, Cancel("T-B4"));
  tracker.InterruptExcept("S", {"A"});
  EXPECT_EQ(cancelled.count("A1"), 0u);
  EXPECT_EQ(cancelled["B2"], std::vector<std::string>{"handler filtered out"});
  EXPECT_EQ(cancelled["C3"], std::vector<std::string>{"handler filtered out"});
  EXPECT_EQ(cancelled.count("T-B4"), 0u);
  EXPECT_EQ(tracker.Count("S", "A"), 1u);
  EXPECT_EQ(tracker.Count("S", "B"), 0u);
  EXPECT_EQ(tracker.Count("T", "B"), 1u);
  // An empty `keep` spares nobody, so A goes too and the selector's entry with it.
  tracker.InterruptExcept("S", {});
  EXPECT_FALSE(tracker.HasSelector("S"));
}

TEST_F(Fixture, InterruptAllAndEmptyCases) {
  tracker.InterruptAll("none");  // nothing tracked: nothing happens
  tracker.Track("", "A", 1, Cancel("x"));
  tracker.Track("S", "", 1, Cancel("x"));
  tracker.Track("S", "A", 1, nullptr);
  EXPECT_FALSE(tracker.HasSelector("S"));
  tracker.Track("S", "A", 1, Cancel("A1"));
  tracker.Track("S", "B", 2, Cancel("B2"));
  tracker.InterruptAll("S");
  // Two labels, A1 and B2; an "x" from one of the refused Track calls would make a third.
  EXPECT_EQ(cancelled.size(), 2u);
  EXPECT_FALSE(tracker.HasSelector("S"));
}

TEST_F(Fixture, SameIdReplacesAndUntrackPrunes) {
  tracker.Track("S", "A", 7, Cancel("first"));
  tracker.Track("S", "A", 7, Cancel("second"));
  EXPECT_EQ(tracker.Count("S", "A"), 1u);
  tracker.InterruptAll("S");
  EXPECT_EQ(cancelled.count("first"), 0u);
  EXPECT_EQ(cancelled.count("second"), 1u);

  tracker.Track("S", "A", 1, Cancel("a"));
  // An id that was never tracked leaves the handler's other sessions in place.
  tracker.Untrack("S", "A", 99);
  EXPECT_EQ(tracker.Count("S", "A"), 1u);
  tracker.Untrack("S", "A", 1);
  EXPECT_FALSE(tracker.HasSelector("S"));
}

TEST_F(Fixture, CancelRunsOutsideTheLock) {
  // A cancelled session untracks itself from its cancel path; that must not deadlock.
  tracker.Track("S", "A", 1, [this](Error) { tracker.Untrack("S", "A", 1); });
  // Entries are erased before the cancel functions run, so session 3, tracked from inside this
  // one, is new and survives the interruption: the count below is 1.
  tracker.Track("S", "B", 2, [this](Error) { tracker.Track("S", "B", 3, Cancel("re")); });
  tracker.InterruptExcept("S", {});
  EXPECT_EQ(tracker.Count("S", "B"), 1u);
}

}  // namespace
}  // namespace quarl::i

namespace quarl::i {
namespace {

// Sessions of three handlers of one selector run on real outbounds; a new handler list that keeps
// only one of them ends the other sessions with the selector's cause.
TEST(SessionTrackerLive, InterruptsEverySessionButTheKeptHandlers) {
  testutil::IoThread io;
  SessionTracker tracker;
  std::vector<std::shared_ptr<testing::LinkOutbound>> outs;
  std::vector<std::future<Error>> results;
  std::vector<std::shared_ptr<pipe::Link>> clients;
  for (int i = 0; i < 3; i++) {
    // The tags are "A", "B" and "C", with session ids 100 to 102.
    auto out = std::make_shared<testing::LinkOutbound>(std::string(1, char('A' + i)));
    auto [ctx, cancel] = context::WithCancel(Context());
    tracker.Track("S", out->Tag(), session::ID(100 + i), cancel);
    auto [client, server] = pipe::NewLinks(4096, false);
    clients.push_back(client);
    results.push_back(
        testutil::Start(io.NewStrand(), out->HandleFlow(ctx, net::Destination(), server)));
    // Holding the outbounds here keeps them alive while their HandleFlow coroutines use their
    // members.
    outs.push_back(out);
  }
  std::vector<testing::LinkOutbound::Flow> flows;
  // NextFlow yields once HandleFlow has queued its link, so no session is interrupted before it
  // has started.
  for (auto& out : outs) {  // all three sessions run
    auto flow = io.Run(out->NextFlow());
    ASSERT_TRUE(flow);
    flows.push_back(std::move(*flow));
  }
  tracker.InterruptExcept("S", {"B"});
  // Indexes 0 and 2 are handlers A and C. Each get blocks until that HandleFlow has returned, so a
  // session that ignored its cancellation would hang here.
  for (int i : {0, 2}) {
    Error err = results[i].get();
    EXPECT_TRUE(errors::Is(err, ErrHandlerFilteredOut())) << err.Message();
  }
  // The kept session still carries its bytes.
  ASSERT_FALSE(io.Run(clients[1]->WriteMultiBuffer(testutil::FromText("still here"))));
  EXPECT_EQ(testutil::Text(*io.Run(flows[1].link->ReadMultiBuffer())), "still here");
  EXPECT_FALSE(flows[1].ctx.Done());
  // A result that is not ready means B's HandleFlow is still running.
  EXPECT_FALSE(testutil::Ready(results[1]));
  EXPECT_EQ(tracker.Count("S", "B"), 1u);
  tracker.InterruptAll("S");
  EXPECT_TRUE(errors::Is(results[1].get(), ErrHandlerFilteredOut()));
  EXPECT_FALSE(tracker.HasSelector("S"));
}

}  // namespace
}  // namespace quarl::i
