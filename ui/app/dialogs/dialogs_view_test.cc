// The reverse-path notice on a display: what each way out answers (once), the preference written
// as the box is toggled, the website button, the texts per language, and pictures.

#include "ui/app/dialogs/dialogs_view.h"

#include "ui/pref_helper/pref_helper.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::dialogs {
namespace {

// The dialog is handed references to prefs_ and urls_, and its callback captures the fixture, so a
// dialog made here must be gone before the fixture is. The tests see to that by holding it in a
// local unique_ptr.
class RpmNoticeViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // window would still be made.
    if (IsSkipped()) return;
    parent_ = &Window(800, 600);
    Show(*parent_);
  }
  std::unique_ptr<RpmNoticeDialog> Make(l10n::Language language = l10n::Language::en) {
    // Each answer is appended instead of overwriting the last one, so a missing or repeated answer
    // shows as a vector of the wrong length.
    auto d = std::make_unique<RpmNoticeDialog>(*parent_, l10n::AppLocalizations::Of(language),
                                               prefs_, urls_, "https://rp.test/doc",
                                               [this](bool okay) { answers_.push_back(okay); });
    d->show();
    testkit::Settle(*d);
    return d;
  }
  static std::string LabelOf(Gtk::Widget& root, const char* name) {
    return testkit::Get<Gtk::Button>(root, name).get_label();
  }

  Gtk::Window* parent_ = nullptr;
  // Must stay declared before prefs_, which is built from *store_: members are initialized in this
  // order and destroyed in reverse.
  std::unique_ptr<pref_helper::PreferenceStore> store_ = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs_{*store_};
  testkit::FakeUrlOpener urls_;
  std::vector<bool> answers_;
};

TEST_F(RpmNoticeViewTest, EachWayOutAnswersOnceAndOnlyOkayGoesOn) {
  if (IsSkipped()) return;
  const struct {
    const char* name;
    const char* button;  // null: the dialog goes without a button (the application ends)
    bool answer;
  } cases[] = {
      {"Okay", "rpm-notice-okay", true},
      {"Cancel", "rpm-notice-cancel", false},
      {"gone without an answer", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture. Without this the Cancel row would compare {true, false} with
    // {false}.
    answers_.clear();
    auto d = Make();
    testkit::ExpectAllNamed(*d);
    if (c.button != nullptr) testkit::Click(*d, c.button);
    // Destruction is itself the third way out and must answer false there. After a click it must
    // add nothing: for Okay the vector stays {true}, not {true, false}.
    d.reset();
    testkit::PumpToIdle();
    EXPECT_EQ(answers_, std::vector<bool>{c.answer});
  }
}

TEST_F(RpmNoticeViewTest, TheBoxWritesThePreferenceAsItIsToggledAndTheWebsiteOpens) {
  if (IsSkipped()) return;
  // The box is the inverse of the preference: unticked means showRpmNotice is true, so an empty
  // store has to start that way for the clicks below to make sense.
  ASSERT_TRUE(prefs_.showRpmNotice());
  auto d = Make();
  auto& again = testkit::Get<Gtk::CheckButton>(*d, "rpm-notice-again");
  EXPECT_FALSE(again.get_active()) << "the box shows the preference";
  testkit::Click(*d, "rpm-notice-again");
  EXPECT_FALSE(prefs_.showRpmNotice());
  testkit::Click(*d, "rpm-notice-again");
  EXPECT_TRUE(prefs_.showRpmNotice());
  testkit::Click(*d, "rpm-notice-website");
  EXPECT_EQ(urls_.opened, std::vector<std::string>{"https://rp.test/doc"});
  EXPECT_TRUE(answers_.empty()) << "the website button does not close the notice";
  testkit::Screenshot(*d, "rpm-notice");

  // A notice opened after "Do not show again" shows the box ticked.
  prefs_.setShowRpmNotice(false);
  auto next = Make();
  EXPECT_TRUE(testkit::Get<Gtk::CheckButton>(*next, "rpm-notice-again").get_active());
}

TEST_F(RpmNoticeViewTest, TheButtonsFollowTheLanguageAndTheExplanationStaysEnglish) {
  if (IsSkipped()) return;
  // Russian expects a mix: only the Cancel label is translated, while the other two stay in
  // English.
  const struct {
    l10n::Language language;
    const char* okay;
    const char* cancel;
    const char* again;
  } cases[] = {
      {l10n::Language::en, "Okay", "Cancel", "Do not show again"},
      {l10n::Language::zh, "好的", "取消", "不再显示"},
      {l10n::Language::ru, "Okay", "Отмена", "Do not show again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.okay);
    auto d = Make(c.language);
    EXPECT_EQ(LabelOf(*d, "rpm-notice-okay"), c.okay);
    EXPECT_EQ(LabelOf(*d, "rpm-notice-cancel"), c.cancel);
    EXPECT_EQ(testkit::Get<Gtk::CheckButton>(*d, "rpm-notice-again").get_label(), c.again);
    bool explained = false;
    // The explanation is found by a phrase and not by a widget name, and the same English phrase
    // is looked for in all three languages.
    for (Gtk::Widget* w : testkit::Descendants(*d)) {
      auto* label = dynamic_cast<Gtk::Label*>(w);
      if (label != nullptr && label->get_text().find("Reverse Path Forwarding mode will be set to "
                                                     "Loose(2)") != Glib::ustring::npos) {
        explained = true;
      }
    }
    EXPECT_TRUE(explained);
    // Measured per language, since a longer label could push the dialog past its limit.
    EXPECT_LE(d->get_allocated_width(), 400);
  }
}

}  // namespace
}  // namespace corvane::dialogs
