/*
 * Drives editors through the steps a user takes: open one over a window of a given width, type,
 * press a button by its widget name, then check the outcome. Open builds the window and its stack,
 * StartPortEditor spawns the coroutine RunEditor, and that leaves the outcome in result_ and
 * finished_. The coroutine resumes on the loop, so RunUntilIdle stands between a click and the
 * checks on a closed editor. The later tests drive the string form, the page stack and the app
 * bars directly.
 */
#include "ui/widgets/adaptive_dialog.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/form_fields.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace corvane::widgets {
namespace {

using testkit::En;

// A window whose content is a stack: the frame first, editors' pages over it.
class AdaptiveDialogTest : public testkit::DisplayTest {
 protected:
  // Must run first in a test: Place and the checks dereference what it creates. The same width
  // goes to the window and to layout_, and it is layout_ that picks dialog or page, so the two
  // agree unless a test replaces layout_.
  void Open(int width) {
    window_ = &Window(width, 520);
    frame_ = std::make_unique<Gtk::Label>("the frame");
    stack_ = std::make_unique<Gtk::Stack>();
    stack_->add(*frame_, "frame");
    pages_ = std::make_unique<StackPageHost>(*stack_);
    window_->add(*stack_);
    Show(*window_);
    layout_.setFields(width, 520);
  }
  EditorPlace Place() { return {*window_, *pages_, layout_, loop(), En()}; }

