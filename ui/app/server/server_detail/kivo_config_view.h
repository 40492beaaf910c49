#pragma once

// The "Kivo Core Config" segment of a server's detail: the remote core's inbounds as cards (add,
// edit, delete, turn into nodes), its log settings and its raw configuration file. Every edit goes
// to the server's `KivoBloc` at once and reaches the server only through the unsaved-changes bar,
// which the detail lays over its whole height; the raw file is written at once.

#include "ui/app/ports/ports.h"
#include "ui/app/server/kivo_bloc/kivo_bloc.h"
#include "ui/app/server/kivo_config/kivo_config.h"
#include "ui/spectre_json/json_editor_view.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/card_grid.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/page_actions.h"
#include "ui/widgets/press.h"
#include "ui/widgets/scoped_connection.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::server_detail {

struct KivoConfigDeps {
  runtime::Loop& loop;
  kivo_bloc::KivoBloc& bloc;
  kivo_config::RawConfigCubit& raw;
  common::RootNotices& notices;
  ports::Clipboard& clipboard;
  // For the TLS and REALITY sections of the inbound forms; none: they offer no generation.
  outbound_handler_form::CertificatePort* certificates = nullptr;
};

// "You have unapplied changes", Discard and Save; shown while the working copy differs from the
// server's configuration.
class UnsavedChangesBar final : public Gtk::Revealer {
 public:
  UnsavedChangesBar(kivo_bloc::KivoBloc& bloc, const l10n::AppLocalizations& l10n);
  void Apply(const kivo_bloc::KivoState& s);

 private:
  widgets::PageActions actions_;
  Gtk::Box box_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image icon_;
  Gtk::Label text_;
  Gtk::Button discard_, save_;
  Gtk::Spinner saving_;
};

class KivoConfigView final : public Gtk::Box {
 public:
  KivoConfigView(KivoConfigDeps deps, widgets::EditorPlace place);
  ~KivoConfigView() override;

  UnsavedChangesBar& unsaved_bar() { return bar_; }

 private:
  void Apply(const kivo_bloc::KivoState& s);
  void ApplyLogger(const kivo_bloc::KivoState& s);
  void ApplyRaw(const kivo_config::RawConfigState& s);
  void ChangeLogger(const std::function<void(kivo::log::LoggerConfig&)>& change);
  void MakeEditor();
  void OpenAddMenu();
  std::unique_ptr<Gtk::Widget> BuildCard(size_t index);
  runtime::Task<void> AddInbound(bool multi);
  runtime::Task<void> EditInbound(bool multi, size_t index);

  KivoConfigDeps deps_;
  widgets::EditorPlace place_;
  outbound_handler_form::FormContext form_ctx_;
  std::string shown_kind_;
  std::optional<kivo::ServerConfig> shown_config_;
  bool applying_ = false;

  Gtk::Stack kinds_;
  Gtk::Spinner loading_;
  Gtk::Label not_installed_, error_;
  Gtk::Box config_{Gtk::ORIENTATION_VERTICAL, 10};
  widgets::SegmentedControl tabs_;
  Gtk::Stack pages_;
  // Inbounds.
  Gtk::Box inbounds_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Button add_;
  std::unique_ptr<widgets::ContextMenu> add_menu_;
  widgets::CardGrid grid_;
  // Others.
  Gtk::ScrolledWindow others_scroll_;
  Gtk::Box others_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Expander log_panel_;
  Gtk::Box log_{Gtk::ORIENTATION_VERTICAL, 8};
  widgets::ChipWrap levels_;
  std::vector<std::unique_ptr<widgets::ChoiceChip>> level_chips_;
  widgets::TextField file_path_, log_dir_;
  widgets::SwitchRow console_, color_, caller_, redact_;
  Gtk::Expander raw_panel_;
  Gtk::Box raw_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Spinner raw_loading_;
  Gtk::Box raw_failed_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label raw_failed_text_;
  Gtk::Button raw_retry_;
  Gtk::Box editor_box_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label raw_error_;
  Gtk::Box raw_buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button raw_discard_, raw_save_;
  Gtk::Spinner raw_saving_;
  spectre_json::SnackRelay editor_snacks_;
  std::unique_ptr<spectre_json::JsonEditorCubit> editor_;
  std::unique_ptr<spectre_json::JsonEditorView> editor_view_;
  uint64_t editor_generation_ = 0;

  UnsavedChangesBar bar_;
  widgets::PageActions actions_;
  widgets::ScopedConnection bloc_conn_, raw_conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::server_detail
