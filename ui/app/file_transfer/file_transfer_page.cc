/*
 * Holds the state of the transfer page and turns its gestures into calls on the controller, with
 * the parsing of realm server input beside it. The state has two sources: the page's own fields
 * change by copying State(), editing the copy and emitting it, while With lays the live transfer
 * fields over it from the controller, again on every notification. Slow work runs as tasks handed
 * to Start, which read State() anew after a wait. Opened and Closed tell the controller whether
 * the page is on screen.
 */
#include "ui/app/file_transfer/file_transfer_page.h"

#include "common/strings/strings.h"

#include <boost/url/parse.hpp>

#include <charconv>

#include <utility>

namespace corvane::file_transfer {

using l10n::TextId;
using runtime::Task;

// The cubit drops a state equal to the last one, so a field left out here would not reach the
// screen when it alone changes. Devices are compared by id, name and URL: a difference in anything
// else on them does not count as a change.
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
         address == o.address && filePath == o.filePath && regenerating == o.regenerating && sending == o.sending &&
         send == o.send;
}

namespace {

// A port from 1 to 65535 written in digits only.
std::optional<int> PortOf(std::string_view text) {
  // At most five characters, so the number cannot overflow an int.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so "80a" is refused by the end
  // check. It does accept a leading minus, which v < 1 turns away, and 70000 fails the upper
  // bound.
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

// Tries the forms in order: a URL, a bracketed IPv6 address, host:port, then a bare host. A
// missing port is fine and stays empty, but a bad one refuses the whole input: " realm.test:8443 "
// gives realm.test and 8443, "realm.test" gives no port, and "realm.test:0" gives nothing.
std::optional<RealmServerEndpoint> parseRealmServerInput(std::string_view input) {
  const std::string_view text = quarl::strings::TrimASCIISpace(input);
  if (text.empty()) return std::nullopt;
  if (text.find("://") != std::string_view::npos) {
    // A realm address is tried before the general URL parser. Once it parses, a bad port ends the
    // matter and the second parser is not asked.
    if (auto realm = utils::parseRealmAddr(text)) {
      RealmServerEndpoint e{realm->host, std::nullopt};
      if (realm->port) {
        e.port = PortOf(*realm->port);
        if (!e.port) return std::nullopt;
      }
      return e;
    }
    auto uri = boost::urls::parse_uri(text);
    if (!uri || uri->host().empty()) return std::nullopt;
    RealmServerEndpoint e{std::string(uri->host()), std::nullopt};
    if (uri->has_port()) {
      e.port = PortOf(uri->port());
      if (!e.port) return std::nullopt;
    }
    return e;
  }
  if (text.front() == '[') {
    const size_t close = text.find(']');
    // Refuses a bracket that is never closed, and "[]" with nothing inside.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    // The brackets stay in the host: "[::1]:443" gives "[::1]" and 443. Only a colon and a port
    // may follow them, so "[::1]443" is refused.
    RealmServerEndpoint e{std::string(text.substr(0, close + 1)), std::nullopt};
    if (rest.empty()) return e;
    if (rest.front() != ':') return std::nullopt;
    e.port = PortOf(rest.substr(1));
    if (!e.port) return std::nullopt;
    return e;
  }
  const size_t colon = text.rfind(':');
  // Taken only when the last colon is also the only one and has a host before it. "::1" without
  // brackets and ":443" fall through to the check below, which refuses them for their colon.
  if (colon != std::string_view::npos && colon != 0 &&
      text.substr(0, colon).find(':') == std::string_view::npos) {
    const std::string_view host = text.substr(0, colon);
    auto port = PortOf(text.substr(colon + 1));
    if (!port || host.find_first_of(" \t/") != std::string_view::npos) return std::nullopt;
    return RealmServerEndpoint{std::string(host), port};
  }
  if (text.find_first_of(" \t/:") != std::string_view::npos) return std::nullopt;
  return RealmServerEndpoint{std::string(text), std::nullopt};
}

// Works out what the regenerate dialog starts with from the server in the current share URL. A URL
// that does not parse and the public host both give the default choice. The port counts only for a
// custom server: host "::1" with port "443" becomes "[::1]:443", a form parseRealmServerInput
// reads back.
RegenerateChoice initialRegenerateChoice(std::string_view shareUrl,
                                         const utils::RealmRendezvous& servers) {
  auto parsed = utils::parseRealmAddr(shareUrl);
  if (!parsed || parsed->host == servers.publicRealmHost) return {};
  if (parsed->host == servers.makerRealmHost) return {RealmServerChoice::kMaker, ""};
  // An IPv6 address goes back into brackets, so that the field reads as typed.
  std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]"
                                                                   : parsed->host;
  if (parsed->port) host += ":" + *parsed->port;
  return {RealmServerChoice::kCustom, std::move(host)};
}

// The two fixed servers come without a port. The custom one is empty when its text does not parse,
// so a caller must be ready for no endpoint.
std::optional<RealmServerEndpoint> endpointOfChoice(const RegenerateChoice& choice,
                                                    const utils::RealmRendezvous& servers) {
  switch (choice.choice) {
    case RealmServerChoice::kPublic: return RealmServerEndpoint{servers.publicRealmHost, {}};
    case RealmServerChoice::kMaker: return RealmServerEndpoint{servers.makerRealmHost, {}};
    case RealmServerChoice::kCustom: return parseRealmServerInput(choice.custom);
  }
  return std::nullopt;
}

namespace {

// Without an event the view stays blank and the error is not looked at. The progress text goes
// with a known fraction, and savedTo is filled only for a completed receive, as a send saves
// nothing here.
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

// With drop_equal a controller notification that changes nothing on the page causes no emit, so
// Refresh can run on all of them.
FileTransferPageCubit::FileTransferPageCubit(runtime::Loop& loop, FileTransferPagePorts ports)
    : Cubit(loop, FileTransferPageState{}, runtime::HolderOptions{.drop_equal = true}),
      ports_(std::move(ports)) {
  controller_conn_ = ports_.controller->AddListener([this] { Refresh(); });
  Emit(With(State()));
}

FileTransferPageCubit::~FileTransferPageCubit() {
  // Disconnected first: the setPageOpen call below may notify listeners, and Refresh must not run
  // on a cubit that is being destroyed.
  controller_conn_.disconnect();
  if (open_) ports_.controller->setPageOpen(false);
}

// Overwrites only the sign-in and transfer fields. The pane, address, file, devices and flags pass
// through as the caller set them, so a caller can edit a copy and have it brought up to date in
// the same emit.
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

// A second call while open does nothing. The emit must come before the two tasks: it puts the
// current signedIn into the state, and both Load and the ensureShareUrl call read it from there.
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

// Asks the controller, not the page state, which way to go.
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
    // The answer may come after the page is gone, so owner is tested before anything touches this.
    // An empty dir means that nothing was picked.
    if (owner.expired() || !dir) return;
    ports_.prefs->setFileTransferSaveDir(*dir);
    FileTransferPageState s = State();
    // Read back from the controller instead of taken from dir, so the page shows the folder the
    // controller reports.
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
    // trimmed serves only to turn away blank text. The field gets the text as copied, and
    // SendOrCancel trims it before a send.
    SetAddress(*text);
  });
}

