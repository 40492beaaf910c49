#include "ui/corvane/file_transfer_host_view.h"

#include "ui/corvane/realm_url_password_view.h"

namespace corvane {

FileTransferHost::FileTransferHost(FileTransferHostDeps deps) : d_(std::move(deps)) {}

FileTransferHost::~FileTransferHost() = default;

void FileTransferHost::Open() {
  if (view_ || d_.controller.pageOpen()) return;
  const l10n::AppLocalizations& l10n = d_.l10n();
  file_transfer::FileTransferPagePorts p;
  p.controller = &d_.controller;
  p.prefs = &d_.prefs;
  p.signedIn = d_.signedIn ? d_.signedIn : [] { return false; };
  p.devices = d_.devices;
  p.snack = [this](std::string text) { d_.notices.snack(text); };
  p.clipboard = &d_.clipboard;
  p.picker = &d_.picker;
  p.l10n = &l10n;
  p.askPassword = [this] { return askRealmUrlPassword(d_.place()); };
  p.askEndpoint = [this](file_transfer::RegenerateChoice initial) {
    return AskEndpoint(std::move(initial));
  };
  p.servers = utils::RealmRendezvousFromEnvironment();
  runtime::JobThread* blocking = &d_.blocking;
  p.decrypt = [blocking](std::string text, std::string password) {
    return openRealmUrl(blocking, std::move(text), std::move(password));
  };
  cubit_ = std::make_unique<file_transfer::FileTransferPageCubit>(d_.loop, std::move(p));
  view_ = std::make_unique<file_transfer::FileTransferPageView>(*cubit_, l10n, [this] {
    // Not from inside the button's own handler: the page goes on the next turn.
    d_.loop.Post([this, owner = lifetime_.Ref()] {
      if (!owner.expired()) Close();
    });
  });
  view_->show_all();
  d_.place().pages.PushPage(*view_);
  cubit_->Opened();
}

void FileTransferHost::Close() {
  if (!view_) return;
  d_.place().pages.PopPage(*view_);
  cubit_->Closed();
  view_.reset();
  cubit_.reset();
}

runtime::Task<std::optional<file_transfer::RealmServerEndpoint>> FileTransferHost::AskEndpoint(
    file_transfer::RegenerateChoice initial) {
  widgets::EditorPlace place = d_.place();
  utils::RealmRendezvous servers = utils::RealmRendezvousFromEnvironment();
  co_return co_await file_transfer::showRegenerateDialog(place.window, d_.loop, d_.l10n(),
                                                        std::move(servers), std::move(initial));
}

}  // namespace corvane
