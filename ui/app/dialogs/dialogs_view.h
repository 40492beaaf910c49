#pragma once

// The shell's own dialogs: the first-run welcome, the bulleted help dialog and the one-line alert.

#include "ui/app/dialogs/shell_dialogs_cubit.h"
#include "ui/app/ports/ports.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/adaptive_dialog.h"

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::dialogs {

// Where the welcome dialog's buttons lead: the product's addresses, settings of the build.
struct WelcomeLinks {
  std::string source = "https://github.com/halvorn/kivo";
  std::string core_source = "https://github.com/halvorn/kivo-core";
  std::string channel = "https://www.youtube.com/@kivo-app";
  std::string channel_name = "Kivo";
  std::string contact = "mailto:support@halvorn.com";
};

// "Welcome to Kivo": what the program is, its sources, the video channel and the contact; one
// "Close".
class WelcomeDialog final : public Gtk::Dialog {
 public:
  WelcomeDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n, ports::UrlOpener& urls,
                WelcomeLinks links = {});

 private:
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Label title_, intro_, instructions_, contact_text_;
  Gtk::FlowBox sources_;
  Gtk::Button source_, core_source_, channel_, email_;
  ports::UrlOpener& urls_;
  WelcomeLinks links_;
};

// An information icon over bulleted texts (at most 400 pixels wide, scrolling when taller than
// the window); one "Close".
class InfoDialog final : public Gtk::Dialog {
 public:
  InfoDialog(Gtk::Window& parent, const std::vector<std::string>& texts,
             const l10n::AppLocalizations& l10n);

 private:
  Gtk::Image icon_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box rows_{Gtk::ORIENTATION_VERTICAL, 5};
};

// A dialog whose title is `text`, without buttons; Escape or the window's close button closes it.
class AlertDialog final : public Gtk::Dialog {
 public:
  AlertDialog(Gtk::Window& parent, const std::string& text);

 private:
  Gtk::Label text_;
};

// The sudo password prompt, through the adaptive editor: "Sudo Password" (hidden as "•"), the
// remember switch, "Cancel" and "Confirm"; Enter in the field confirms as the button does.
runtime::Task<std::optional<SudoPassword>> ShowSudoPasswordDialog(
    widgets::EditorPlace place, pref_helper::PrefHelperExtension& prefs);

// The two update dialogs: the release's or installer's version in the title, its notes as plain
// text, "Skip this version" and the action ("Okay" or "Install"). A click beside them does
// nothing; they answer with the choice and close.
class UpdateDialog final : public Gtk::Dialog {
 public:
  enum class Kind { newer, downloaded };
  UpdateDialog(Gtk::Window& parent, Kind kind, const std::string& version, const std::string& notes,
               const l10n::Language language, std::function<void(UpdateChoice)> on_choice);

 private:
  Gtk::Label notes_;
  Gtk::ScrolledWindow scroll_;
  std::function<void(UpdateChoice)> on_choice_;
};

// The reverse-path notice of a TUN start on an RPM-based system, at most 400 pixels wide: the
// explanation (English in every language), "Website" (opens `website`), "Do not show again"
// (written to "showRpmNotice" as it is toggled), "Cancel" and "Okay". A click beside it does
// nothing. `on_answer` gets true for "Okay" only, once: a dialog that goes without an answer
// (Escape, the window's close, the application ending) counts as "Cancel".
class RpmNoticeDialog final : public Gtk::Dialog {
 public:
  RpmNoticeDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                  pref_helper::PrefHelperExtension& prefs, ports::UrlOpener& urls,
                  std::string website, std::function<void(bool)> on_answer);
  ~RpmNoticeDialog() override;

 private:
  void Answer(bool okay);

  Gtk::Label text_;
  Gtk::Button website_;
  Gtk::CheckButton again_;
  std::function<void(bool)> on_answer_;
};

// Keeps one dialog at a time on the main window and drops it when it closes.
class DialogSlot {
 public:
  template <class D, class... A>
  D& Open(A&&... args) {
    auto d = std::make_unique<D>(std::forward<A>(args)...);
    D& ref = *d;
    d->signal_response().connect([this](int) { Close(); });
    current_ = std::move(d);
    ref.show();
    return ref;
  }
  void Close() {
    if (current_) current_->hide();
    // Destroyed on the next turn: this may run inside the dialog's own signal.
    if (current_) {
      auto* raw = current_.release();
      Glib::signal_idle().connect_once([raw] { delete raw; });
    }
  }
  Gtk::Dialog* Current() { return current_.get(); }

 private:
  std::unique_ptr<Gtk::Dialog> current_;
};

}  // namespace corvane::dialogs