// A running send is stopped whatever the fields hold. Otherwise both an address and a file are
// needed, and an address of spaces alone counts as missing.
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

void FileTransferPageCubit::Regenerate() {
  if (State().regenerating || !ports_.askEndpoint) return;
  Start(RegenerateTask(), "regenerate share url");
}

// The regenerating flag goes up only once an endpoint is chosen, so a cancelled dialog leaves the
// state as it was.
Task<void> FileTransferPageCubit::RegenerateTask() {
  RegenerateChoice initial = initialRegenerateChoice(State().shareUrl, ports_.servers);
  std::optional<RealmServerEndpoint> endpoint = co_await ports_.askEndpoint(initial);
  if (!endpoint) co_return;
  {
    FileTransferPageState s = State();
    s.regenerating = true;
    Emit(std::move(s));
  }
  const bool signed_in = State().signedIn;
  quarl::Error err =
      co_await ports_.controller->regenerateShareUrl(signed_in, endpoint->host, endpoint->port);
  // Taken anew after the wait: a copy from before it would undo what the user typed or picked
  // meanwhile. With brings in the new share URL in the same emit that lowers the flag, on failure
  // as on success.
  FileTransferPageState s = State();
  s.regenerating = false;
  Emit(With(std::move(s)));
  if (err && ports_.snack) ports_.snack(err.Message());
}

void FileTransferPageCubit::LoadDevices() { Start(Load(), "load devices"); }

// Signed out, or without a device source, the list is emptied and no error is shown. A failed
// fetch instead keeps the devices already listed and sets the error beside them.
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
  // Read after the fetch, so that changes made during it are kept.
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
      // Select takes the device by value: d points into the current state, which later emits may
      // replace while the password is being asked for. An id that is not in the list does nothing.
      Start(Select(d), "select device");
      return;
    }
  }
}

// A plain URL is used as it is, an encrypted one only after the password has opened it. A
// cancelled or empty password, or a failed decryption, returns early and leaves the earlier
// selection and address in place.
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
  // The device and its address go out in one emit, so the page never shows one without the other.
  FileTransferPageState s = State();
  s.selectedDevice = device.deviceId;
  s.address = std::move(address);
  Emit(std::move(s));
}

}  // namespace corvane::file_transfer
