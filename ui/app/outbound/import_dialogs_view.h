#pragma once

// The import's dialogs and messages over GTK: the snacks in the root message area, "Add a
// remark?", the group picker "Add to Group", the "Failed nodes" list and the question of a
// "nodes" link.

#include "ui/app/outbound/import/node_import.h"
#include "ui/app/outbound/import/node_links.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/notice_views.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound {

// "Add to Group": a field for a new group's name, "Select Group" with the stored groups and
// "Confirm", which closes with the trimmed name when one is left. `done` runs once: the name, or
// none when the dialog was closed without one.
class GroupPickerDialog final : public Gtk::Dialog {
 public:
  GroupPickerDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                    const std::vector<node_import::GroupChoice>& groups,
                    std::function<void(std::optional<std::string>)> done);

 private:
  void Finish(std::optional<std::string> name);

  Gtk::Entry name_;
  Gtk::MenuButton select_;
  Gtk::Menu menu_;
  std::function<void(std::optional<std::string>)> done_;
};

// "Failed nodes": one line of plain text per entry.
class FailedNodesDialog final : public Gtk::Dialog {
 public:
  FailedNodesDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                    const std::vector<std::string>& lines);

 private:
  Gtk::ScrolledWindow scroll_;
  Gtk::Box rows_{Gtk::ORIENTATION_VERTICAL, 4};
};

// What a "nodes" link asks, the group under it, "No" (the default) and "Yes".
class NodeLinkDialog final : public Gtk::Dialog {
 public:
  NodeLinkDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                 const node_import::NodeLinkQuestion& question, std::function<void(bool)> done);

 private:
  Gtk::Label text_, group_;
  std::function<void(bool)> done_;
};

class GtkImportUi final : public node_import::ImportUi, public node_import::NodeLinkUi {
 public:
  GtkImportUi(widgets::EditorPlace place, widgets::SnackOverlay& snacks)
      : place_(place), snacks_(snacks) {}

  void ShowSnack(node_import::ImportSnack snack) override;
  void HideSnack() override { snacks_.RemoveCurrent(); }
  runtime::Task<std::optional<std::string>> AskRemark() override;
  runtime::Task<std::optional<std::string>> PickGroup(
      std::vector<node_import::GroupChoice> groups) override;
  void ShowFailedNodes(std::vector<std::string> lines) override;
  runtime::Task<bool> Confirm(node_import::NodeLinkQuestion question) override;

 private:
  widgets::EditorPlace place_;
  widgets::SnackOverlay& snacks_;
  std::unique_ptr<FailedNodesDialog> failed_;
};

}  // namespace corvane::outbound
