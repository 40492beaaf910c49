#pragma once

// Message areas (an overlay over some content with a revealer at its bottom edge) and the fatal
// dialog. The window has one root message area; an editor that can fail while saving carries one
// of its own over its form, so its messages show where the user is looking.
//
// Snack bars come one at a time: one asked for while another shows waits for it to hide. A snack
// has a duration (4 s unless said otherwise) or none, when it stays until the user dismisses it,
// uses its action, or the code removes it. Timed on the loop, so tests move them with a fake
// loop.

#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"

#include <gtkmm.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::widgets {

struct SnackAction {
  std::string label;
  std::function<void()> run;
};

struct Snack {
  std::string message;
  // None: the snack stays until dismissed, used or removed, and shows a close button.
  std::optional<runtime::Duration> duration = common::kDefaultSnackDuration;
  // A text button at the end; using it hides the snack, then runs the action.
  std::optional<SnackAction> action;
  // A progress ring before the text, for work that runs while the snack shows.
  bool progress = false;
  // A fixed width in pixels (a narrow floating note); none: as wide as its text needs.
  std::optional<int> width;
  // A style class of the snack's own (a coloured background); none: the kit's look.
  std::string style_class;
};

using SnackId = uint64_t;

class SnackOverlay final : public Gtk::Overlay, public common::SnackHost {
 public:
  // `name` is the area's widget name: "root-message-area" for the window's, another for an
  // editor's own.
  explicit SnackOverlay(runtime::Loop& loop, const std::string& name = "root-message-area",
                        const l10n::AppLocalizations* l10n = nullptr);

  void ShowSnack(const std::string& message, runtime::Duration duration) override;
  void HideSnack() override { RemoveCurrent(); }
  // Queues `snack`; returns its id, by which it can be removed while it waits or shows.
  SnackId Show(Snack snack);
  // Hides the snack shown now, if any; the next waiting one follows.
  void RemoveCurrent();
  // Removes the snack `id`, shown or waiting; nothing when it is gone already.
  void Remove(SnackId id);

  bool Showing() const { return revealer_.get_reveal_child(); }
  std::string Text() const { return label_.get_text(); }
  std::optional<SnackId> Current() const { return current_; }
  size_t Waiting() const { return waiting_.size(); }

 private:
  struct Queued {
    SnackId id;
    Snack snack;
  };
  void ShowNext();

  runtime::Loop& loop_;
  const l10n::AppLocalizations* l10n_;
  Gtk::Revealer revealer_;
  Gtk::Box frame_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Spinner progress_;
  Gtk::Label label_;
  Gtk::Button action_;
  Gtk::Button close_;
  std::deque<Queued> waiting_;
  std::optional<SnackId> current_;
  std::function<void()> current_action_;
  std::string current_class_;
  SnackId next_id_ = 1;
  runtime::Timer hide_;
};

// The dialog of a failure that leaves the application unusable: an error icon as its title, the
// message (at most 400 pixels wide), "Close" and "Exit". Clicking beside it does nothing.
class FatalDialog final : public Gtk::Dialog {
 public:
  FatalDialog(Gtk::Window& parent, const std::string& message, const l10n::AppLocalizations& l10n,
              std::function<void()> on_exit);

 private:
  Gtk::Image icon_;
  Gtk::Label message_;
  std::function<void()> on_exit_;
};

// Opens the fatal dialog on the main window.
class FatalDialogHost final : public common::DialogHost {
 public:
  FatalDialogHost(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                  std::function<void()> on_exit)
      : parent_(parent), l10n_(l10n), on_exit_(std::move(on_exit)) {}
  void ShowFatal(const std::string& message) override;
  FatalDialog* Current() { return dialog_.get(); }

 private:
  Gtk::Window& parent_;
  const l10n::AppLocalizations& l10n_;
  std::function<void()> on_exit_;
  std::unique_ptr<FatalDialog> dialog_;
};

}  // namespace corvane::widgets
