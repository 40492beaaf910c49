#pragma once

// Editors that adapt to the window: `showMyAdaptiveDialog` shows a form in a dialog from a window
// width of 600 on ("Cancel" and "Save", 100 by 40 pixels) and as a full page on the root
// navigator below it (a close button and a "Save" text button in its top bar), and delivers what
// it closes with to the awaiting task: the value `onSave` closes it with, or nothing when the
// user cancels. `showStringForm` asks for one text. Both carry a message area of their own, so an
// editor's failures show over the editor.
//
//   auto save = [&](widgets::AdaptiveContext<Node>& ctx) {
//     if (!fields.ValidateAll()) return;            // stays open, errors under the fields
//     ctx.Close(form.Result());
//   };
//   std::optional<Node> node = co_await widgets::showMyAdaptiveDialog<Node>(place, form, save);
//
// The form stays the caller's: it must outlive the await, and is taken out of the editor when the
// editor goes. An editor still open when its task's owner goes away stays until the user closes
// it; the task then ends without resuming.

#include "ui/common/layout.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/widgets/completion.h"
#include "ui/widgets/notice_views.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::widgets {

// The root navigator as editors see it: full pages go over the window's content.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // Shows `page` over what is shown now; the caller keeps it alive until `PopPage`.
  virtual void PushPage(Gtk::Widget& page) = 0;
  // Takes `page` away and shows what was under it.
  virtual void PopPage(Gtk::Widget& page) = 0;
};

// Pages on a `Gtk::Stack` whose first child is the window's content, sliding in from the side.
class StackPageHost final : public PageHost {
 public:
  explicit StackPageHost(Gtk::Stack& stack) : stack_(stack) {}
  void PushPage(Gtk::Widget& page) override;
  void PopPage(Gtk::Widget& page) override;
  size_t Depth() const { return under_.size(); }

 private:
  Gtk::Stack& stack_;
  std::vector<std::pair<Gtk::Widget*, Gtk::Widget*>> under_;  // (page, what it covers)
  int next_ = 0;
};

// Everything an editor needs to open.
struct EditorPlace {
  Gtk::Window& window;
  PageHost& pages;
  const common::MyLayout& layout;
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
};

struct AdaptiveOptions {
  bool editable = true;
  std::optional<std::string> save_text;
  std::optional<std::string> title;
  // The dialog's dismissing button ("Cancel" by default; "Close" for a dialog that applies each
  // change at once and saves nothing).
  std::optional<std::string> cancel_text;
};

// The dialog or the page around a form (the part that does not depend on the result's type).
class AdaptiveFrame {
 public:
  AdaptiveFrame(const EditorPlace& place, Gtk::Widget& form, const AdaptiveOptions& options,
                std::function<void()> on_save, std::function<void()> on_cancel);
  ~AdaptiveFrame();
  AdaptiveFrame(const AdaptiveFrame&) = delete;
  AdaptiveFrame& operator=(const AdaptiveFrame&) = delete;

  bool FullPage() const { return page_ != nullptr; }
  SnackOverlay& snacks() { return snacks_; }
  // The dialog, or the page pushed on the navigator.
  Gtk::Widget& root();
  Gtk::Dialog* dialog() { return dialog_.get(); }
  // Hides the dialog or takes the page away (once).
  void Dismiss();

 private:
  EditorPlace place_;
  Gtk::Widget& form_;
  SnackOverlay snacks_;
  Gtk::ScrolledWindow scroll_;
  std::unique_ptr<Gtk::Dialog> dialog_;
  std::unique_ptr<Gtk::Box> page_;
  std::vector<std::unique_ptr<Gtk::Widget>> parts_;
  bool dismissed_ = false;
};

