/*
 * Runs the serial and concurrent groups over scripted members and checks which reply or error
 * comes out, after how many seconds, and when the members were asked. A table row becomes a set of
 * members, the members become one group, and a single query is started on it. The clock is manual
 * and moves in steps of one second, so the expected times are exact and no real waiting is
 * involved. A separate test covers a group whose start fails part way.
 */
#include "app/dns/groups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/dns/dns_test_doubles.h"
#include "app/dns/scripted_server.h"
#include "app/dns/stagger.h"
#include "common/clock/clock.h"
#include "common/testutil/testutil.h"

namespace quarl::dns {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

// How a member behaves: after `delay` seconds it answers with `rcode` and one A record of
// 10.0.0.`mark` (none when `records` is false), or fails, or never answers.
struct Member {
  int delay = 0;
  uint8_t rcode = 0;
  bool records = true;
  uint8_t mark = 1;
  bool fails = false;
  bool silent = false;
};

// The script decides only what is answered; the delay and the silence are handed to the server
// itself. `m` is captured by value, so the script doesn't depend on the table row.
std::shared_ptr<ScriptedServer> Make(const Member& m, int i) {
  auto fn = [m](const dnsmsg::Message& q, bool) -> Result<dnsmsg::Message> {
    // Checked first, so `rcode`, `records` and `mark` have no effect on a failing member.
    if (m.fails) return Err(errors::New("failed to send dns query: boom"));
    auto r = EmptyReply(q);
    r.header.rcode = m.rcode;
    if (m.records) r.answers.push_back(testing::ARecord(q.questions[0].name, {10, 0, 0, m.mark}));
    return r;
  };
  return std::make_shared<ScriptedServer>("m" + std::to_string(i), fn,
                                          std::chrono::seconds(m.delay), m.silent);
}

// Rows fill this by position, so the order of the fields matters. An expectation left at -1 or
// empty is not checked, and a non-empty `want_error` rules out the checks on mark and rcode.
struct Case {
  std::string name;
  bool serial;
  std::vector<Member> members;
  // The caller gives up after this many seconds (0: never).
  int caller_deadline = 0;
  // Expected: the mark of the A record, or the rcode of a record-less reply, or an error text.
  int want_mark = -1;
  int want_rcode = -1;
  std::string want_error;
  int want_seconds = -1;
  // The seconds at which each member was asked (-1: never asked).
  std::vector<int> asked_at;
};

class GroupsTest : public ::testing::TestWithParam<Case> {};

TEST_P(GroupsTest, Verdicts) {
  const Case& c = GetParam();
  // Has to stand before `start` is read, so that `start` and the times at which members are asked
  // come from the same clock.
  clock::ManualTime manual;
  testutil::IoThread io;
  const auto start = clock::Now();
  // Both lists hold the same objects: this one keeps the concrete type, whose record of queries is
  // read at the end, the other has the type that the groups take.
  std::vector<std::shared_ptr<ScriptedServer>> members;
  std::vector<DnsServerPtr> servers;
  for (size_t i = 0; i < c.members.size(); ++i) {
    members.push_back(Make(c.members[i], static_cast<int>(i)));
    servers.push_back(members.back());
  }
  std::shared_ptr<DnsServer> group;
  if (c.serial) {
    group = std::make_shared<SerialDnsServers>("g", servers, 4s);
  } else {
    group = std::make_shared<ConcurrentDnsServers>("g", servers);
  }
  Context ctx = context::Background();
  context::CancelFunc cancel;
  if (c.caller_deadline > 0) {
    std::tie(ctx, cancel) = context::WithTimeout(ctx, std::chrono::seconds(c.caller_deadline));
  }
  auto f =
      testutil::Start(io.NewStrand(), group->HandleQuery(ctx, testing::Query("a.test.", 1), false));
  // Lets everything that needs no time finish first, so a reply given at once counts as second 0.
  io.RunUntilIdle();
  int seconds = 0;
  // The bound turns a group that never answers into a failed assertion instead of a hang; the
  // longest wait in the table is 5 seconds.
  while (!testutil::Ready(f) && seconds < 60) {
    testutil::Advance(io, 1s);
    io.RunUntilIdle();
    ++seconds;
  }
  ASSERT_TRUE(testutil::Ready(f));
  auto got = f.get();
  if (!c.want_error.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want_error);
  } else {
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want_mark >= 0) {
      ASSERT_EQ(got->answers.size(), 1u);
      // The last octet is the mark that Make put there, so it tells which member's reply won.
      EXPECT_EQ(std::get<dnsmsg::A>(got->answers[0].data).ip[3], c.want_mark);
    }
    if (c.want_rcode >= 0) {
      EXPECT_EQ(got->header.rcode, c.want_rcode);
      EXPECT_TRUE(got->answers.empty());
    }
  }
  if (c.want_seconds >= 0) {
    EXPECT_EQ(seconds, c.want_seconds);
  }
  for (size_t i = 0; i < c.asked_at.size(); ++i) {
    auto asked = members[i]->AskedList();
    if (c.asked_at[i] < 0) {
      EXPECT_TRUE(asked.empty()) << "member " << i;
    } else {
      ASSERT_EQ(asked.size(), 1u) << "member " << i;
      EXPECT_EQ(asked[0].at - start, std::chrono::seconds(c.asked_at[i])) << "member " << i;
    }
  }
  cancel(Error());
}

