#include "ui/app/file_transfer/file_transfer_page.h"

#include "common/strings/strings.h"

#include <utility>

namespace corvane::file_transfer {

using l10n::TextId;
using runtime::Task;

bool FileTransferPageState::operator==(const FileTransferPageState& o) const {
  auto same_devices = [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].deviceId != b[i].deviceId || a[i].name != b[i].name ||
          a[i].fileTransferUrl != b[i].fileTransferUrl) {
        return false;
      }
    }
    return true;
  };
  return pane == o.pane && saveDir == o.saveDir && signedIn == o.signedIn &&
         receiving == o.receiving && receive == o.receive && shareUrl == o.shareUrl &&
         same_devices(devices, o.devices) && devicesLoading == o.devicesLoading &&
         devicesError == o.devicesError && selectedDevice == o.selectedDevice &&
         address == o.address && filePath == o.filePath && sending == o.sending &&
         send == o.send;
}

namespace {

SideView ViewOf(const std::optional<Event>& event, const std::optional<std::string>& error,
                bool receive) {
  SideView v;
  if (!event) return v;
  v.status = statusLabel(event->state());
  v.progress = progressOf(&*event);
  if (v.progress) v.progressText = progressLabel(*event);
  v.filename = event->filename();
  if (receive && event->state() == Event::STATE_COMPLETED) v.savedTo = event->save_path();
  v.error = error.value_or("");
  return v;
}

}  // namespace

FileTransferPageCubit::FileTransferPageCubit(runtime::Loop& loop, FileTransferPagePorts ports)
    : Cubit(loop, FileTransferPageState{}, runtime::HolderOptions{.drop_equal = true}),
      ports_(std::move(ports)) {
  controller_conn_ = ports_.controller->AddListener([this] { Refresh(); });
  Emit(With(State()));
}

FileTransferPageCubit::~FileTransferPageCubit() {
  controller_conn_.disconnect();
  if (open_) ports_.controller->setPageOpen(false);
}

FileTransferPageState FileTransferPageCubit::With(FileTransferPageState s) const {
  const FileTransferController& c = *ports_.controller;
  s.signedIn = ports_.signedIn && ports_.signedIn();
  s.receiving = c.isReceiving();
  s.receive = ViewOf(c.event(), c.error(), true);
  s.shareUrl = c.shareUrl();
  s.sending = c.isSending();
  s.send = ViewOf(c.sendEvent(), c.sendError(), false);
  return s;
}

void FileTransferPageCubit::Refresh() { Emit(With(State())); }

void FileTransferPageCubit::Opened() {
  if (open_) return;
  open_ = true;
  ports_.controller->setPageOpen(true);
  FileTransferPageState s = State();
  s.saveDir = ports_.controller->saveDir();
  Emit(With(std::move(s)));
  LoadDevices();
  Start(ports_.controller->ensureShareUrl(State().signedIn), "ensure share url");
}

void FileTransferPageCubit::Closed() {
  if (!open_) return;
  open_ = false;
  ports_.controller->setPageOpen(false);
}

void FileTransferPageCubit::SelectPane(Pane pane) {
  FileTransferPageState s = State();
  s.pane = pane;
  Emit(std::move(s));
}

void FileTransferPageCubit::ToggleReceive() {
  FileTransferController* c = ports_.controller;
  if (c->isReceiving()) {
    Start(c->stopReceive(), "stop receive");
  } else {
    Start(c->startReceive(State().signedIn), "start receive");
  }
}

void FileTransferPageCubit::ChangeSaveDir() {
  if (ports_.picker == nullptr) return;
  ports::FilePickRequest request;
  request.title = ports_.l10n ? ports_.l10n->Text(TextId::kFtSaveFolder) : "";
  request.folder = true;
  ports_.picker->Pick(std::move(request), [this, owner = Owner()](std::optional<std::string> dir) {
    if (owner.expired() || !dir) return;
    ports_.prefs->setFileTransferSaveDir(*dir);
    FileTransferPageState s = State();
    s.saveDir = ports_.controller->saveDir();
    Emit(std::move(s));
  });
}