  // Starts the editor of a port; the result lands in `result_`.
  void StartPortEditor(TextField& field, AdaptiveOptions options = {}) {
    // The task holds only the field's address, so the field must outlive the editor. Tying the
    // task to lifetime_ lets a test end it from outside.
    runtime::Spawn(loop(), lifetime_.Ref(), RunEditor(&field, std::move(options)), "editor");
    testkit::PumpToIdle();
  }
  // A member, not a lambda: a coroutine lambda's captures die with the lambda object.
  runtime::Task<> RunEditor(TextField* field, AdaptiveOptions options) {
    auto save = [field](AdaptiveContext<int>& ctx) {
      // Returning without Close keeps the editor open, so the user can correct the text and press
      // save again.
      if (!field->Validate()) {
        ctx.Snack("Fix the marked fields", std::chrono::seconds(5));
        return;
      }
      // std::stoi throws on text that is no number, so the tests save only fields that carry an
      // IntegerRule.
      ctx.Close(std::stoi(field->Text()));
    };
    std::optional<int> r = co_await showMyAdaptiveDialog<int>(Place(), *field, save, options);
    result_ = r;
    // An editor that closed with nothing and one still open both leave result_ empty; finished_
    // tells them apart.
    finished_ = true;
  }

  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Label> frame_;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<StackPageHost> pages_;
  std::optional<int> result_;
  bool finished_ = false;
  // Declared last, so it is destroyed first, while the widgets above still exist.
  runtime::Lifetime lifetime_;
};

TEST_F(AdaptiveDialogTest, FromSixHundredADialogWithCancelAndSave) {
  Open(600);
  TextField port("port", "Port", IntegerRule(0, 65535, "Invalid port"));
  StartPortEditor(port, {true, std::nullopt, std::string("Edit Port")});
  AdaptiveFrame* editor = LastEditor();
  ASSERT_NE(editor, nullptr);
  ASSERT_FALSE(editor->FullPage());
  Gtk::Dialog& dialog = *editor->dialog();
  testkit::Settle(dialog);
  EXPECT_EQ(stack_->get_visible_child(), frame_.get());
  auto& cancel = testkit::Get<Gtk::Button>(dialog, "dialog-cancel");
  auto& save = testkit::Get<Gtk::Button>(dialog, "dialog-save");
  EXPECT_EQ(cancel.get_label(), "Cancel");
  EXPECT_EQ(save.get_label(), "Save");
  EXPECT_EQ(cancel.get_allocated_width(), 100);
  EXPECT_EQ(cancel.get_allocated_height(), 40);
  EXPECT_EQ(save.get_allocated_width(), 100);
  EXPECT_EQ(save.get_allocated_height(), 40);
  testkit::ExpectAllNamed(dialog);

  // 99999 is over the rule's 65535, so Validate fails and save shows the snack instead of closing.
  testkit::Type(dialog, "port", "99999");
  testkit::Click(dialog, "dialog-save");
  loop().RunUntilIdle();
  EXPECT_FALSE(finished_);  // invalid: stays open, the message in the dialog's own area
  EXPECT_TRUE(editor->snacks().Showing());
  EXPECT_EQ(editor->snacks().Text(), "Fix the marked fields");
  testkit::Screenshot(dialog, "adaptive-dialog-600");

  testkit::Type(dialog, "port", "8443");
  testkit::Click(dialog, "dialog-save");
  loop().RunUntilIdle();
  EXPECT_TRUE(finished_);
  EXPECT_EQ(result_, 8443);
  EXPECT_EQ(port.get_parent(), nullptr);  // the form is the caller's again
}

TEST_F(AdaptiveDialogTest, CancelAndEscapeCloseWithNothing) {
  Open(1280);
  TextField port("port", "Port");
  StartPortEditor(port);
  testkit::Click(*LastEditor()->dialog(), "dialog-cancel");
  loop().RunUntilIdle();
  EXPECT_TRUE(finished_);
  EXPECT_EQ(result_, std::nullopt);

  // Cleared so that the check below speaks for the second run. The same field can be used again
  // because the first dialog gave it back.
  finished_ = false;
  StartPortEditor(port);
  LastEditor()->dialog()->response(Gtk::RESPONSE_DELETE_EVENT);  // Escape, or the window's close
  loop().RunUntilIdle();
  EXPECT_TRUE(finished_);
  EXPECT_EQ(result_, std::nullopt);
}

TEST_F(AdaptiveDialogTest, NotEditableShowsNoSaveAndTakesItsText) {
  Open(800);
  TextField port("port", "Port");
  // The first option is whether the form is editable and the second the save button's text;
  // without the first there is no save button and only cancel is left.
  StartPortEditor(port, {false, std::nullopt, std::nullopt});
  EXPECT_EQ(testkit::Find(*LastEditor()->dialog(), "dialog-save"), nullptr);
  testkit::Click(*LastEditor()->dialog(), "dialog-cancel");
  loop().RunUntilIdle();

  StartPortEditor(port, {true, std::string("Apply"), std::nullopt});
  EXPECT_EQ(testkit::Get<Gtk::Button>(*LastEditor()->dialog(), "dialog-save").get_label(), "Apply");
  EXPECT_EQ(testkit::Get<Gtk::Button>(*LastEditor()->dialog(), "dialog-cancel").get_label(),
            "Cancel");
  testkit::Click(*LastEditor()->dialog(), "dialog-cancel");
  loop().RunUntilIdle();

  // A dialog that applies each change at once closes with "Close", and with nothing.
  AdaptiveOptions applies;
  applies.editable = false;
  applies.cancel_text = "Close";
  StartPortEditor(port, applies);
  EXPECT_EQ(testkit::Get<Gtk::Button>(*LastEditor()->dialog(), "dialog-cancel").get_label(),
            "Close");
  testkit::Click(*LastEditor()->dialog(), "dialog-cancel");
  loop().RunUntilIdle();
  EXPECT_TRUE(finished_);
  EXPECT_FALSE(result_.has_value());
}

// One pixel below the dialog's width the editor becomes a page in the stack, so lookups go through
// the main window and the buttons are named page-save and page-close.
TEST_F(AdaptiveDialogTest, BelowSixHundredAFullPageOverTheFrame) {
  Open(599);
  TextField port("port", "Port", IntegerRule(0, 65535, "Invalid port"));
  StartPortEditor(port, {true, std::nullopt, std::string("Edit Port")});
  AdaptiveFrame* editor = LastEditor();
  ASSERT_TRUE(editor->FullPage());
  EXPECT_EQ(stack_->get_visible_child(), &editor->root());
  EXPECT_EQ(pages_->Depth(), 1u);
  EXPECT_EQ(testkit::Find(*window_, "dialog-cancel"), nullptr);
  testkit::Type(*window_, "port", "1080");
  testkit::ExpectAllNamed(*window_);
  testkit::Screenshot(*window_, "adaptive-page-599");
  testkit::Click(*window_, "page-save");
  loop().RunUntilIdle();
  EXPECT_EQ(result_, 1080);
  EXPECT_EQ(stack_->get_visible_child(), frame_.get());
  EXPECT_EQ(pages_->Depth(), 0u);

  // result_ still holds 1080 here, so the empty result checked below can only come from this
  // second run.
  finished_ = false;
  StartPortEditor(port);
  testkit::Click(*window_, "page-close");
  loop().RunUntilIdle();
  EXPECT_TRUE(finished_);
  EXPECT_EQ(result_, std::nullopt);
}

// The window stays 900 wide while layout_ goes back to its default, which shows that the choice
// follows layout_ and not the window's size.
TEST_F(AdaptiveDialogTest, BeforeTheFirstMeasurementAFullPage) {
  Open(900);
  layout_ = common::MyLayout();  // no width known yet
  TextField port("port", "Port");
  StartPortEditor(port);
  EXPECT_TRUE(LastEditor()->FullPage());
}

TEST_F(AdaptiveDialogTest, AnOwnerGoneEndsTheTaskWithoutResuming) {
  Open(800);
  TextField port("port", "Port");
  StartPortEditor(port);
  Gtk::Dialog* dialog = LastEditor()->dialog();
  // Renew ends the hold that StartPortEditor took with lifetime_.Ref(), so the click finds no task
  // to resume and finished_ stays false.
  lifetime_.Renew();
  testkit::Click(*dialog, "dialog-cancel");
  loop().RunUntilIdle();
  EXPECT_FALSE(finished_);
  EXPECT_EQ(LastEditor(), nullptr);  // and the editor went with it
}

TEST_F(AdaptiveDialogTest, StringFormConfirmsOnlyATextThatIsNotEmpty) {
  Open(800);
  // Two levels: the outer is empty until the form returns, the inner is empty when it was
  // cancelled. One level could not tell waiting from cancelled.
  std::optional<std::optional<std::string>> got;
  // Named before the await: g++ 12 destroys braced temporaries of an awaiting expression twice.
  const StringFormOptions options{std::string("Name"), std::string("Shown in lists"), 1, false,
                                  std::nullopt};
  // The captures are read after the await, so run must stay a named object that outlives the task;
  // a temporary lambda would take them with it.
  auto run = [&]() -> runtime::Task<> {
    std::optional<std::string> text = co_await showStringForm(Place(), "Name", options);
    got = text;
  };
  runtime::Spawn(loop(), run(), "string form");
  testkit::PumpToIdle();
  auto& form = testkit::Get<Gtk::Dialog>("string-form");
  testkit::Settle(form);
  testkit::ExpectAllNamed(form);
  testkit::Click(form, "string-form-confirm");
  loop().RunUntilIdle();
  EXPECT_FALSE(got.has_value());  // empty: nothing happens
  EXPECT_TRUE(form.get_visible());
  testkit::Type(form, "string-form-field", " Tokyo ");
  testkit::Screenshot(form, "string-form");
  testkit::Click(form, "string-form-confirm");
  loop().RunUntilIdle();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, " Tokyo ");  // untrimmed

