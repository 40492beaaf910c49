// The connection log on manual time with a scripted core: the ring, the same-route dismissal,
// filters and their debounce, the usage throttle, the stream's retries and the switches.

#include "ui/app/log/log_bloc.h"

#include "ui/app/log/scripted_log_core.h"

#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace corvane::log {
namespace {

using kivo::userlogger::UserLogMessage;
using runtime::Task;
using std::chrono::milliseconds;

using testing::ScriptedCore;

// Sessions with the default tag "7" count as proxied; tests pass "direct" for the other kind.
UserLogMessage Route(uint32_t sid, std::string dst, std::string tag = "7") {
  UserLogMessage m;
  auto* r = m.mutable_route_message();
  r->set_sid(sid);
  r->set_dst(std::move(dst));
  r->set_tag(std::move(tag));
  r->set_timestamp(1700000000);
  return m;
}

UserLogMessage Reject(std::string dst, std::string app_id = "") {
  UserLogMessage m;
  auto* r = m.mutable_reject_message();
  r->set_dst(std::move(dst));
  r->set_app_id(std::move(app_id));
  r->set_reason("blocked");
  return m;
}

UserLogMessage End(uint32_t sid, uint64_t up, uint64_t down) {
  UserLogMessage m;
  auto* e = m.mutable_session_end();
  e->set_sid(sid);
  e->set_up(up);
  e->set_down(down);
  return m;
}

UserLogMessage Usage(uint32_t sid, uint64_t up, uint64_t down) {
  UserLogMessage m;
  auto* u = m.mutable_session_usage();
  u->set_sid(sid);
  u->set_up(up);
  u->set_down(down);
  return m;
}

// The resolver and the counts 3 and 4 are fixed here and read back by
// `UpdatesChangeTheirSessionOnly`.
UserLogMessage Error(uint32_t sid, std::string text) {
  UserLogMessage m;
  auto* e = m.mutable_session_error();
  e->set_sid(sid);
  e->set_message(std::move(text));
  e->set_dns("1.1.1.1");
  e->set_up(3);
  e->set_down(4);
  return m;
}

UserLogMessage Fallback(uint32_t sid, std::string tag) {
  UserLogMessage m;
  m.mutable_fallback()->set_sid(sid);
  m.mutable_fallback()->set_tag(std::move(tag));
  return m;
}

// The sids of the shown sessions, oldest first; rejects as 0, status entries left out.
std::vector<uint32_t> Sids(const LogRing& ring) {
  std::vector<uint32_t> out;
  for (const QuarlLog& e : ring) {
    // An entry holds one alternative, so at most one of the two tests succeeds, and a status entry
    // passes neither.
    if (const auto* s = std::get_if<SessionInfo>(&e)) out.push_back(s->sid);
    if (std::holds_alternative<RejectEntry>(e)) out.push_back(0);
  }
  return out;
}

// The result points into the ring, and an update replaces the entry there. Look the session up
// again after pushing a message that may change it.
const SessionInfo* FindSid(const LogRing& ring, uint32_t sid) {
  for (const QuarlLog& e : ring) {
    if (const auto* s = std::get_if<SessionInfo>(&e); s && s->sid == sid) return s;
  }
  return nullptr;
}

// A bloc keeps references to the loop, core, preferences and notices. Tests hold the bloc in a
// local variable, so it is gone before these members are destroyed.
class LogBlocTest : public ::testing::Test {
 protected:
  LogBlocTest() : store_(pref_helper::PreferenceStore::InMemory()), prefs_(*store_) {
    notices_.MountMessageArea(&host_);
  }

  // A log that is on, with the core connected and its stream open.
  std::unique_ptr<LogBloc> Connected(bool dismiss_same_route = false) {
    // The preferences come first because the bloc reads them in its constructor. Dismissal is off
    // here unless asked for, although it is on when nothing is stored, so a test can repeat a
    // route freely.
    prefs_.enableLog(true);
    prefs_.setDismissSameRoute(dismiss_same_route);
    auto bloc = Make();
    // Connecting after the bloc exists gives the ring two status entries, one for the status at
    // creation and one for "connected". Several lengths below count on them.
    core_.Set(tm::TmStatus::connected);
    loop_.RunUntilIdle();
    return bloc;
  }
  std::unique_ptr<LogBloc> Make() {
    auto bloc = std::make_unique<LogBloc>(loop_, core_, prefs_, notices_);
    // The emission made in the constructor is not counted. Tests compare with a count they take
    // later, not with zero.
    emissions_ = 0;
    conn_ = bloc->Listen([this](const LogState&) { ++emissions_; });
    loop_.RunUntilIdle();
    return bloc;
  }
  // The message has been handled when this returns, unless its handler is waiting for a name the
  // core holds back.
  void Push(const UserLogMessage& m) {
    core_.Push(m);
    loop_.RunUntilIdle();
  }

