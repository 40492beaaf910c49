/*
 * Checks the remember flag against an in-memory preference store, and the update choices as
 * coroutines on a fake loop. Each choice is spawned through a small wrapper that copies the result
 * into an Outcome, so the outcome may be read only after the loop has run until idle. A second
 * cubit built on the same preferences plays the part of the next prompt.
 */
#include "ui/app/dialogs/shell_dialogs_cubit.h"

#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::dialogs {
namespace {

struct DialogsTest : ::testing::Test {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
};

TEST_F(DialogsTest, RememberIsStoredAtOnceAndReadBack) {
  SudoPasswordCubit first(loop, prefs);
  EXPECT_FALSE(first.State());
  first.SetRemember(true);
  // Stored before any confirmation: a cancelled prompt keeps it.
  EXPECT_TRUE(prefs.storeSudoPasswordInMemory());
  SudoPasswordCubit next(loop, prefs);
  EXPECT_TRUE(next.State());
  // The text passes through unchanged: an empty password and outer spaces are both kept.
  EXPECT_EQ(next.Confirm(""), (SudoPassword{"", true}));
  EXPECT_EQ(next.Confirm(" p w "), (SudoPassword{" p w ", true}));
}

// The done flag tells a run that ended without an alert from one that never ended, since both
// leave alert empty.
struct Outcome {
  std::optional<std::string> alert;
  bool done = false;
};

// The callbacks are taken by value so that the coroutine owns them while suspended; out stays the
// caller's and must outlive the loop run.
runtime::Task<void> Choose(UpdateChoice choice, std::function<void()> skip,
                           std::function<runtime::Task<quarl::Error>()> proceed, Outcome* out) {
  out->alert = co_await RunUpdateChoice(choice, std::move(skip), std::move(proceed),
                                        "Failed to install update, reason: ");
  out->done = true;
}

runtime::Task<quarl::Error> Fails() { co_return quarl::errors::New("no space"); }
runtime::Task<quarl::Error> Works() { co_return quarl::Error(); }

TEST_F(DialogsTest, UpdateChoices) {
  int skips = 0, updates = 0;
  auto skip = [&] { ++skips; };
  Outcome skipped;
  runtime::Spawn(loop, Choose(
                           UpdateChoice::skip, skip,
                           [&]() {
                             ++updates;
                             return Works();
                           },
                           &skipped));
  loop.RunUntilIdle();
  EXPECT_TRUE(skipped.done);
  EXPECT_EQ(skips, 1);
  EXPECT_EQ(updates, 0);  // "Skip this version" never runs the update
  EXPECT_FALSE(skipped.alert);

  Outcome failed;
  runtime::Spawn(loop, Choose(
                           UpdateChoice::proceed, skip, [] { return Fails(); }, &failed));
  loop.RunUntilIdle();
  ASSERT_TRUE(failed.done);
  EXPECT_EQ(failed.alert, "Failed to install update, reason: no space");

  Outcome worked;
  runtime::Spawn(loop, Choose(
                           UpdateChoice::proceed, skip, [] { return Works(); }, &worked));
  loop.RunUntilIdle();
  EXPECT_TRUE(worked.done);
  EXPECT_FALSE(worked.alert);
  // Still 1 from the first choice: both proceed runs were given the same counter and must not
  // touch it.
  EXPECT_EQ(skips, 1);
}

}  // namespace
}  // namespace corvane::dialogs