  got.reset();
  runtime::Spawn(loop(), run(), "string form");
  testkit::PumpToIdle();
  // form refers to the first dialog, so the second one's button is looked up by name alone.
  testkit::Click("string-form-cancel");
  loop().RunUntilIdle();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

// PopPage takes the page to remove rather than the top one: with first and second pushed, removing
// first drops Depth from 2 to 1 and leaves second visible.
TEST_F(AdaptiveDialogTest, APageTakenFromUnderAnotherLeavesTheTopOneShown) {
  Open(599);
  Gtk::Label first("first"), second("second");
  pages_->PushPage(first);
  pages_->PushPage(second);
  pages_->PopPage(first);  // the lower one goes: the top one stays, now over the frame
  EXPECT_EQ(stack_->get_visible_child(), &second);
  EXPECT_EQ(pages_->Depth(), 1u);
  pages_->PopPage(second);
  EXPECT_EQ(stack_->get_visible_child(), frame_.get());
  pages_->PopPage(second);  // not there: nothing
  EXPECT_EQ(pages_->Depth(), 0u);
}

TEST_F(AdaptiveDialogTest, ClosableAppBarPopsItsPage) {
  Open(599);
  Gtk::Box page(Gtk::ORIENTATION_VERTICAL);
  std::unique_ptr<ClosableAppBar> bar = adaptiveClosableAppBar("Sign in", *pages_, page);
  page.pack_start(*bar, Gtk::PACK_SHRINK);
  page.show_all();
  pages_->PushPage(page);
  testkit::PumpToIdle();
  EXPECT_EQ(stack_->get_visible_child(), &page);
  testkit::Click(*window_, "app-bar-back");
  EXPECT_EQ(stack_->get_visible_child(), frame_.get());
  EXPECT_EQ(page.get_parent(), nullptr);
}

// Both bars are in the window's tree at once, so a shared arrow name would make a lookup by name
// ambiguous. The upper bar therefore passes its own name along with its close callback.
TEST_F(AdaptiveDialogTest, APageOverAnotherBarsPageNamesItsArrowApart) {
  Open(599);
  Gtk::Box lower(Gtk::ORIENTATION_VERTICAL), upper(Gtk::ORIENTATION_VERTICAL);
  std::unique_ptr<ClosableAppBar> lower_bar = adaptiveClosableAppBar("Settings", *pages_, lower);
  ClosableAppBar upper_bar("Details", [this, &upper] { pages_->PopPage(upper); }, "details-back");
  lower.pack_start(*lower_bar, Gtk::PACK_SHRINK);
  upper.pack_start(upper_bar, Gtk::PACK_SHRINK);
  lower.show_all();
  upper.show_all();
  pages_->PushPage(lower);
  pages_->PushPage(upper);
  testkit::PumpToIdle();
  testkit::ExpectAllNamed(*window_);
  EXPECT_EQ(testkit::Find(upper, "app-bar-back"), nullptr);
  testkit::Click(*window_, "details-back");
  EXPECT_EQ(stack_->get_visible_child(), &lower);
  EXPECT_EQ(pages_->Depth(), 1u);
  testkit::Click(*window_, "app-bar-back");
  EXPECT_EQ(stack_->get_visible_child(), frame_.get());
}

}  // namespace
}  // namespace corvane::widgets
