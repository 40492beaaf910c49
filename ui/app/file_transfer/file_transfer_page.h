#pragma once

// The holder of the "File transfer" page: which pane shows, the save folder, the realm address
// typed or picked, the file to send, and the user's devices that published a receiver. What a
// transfer shows (status, progress, the file, where it was saved, the error) is read from the
// controller, which keeps the transfer going when the page closes; the page's own state ends
// with it.
//
// Opening the page marks it open in the controller (so the mini bar hides), reads the save
// folder, loads the device list and computes the share address; closing marks it closed.
// Loop thread only.

#include "ui/app/file_transfer/file_transfer_controller.h"
#include "ui/app/ports/ports.h"
#include "ui/data/realm_device/realm_device.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"
#include "ui/utils/realm.h"

#include <sigc++/connection.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::file_transfer {

enum class Pane { kReceive = 0, kSend = 1 };

// The rendezvous server a regenerated address names.
struct RealmServerEndpoint {
  std::string host;
  std::optional<int> port;
  bool operator==(const RealmServerEndpoint&) const = default;
};

// What the user typed as "Custom server": a host ("relay.example"), a host and port
// ("relay.example:8443"), a bracketed IPv6 address with or without port ("[2001:db8::1]:8443",
// the brackets kept), a URI with a host, or a realm address; none for anything else (an empty
// text, a port outside 1 to 65535, an IPv6 address without brackets, blanks or "/" in a host).
std::optional<RealmServerEndpoint> parseRealmServerInput(std::string_view text);

enum class RealmServerChoice { kPublic, kMaker, kCustom };
struct RegenerateChoice {
  RealmServerChoice choice = RealmServerChoice::kPublic;
  // The custom field's text: the host, with ":" and the port when the address has one.
  std::string custom;
  bool operator==(const RegenerateChoice&) const = default;
};
// Where the regenerate dialog starts for the current share address.
RegenerateChoice initialRegenerateChoice(std::string_view shareUrl,
                                         const utils::RealmRendezvous& servers);
// The endpoint of a choice; none for a custom text that does not parse.
std::optional<RealmServerEndpoint> endpointOfChoice(const RegenerateChoice& choice,
                                                    const utils::RealmRendezvous& servers);

// What one side's last event shows.
struct SideView {
  std::optional<l10n::TextId> status;
  std::optional<double> progress;
  std::string progressText;
  std::string filename;
  // The path after "Saved to ", for a completed receive.
  std::string savedTo;
  std::string error;
  bool operator==(const SideView&) const = default;
};

struct FileTransferPageState {
  Pane pane = Pane::kReceive;
  // None until read.
  std::optional<std::string> saveDir;
  bool signedIn = false;

  bool receiving = false;
  SideView receive;
  std::string shareUrl;

  std::vector<realm_device::FileTransferPeerDevice> devices;
  bool devicesLoading = false;
  std::optional<std::string> devicesError;
  std::optional<std::string> selectedDevice;
  std::string address;
  std::optional<std::string> filePath;
  bool regenerating = false;
  bool sending = false;
  SideView send;

  bool operator==(const FileTransferPageState&) const;
};

struct FileTransferPagePorts {
  FileTransferController* controller = nullptr;
  pref_helper::PrefHelperExtension* prefs = nullptr;
  // None without the device list (the page then lists nothing).
  realm_device::RealmDeviceService* devices = nullptr;
  std::function<bool()> signedIn;
  // A snack bar with the text.
  std::function<void(std::string)> snack;
  ports::Clipboard* clipboard = nullptr;
  ports::FilePicker* picker = nullptr;
  const l10n::AppLocalizations* l10n = nullptr;
  // The "Decryption password" dialog: the entry, none when cancelled.
  std::function<runtime::Task<std::optional<std::string>>()> askPassword;
  // `decryptRealmUrl` on the blocking pool.
  std::function<runtime::Task<quarl::Result<std::string>>(std::string text, std::string password)>
      decrypt;
  // The "Regenerate address" dialog, started on `initial`: the chosen server, none when
  // cancelled. Without it the page offers no regeneration.
  std::function<runtime::Task<std::optional<RealmServerEndpoint>>(RegenerateChoice initial)>
      askEndpoint;
  utils::RealmRendezvous servers;
};

class FileTransferPageCubit : public runtime::Cubit<FileTransferPageState> {
 public:
  FileTransferPageCubit(runtime::Loop& loop, FileTransferPagePorts ports);
  ~FileTransferPageCubit() override;

  void Opened();
  void Closed();
  void SelectPane(Pane pane);
  // "Start receiving" or "Stop receiving", as the state shows.
  void ToggleReceive();
  void ChangeSaveDir();
  void PickFile();
  void SetAddress(std::string text);
  void PasteAddress();
  // "Send" or "Cancel", as the state shows.
  void SendOrCancel();
  void CopyShareUrl();
  // "Regenerate": asks for the server, then moves the share address (and a running receiver) to
  // a new realm id there; a failure is shown in a snack bar.
  void Regenerate();
  void LoadDevices();
  void SelectDevice(const std::string& device_id);

 private:
  runtime::Task<void> Load();
  runtime::Task<void> RegenerateTask();
  runtime::Task<void> Select(realm_device::FileTransferPeerDevice device);
  void Refresh();
  FileTransferPageState With(FileTransferPageState s) const;

  FileTransferPagePorts ports_;
  sigc::connection controller_conn_;
  bool open_ = false;
};

}  // namespace corvane::file_transfer
