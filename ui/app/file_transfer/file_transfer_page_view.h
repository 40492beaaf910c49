#pragma once

// The "File transfer" page: its title and "Minimize", the Receive and Send panes, and what each
// pane shows of the controller's last event. Every rule is the page holder's.

#include "ui/app/file_transfer/file_transfer_page.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <memory>
#include <vector>

namespace corvane::file_transfer {

// "Regenerate address": the public and the maker's rendezvous servers by host name, or a custom
// one; "Regenerate" closes with the chosen server only when a custom text reads as one (else the
// field shows "Enter a valid realm server"), "Cancel" with none.
runtime::Task<std::optional<RealmServerEndpoint>> showRegenerateDialog(
    Gtk::Window& parent, runtime::Loop& loop, const l10n::AppLocalizations& l10n,
    utils::RealmRendezvous servers, RegenerateChoice initial);

class FileTransferPageView : public Gtk::Box {
 public:
  // `minimize` closes the page (the transfer goes on).
  FileTransferPageView(FileTransferPageCubit& cubit, const l10n::AppLocalizations& l10n,
                       std::function<void()> minimize);
  ~FileTransferPageView() override;

 private:
  struct Side {
    Gtk::Label status, progress_text, filename, saved_to, error;
    Gtk::ProgressBar progress;
    void Pack(Gtk::Box& box);
    void Show(const SideView& v, const l10n::AppLocalizations& l10n);
  };
  void BuildReceive();
  void BuildSend();
  void OnState(const FileTransferPageState& s);
  void ShowDevices(const FileTransferPageState& s);

  FileTransferPageCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  std::function<void()> minimize_;

  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_;
  Gtk::Button minimize_button_;
  std::unique_ptr<widgets::SegmentedControl> panes_;
  Gtk::Stack stack_;
  Gtk::ScrolledWindow receive_scroll_, send_scroll_;
  Gtk::Box receive_{Gtk::ORIENTATION_VERTICAL, 12}, send_{Gtk::ORIENTATION_VERTICAL, 12};

  // Receive.
  Gtk::Label save_dir_;
  Gtk::Button change_dir_, receive_toggle_;
  Side receive_side_;
  Gtk::Box share_box_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label share_url_;
  Gtk::Button regenerate_, copy_;
  Gtk::Spinner regenerate_spin_;

  // Send.
  Gtk::Button refresh_;
  Gtk::Spinner refresh_spin_;
  Gtk::Label devices_note_;
  Gtk::Box device_list_{Gtk::ORIENTATION_VERTICAL, 4};
  std::vector<std::unique_ptr<Gtk::RadioButton>> device_rows_;
  Gtk::RadioButton::Group device_group_;
  Gtk::Entry address_;
  Gtk::Button clipboard_;
  Gtk::Label file_path_;
  Gtk::Button add_file_, send_button_;
  Side send_side_;

  bool applying_ = false;
  std::vector<std::string> shown_devices_;
  widgets::ScopedConnection state_;
};

}  // namespace corvane::file_transfer
