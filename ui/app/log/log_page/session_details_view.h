#pragma once

// The details of a tapped session or refusal, as a dialog at most 500 wide. A session offers the
// one-press additions into the built-in set of the opposite route under the question "Add to
// Proxy?" or "Add to Direct?"; a pressed add button turns into a disabled check mark for as long
// as the details are open.

#include "ui/app/log/session_actions.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/widgets/press.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::log_page {

class SessionDetailsView : public Gtk::Dialog {
 public:
  // A session's details; `compact` drops the network from the shared row.
  SessionDetailsView(runtime::Loop& loop, log::SessionActions& actions,
                     const l10n::AppLocalizations& l10n, const log::BuiltInSetNames& names,
                     const log::SessionInfo& session, bool compact);
  // A refusal's details, titled "Reject"; no add buttons.
  SessionDetailsView(runtime::Loop& loop, log::SessionActions& actions,
                     const l10n::AppLocalizations& l10n, const log::RejectEntry& reject);

  // The label of a row by its title ("Address", "Node", ...), for tests and screen readers.
  std::string ValueOf(const std::string& title) const;

 private:
  struct Row {
    std::string title;
    Gtk::Label* value;
  };
  void Init(int width);
  Gtk::Label& AddText(const std::string& text, const char* css = nullptr);
  Gtk::Box& AddRow(const std::string& title, const std::string& value, Gtk::Widget* trailing);
  Gtk::Button* AddButton(const std::string& name);
  // A text that opens a menu of the sets of `kind`; the chosen set's name goes to `pick`. The
  // app picker shows nothing until its sets have been read.
  void AddPicker(const std::string& name, const std::string& text, log::SetKind kind,
                 std::function<void(std::string)> pick);
  void OpenPicker(Gtk::Button& button, ::corvane::widgets::ContextMenu& menu, log::SetKind kind,
                  const std::string& name, const std::function<void(std::string)>& pick);
  runtime::Task<void> ReadSets();
  // The pickers of an address (a domain's with its root domain's, or an IP's), of a list of
  // domains, and of an application's id and name.
  void AddAddressPickers(const std::string& dst);
  void AddDomainsPicker(const std::string& name, const std::string& text);
  void AddAppPickers(const std::string& app_id, const std::string& app_name);
  // Runs a picker's addition; its outcome shows as the addition reports it.
  void Pick(runtime::Task<void> add);
  // Runs an addition; the button becomes the disabled check mark unless the addition failed.
  void Press(Gtk::Button* button, runtime::Task<log::AddOutcome> add, bool always_mark);
  void PressDomains(Gtk::Button* button, std::string set, std::string text);
  runtime::Task<void> RunAdd(Gtk::Button* button, runtime::Task<log::AddOutcome> add,
                             bool always_mark);
  runtime::Task<void> RunDomains(Gtk::Button* button, std::string set, std::string text);
  runtime::Task<void> FormatReason(std::string reason);
  runtime::Task<void> NameNode(Gtk::Label* label, std::string tag,
                               std::optional<std::string> handler_name, std::string fallback);

  runtime::Loop& loop_;
  log::SessionActions& actions_;
  const l10n::AppLocalizations& l10n_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label* reason_ = nullptr;
  std::vector<Row> rows_;
  // The sets of each kind once read (domain, IP, app), and the pickers waiting for them.
  std::optional<std::vector<std::string>> sets_[3];
  std::vector<std::unique_ptr<::corvane::widgets::ContextMenu>> menus_;
  std::vector<Gtk::Button*> app_pickers_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::log_page
