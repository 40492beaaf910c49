/*
 * Turns the cloud backup operations behind the ports into one state that a view can draw. The
 * constructor copies the busy flags from the backup service and then follows them through a
 * listener. Load and the operations that change the state copy State() after their wait, so
 * whatever changed meanwhile is kept. Typed password text stays in the state until SavePassword
 * hands it to storage. Failed uploads, restores and deletes end in Fail, which shows the error's
 * message and leaves the state alone.
 */
#include "ui/app/settings/cloud_backup_panel.h"

#include "ui/data/ssh_server/ssh_server_secure_storage.h"

namespace corvane::settings {

using l10n::TextId;

std::optional<std::string> BackupTimeText(const std::string& name) {
  // YYYY-MM-DDTHH:MM:SS then a fraction and ".db"
  if (name.size() < 19 || name[10] != 'T' || !name.ends_with(".db")) return std::nullopt;
  return name.substr(0, 10) + " " + name.substr(11, 8);
}

CloudBackupPanelCubit::CloudBackupPanelCubit(runtime::Loop& loop, CloudBackupPanelPorts ports)
    : Cubit(loop, CloudBackupPanelState{}), ports_(std::move(ports)) {
  CloudBackupPanelState s;
  s.signed_in = ports_.signed_in;
  s.backing_up = ports_.service->backingUp();
  s.restoring = ports_.service->restoring();
  Emit(s);
  service_conn_ = ports_.service->AddListener([this] {
    CloudBackupPanelState next = State();
    next.backing_up = ports_.service->backingUp();
    next.restoring = ports_.service->restoring();
    // The listener may be called for something other than these two flags, so an equal state is
    // not emitted.
    if (next != State()) Emit(std::move(next));
  });
}

// The listener captures this, and a sigc::connection does not disconnect when it is destroyed, so
// it is cut here.
CloudBackupPanelCubit::~CloudBackupPanelCubit() { service_conn_.disconnect(); }

void CloudBackupPanelCubit::Fail(const quarl::Error& err) {
  if (ports_.notices) ports_.notices->snack(err.Message());
}

runtime::Task<void> CloudBackupPanelCubit::Load() {
  if (State().signed_in) {
    auto latest = co_await ports_.actions.latest();
    CloudBackupPanelState s = State();
    s.current_backup = latest ? *latest : std::nullopt;
    Emit(std::move(s));
  }
  auto stored = co_await ports_.storage->read(std::string(ssh_server::kBackupPasswordKey));
  CloudBackupPanelState s = State();
  s.saved_password = stored ? *stored : std::nullopt;
  s.password_text = s.saved_password.value_or("");
  Emit(std::move(s));
}

void CloudBackupPanelCubit::EditPassword(std::string text) {
  CloudBackupPanelState s = State();
  // Compared before the move below takes the text away.
  if (text != s.saved_password.value_or("")) s.unsaved = true;
  s.password_text = std::move(text);
  Emit(std::move(s));
}

void CloudBackupPanelCubit::SavePassword() {
  CloudBackupPanelState s = State();
  Start(ports_.storage->write(std::string(ssh_server::kBackupPasswordKey), s.password_text),
        "save backup password");
  s.saved_password = s.password_text;
  s.unsaved = false;
  Emit(std::move(s));
}

runtime::Task<void> CloudBackupPanelCubit::Upload() {
  auto name = co_await ports_.actions.upload();
  if (!name) {
    Fail(name.error());
    co_return;
  }
  if (ports_.notices) ports_.notices->snack(ports_.l10n->Text(TextId::kBackupUploaded));
  // An upload can succeed without giving a name; the backup shown then stays as it was.
  if (*name) {
    CloudBackupPanelState s = State();
    s.current_backup = *name;
    Emit(std::move(s));
  }
}

runtime::Task<void> CloudBackupPanelCubit::Restore() {
  quarl::Error err = co_await ports_.actions.restore();
  if (err) {
    Fail(err);
    co_return;
  }
  if (ports_.notices) ports_.notices->snack(ports_.l10n->Text(TextId::kBackupRestored));
  if (ports_.on_restored) ports_.on_restored();
}

runtime::Task<void> CloudBackupPanelCubit::Delete() {
  quarl::Error err = co_await ports_.actions.remove();
  if (err) {
    Fail(err);
    co_return;
  }
  if (ports_.notices) ports_.notices->snack(ports_.l10n->Text(TextId::kBackupDeleted));
  CloudBackupPanelState s = State();
  s.current_backup.reset();
  Emit(std::move(s));
}

}  // namespace corvane::settings