const Member kSilent{.silent = true};
const Member kFails{.fails = true};

// With the 4s interval, `serial_silent_first_then_usable_second` asks member 0 at 0 and member 1
// at 4, whose delay of 1 gives the reply at 5; member 2 is never asked. A failure moves on without
// the timer: when member 0 fails at 0, member 1 is asked at 0 and member 2 at 4.
INSTANTIATE_TEST_SUITE_P(
    Table, GroupsTest,
    ::testing::Values(
        Case{"concurrent_servfail_then_answer",
             false,
             {{.rcode = 2, .mark = 1}, {.delay = 2, .mark = 2}},
             0,
             2,
             -1,
             "",
             2,
             {0, 0}},
        Case{"concurrent_nxdomain_and_silent_gives_the_fallback_at_the_deadline",
             false,
             {{.rcode = 3, .records = false}, kSilent},
             5,
             -1,
             3,
             "",
             5,
             {0, 0}},
        // The caller gives up before the timer would end the wait with the fallback.
        Case{"serial_nxdomain_and_silent_gives_the_context_error",
             true,
             {{.rcode = 3, .records = false}, kSilent},
             3,
             -1,
             -1,
             "context deadline exceeded",
             3,
             {0, 0}},
        Case{"serial_first_fails_at_once_second_now_third_at_the_timer",
             true,
             {kFails, kSilent, {.mark = 3}},
             0,
             3,
             -1,
             "",
             4,
             {0, 0, 4}},
        Case{"serial_silent_first_then_usable_second",
             true,
             {kSilent, {.delay = 1, .mark = 2}, {.mark = 3}},
             0,
             2,
             -1,
             "",
             5,
             {0, 4, -1}},
        Case{"empty_answer_only_when_nothing_better_concurrent",
             false,
             {{.records = false}, {.delay = 1, .mark = 2}},
             0,
             2,
             -1,
             "",
             1,
             {0, 0}},
        Case{"empty_answer_only_when_nothing_better_serial",
             true,
             {{.records = false}, {.rcode = 2}},
             0,
             -1,
             0,
             "",
             0,
             {0, 0}},
        Case{"single_member_error_passes_unchanged",
             true,
             {kFails},
             0,
             -1,
             -1,
             "failed to send dns query: boom",
             0,
             {0}},
        Case{"all_fail", false, {kFails, kFails}, 0, -1, -1, "all dns servers failed", 0, {0, 0}},
        Case{"no_members", true, {}, 0, -1, -1, "all dns servers failed", 0, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A start that fails must leave no earlier member running: `a` starts, `b` reports its error, the
// group returns an error and `a` has been closed exactly once.
TEST(GroupStartTest, FailedMemberStartClosesTheOnesBefore) {
  auto a = Make({}, 0);
  auto b = Make({}, 1);
  b->start_error = errors::New("no");
  ConcurrentDnsServers g("g", {a, b});
  EXPECT_TRUE(g.Start());
  EXPECT_EQ(a->starts, 1);
  EXPECT_EQ(a->closes, 1);
}

}  // namespace
}  // namespace quarl::dns