  runtime::FakeLoop loop_;
  ScriptedCore core_{loop_};
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  pref_helper::PrefHelperExtension prefs_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  int emissions_ = 0;
  sigc::connection conn_;
};

TEST_F(LogBlocTest, StartsFromThePreferencesWithTheDefaultFilter) {
  // Two switches are stored and the rest are left alone, so the state has to show stored values
  // and defaults side by side.
  prefs_.setShowApp(true);
  prefs_.setShowRealtimeUsage(true);
  auto bloc = Make();
  const LogState& s = bloc->State();
  EXPECT_FALSE(s.enableLog);
  EXPECT_TRUE(s.showApp);
  EXPECT_FALSE(s.showHandler);
  EXPECT_FALSE(s.showSessionOngoing);
  EXPECT_TRUE(s.showRealtimeUsage);
  EXPECT_TRUE(s.dismissSameRoute);  // on unless stored off
  EXPECT_TRUE(s.filter.isDefault());
  ASSERT_NE(s.logs, nullptr);
  EXPECT_EQ(s.logs->Capacity(), 1000u);
}

TEST_F(LogBlocTest, TheThousandAndFirstEntryDropsTheOldestAndItsUpdatesAreIgnored) {
  auto bloc = Connected();
  // These go straight to the core and the loop runs once afterwards, so the messages pile up and
  // are handled in one go. With the two status entries that makes 1003 entries for 1000 places,
  // and three must leave.
  for (uint32_t sid = 1; sid <= 1001; ++sid) core_.Push(Route(sid, "h" + std::to_string(sid)));
  loop_.RunUntilIdle();
  const LogRing& ring = *bloc->State().logs;
  // The two status entries (the status at creation, then "connected") went first, then sid 1.
  ASSERT_EQ(ring.Length(), 1000u);
  EXPECT_EQ(std::get<SessionInfo>(*ring.At(0)).sid, 2u);
  EXPECT_EQ(std::get<SessionInfo>(*ring.Last()).sid, 1001u);

  const int before = emissions_;
  // Session 1 is no longer in the ring, so its end finds nothing and causes no emission, while
  // session 1001 is still there and takes its own.
  Push(End(1, 5, 6));
  EXPECT_EQ(emissions_, before);
  Push(End(1001, 5, 6));
  EXPECT_TRUE(FindSid(*bloc->State().logs, 1001)->ended);
}

TEST_F(LogBlocTest, SameRouteDismissal) {
  struct Case {
    const char* name;
    bool dismiss;
    std::vector<UserLogMessage> messages;
    std::vector<uint32_t> shown;
  };
  // The entry between the two equal routes in the fourth case is enough to keep both, because only
  // the newest entry is compared.
  const std::vector<Case> cases = {
      {"on, same dst and tag", true, {Route(1, "a.com"), Route(2, "a.com")}, {1}},
      {"on, other tag", true, {Route(1, "a.com", "7"), Route(2, "a.com", "8")}, {1, 2}},
      {"on, other dst", true, {Route(1, "a.com"), Route(2, "b.com")}, {1, 2}},
      {"on, entry between", true, {Route(1, "a.com"), Reject("x"), Route(2, "a.com")}, {1, 0, 2}},
      {"off", false, {Route(1, "a.com"), Route(2, "a.com")}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bloc = Connected(c.dismiss);
    for (const auto& m : c.messages) Push(m);
    EXPECT_EQ(Sids(*bloc->State().logs), c.shown);
    // The bloc goes before the status is set back, so it doesn't record the change, and the next
    // pass again starts from a disconnected core. The other loops over cases end the same way.
    bloc.reset();
    core_.Set(tm::TmStatus::disconnected);
  }
}

// Four entries: a direct session of curl, a proxied one, a proxied one with an error, a refusal.
void PushMixed(ScriptedCore& core) {
  // Five messages make four entries, since the error updates session 3. The texts searched for
  // later occur in one entry each: "curl" in the first, ".net" in the sniffed domain of the third,
  // "opt/" in the refusal.
  UserLogMessage direct = Route(1, "a.com", "direct");
  direct.mutable_route_message()->set_app_id("/usr/bin/curl");
  core.Push(direct);
  core.Push(Route(2, "b.com"));
  UserLogMessage failing = Route(3, "10.0.0.3");
  failing.mutable_route_message()->set_sniff_domain("c.net");
  core.Push(failing);
  core.Push(Error(3, "connection reset"));
  core.Push(Reject("d.org", "/opt/tool"));
}

TEST_F(LogBlocTest, FilterShowsOnlyMatchingEntries) {
  struct Case {
    const char* name;
    std::vector<LogBloc::Event> events;
    std::vector<uint32_t> shown;
  };
  // Expected lists follow the ring from oldest to newest, with 0 for the refusal. Direct and
  // proxied sessions are switched separately, and the refusal disappears only through its own
  // switch or a substring it doesn't contain.
  const std::vector<Case> cases = {
      {"default", {}, {1, 2, 3, 0}},
      {"direct off", {DirectPressedEvent{}}, {2, 3, 0}},
      {"proxy off", {ProxyPressedEvent{}}, {1, 0}},
      {"reject off", {RejectPressedEvent{}}, {1, 2, 3}},
      {"errors only, refusals still shown", {ErrorOnlyPressedEvent{}}, {3, 0}},
      {"substring in the app name", {SubstringChangedEvent{"curl"}}, {1}},
      {"substring in the sniffed domain", {SubstringChangedEvent{".net"}}, {3}},
      {"substring in a refusal's app id", {SubstringChangedEvent{"opt/"}}, {0}},
      {"substring is case-sensitive", {SubstringChangedEvent{"CURL"}}, {}},
      {"direct off and on again", {DirectPressedEvent{}, DirectPressedEvent{}}, {1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bloc = Connected();
    PushMixed(core_);
    loop_.RunUntilIdle();
    for (const auto& e : c.events) bloc->Add(e);
    // The presses take effect without delay, but a substring needs the full debounce; advancing by
    // it serves both kinds of event.
    loop_.Advance(LogBloc::kSearchDebounce);
    const LogState& s = bloc->State();
    EXPECT_EQ(Sids(*s.logs), c.shown);
    if (!s.filter.isDefault()) {
      // Status entries are never shown through a filter.
      EXPECT_EQ(s.logs->Length(), c.shown.size());
    }
    bloc.reset();
    core_.Set(tm::TmStatus::disconnected);
  }
}

TEST_F(LogBlocTest, AHiddenEntryGoesIntoTheMasterRingWithoutAnEmission) {
  auto bloc = Connected();
  bloc->Add(DirectPressedEvent{});
  loop_.RunUntilIdle();
  // Counted after the filter's own emission, so what follows is due to the two routes alone.
  const int before = emissions_;
  Push(Route(1, "a.com", "direct"));
  EXPECT_EQ(emissions_, before);
  EXPECT_TRUE(Sids(*bloc->State().logs).empty());
  Push(Route(2, "b.com"));
  EXPECT_EQ(emissions_, before + 1);
  // A second press makes the filter the default again, and the state returns to the master ring.
  // Session 1 appears before session 2, so it had been stored at its place while hidden.
  bloc->Add(DirectPressedEvent{});
  loop_.RunUntilIdle();
  EXPECT_EQ(Sids(*bloc->State().logs), (std::vector<uint32_t>{1, 2}));
}

TEST_F(LogBlocTest, TypingFiltersOnce500msAfterTheLastChange) {
  auto bloc = Connected();
  PushMixed(core_);
  loop_.RunUntilIdle();
  std::vector<std::string> substrings;
  auto seen = bloc->Listen([&](const LogState& s) { substrings.push_back(s.filter.substring); });
  // The texts go in at 0, 200, 400 and 600 ms, each restarting the 500 ms wait, so "curl" is due
  // at 1100 ms. The clock stands at 800 after this loop, at 1099 after the next step and at 1100
  // after the last.
  for (const char* text : {"c", "cu", "cur", "curl"}) {
    bloc->Add(SubstringChangedEvent{text});
    loop_.Advance(milliseconds(200));
  }
  // 200 ms after the last change: nothing yet.
  EXPECT_TRUE(substrings.empty());
  loop_.Advance(milliseconds(299));
  EXPECT_TRUE(substrings.empty());
  loop_.Advance(milliseconds(1));
  EXPECT_EQ(substrings, std::vector<std::string>{"curl"});
  EXPECT_EQ(Sids(*bloc->State().logs), std::vector<uint32_t>{1});

  // Clearing goes through the same debounce and restores the master ring.
  bloc->Add(SubstringChangedEvent{""});
  loop_.Advance(LogBloc::kSearchDebounce);
  EXPECT_TRUE(bloc->State().filter.isDefault());
  EXPECT_EQ(bloc->State().logs->Length(), 6u);  // the two status entries are back in view
  seen.disconnect();
}

TEST_F(LogBlocTest, UsageEmitsAtMostEvery250msAndOnlyWhenShown) {
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "usage shown" : "usage hidden");
    prefs_.setShowRealtimeUsage(shown);
    auto bloc = Connected();
    Push(Route(1, "a.com"));
    std::vector<runtime::TimePoint> at;
    // Attached after the route was pushed, so the list holds only the times of emissions that
    // usage messages caused.
    auto seen = bloc->Listen([&](const LogState&) { at.push_back(loop_.Now()); });
    // Messages come at 0, 100 and so on up to 1900 ms. The first emits at once and then each third
    // one does, at 300, 600 and so on up to 1800: seven emissions, inside the bounds of 6 and 8
    // below.
    for (uint64_t i = 1; i <= 20; ++i) {  // every 100 ms for two seconds
      Push(Usage(1, i, 10 * i));
      loop_.Advance(milliseconds(100));
    }
    if (shown) {
      ASSERT_FALSE(at.empty());
      for (size_t k = 1; k < at.size(); ++k) {
        EXPECT_GE(at[k] - at[k - 1], LogBloc::kUsageEvery);
      }
      EXPECT_GE(at.size(), 6u);  // about one in three
      EXPECT_LE(at.size(), 8u);
    } else {
      EXPECT_TRUE(at.empty());
      // The counts are in the ring and appear with the next emission.
      Push(Route(2, "b.com"));
      ASSERT_EQ(at.size(), 1u);
      // Counts replace the earlier ones: 20 is the last value sent, while adding up 1 to 20 would
      // give 210.
      EXPECT_EQ(FindSid(*bloc->State().logs, 1)->up, 20u);
      EXPECT_EQ(FindSid(*bloc->State().logs, 1)->down, 200u);
    }
    seen.disconnect();
    bloc.reset();
    core_.Set(tm::TmStatus::disconnected);
  }
}

TEST_F(LogBlocTest, UpdatesChangeTheirSessionOnly) {
  // The scripted core answers with this name for tag "9"; for a tag without a name it gives back
  // the tag.
  core_.names["9"] = "Backup";
  auto bloc = Connected();
  Push(Route(1, "a.com"));
  Push(Route(2, "b.com"));
  Push(Error(1, "XTLS rejected QUIC"));
  Push(Fallback(2, "9"));
  // Looked up after all four messages, because an update puts a new entry in place of the old one.
  const SessionInfo* one = FindSid(*bloc->State().logs, 1);
  EXPECT_EQ(one->error, "XTLS rejected QUIC");
  EXPECT_EQ(one->resolver, "1.1.1.1");
  EXPECT_EQ(one->up, 3u);
  EXPECT_EQ(one->down, 4u);
  EXPECT_TRUE(one->ended);
  EXPECT_TRUE(one->abnormal());
  const SessionInfo* two = FindSid(*bloc->State().logs, 2);
  EXPECT_EQ(two->fallbackTag, "9");
  EXPECT_EQ(two->fallbackHandlerName, "Backup");
  // A fallback changes the route and leaves the session running, unlike the error above, which
  // also ends its session.
  EXPECT_FALSE(two->ended);
  EXPECT_EQ(two->error, "");

  // Updates for sessions that never were in the ring change nothing.
  const int before = emissions_;
  for (const auto& m : {End(77, 1, 1), Error(77, "x"), Fallback(77, "9"), Usage(77, 1, 1)}) {
    Push(m);
  }
  EXPECT_EQ(emissions_, before);
  EXPECT_EQ(Sids(*bloc->State().logs), (std::vector<uint32_t>{1, 2}));
}

TEST_F(LogBlocTest, AnEndThatArrivesWhileTheNameIsLookedUpIsAppliedAfterTheEntry) {
  prefs_.setShowHandler(true);
  auto bloc = Connected();
  // From here a name lookup stays open until the test completes it through `held`, which keeps the
  // route's handler waiting.
  core_.hold_names = true;
  core_.Push(Route(1, "a.com", "12"));
  core_.Push(End(1, 100, 200));
  loop_.RunUntilIdle();
  // Both messages have arrived, yet no entry exists. Were the end handled now, it would find no
  // session and be lost; it has to wait behind the route.
  EXPECT_EQ(FindSid(*bloc->State().logs, 1), nullptr);
  ASSERT_EQ(core_.held.size(), 1u);
  // The name completes the route, its entry goes into the ring, and only then is the waiting end
  // applied to it.
  core_.held[0].Complete("Tokyo");
  loop_.RunUntilIdle();
  const SessionInfo* s = FindSid(*bloc->State().logs, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->handlerName, "Tokyo");
  EXPECT_TRUE(s->ended);
  EXPECT_EQ(s->down, 200u);
}

TEST_F(LogBlocTest, HandlerNamesAreLookedUpOnlyWhileShown) {
  auto bloc = Connected();
  Push(Route(1, "a.com", "12"));
  EXPECT_TRUE(core_.name_requests.empty());
  // A missing name is `nullopt`, which tells a session whose name was not asked for from one whose
  // lookup gave the tag back.
  EXPECT_EQ(FindSid(*bloc->State().logs, 1)->handlerName, std::nullopt);
  bloc->Add(HandlerPressedEvent{true});
  Push(Route(2, "b.com", "12"));
  // One request in total: switching names on doesn't look up those of sessions already logged.
  EXPECT_EQ(core_.name_requests, std::vector<std::string>{"12"});
  EXPECT_EQ(FindSid(*bloc->State().logs, 2)->handlerName, "12");  // unnamed: the tag itself
}

TEST_F(LogBlocTest, StatusEntriesOnlyWhileTheLogIsOn) {
  struct Case {
    tm::TmStatus status;
    std::optional<tm::QuarlStatus> entry;
  };
  const std::vector<Case> cases = {
      {tm::TmStatus::connecting, tm::QuarlStatus::connecting},
      {tm::TmStatus::connected, tm::QuarlStatus::connected},
      {tm::TmStatus::reconnecting, std::nullopt},
      {tm::TmStatus::unknown, std::nullopt},
      {tm::TmStatus::disconnecting, tm::QuarlStatus::disconnecting},
      {tm::TmStatus::disconnected, tm::QuarlStatus::disconnected},
  };
  // With the log off, even "connected" leaves no entry in the master ring, which is the ring shown
  // here as the filter is the default.
  auto off = Make();
  for (const Case& c : cases) core_.Set(c.status);
  EXPECT_EQ(off->State().logs->Length(), 0u);
  off.reset();

  prefs_.enableLog(true);
  auto bloc = Make();
  for (const Case& c : cases) {
    // The bloc already recorded the status it found at creation, so each case checks the growth by
    // one entry instead of a fixed length.
    const size_t before = bloc->State().logs->Length();
    core_.Set(c.status);
    loop_.RunUntilIdle();
    const LogRing& ring = *bloc->State().logs;
    if (!c.entry) {
      EXPECT_EQ(ring.Length(), before);
      continue;
    }
    ASSERT_EQ(ring.Length(), before + 1);
    EXPECT_EQ(std::get<StatusEntry>(*ring.Last()).log.status, *c.entry);
  }
}

TEST_F(LogBlocTest, AFailedOpenShowsOneSnackAndRetriesEverySecond) {
  // Two prepared failures: the first open and the retry at 1000 ms use them up, and the retry at
  // 2000 ms succeeds.
  core_.open_failures = {quarl::errors::New("UNAVAILABLE: no socket"),
                         quarl::errors::New("UNAVAILABLE: no socket")};
  auto bloc = Connected();
  EXPECT_EQ(core_.opens, 1);
  ASSERT_EQ(host_.snacks.size(), 1u);
  EXPECT_EQ(host_.snacks[0].message, "UNAVAILABLE: no socket");
  EXPECT_TRUE(bloc->RetryPending());

  // One millisecond short of the retry, to pin the delay to exactly one second.
  loop_.Advance(milliseconds(999));
  EXPECT_EQ(core_.opens, 1);
  loop_.Advance(milliseconds(1));
  EXPECT_EQ(core_.opens, 2);
  EXPECT_EQ(host_.snacks.size(), 1u);  // the second failure of the series is not shown
  loop_.Advance(LogBloc::kRetryAfter);
  EXPECT_EQ(core_.opens, 3);
  EXPECT_TRUE(bloc->StreamOpen());

  // After a success, the next failure is shown again.
  core_.open_failures = {quarl::errors::New("UNAVAILABLE: again")};
  // The loss of an open stream is not shown by itself; it only plans a retry. That retry meets the
  // new failure, and the success before it had cleared the flag, so a second snack appears.
  core_.End(quarl::errors::New("UNAVAILABLE: gone"));
  loop_.RunUntilIdle();
  loop_.Advance(LogBloc::kRetryAfter);
  EXPECT_EQ(core_.opens, 4);
  ASSERT_EQ(host_.snacks.size(), 2u);
  EXPECT_EQ(host_.snacks[1].message, "UNAVAILABLE: again");
}

TEST_F(LogBlocTest, HowTheStreamEndsDecidesTheRetry) {
  struct Case {
    const char* name;
    std::optional<quarl::Error> failure;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"ended", std::nullopt, true},
      {"failed", grpc_bridge::StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")), true},
      {"cancelled", grpc_bridge::StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted core is shared by the cases, so its count of opens starts over for each.
    core_.opens = 0;
    auto bloc = Connected();
    ASSERT_EQ(core_.opens, 1);
    core_.End(c.failure);
    // The bloc lets go of an ended stream on a later turn of the loop, so `StreamOpen` means
    // something only after the loop has run.
    loop_.RunUntilIdle();
    EXPECT_FALSE(bloc->StreamOpen());
    loop_.Advance(LogBloc::kRetryAfter);
    // An end without an error and a real failure both lead to a second open after one second; a
    // cancelled stream stays closed.
    EXPECT_EQ(core_.opens, c.retried ? 2 : 1);
    EXPECT_EQ(bloc->StreamOpen(), c.retried);
    bloc.reset();
    core_.Set(tm::TmStatus::disconnected);
  }
}

TEST_F(LogBlocTest, DisconnectingClosesTheStreamWithoutRetry) {
  auto bloc = Connected();
  ASSERT_TRUE(core_.Reading());
  core_.Set(tm::TmStatus::disconnecting);
  loop_.RunUntilIdle();
  EXPECT_FALSE(core_.Reading());
  EXPECT_FALSE(bloc->RetryPending());
  // Five times the retry delay, enough for a retry left behind to show itself as a second open.
  loop_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(core_.opens, 1);
  // The entries outlive the connection: disconnected (at creation), connected, disconnecting.
  EXPECT_EQ(bloc->State().logs->Length(), 3u);
}

TEST_F(LogBlocTest, TheSwitchEmptiesTheLogAndFollowsTheCore) {
  auto bloc = Connected();
  Push(Route(1, "a.com"));
  bloc->Add(LogSwitchPressedEvent{false});
  loop_.RunUntilIdle();
  EXPECT_FALSE(prefs_.enableLog());
  EXPECT_FALSE(bloc->State().enableLog);
  EXPECT_EQ(bloc->State().logs->Length(), 0u);
  EXPECT_FALSE(core_.Reading());
  ASSERT_EQ(core_.resets.size(), 1u);
  // All four flags are off, the first of them being the log itself, so the core stops recording.
  EXPECT_EQ(core_.resets[0], (std::array<bool, 4>{false, false, false, false}));

  bloc->Add(LogSwitchPressedEvent{true});
  loop_.RunUntilIdle();
  EXPECT_TRUE(core_.Reading());
  EXPECT_EQ(core_.opens, 2);

  // Switched on while disconnected: nothing opens until the core connects.
  core_.Set(tm::TmStatus::disconnected);
  // Both presses are handled while disconnected. Neither opens a stream, and the ring is empty
  // afterwards because a press clears it, including the entry for "disconnected".
  bloc->Add(LogSwitchPressedEvent{false});
  bloc->Add(LogSwitchPressedEvent{true});
  loop_.RunUntilIdle();
  EXPECT_EQ(core_.opens, 2);
  EXPECT_EQ(bloc->State().logs->Length(), 0u);
  // The switch has stored that the log is on, so this status change alone opens the stream.
  core_.Set(tm::TmStatus::connected);
  loop_.RunUntilIdle();
  EXPECT_EQ(core_.opens, 3);
}

TEST_F(LogBlocTest, SwitchingWithAFilterLeavesAnEmptyFilteredList) {
  auto bloc = Connected();
  // Hides direct sessions, so from here on the state holds a ring apart from the master ring.
  bloc->Add(DirectPressedEvent{});
  PushMixed(core_);
  loop_.RunUntilIdle();
  bloc->Add(LogSwitchPressedEvent{false});
  bloc->Add(LogSwitchPressedEvent{true});
  loop_.RunUntilIdle();
  EXPECT_EQ(bloc->State().logs->Length(), 0u);
  EXPECT_FALSE(bloc->State().filter.isDefault());
  // The filter outlives the switch: the direct session 5 stays hidden and the proxied session 6 is
  // added to the new filtered ring.
  Push(Route(5, "e.com", "direct"));
  Push(Route(6, "f.com"));
  EXPECT_EQ(Sids(*bloc->State().logs), std::vector<uint32_t>{6});
}

TEST_F(LogBlocTest, DisplaySwitchesStoreAndResetWhatTheCoreRecords) {
  auto bloc = Connected();
  bloc->Add(AppPressedEvent{true});
  bloc->Add(SessionOngoingPressedEvent{true});
  bloc->Add(RealtimeUsagePressedEvent{true});
  bloc->Add(HandlerPressedEvent{true});
  bloc->Add(DismissSameRoutePressedEvent{true});
  loop_.RunUntilIdle();
  EXPECT_TRUE(prefs_.showApp());
  EXPECT_TRUE(prefs_.showSessionOngoing());
  EXPECT_TRUE(prefs_.showRealtimeUsage());
  EXPECT_TRUE(prefs_.showHandler());
  EXPECT_TRUE(prefs_.dismissSameRoute());
  const LogState& s = bloc->State();
  EXPECT_TRUE(s.showApp && s.showSessionOngoing && s.showRealtimeUsage && s.showHandler &&
              s.dismissSameRoute);
  // Only the three switches that change what the core records reach it.
  const std::vector<std::array<bool, 4>> want = {
      {true, true, false, false}, {true, true, true, false}, {true, true, true, true}};
  EXPECT_EQ(core_.resets, want);
}

TEST_F(LogBlocTest, CloseEndsTheStreamAndLaterEvents) {
  auto bloc = Connected();
  bloc->Close();
  EXPECT_FALSE(core_.Reading());
  // Taken after `Close`, so a single emission caused by the status changes below would show.
  const int before = emissions_;
  core_.Set(tm::TmStatus::disconnected);
  core_.Set(tm::TmStatus::connected);
  // Two seconds would be enough for a retry to fire, so the count of opens also proves that none
  // was left pending.
  loop_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(core_.opens, 1);
  EXPECT_EQ(emissions_, before);
}

TEST(LogEntriesTest, DerivedValues) {
  struct Case {
    std::string dst, sniff, want;
  };
  // A destination that is a name wins over the sniffed domain, while an address gives way to it.
  // With nothing sniffed the address is shown as it is, brackets included.
  for (const Case& c : std::vector<Case>{{"a.example.com", "b.com", "a.example.com"},
                                         {"10.0.0.1", "b.com", "b.com"},
                                         {"10.0.0.1", "", "10.0.0.1"},
                                         {"[::1]", "", "[::1]"}}) {
    SessionInfo s;
    s.dst = c.dst;
    s.sniffDomain = c.sniff;
    EXPECT_EQ(s.displayDst(), c.want) << c.dst;
  }
  struct App {
    std::string id, name;
  };
  // The name is what follows the last slash: the whole id when there is none, and nothing when the
  // id ends in one.
  for (const App& a :
       std::vector<App>{{"/usr/bin/curl", "curl"}, {"curl", "curl"}, {"", ""}, {"/usr/bin/", ""}}) {
    EXPECT_EQ(getAppName(a.id), a.name) << a.id;
  }
  RejectEntry r;
  r.dst = "1.2.3.4";
  EXPECT_EQ(r.displayDst(), "1.2.3.4");
  // A domain, once set, is shown in place of the address.
  r.domain = "x.com";
  EXPECT_EQ(r.displayDst(), "x.com");
}

TEST(LogEntriesTest, RouteChipTakesTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::string tag, selector;
    std::optional<std::string> handler, fallback_tag, fallback_name;
    bool show_handler;
    RouteChip want;
  };
  // The rows set up conflicts between rules. A fallback wins even over "direct", and an unnamed
  // one shows its tag; an empty fallback tag counts as none. "direct" keeps its own chip even when
  // handlers are shown. For other sessions the selector decides while handlers are hidden, and the
  // handler's name, or else its tag, is used when they are shown or there is no selector.
  const std::vector<Case> cases = {
      {"fallback first", "direct", "", {}, "9", "Backup", false, {ChipKind::kHandler, "Backup"}},
      {"fallback unnamed", "7", "", {}, "9", {}, false, {ChipKind::kHandler, "9"}},
      {"empty fallback ignored", "direct", "", {}, "", {}, false, {ChipKind::kDirect, ""}},
      {"built-in selector", "7", "代理", "Tokyo", {}, {}, false, {ChipKind::kProxy, ""}},
      {"other selector", "7", "video", "Tokyo", {}, {}, false, {ChipKind::kSelector, "video"}},
      {"no selector", "7", "", "Tokyo", {}, {}, false, {ChipKind::kHandler, "Tokyo"}},
      {"direct", "direct", "", {}, {}, {}, true, {ChipKind::kDirect, ""}},
      {"handlers shown", "7", "代理", "Tokyo", {}, {}, true, {ChipKind::kHandler, "Tokyo"}},
      {"handler unnamed", "7", "代理", {}, {}, {}, true, {ChipKind::kHandler, "7"}},
  };
  for (const Case& c : cases) {
    SessionInfo s;
    s.tag = c.tag;
    s.selectorTag = c.selector;
    s.handlerName = c.handler;
    s.fallbackTag = c.fallback_tag;
    s.fallbackHandlerName = c.fallback_name;
    EXPECT_EQ(ChipOf(s, c.show_handler), c.want) << c.name;
  }
  // Default entries are enough here, since the kind follows from the type of the entry and not
  // from its fields.
  EXPECT_EQ(ChipOf(QuarlLog(RejectEntry{}), false).kind, ChipKind::kReject);
  EXPECT_EQ(ChipOf(QuarlLog(StatusEntry{}), false).kind, ChipKind::kStatus);
  // The phrase may stand inside a longer message, and two different wordings are recognised.
  EXPECT_TRUE(IsQuicRefusal("failed: XTLS rejected QUIC traffic"));
  EXPECT_TRUE(IsQuicRefusal("reject quic over hysteria2"));
  EXPECT_FALSE(IsQuicRefusal("connection reset"));
}

TEST(LogEntriesTest, SessionsAreEqualBySidAndCopyWithKeepsTheRest) {
  SessionInfo a;
  a.sid = 4;
  a.dst = "a.com";
  a.tag = "7";
  // Fields not named in the changes, such as the destination and the tag, keep their old values.
  SessionInfo b = a.copyWith({.up = 1, .down = 2, .error = "e", .ended = true});
  // These are equal although counts, error and end differ, so a comparison of sessions can't prove
  // that an update arrived; the fields have to be checked one by one, as below.
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.dst, "a.com");
  EXPECT_EQ(b.tag, "7");
  EXPECT_EQ(b.up, 1u);
  EXPECT_TRUE(b.ended);
  SessionInfo c = a;
  c.sid = 5;
  EXPECT_FALSE(a == c);
}

}  // namespace
}  // namespace corvane::log