// What `onSave` is given.
template <class T>
class AdaptiveContext {
 public:
  AdaptiveContext(AdaptiveFrame& frame, Completion<std::optional<T>>& done)
      : frame_(frame), done_(done) {}
  // Closes the editor with `value`.
  void Close(T value) {
    frame_.Dismiss();
    done_.Complete(std::move(value));
  }
  // Closes it with nothing.
  void Cancel() {
    frame_.Dismiss();
    done_.Complete(std::nullopt);
  }
  // A message in the editor's own area.
  void Snack(const std::string& message,
             std::optional<runtime::Duration> duration = common::kDefaultSnackDuration) {
    frame_.snacks().Show({message, duration, {}, false});
  }
  bool FullPage() const { return frame_.FullPage(); }
  AdaptiveFrame& frame() { return frame_; }

 private:
  AdaptiveFrame& frame_;
  Completion<std::optional<T>>& done_;
};

// Called by showMyAdaptiveDialog when an editor opens, so tests can reach the frame.
void NoteEditorOpened(AdaptiveFrame* frame);
// The editor opened last and still open; for tests.
AdaptiveFrame* LastEditor();

template <class T>
runtime::Task<std::optional<T>> showMyAdaptiveDialog(
    EditorPlace place, Gtk::Widget& form, std::function<void(AdaptiveContext<T>&)> on_save,
    AdaptiveOptions options = {}) {
  struct State {
    explicit State(runtime::Loop& loop) : done(loop) {}
    Completion<std::optional<T>> done;
    std::unique_ptr<AdaptiveFrame> frame;
    std::unique_ptr<AdaptiveContext<T>> context;
  };
  auto state = std::make_shared<State>(place.loop);
  State* s = state.get();
  auto save = [s, on_save] {
    if (on_save && !s->done.IsCompleted()) on_save(*s->context);
  };
  auto cancel = [s] {
    s->frame->Dismiss();
    s->done.Complete(std::nullopt);
  };
  state->frame = std::make_unique<AdaptiveFrame>(place, form, options, save, cancel);
  state->context = std::make_unique<AdaptiveContext<T>>(*state->frame, state->done);
  NoteEditorOpened(state->frame.get());
  std::optional<T> result = co_await state->done.Wait();
  co_return result;
}

struct StringFormOptions {
  std::optional<std::string> label_text;
  std::optional<std::string> helper_text;
  int max_lines = 1;
  bool obscure_text = false;
  std::optional<std::string> cancel_text;
};

// The one-text prompt: a dialog with the title, one field (empty at start), "Cancel" closing with
// nothing and "Confirm" closing with the text as typed, but only when it is not empty.
class StringForm final : public Gtk::Dialog {
 public:
  StringForm(Gtk::Window& parent, const l10n::AppLocalizations& l10n, const std::string& title,
             const StringFormOptions& options,
             std::function<void(std::optional<std::string>)> done);
  std::string Text() const;

 private:
  void Confirm();

  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label title_;
  Gtk::Label caption_;
  Gtk::Entry entry_;
  Gtk::ScrolledWindow text_scroll_;
  Gtk::TextView text_;
  Gtk::Label helper_;
  bool multi_line_;
  std::function<void(std::optional<std::string>)> done_;
};

runtime::Task<std::optional<std::string>> showStringForm(EditorPlace place, std::string title,
                                                         StringFormOptions options = {});

// A title bar with a back arrow at its leading edge that closes the current page, and the title.
// A page pushed over another bar's page names its arrow apart (`back_name`), so the two arrows
// stay apart for screen readers and tests while the lower one is covered.
class ClosableAppBar final : public Gtk::Box {
 public:
  ClosableAppBar(const std::string& title, std::function<void()> on_back,
                 const std::string& back_name = "app-bar-back");

 private:
  Gtk::Button back_;
  Gtk::Label title_;
};

// The bar of a page pushed on `pages`: its back arrow pops `page`.
std::unique_ptr<ClosableAppBar> adaptiveClosableAppBar(const std::string& title, PageHost& pages,
                                                       Gtk::Widget& page);

}  // namespace corvane::widgets