void FileTransferPageCubit::PickFile() {
  if (ports_.picker == nullptr) return;
  ports::FilePickRequest request;
  request.title = ports_.l10n ? ports_.l10n->Text(TextId::kFtFile) : "";
  ports_.picker->Pick(std::move(request), [this, owner = Owner()](std::optional<std::string> f) {
    if (owner.expired() || !f || f->empty()) return;
    FileTransferPageState s = State();
    s.filePath = *f;
    Emit(std::move(s));
  });
}

void FileTransferPageCubit::SetAddress(std::string text) {
  if (text == State().address) return;
  FileTransferPageState s = State();
  s.address = std::move(text);
  Emit(std::move(s));
}

void FileTransferPageCubit::PasteAddress() {
  if (ports_.clipboard == nullptr) return;
  ports_.clipboard->RequestText([this, owner = Owner()](std::optional<std::string> text) {
    if (owner.expired() || !text) return;
    std::string trimmed(quarl::strings::TrimASCIISpace(*text));
    if (trimmed.empty()) return;
    SetAddress(*text);
  });
}

void FileTransferPageCubit::SendOrCancel() {
  FileTransferController* c = ports_.controller;
  if (c->isSending()) {
    Start(c->stopSend(), "stop send");
    return;
  }
  const std::string address(quarl::strings::TrimASCIISpace(State().address));
  if (address.empty() || !State().filePath) {
    if (ports_.snack && ports_.l10n) ports_.snack(ports_.l10n->Text(TextId::kFtNeedAddressAndFile));
    return;
  }
  Start(c->startSend(*State().filePath, address), "start send");
}

void FileTransferPageCubit::CopyShareUrl() {
  if (ports_.clipboard == nullptr || State().shareUrl.empty()) return;
  ports_.clipboard->SetText(State().shareUrl);
  if (ports_.snack && ports_.l10n) ports_.snack(ports_.l10n->Text(TextId::kFtCopied));
}

void FileTransferPageCubit::LoadDevices() { Start(Load(), "load devices"); }

Task<void> FileTransferPageCubit::Load() {
  if (!State().signedIn || ports_.devices == nullptr) {
    FileTransferPageState s = State();
    s.devices.clear();
    s.devicesError.reset();
    Emit(std::move(s));
    co_return;
  }
  {
    FileTransferPageState s = State();
    s.devicesLoading = true;
    s.devicesError.reset();
    Emit(std::move(s));
  }
  auto list = co_await ports_.devices->fetchFileTransferPeerDevices();
  FileTransferPageState s = State();
  if (list) {
    s.devices = std::move(*list);
  } else {
    s.devicesError = list.error().Message();
  }
  s.devicesLoading = false;
  Emit(std::move(s));
}

void FileTransferPageCubit::SelectDevice(const std::string& device_id) {
  for (const auto& d : State().devices) {
    if (d.deviceId == device_id) {
      Start(Select(d), "select device");
      return;
    }
  }
}

Task<void> FileTransferPageCubit::Select(realm_device::FileTransferPeerDevice device) {
  std::string address = device.fileTransferUrl;
  if (device.isEncrypted()) {
    if (!ports_.askPassword || !ports_.decrypt) co_return;
    std::optional<std::string> password = co_await ports_.askPassword();
    if (!password || password->empty()) co_return;
    auto plain = co_await ports_.decrypt(address, *password);
    if (!plain) {
      if (ports_.snack && ports_.l10n) ports_.snack(ports_.l10n->Text(TextId::kFtWrongPassword));
      co_return;
    }
    address = std::move(*plain);
  }
  FileTransferPageState s = State();
  s.selectedDevice = device.deviceId;
  s.address = std::move(address);
  Emit(std::move(s));
}

}  // namespace corvane::file_transfer
